// The X error watch during the window's set-up, and the watch over the
// display for the whole run: an xcb connection of its own whose thread
// ends the process when the server goes away or the window is destroyed.
#include "platform/x_errors.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

#include "platform/limits.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/standard_error.h"

namespace {

constexpr int FailureStatus = 255;
constexpr uint8_t BadWindowCode = 3;
// How long a failure that may stem from a lost display or window waits for
// the watch, which sees such a loss on its own connection, to say so.
constexpr int VerdictWaitMilliseconds = 1000;
constexpr int VerdictStepMilliseconds = 10;
constexpr int CrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE};

struct {
  std::string First;
  int SavedStandardError = -1;
} SetUp;

// The lines are written before any handler may read them.
struct {
  std::string LostLine = FailureMessage("the display was lost");
  std::string DestroyedLine = FailureMessage("another program destroyed the window");
  std::string MemoryLine = FailureMessage("memory ran out");
  xcb_connection_t* Connection = nullptr;
  std::atomic<int> Descriptor{-1};
  std::atomic<uint32_t> Window{0};
  struct sigaction PreviousCrashActions[std::size(CrashSignals)] = {};
} Watch;

int KeepXError(Display* display, XErrorEvent* event) {
  if (SetUp.First.empty()) {
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    SetUp.First = text;
  }
  return 0;
}

int EndOnLostDisplay(Display*) { EndProcessNow(Watch.LostLine.c_str(), FailureStatus); }

bool WatchConnectionHungUp() {
  const int descriptor = Watch.Descriptor.load();
  if (descriptor < 0) return false;
  pollfd entry{descriptor, POLLRDHUP, 0};
  return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// Safe in a signal handler. The watch's thread ends the process itself on
// a destroyed window; a hang-up is also looked for here, should that thread
// not get to run.
void AwaitTheWatch() {
  if (Watch.Descriptor.load() < 0) return;
  for (int waited = 0; waited < VerdictWaitMilliseconds; waited += VerdictStepMilliseconds) {
    if (WatchConnectionHungUp()) EndProcessNow(Watch.LostLine.c_str(), FailureStatus);
    const timespec step{0, VerdictStepMilliseconds * 1000000L};
    nanosleep(&step, nullptr);
  }
}

// GLX and the GL driver read replies that never come from a dead server,
// and memory they could not get, as null pointers: such a crash is told as
// the display's loss or as memory that ran out. Any other crash goes on as
// it would have, a moment later.
void TellTheCauseBeforeCrashing(int signal, siginfo_t* info, void*) {
  if (!WatchConnectionHungUp() && AddressSpaceRanOut()) EndProcessNow(Watch.MemoryLine.c_str(), FailureStatus);
  AwaitTheWatch();
  for (size_t i = 0; i < std::size(CrashSignals); ++i)
    if (CrashSignals[i] == signal) sigaction(signal, &Watch.PreviousCrashActions[i], nullptr);
  // A fault comes back when the instruction runs again; a sent signal
  // (abort's, say) has to be raised again.
  if (info->si_code <= 0) raise(signal);
}

// After the set-up Xlib's own handler would print a block of text and run
// the exit handlers on a connection that may be going away.
int EndOnXError(Display* display, XErrorEvent* event) {
  // An error about the window is often the first sign that it was
  // destroyed or that the server is going.
  AwaitTheWatch();
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  const std::string line = FailureMessage(std::string("the X server refused a request: ") + text);
  EndProcessNow(line.c_str(), FailureStatus);
}

// A server that shuts down destroys every window before it closes its
// connections, and answers no request meanwhile: a window gone with a
// server that no longer answers went with the display.
bool ServerAnswers(xcb_connection_t* connection) {
  xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
  const bool answered = reply != nullptr && xcb_connection_has_error(connection) == 0;
  std::free(reply);
  return answered;
}

void WatchConnection(xcb_connection_t* connection) {
  // Only the window's structure events come; the wait ends with the
  // connection.
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
    const bool destroyed = (event->response_type & 0x7F) == XCB_DESTROY_NOTIFY &&
                           reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == Watch.Window.load();
    std::free(event);
    if (destroyed)
      EndProcessNow((ServerAnswers(connection) ? Watch.DestroyedLine : Watch.LostLine).c_str(), FailureStatus);
  }
  EndProcessNow(Watch.LostLine.c_str(), FailureStatus);
}

void WatchWindow(uint32_t window) {
  if (!Watch.Connection) return;
  Watch.Window = window;
  const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  const xcb_void_cookie_t request =
      xcb_change_window_attributes_checked(Watch.Connection, window, XCB_CW_EVENT_MASK, &events);
  if (xcb_generic_error_t* error = xcb_request_check(Watch.Connection, request)) {
    const bool gone = error->error_code == BadWindowCode;
    std::free(error);
    if (gone) EndProcessNow(Watch.DestroyedLine.c_str(), FailureStatus);
  }
}

}  // namespace

void CatchLostDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (name && *name) Watch.LostLine = FailureMessage(std::string("the display ") + name + " was lost");
  XSetIOErrorHandler(EndOnLostDisplay);
}

void WatchDisplay() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (Watch.Connection || !driver || std::strcmp(driver, "x11") != 0) return;
  XSetIOErrorHandler(EndOnLostDisplay);
  // Without a connection of its own (no descriptor left, the server's
  // client limit reached) the demo runs unwatched.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return;
  }
  try {
    std::thread(WatchConnection, connection).detach();
  } catch (const std::system_error&) {
    xcb_disconnect(connection);
    return;
  }
  Watch.MemoryLine = FailureMessage(MemoryRanOutWords());
  Watch.Connection = connection;
  Watch.Descriptor = xcb_get_file_descriptor(connection);
  struct sigaction action = {};
  action.sa_sigaction = TellTheCauseBeforeCrashing;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(CrashSignals); ++i)
    sigaction(CrashSignals[i], &action, &Watch.PreviousCrashActions[i]);
}

void StartXErrorWatch() {
  SetUp.First.clear();
  XSetErrorHandler(KeepXError);
  SetUp.SavedStandardError = HoldStandardErrorOff();
}

std::string EndXErrorWatch(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
    XSync(info.info.x11.display, False);
    WatchWindow(static_cast<uint32_t>(info.info.x11.window));
  }
  XSetErrorHandler(EndOnXError);
  RestoreStandardError(SetUp.SavedStandardError);
  SetUp.SavedStandardError = -1;
  return SetUp.First;
}
