// Window messages, shared by the display, input and timer services inside
// platform/. The main thread handles every message; nothing else does.
#pragma once

#include <SDL.h>

void HandleEvent(const SDL_Event& event);
void HandlePendingEvents();
// The event type the frame timer's thread posts once per tick.
Uint32 TimerTickEventType();
void CountTimerTick();
