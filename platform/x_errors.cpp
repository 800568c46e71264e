// The X error watch: an Xlib error handler that keeps what it is told, and
// standard error pointed at /dev/null meanwhile.
#include "platform/x_errors.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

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
  std::fflush(stderr);
  Watch.SavedStandardError = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (Watch.SavedStandardError >= 0 && null >= 0) dup2(null, STDERR_FILENO);
  if (null >= 0) close(null);
}

std::string EndXErrorWatch(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11)
    XSync(info.info.x11.display, False);
  XSetErrorHandler(Watch.Previous);
  if (Watch.SavedStandardError >= 0) {
    std::fflush(stderr);
    dup2(Watch.SavedStandardError, STDERR_FILENO);
    close(Watch.SavedStandardError);
    Watch.SavedStandardError = -1;
  }
  return Watch.First;
}
