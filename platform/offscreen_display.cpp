// A GL context with no display at all, for drawing into framebuffer objects:
// SDL's offscreen video driver, which reaches the GL driver through EGL (on
// a machine without a GPU, Mesa's llvmpipe, as under an X server).
#include <SDL.h>

#include <stdexcept>
#include <string>

#include "platform/gl_context.h"
#include "platform/limits.h"
#include "platform/platform.h"
#include "platform/standard_error.h"

namespace {

struct {
  SDL_Window* Window = nullptr;
  SDL_GLContext Context = nullptr;
} Offscreen;

[[noreturn]] void FailOffscreen(const std::string& what) {
  // The driver reports address space it could not get as a missing device.
  const std::string limit = ExhaustedLimit();
  throw std::runtime_error(FailureMessage(
      "cannot " + what + " without a display (through EGL): " + (limit.empty() ? SDL_GetError() : limit)));
}

void CreateContext() {
  SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "offscreen", SDL_HINT_OVERRIDE);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) FailOffscreen("start SDL's video");
  // As for a window; frames are drawn into framebuffer objects, so the
  // context's own buffer needs nothing beyond colour.
  RequestCompatibilityContext(0, 0, 0, false);
  Offscreen.Window = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (!Offscreen.Window) FailOffscreen("set up OpenGL");
  Offscreen.Context = SDL_GL_CreateContext(Offscreen.Window);
  if (!Offscreen.Context) FailOffscreen("create an OpenGL context");
  if (SDL_GL_MakeCurrent(Offscreen.Window, Offscreen.Context) != 0) FailOffscreen("make the OpenGL context current");
}

}  // namespace

void OpenOffscreenContext() {
  // Mesa's EGL loader reports each driver it tries on standard error.
  const int savedStandardError = HoldStandardErrorOff();
  try {
    CreateContext();
  } catch (...) {
    RestoreStandardError(savedStandardError);
    throw;
  }
  RestoreStandardError(savedStandardError);
}
