// The display's set-up, kept quiet. Xlib's own error handler prints a
// block of text and ends the process with status 1, and Mesa's loader
// prints "libGL error:" lines when its driver is missing; while a watch is
// on, the first X error is kept instead and standard error is held off, so
// that the display can report the failure in one line of its own.
#pragma once

#include <string>

struct SDL_Window;

void StartXErrorWatch();
// Waits for the X server to answer what the window has sent so far, ends
// the watch, and gives the first error in Xlib's words, or the empty text.
std::string EndXErrorWatch(SDL_Window* window);
