// The demo driver: start-up in its fixed order, the timer-paced frame loop,
// and DrawFrame, which the live loop and the capture tool share.
#include "demo/driver.h"

#include <GL/glew.h>

#include <stdexcept>
#include <string>

#include "demo/color_table.h"
#include "demo/roots.h"
#include "demo/timeline.h"
#include "platform/platform.h"
#include "shader/shader.h"

float RootTable[RootTableRows][4];
int32_t RootCount = 0;
uint32_t ColorTableTexture = 0;

namespace {

constexpr const char* Title = "Zembrane Lurvo";
constexpr int ColourDepth = 0;  // a window, not a full screen
constexpr int RefreshRate = 60;
constexpr int DisplayModeFlags = BackBufferFlag | DepthBufferFlag;
constexpr float FrameTimerRate = 60.0f;
constexpr float MillisecondsToSeconds = 0.001f;
constexpr int RootsUploadCount = 20;
constexpr int ColorTableUnit = 0;
constexpr int EscapeKey = 27;
constexpr int SoundFlags = 0;

// The frame looks its uniforms up by name every time; the names are made
// once, since a text longer than seven characters lives on the heap.
const Text ColorTableUniform = u"ColorTable";
const Text RootCountUniform = u"RootCount";
const Text RootsUniform = u"Roots";

// The window on the unit square, 1280 pixels per unit in both directions,
// centred on (0.5, 0.5): s = x / 1280, t = 0.21875 + y / 1280.
constexpr double QuadTop = 0.21875;
constexpr double PixelsPerUnit = DisplayWidth;
struct TCorner {
  double X, Y;
};

std::string GLString(GLenum name) {
  const auto* string = reinterpret_cast<const char*>(glGetString(name));
  return string ? string : "unknown";
}

}  // namespace

float DemoTimeFromClock(int32_t reading, int32_t startReading) {
  const auto elapsed = static_cast<int32_t>(static_cast<uint32_t>(reading) - static_cast<uint32_t>(startReading));
  return static_cast<float>(static_cast<double>(elapsed) * static_cast<double>(MillisecondsToSeconds));
}

bool IsDemoOver(float demoTime) { return static_cast<double>(demoTime) / BarLength >= EndBar; }

void ProjectView(const TFrameView& view) {
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(view.Left, view.Right, view.Bottom, view.Top, -1, 1);
  glMatrixMode(GL_MODELVIEW);
}

void PrepareContext() {
  ProjectView(WindowView);
  glLoadIdentity();
  glewInit();
  glEnable(GL_TEXTURE_1D);
  glGenTextures(1, &ColorTableTexture);
  glBindTexture(GL_TEXTURE_1D, ColorTableTexture);
}

void SetupDisplay() {
  SelectDisplayRenderer(DefaultModeFlags);
  OpenDisplay(DisplayWidth, DisplayHeight, ColourDepth, RefreshRate, DisplayModeFlags);
  PrepareContext();
}

void RequireShaderSupport() {
  const std::string context = "this OpenGL context (" + GLString(GL_VERSION) + ", " + GLString(GL_RENDERER) + ")";
  if (TShader::CheckCompability() == 0)
    throw std::runtime_error(FailureMessage(context + " offers no vertex and fragment shaders"));
  const struct {
    const void* EntryPoint;
    const char* Name;
  } required[] = {
      {reinterpret_cast<const void*>(glCreateProgramObjectARB), "glCreateProgramObjectARB"},
      {reinterpret_cast<const void*>(glCreateShaderObjectARB), "glCreateShaderObjectARB"},
      {reinterpret_cast<const void*>(glShaderSourceARB), "glShaderSourceARB"},
      {reinterpret_cast<const void*>(glCompileShaderARB), "glCompileShaderARB"},
      {reinterpret_cast<const void*>(glGetObjectParameterivARB), "glGetObjectParameterivARB"},
      {reinterpret_cast<const void*>(glGetInfoLogARB), "glGetInfoLogARB"},
      {reinterpret_cast<const void*>(glAttachObjectARB), "glAttachObjectARB"},
      {reinterpret_cast<const void*>(glDeleteObjectARB), "glDeleteObjectARB"},
      {reinterpret_cast<const void*>(glLinkProgramARB), "glLinkProgramARB"},
      {reinterpret_cast<const void*>(glUseProgramObjectARB), "glUseProgramObjectARB"},
      {reinterpret_cast<const void*>(glGetUniformLocationARB), "glGetUniformLocationARB"},
      {reinterpret_cast<const void*>(glGetShaderiv), "glGetShaderiv"},
      {reinterpret_cast<const void*>(glGetProgramiv), "glGetProgramiv"},
      {reinterpret_cast<const void*>(glUniform1i), "glUniform1i"},
      {reinterpret_cast<const void*>(glUniform4fv), "glUniform4fv"},
  };
  for (const auto& entry : required)
    if (!entry.EntryPoint) throw std::runtime_error(FailureMessage(context + " lacks " + entry.Name));
}

std::string UnreadableShaderMessage(const Text& vertexFileName, const Text& fragmentFileName) {
  // Load says only that a file was unreadable; the reader says which.
  for (const Text* name : {&vertexFileName, &fragmentFileName}) {
    try {
      ReadTextFile(*name);
    } catch (const std::exception& failure) {
      return failure.what();
    }
  }
  return FailureMessage("the shader files cannot be read");
}

void DrawFrame(float demoTime, TShader& program, const TFrameView& view) {
  UpdateRoots(demoTime);
  UpdateColorTable(demoTime);
  program.Enable();
  glUniform1i(program.GetUniformLocation(ColorTableUniform), ColorTableUnit);
  glUniform1i(program.GetUniformLocation(RootCountUniform), RootCount);
  glUniform4fv(program.GetUniformLocation(RootsUniform), RootsUploadCount, &RootTable[0][0]);
  const TCorner corners[4] = {
      {view.Left, view.Top}, {view.Right, view.Top}, {view.Right, view.Bottom}, {view.Left, view.Bottom}};
  glBegin(GL_QUADS);
  for (const TCorner& corner : corners) {
    glTexCoord2d(corner.X / PixelsPerUnit, QuadTop + corner.Y / PixelsPerUnit);
    glVertex2d(corner.X, corner.Y);
  }
  glEnd();
  program.Disable();
}

// What RunDemo holds for the whole run. Nothing releases them; they are
// kept here rather than on RunDemo's stack, which the optimiser may reuse,
// so that they stay reachable until the process ends, whichever way.
TSound* Music = nullptr;
TFrameTimer* FrameTimer = nullptr;
TShader* ShaderObject = nullptr;
TShader* ShaderProgram = nullptr;

void RunDemo() {
  SetApplicationTitle(Title);
  SetupDisplay();
  RequireShaderSupport();
  Music = LoadSound(MusicFile, SoundFlags);
  FrameTimer = CreateTimer(FrameTimerRate);
  for (auto& row : RootTable)
    for (float& element : row) element = 0.0f;
  ShaderObject = new TShader;
  const Text vertexFile = FileNameText(VertexShaderFile), fragmentFile = FileNameText(FragmentShaderFile);
  ShaderProgram = ShaderObject->Load(vertexFile, fragmentFile);
  if (!ShaderProgram) throw std::runtime_error(UnreadableShaderMessage(vertexFile, fragmentFile));
  PlaySound(Music);
  const int32_t startReading = ReadMillisecondClock();

  while (KeyHit(EscapeKey) == 0 && CloseRequested() == 0) {
    const float demoTime = DemoTimeFromClock(ReadMillisecondClock(), startReading);
    DrawFrame(demoTime, *ShaderProgram);
    if (IsDemoOver(demoTime)) EndProgram();
    PresentFrame(0);
    WaitTimer(FrameTimer);
  }
  EndProgram();
}
