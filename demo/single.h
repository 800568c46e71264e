// Rounding to single precision that the optimiser must keep.
#pragma once

// Rounds to single precision and hides the result from the optimiser, so
// that it cannot carry the wider value into the next product (GCC 12's
// vectoriser has done exactly that). Costs no instruction on x86-64.
inline float Single(double value) {
  float rounded = static_cast<float>(value);
#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE2_MATH__))
  __asm__("" : "+x"(rounded));
#elif defined(__aarch64__)
  __asm__("" : "+w"(rounded));
#else
  volatile float stored = rounded;
  rounded = stored;
#endif
  return rounded;
}
