// A demo cut to its end: start-up as the demo does it, one frame shown,
// then a frame drawn and not presented before EndProgram, as at 110 s. The
// end test runs it many times over; every run must end by itself.
#include <exception>

#include "demo/driver.h"
#include "platform/platform.h"
#include "shader/shader.h"

int main(int, char** argv) {
  try {
    StartProcess(argv[0]);
    // Not the demo's caption: the other end-to-end tests look for that.
    SetApplicationTitle("Zembrane Lurvo end test");
    SetupDisplay();
    RequireShaderSupport();
    TSound* music = LoadSound(MusicFile, 0);
    TFrameTimer* timer = CreateTimer(60.0f);
    TShader* program = (new TShader)->Load(FileNameText(VertexShaderFile), FileNameText(FragmentShaderFile));
    if (!program) FailProgram("frame_then_end: the shaders cannot be read\n");
    PlaySound(music);
    DrawFrame(109.9f, *program);
    PresentFrame(0);
    WaitTimer(timer);
    DrawFrame(110.0f, *program);
    EndProgram();
  } catch (const std::exception& failure) {
    FailProgram(failure.what());
  }
}
