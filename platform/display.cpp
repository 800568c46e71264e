// The display service: one SDL window with an OpenGL compatibility
// context. The messages it receives are handled in events.cpp.
#include <SDL.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/gl_context.h"
#include "platform/limits.h"
#include "platform/platform.h"
#include "platform/standard_error.h"
#include "platform/window_icon.h"
#include "platform/x_errors.h"

namespace {

struct {
  std::string Title;
  int DefaultModeFlags = 0;
  SDL_Window* Window = nullptr;
  SDL_GLContext Context = nullptr;
  int SwapInterval = -1;
} Display;

// SDL's words, unless a resource limit is the likelier cause.
[[noreturn]] void FailDisplay(const std::string& what) {
  const std::string limit = ExhaustedLimit();
  throw std::runtime_error(FailureMessage(what + ": " + (limit.empty() ? SDL_GetError() : limit)));
}

// Names the display that could not be opened, as far as the environment
// tells which one was meant.
std::string MissingDisplay() {
  const char* driver = std::getenv("SDL_VIDEODRIVER");
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (driver && *driver) return "cannot open a display through SDL_VIDEODRIVER=" + std::string(driver);
  if (x11 && *x11) return "cannot open the display " + std::string(x11);
  if (wayland && *wayland) return "cannot open the Wayland display " + std::string(wayland);
  return "cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
}

void StartVideo() {
  if (SDL_WasInit(SDL_INIT_VIDEO)) return;
  // A desktop window, X11 first and Wayland next; SDL_VIDEODRIVER overrides
  // this default. The demo checks the GL entry points it calls on either.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
  CatchLostDisplay();
  // The Wayland client library complains on standard error before SDL
  // reports the failure that the demo then names in its own line.
  const int savedStandardError = HoldStandardErrorOff();
  const int started = SDL_InitSubSystem(SDL_INIT_VIDEO);
  RestoreStandardError(savedStandardError);
  if (started != 0) FailDisplay(MissingDisplay());
  WatchDisplay();
}

}  // namespace

// Version 1.0 asks for no minimum: GLX and EGL hand out the newest
// compatibility context there is, and a driver without OpenGL 2.0 still
// gives one, which the demo then refuses by name rather than through a GLX
// error.
void RequestCompatibilityContext(int alphaBits, int depthBits, int stencilBits, bool doubleBuffer) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_COMPATIBILITY);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 1);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, alphaBits);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, depthBits);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, stencilBits);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, doubleBuffer ? 1 : 0);
}

namespace {

void OpenWindow(int width, int height, int modeFlags, Uint32 windowFlags) {
  StartVideo();
  const int flags = modeFlags | Display.DefaultModeFlags;
  RequestCompatibilityContext((flags & AlphaFlag) ? 8 : 0, (flags & DepthBufferFlag) ? 24 : 0,
                              (flags & StencilFlag) ? 8 : 0, (flags & BackBufferFlag) != 0);

  StartXErrorWatch();
  Display.Window = SDL_CreateWindow(Display.Title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
                                    height, SDL_WINDOW_OPENGL | windowFlags);
  if (Display.Window) Display.Context = SDL_GL_CreateContext(Display.Window);
  const std::string refused = EndXErrorWatch(Display.Window);
  if (!refused.empty() && !ExhaustedLimit().empty()) FailDisplay("cannot set up OpenGL");
  if (!refused.empty()) throw std::runtime_error(FailureMessage("the X server refused to set up OpenGL: " + refused));
  if (!Display.Window)
    FailDisplay("cannot open a " + std::to_string(width) + " x " + std::to_string(height) + " OpenGL window");
  if (!Display.Context) FailDisplay("cannot create an OpenGL context");
  if (SDL_GL_MakeCurrent(Display.Window, Display.Context) != 0) FailDisplay("cannot make the OpenGL context current");
}

// The desktop icon on the window, for task bars and switchers; a window
// without it is no reason to stop.
void ShowWindowIcon() {
  SDL_Surface* icon =
      SDL_CreateRGBSurfaceWithFormatFrom(const_cast<unsigned char*>(WindowIconPixels), WindowIconSide, WindowIconSide,
                                         32, WindowIconSide * 4, SDL_PIXELFORMAT_RGBA32);
  if (!icon) return;
  SDL_SetWindowIcon(Display.Window, icon);
  SDL_FreeSurface(icon);
}

}  // namespace

void SetApplicationTitle(const char* title) { Display.Title = title; }

void SelectDisplayRenderer(int defaultModeFlags) {
  Display.DefaultModeFlags = defaultModeFlags;
  StartVideo();
}

// The icon is set before the window is mapped, so that a task bar never
// sees the window without it. The picture is watched, not pointed at: the
// pointer hides while it is over the window.
void OpenDisplay(int width, int height, int, int, int modeFlags) {
  OpenWindow(width, height, modeFlags, SDL_WINDOW_HIDDEN);
  ShowWindowIcon();
  SDL_ShowCursor(SDL_DISABLE);
  SDL_ShowWindow(Display.Window);
}

void OpenHiddenDisplay(int width, int height) {
  OpenWindow(width, height, BackBufferFlag | DepthBufferFlag, SDL_WINDOW_HIDDEN);
}

void PresentFrame(int sync) {
  if (sync != Display.SwapInterval) {
    SDL_GL_SetSwapInterval(sync);
    Display.SwapInterval = sync;
  }
  SDL_GL_SwapWindow(Display.Window);
}
