// Finding the demo's window on the X server and talking to it as a user or
// a window manager would.
#pragma once

#include <string>
#include <vector>

struct TWindowInfo {
  unsigned long Id = 0;
  std::string Caption;
  int Width = 0, Height = 0;  // client area
};

// Waits up to timeoutSeconds for a mapped top-level window with this caption.
TWindowInfo FindWindow(const std::string& caption, double timeoutSeconds);
// A press and release of Escape, delivered to the window.
void SendEscape(unsigned long window);
// What a window manager sends when the close button is clicked.
void SendCloseRequest(unsigned long window);
// What another client may do to any window: destroy it.
void DestroyWindow(unsigned long window);

// Moves the pointer to the middle of the window and tells whether its
// cursor shows any pixel there.
bool IsPointerShownOver(const TWindowInfo& window);

// The values of a 32-bit property of the window (such as _NET_WM_ICON),
// empty when it has none.
std::vector<unsigned long> ReadCardinalProperty(unsigned long window, const std::string& name);
