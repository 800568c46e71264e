// The input service and the event pump: every message the window and the
// frame timer send is handled here, on the main thread.
#include "platform/events.h"

#include "platform/platform.h"

namespace {

constexpr int KeyCodes = 256;

struct {
  int KeyHits[KeyCodes] = {};
  bool CloseRequested = false;
  int PendingTicks = 0;
  Uint32 TickEventType = 0;
} Events;

void HandleEvent(const SDL_Event& event) {
  if (event.type == TimerTickEventType()) {
    ++Events.PendingTicks;
    return;
  }
  switch (event.type) {
    case SDL_KEYDOWN:
      if (!event.key.repeat && event.key.keysym.sym >= 0 && event.key.keysym.sym < KeyCodes)
        ++Events.KeyHits[event.key.keysym.sym];
      break;
    case SDL_QUIT: Events.CloseRequested = true; break;
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) Events.CloseRequested = true;
      break;
    default: break;
  }
}

void HandlePendingEvents() {
  SDL_Event event;
  while (SDL_PollEvent(&event)) HandleEvent(event);
}

}  // namespace

Uint32 TimerTickEventType() {
  if (Events.TickEventType == 0) Events.TickEventType = SDL_RegisterEvents(1);
  return Events.TickEventType;
}

int WaitForTimerTicks() {
  HandlePendingEvents();
  while (Events.PendingTicks == 0) {
    SDL_Event event;
    if (SDL_WaitEvent(&event)) HandleEvent(event);
  }
  // Ticks missed during a long frame are not made up by extra frames.
  const int ticks = Events.PendingTicks;
  Events.PendingTicks = 0;
  return ticks;
}

int KeyHit(int keyCode) {
  HandlePendingEvents();
  if (keyCode < 0 || keyCode >= KeyCodes) return 0;
  const int hits = Events.KeyHits[keyCode];
  Events.KeyHits[keyCode] = 0;
  return hits;
}

int CloseRequested() {
  HandlePendingEvents();
  const bool requested = Events.CloseRequested;
  Events.CloseRequested = false;
  return requested ? 1 : 0;
}
