// The X connection's failures. While the window is set up, the first X
// error is kept and standard error held off, so that the display can report
// a refusal in one line of its own. From the display's start on, a lost
// connection, the window destroyed by another client, or a later X error
// ends the process with one line and status 255, at once and without exit
// handlers, which would wait on the dead connection.
#pragma once

#include <string>

struct SDL_Window;

// Before the video subsystem starts: Xlib's fatal I/O error ends the
// process with the demo's own line.
void CatchLostDisplay();
// Once the video subsystem runs on X: a connection of the watch's own sees
// the server go away, whatever the main thread is doing, and a crash inside
// a library meanwhile waits a moment for the watch's verdict.
void WatchDisplay();

void StartXErrorWatch();
// Waits for the X server to answer what the window has sent so far, ends
// the watch, and gives the first error in Xlib's words, or the empty text.
// From here on the window is watched, and an X error ends the process.
std::string EndXErrorWatch(SDL_Window* window);
