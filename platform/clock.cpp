// The clocks: SDL's tick count, whose 32-bit differences stay exact across
// a wrap, and its performance counter, which reads the same system clock
// at full resolution for the audio outputs.
#include <SDL.h>

#include "platform/platform.h"
#include "platform/sound/audio_output.h"

int32_t ReadMillisecondClock() { return static_cast<int32_t>(SDL_GetTicks()); }

double ClockSeconds() {
  return static_cast<double>(SDL_GetPerformanceCounter()) / static_cast<double>(SDL_GetPerformanceFrequency());
}
