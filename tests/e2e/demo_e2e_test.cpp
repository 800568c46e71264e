// The real executable under Xvfb, each case in a folder of its own. Every
// case starts it from "/", so it must find its data beside itself.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <string>

#include "demo/driver.h"
#include "shader/shader.h"
#include "tests/support/demo_folder.h"
#include "tests/support/gl_context.h"
#include "tests/support/x_window.h"

namespace {

// Seconds to wait for the window to appear, and then for the process to end once it is asked to.
constexpr double WindowTimeout = 20;
constexpr double EndTimeout = 20;

// A clean end means the demo finished within the timeout, with no signal, status 0 and nothing on
// standard error.
void ExpectCleanExit(const TProgramExit& exit) {
  EXPECT_FALSE(exit.TimedOut);
  EXPECT_EQ(exit.Signal, 0);
  EXPECT_EQ(exit.ExitCode, 0);
  EXPECT_EQ(exit.StdErr, "");
}

// The window must be 1280 by 720, hide the pointer over itself, and end cleanly on Escape.
TEST(DemoEndToEndTest, OpensItsCaptionedWindowAndEndsOnEscape) {
  TDemoFolder demo;
  auto child = demo.Start();
  const TWindowInfo window = FindWindow(DemoCaption, WindowTimeout);
  ASSERT_NE(window.Id, 0u) << "no window captioned " << DemoCaption;
  EXPECT_EQ(window.Width, 1280);
  EXPECT_EQ(window.Height, 720);
  EXPECT_FALSE(IsPointerShownOver(window)) << "the pointer hides the picture it rests on";
  SendEscape(window.Id);
  const TProgramExit exit = child->Wait(EndTimeout);
  ExpectCleanExit(exit);
}

// A close request to the window ends the demo just as cleanly as Escape does.
TEST(DemoEndToEndTest, EndsOnACloseRequest) {
  TDemoFolder demo;
  auto child = demo.Start();
  const TWindowInfo window = FindWindow(DemoCaption, WindowTimeout);
  ASSERT_NE(window.Id, 0u);
  SendCloseRequest(window.Id);
  ExpectCleanExit(child->Wait(EndTimeout));
}

// The same broken shader is built first in the test's own context to obtain the driver's info log.
// The demo must print that log unchanged. The assertion on an empty log ensures the reference
// build really failed.
TEST(DemoEndToEndTest, ABrokenFragmentShaderPrintsTheInfoLogAndTheMusicNeverStarts) {
  const std::string broken = "void main() { gl_FragColor = undefinedThing; }\n";
  OpenTestContext();
  TShader reference;
  std::string log;
  try {
    reference.Create(u"void main() { gl_Position = ftransform(); }", Text(broken.begin(), broken.end()));
  } catch (const std::runtime_error& failure) {
    log = failure.what();
  }
  ASSERT_FALSE(log.empty());

  TDemoFolder demo;
  WriteFileBytes(demo / FragmentShaderFile, broken);
  // The disk driver records what is played; silence means it never started.
  const std::string played = demo / "played.raw";
  // The disk driver writes whatever is played to the file. An empty or all-zero recording counts
  // as the music never starting.
  const TProgramExit exit =
      demo.Run(EndTimeout, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + played, "SDL_DISKAUDIODELAY=1"});
  EXPECT_EQ(exit.ExitCode, 255);
  EXPECT_EQ(exit.Signal, 0);
  EXPECT_EQ(exit.StdErr, log);
  EXPECT_EQ(ReadFileBytes(played).find_first_not_of('\0'), std::string::npos) << "the music was played";
}

// Each data file is removed in turn from a fresh folder. Each time the demo must name that file
// and end with status 255.
TEST(DemoEndToEndTest, AMissingDataFileIsNamedAndEndsTheDemoBeforeItsFirstFrame) {
  for (const char* name : {MusicFile, VertexShaderFile, FragmentShaderFile}) {
    TDemoFolder demo;
    std::remove((demo / name).c_str());
    const TProgramExit exit = demo.Run(EndTimeout);
    EXPECT_EQ(exit.ExitCode, 255) << name;
    EXPECT_EQ(exit.Signal, 0) << name;
    EXPECT_EQ(exit.StdErr, std::string(name) + ": cannot be opened (No such file or directory)\n");
  }
}

// The demo must end by itself after at least 110 seconds and in under 125. The 140-second limit
// leaves room beyond that.
TEST(DemoEndToEndLongTest, EndsByItselfAfterOneHundredAndTenSeconds) {
  TDemoFolder demo;
  const TProgramExit exit = demo.Run(140);
  ExpectCleanExit(exit);
  EXPECT_GE(exit.Seconds, 110.0);
  EXPECT_LT(exit.Seconds, 125.0);
}

}  // namespace
