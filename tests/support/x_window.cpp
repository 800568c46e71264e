/*
 * Each function opens its own X connection from DISPLAY through TConnection and closes it on
 * return, so no call shares state with another. FindWindow polls a depth-first walk of the window
 * tree every 20 ms until a viewable window with exactly the caption appears, and returns its id
 * and size. The other functions act on such an id: they send synthetic key events, send a close
 * request as a window manager would, destroy the window, read a CARDINAL property in chunks, or
 * warp the pointer onto the window and inspect the cursor image through XFIXES.
 */
#include "tests/support/x_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/process.h"

namespace {

struct TConnection {
  // XOpenDisplay with nullptr takes the display from the DISPLAY environment variable.
  Display* X = XOpenDisplay(nullptr);
  TConnection() {
    // Throwing here means no TConnection exists with a null Display, so the destructor never
    // closes a null connection.
    if (!X) throw std::runtime_error("no X display: run the tests under Xvfb");
  }
  ~TConnection() { XCloseDisplay(X); }
};

// The window itself is tested before its children, and the first match ends the walk. A window
// with the caption that is not viewable is passed over, but its children are still searched. found
// is written only on a match, with the size from XGetWindowAttributes.
bool Search(Display* x, Window window, const std::string& caption, TWindowInfo& found) {
  char* name = nullptr;
  if (XFetchName(x, window, &name) && name) {
    const bool match = caption == name;
    XFree(name);
    XWindowAttributes attributes;
    if (match && XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable) {
      found = {window, caption, attributes.width, attributes.height};
      return true;
    }
  }
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  // A failed tree query ends this branch with no match.
  if (!XQueryTree(x, window, &root, &parent, &children, &count)) return false;
  bool result = false;
  // Children are visited in the order XQueryTree returns them, and the loop stops at the first
  // child whose subtree matched.
  for (unsigned int i = 0; i < count && !result; ++i) result = Search(x, children[i], caption, found);
  if (children) XFree(children);
  return result;
}

}  // namespace

TWindowInfo FindWindow(const std::string& caption, double timeoutSeconds) {
  TConnection connection;
  const double deadline = MonotonicSeconds() + timeoutSeconds;
  TWindowInfo found;
  // On timeout the default TWindowInfo is returned, with Id 0 and an empty caption, which callers
  // can test for.
  while (!Search(connection.X, DefaultRootWindow(connection.X), caption, found)) {
    if (MonotonicSeconds() > deadline) return {};
    usleep(20000);
  }
  return found;
}

void SendEscape(unsigned long window) {
  TConnection connection;
  XKeyEvent key{};
  key.display = connection.X;
  key.window = window;
  key.root = DefaultRootWindow(connection.X);
  key.same_screen = True;
  key.keycode = XKeysymToKeycode(connection.X, XK_Escape);
  // The one XKeyEvent is sent twice, first as a press and then as a release; the event mask
  // matches each type, so only clients selecting that kind of key event receive it.
  for (int type : {KeyPress, KeyRelease}) {
    key.type = type;
    key.time = CurrentTime;
    XSendEvent(connection.X, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask,
               reinterpret_cast<XEvent*>(&key));
  }
  // XFlush pushes both events to the server before the function returns.
  XFlush(connection.X);
}

void SendCloseRequest(unsigned long window) {
  TConnection connection;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  // WM_PROTOCOLS carrying WM_DELETE_WINDOW in the first data item is the ICCCM close request;
  // NoEventMask with propagation off sends it to the window's owner.
  event.xclient.message_type = XInternAtom(connection.X, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection.X, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(connection.X, window, False, NoEventMask, &event);
  XFlush(connection.X);
}

void DestroyWindow(unsigned long window) {
  TConnection connection;
  XDestroyWindow(connection.X, window);
  // XSync waits until the server has handled the destroy, so the window is gone when the call
  // returns.
  XSync(connection.X, False);
}

std::vector<unsigned long> ReadCardinalProperty(unsigned long window, const std::string& name) {
  TConnection connection;
  const Atom property = XInternAtom(connection.X, name.c_str(), False);
  std::vector<unsigned long> values;
  long offset = 0;
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    // Up to 65536 items are asked for per request; offset and length are counted in 32-bit units,
    // and a property of another type or format yields no values.
    if (XGetWindowProperty(connection.X, window, property, offset, 65536, False, XA_CARDINAL, &type, &format, &count,
                           &left, &data) != Success)
      break;
    // Xlib hands 32-bit items over as longs, sign-extended on 64-bit systems.
    if (type == XA_CARDINAL && format == 32) {
      const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
      // Masking keeps the low 32 bits: an item 0xFF112233 sign-extended to 0xFFFFFFFFFF112233 is
      // stored as 0xFF112233.
      for (unsigned long i = 0; i < count; ++i) values.push_back(items[i] & 0xFFFFFFFFul);
    }
    if (data) XFree(data);
    if (left == 0 || type != XA_CARDINAL || format != 32) break;
    // The next request starts after the items just read, and the loop goes on while the server
    // reports bytes left.
    offset += static_cast<long>(count);
  }
  return values;
}

bool IsPointerShownOver(const TWindowInfo& window) {
  TConnection connection;
  // The destination is relative to the window's origin: a 640x480 window puts the pointer at
  // 320,240. XSync makes the move happen before the cursor is read.
  XWarpPointer(connection.X, None, window.Id, 0, 0, 0, 0, window.Width / 2, window.Height / 2);
  XSync(connection.X, False);
  XFixesCursorImage* cursor = XFixesGetCursorImage(connection.X);
  if (!cursor) throw std::runtime_error("the X server has no XFIXES extension");
  bool shown = false;
  // The pixels are ARGB with alpha in the top byte, so the cursor counts as shown as soon as one
  // pixel has nonzero alpha; a fully transparent cursor gives false.
  for (int i = 0; i < cursor->width * cursor->height && !shown; ++i) shown = (cursor->pixels[i] >> 24) != 0;
  XFree(cursor);
  return shown;
}
