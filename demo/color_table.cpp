// The colour ramp: 128 RGBA texels rebuilt from the demo time in every
// frame, the beat pulse that kicks its hues, the four-sector HSV
// conversion, and the upload into the bound 1D texture.
#include "demo/color_table.h"

#include <GL/glew.h>

#include <cmath>
#include <cstdint>

#include "demo/single.h"
#include "demo/timeline.h"

const int BeatPattern[StepsPerBar] = {1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 0};

namespace {

constexpr double HueCycle = 240.0;
constexpr double SectorWidth = 60.0;
constexpr float ColourSaturation = 0.8f;
constexpr float PulseLead = 0.1f;
constexpr float PulseWidth = 0.2f;
constexpr double PulseHueSwing = 75.0;
constexpr double QuarterBarHueStep = 40.0;
constexpr double HueTurnPerSecond = 20.0;
constexpr int FirstColouredBar = 24;
constexpr int FirstQuarterStepBar = 32;
constexpr int LastColouredBar = 39;

// fmod(x, 240) for 0 <= x < 2^52, to the bit, without the library's loop.
// The truncated quotient is the true one: below 240m even the nearest
// double divides to more than half a last place of m under m, so x / 240
// never rounds up to m. x - 240n is then a multiple of x's last place no
// larger than x, so the subtraction is exact.
inline double HueRemainder(double x) { return x - HueCycle * static_cast<double>(static_cast<int64_t>(x / HueCycle)); }

// The product is exact in double; truncation toward zero.
inline uint8_t ToByte(float x) { return static_cast<uint8_t>(static_cast<int>(double(x) * 255.0)); }

}  // namespace

double Bump(float c, float w, float x) {
  const double d = std::fabs(double(x) - double(c));
  if (d > w) return 0.0;
  const double u = d / w;
  return 1.0 - u * u * (3.0 - 2.0 * u);
}

double BeatPulse(float DemoTime) {
  const float p = Single(DemoTime / BarLength);
  const float f = p - std::floor(p);
  const int j = static_cast<int>(std::floor(static_cast<double>(StepsPerBar) * f));
  const float c = Single(j / static_cast<double>(StepsPerBar) + PulseLead);
  return Bump(c, PulseWidth, f) * BeatPattern[j];
}

void HsvToRgb(float hue, float saturation, float value, uint8_t& red, uint8_t& green, uint8_t& blue) {
  // The ramp can hand over exactly 240, a remainder just below 240 rounded
  // to float. The cycle is continuous there, so that hue, and any other
  // outside [0, 240), counts as hue 0.
  if (!(hue >= 0.0f && hue < float(HueCycle))) hue = 0.0f;
  const double sector = hue / SectorWidth;
  const int k = static_cast<int>(sector);
  const double f = sector - k;
  const double v = value;
  const double s = saturation;
  const float P = Single(v * (1.0 - s));
  const float Q = Single(v * (1.0 - s * f));
  const float T = Single(v * (1.0 - s * (1.0 - f)));
  float r, g, b;
  // clang-format off
  switch (k) {
    case 0: r = value; g = T; b = P; break;
    case 1: r = Q; g = value; b = T; break;
    case 2: r = P; g = Q; b = Q; break;
    default: r = T; g = P; b = P; break;
  }
  // clang-format on
  red = ToByte(r);
  green = ToByte(g);
  blue = ToByte(b);
}

void BuildColorTable(float DemoTime, uint8_t (&texels)[ColorTableBytes]) {
  const double t = DemoTime;
  const double q = t / BarLength;
  const int bar = static_cast<int>(std::floor(q));
  const float s = (bar >= FirstColouredBar && bar <= LastColouredBar) ? ColourSaturation : 0.0f;
  const double offset =
      bar < FirstQuarterStepBar ? PulseHueSwing * BeatPulse(DemoTime) : QuarterBarHueStep * std::floor(q * 4.0);
  const double turn = HueTurnPerSecond * t;
  for (int i = 0; i < ColorTableTexels; ++i) {
    const float h = Single(HueRemainder(offset + (turn + HueCycle * i / ColorTableTexels)));
    const float v = static_cast<float>(i) / ColorTableTexels;
    uint8_t* texel = texels + 4 * i;
    HsvToRgb(h, s, v, texel[0], texel[1], texel[2]);
    texel[3] = 255;
  }
  texels[0] = 255;
  texels[1] = 255;
  texels[2] = 255;
  texels[3] = 0;
}

void UpdateColorTable(float DemoTime) {
  uint8_t texels[ColorTableBytes];
  BuildColorTable(DemoTime, texels);
  glTexImage1D(GL_TEXTURE_1D, 0, GL_RGBA8, ColorTableTexels, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
  glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_WRAP_S, GL_CLAMP);
}
