// The X error watch: an Xlib error handler that keeps what it is told, and
// standard error pointed at /dev/null meanwhile.
#include "platform/x_errors.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include "platform/standard_error.h"

namespace {

struct {
  XErrorHandler Previous = nullptr;
  std::string First;
  int SavedStandardError = -1;
} Watch;

int KeepXError(Display* display, XErrorEvent* event) {
  if (Watch.First.empty()) {
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    Watch.First = text;
  }
  return 0;
}

}  // namespace

void StartXErrorWatch() {
  Watch.First.clear();
  Watch.Previous = XSetErrorHandler(KeepXError);
  Watch.SavedStandardError = HoldStandardErrorOff();
}

std::string EndXErrorWatch(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11)
    XSync(info.info.x11.display, False);
  XSetErrorHandler(Watch.Previous);
  RestoreStandardError(Watch.SavedStandardError);
  Watch.SavedStandardError = -1;
  return Watch.First;
}
