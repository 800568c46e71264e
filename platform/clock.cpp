// The millisecond clock: SDL's tick count, whose 32-bit differences stay
// exact across a wrap.
#include <SDL.h>

#include "platform/platform.h"

int32_t ReadMillisecondClock() { return static_cast<int32_t>(SDL_GetTicks()); }
