// Written straight from the ramp's rules, one texel at a time. Built at -O0
// and every single-precision value goes through a volatile float, so each
// rounding happens exactly where the rules put it, whatever the compiler.
#include "tests/demo/color_table_reference.h"

#include <cmath>

namespace {

// One bar's sixteen steps: 1 where the pulse sounds, 0 for a rest.
const int Pattern[16] = {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0};

// Storing through a volatile float forces the rounding to single precision at this exact point.
float Single(double x) {
  volatile float r = static_cast<float>(x);
  return r;
}

// At t = 0 the step is 0 and x = 0, so d = float(0.1) is exactly half of float(0.2), u = 0.5, and
// the bump is 1 - 0.25 * 2 = 0.5.
double Pulse(double t) {
  float p = Single(t / 2.5);
  double f = p - std::floor(static_cast<double>(p));
  int step = static_cast<int>(std::floor(16.0 * f));
  float centre = Single(step / 16.0 + static_cast<double>(Single(0.1)));
  float width = Single(0.2);
  float x = Single(f);
  double d = std::fabs(static_cast<double>(x) - centre);
  double bump = 0.0;
  if (d <= width) {
    double u = d / width;
    bump = 1.0 - u * u * (3.0 - 2.0 * u);
  }
  return bump * Pattern[step];
}

// Truncates rather than rounds: 0.5 gives 127.5 and so 127.
uint8_t Byte(float x) {
  double scaled = static_cast<double>(x) * 255.0;
  return static_cast<uint8_t>(std::trunc(scaled));
}

}  // namespace

double ReferenceBeatPulse(float demoTime) { return Pulse(demoTime); }

void ReferenceColorTable(float demoTime, uint8_t* bytes) {
  double t = demoTime;
  double q = t / 2.5;
  int bar = static_cast<int>(std::floor(q));
  float s = Single(0.0);
  // Saturation is 0.8 only in bars 24 to 39, 60 s to 100 s; everywhere else every texel is grey.
  if (bar >= 24 && bar <= 39) s = Single(0.8);
  double offset;
  if (bar <= 31)
    offset = 75.0 * Pulse(t);
  else
    offset = 40.0 * std::floor(q * 4.0);

  for (int i = 0; i < 128; i++) {
    // The hue runs over 240 units, four sectors of 60.
    float h = Single(std::fmod(offset + (20.0 * t + 240.0 * i / 128.0), 240.0));
    if (h >= 240.0f) h = Single(0.0);
    float v = Single(i / 128.0);

    double sector = h / 60.0;
    int k = static_cast<int>(sector);
    double f = sector - k;
    float P = Single(v * (1.0 - s));
    float Q = Single(v * (1.0 - s * f));
    float T = Single(v * (1.0 - s * (1.0 - f)));

    float rgb[4][3] = {{v, T, P}, {Q, v, T}, {P, Q, Q}, {T, P, P}};
    bytes[4 * i + 0] = Byte(rgb[k][0]);
    bytes[4 * i + 1] = Byte(rgb[k][1]);
    bytes[4 * i + 2] = Byte(rgb[k][2]);
    bytes[4 * i + 3] = 255;
  }
  // Texel 0 is always opaque-free white, whatever the time.
  bytes[0] = 0xFF;
  bytes[1] = 0xFF;
  bytes[2] = 0xFF;
  bytes[3] = 0x00;
}
