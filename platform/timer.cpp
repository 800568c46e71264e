// The frame timer: SDL's timer thread posts one message per period; the
// event pump counts the ticks on the main thread as it handles them.
#include <SDL.h>

#include <stdexcept>
#include <string>

#include "platform/events.h"
#include "platform/platform.h"

struct TFrameTimer {
  SDL_TimerID Id = 0;
};

static Uint32 PostTick(Uint32 period, void*) {
  SDL_Event event{};
  event.type = TimerTickEventType();
  SDL_PushEvent(&event);
  return period;
}

TFrameTimer* CreateTimer(float ticksPerSecond) {
  // Whole milliseconds: 60 ticks a second is a 16 ms period.
  const Uint32 period = static_cast<Uint32>(1000.0f / ticksPerSecond);
  TimerTickEventType();
  auto* timer = new TFrameTimer;
  timer->Id = SDL_AddTimer(period, PostTick, nullptr);
  if (timer->Id == 0)
    throw std::runtime_error(FailureMessage(std::string("cannot create the frame timer: ") + SDL_GetError()));
  return timer;
}

int WaitTimer(TFrameTimer*) { return WaitForTimerTicks(); }
