// The window's messages, all handled on the main thread by the one pump in
// events.cpp: key presses and close requests for the input service, and the
// frame timer's ticks, which its thread posts as messages.
#pragma once

#include <SDL.h>

// The message type of a tick, registered with SDL on first use.
Uint32 TimerTickEventType();
// Handles messages until a tick has come; returns the ticks that had come
// since the previous call.
int WaitForTimerTicks();
