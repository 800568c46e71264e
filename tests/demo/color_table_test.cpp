/*
 * Checks the shipped colour table, HSV conversion and beat pulse: fixed texels at chosen times, a
 * pure grey ramp outside the coloured bars, exact agreement with the plain reference at every
 * millisecond of the run, and that UpdateColorTable replaces the bound 1D texture whole. Times
 * come from DemoTimeAtMs, so each input is the float the driver itself would compute.
 */
#include "demo/color_table.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "tests/demo/color_table_reference.h"
#include "tests/support/gl_context.h"

namespace {

using Texel = std::array<int, 4>;
using Rgb = std::array<int, 3>;

// Widened to int, so gtest prints a failing texel as numbers and not as characters.
Texel TexelAt(const uint8_t (&bytes)[ColorTableBytes], int i) {
  return {bytes[4 * i], bytes[4 * i + 1], bytes[4 * i + 2], bytes[4 * i + 3]};
}

Rgb Convert(float hue, float saturation, float value) {
  uint8_t r = 0, g = 0, b = 0;
  HsvToRgb(hue, saturation, value, r, g, b);
  return {r, g, b};
}

// The demo time the driver derives from a millisecond clock difference.
float DemoTimeAtMs(int ms) { return float(double(ms) * double(0.001f)); }

// The times sit around the bar edges: 59.99 s is still bar 23 and grey, 60 s starts bar 24 and
// colour, 80 s is bar 32 where the offset starts to step, and 100 s is bar 40, grey again.
TEST(ColorTable, KnownTexels) {
  struct Case {
    float time;
    int texel;
    Texel bytes;
  };
  const Case cases[] = {
      {0.0f, 0, {255, 255, 255, 0}},      {0.0f, 1, {1, 1, 1, 255}},           {0.0f, 64, {127, 127, 127, 255}},
      {0.0f, 127, {253, 253, 253, 255}},  {59.99f, 64, {127, 127, 127, 255}},  {60.0f, 0, {255, 255, 255, 0}},
      {60.0f, 1, {1, 1, 0, 255}},         {60.0f, 64, {25, 63, 63, 255}},      {60.0f, 127, {253, 170, 50, 255}},
      {79.99f, 64, {127, 93, 25, 255}},   {80.0f, 0, {255, 255, 255, 0}},      {80.0f, 1, {1, 0, 0, 255}},
      {80.0f, 64, {25, 127, 127, 255}},   {80.0f, 127, {246, 50, 50, 255}},    {81.0f, 64, {25, 25, 25, 255}},
      {99.99f, 64, {93, 127, 59, 255}},   {100.0f, 0, {255, 255, 255, 0}},     {100.0f, 1, {1, 1, 1, 255}},
      {100.0f, 64, {127, 127, 127, 255}}, {100.0f, 127, {253, 253, 253, 255}},
  };
  for (const Case& c : cases) {
    uint8_t bytes[ColorTableBytes];
    BuildColorTable(c.time, bytes);
    EXPECT_EQ(TexelAt(bytes, c.texel), c.bytes) << "time " << c.time << " texel " << c.texel;
  }
}

// 0 to 59999 ms covers bars 0 to 23, and 100000 ms onward starts at bar 40.
TEST(ColorTable, GreyRampWheneverUncoloured) {
  const int ranges[][2] = {{0, 59999}, {100000, 112000}};
  for (const auto& range : ranges) {
    for (int ms = range[0]; ms <= range[1]; ++ms) {
      const float t = DemoTimeAtMs(ms);
      uint8_t bytes[ColorTableBytes];
      BuildColorTable(t, bytes);
      ASSERT_EQ(TexelAt(bytes, 0), (Texel{255, 255, 255, 0})) << "time " << t;
      for (int i = 1; i < ColorTableTexels; ++i) {
        // Texel i has value i/128 truncated: texel 1 gives 1, 64 gives 127 and 127 gives 253.
        const int g = 255 * i / 128;
        ASSERT_EQ(TexelAt(bytes, i), (Texel{g, g, g, 255})) << "time " << t << " texel " << i;
      }
    }
  }
}

// ASSERT stops at the first mismatch, so one failing millisecond does not flood the log.
TEST(ColorTable, MatchesPlainReferenceAtEveryMillisecond) {
  int coloured = 0;
  for (int ms = 0; ms <= 112000; ++ms) {
    const float t = DemoTimeAtMs(ms);
    uint8_t shipped[ColorTableBytes];
    uint8_t reference[ColorTableBytes];
    BuildColorTable(t, shipped);
    ReferenceColorTable(t, reference);
    for (int i = 0; i < ColorTableTexels; ++i)
      ASSERT_EQ(TexelAt(shipped, i), TexelAt(reference, i)) << "time " << t << " texel " << i;
    // Texel 64 has value 0.5; a time counts as coloured when its red differs from its green or
    // blue.
    coloured += shipped[4 * 64] != shipped[4 * 64 + 1] || shipped[4 * 64] != shipped[4 * 64 + 2];
  }
  // The comparison must have covered the coloured bars, not only grey.
  EXPECT_GT(coloured, 30000);
}

// Hue 180 falls in sector 3 with f = 0, where red is T = 0.5 * (1 - 0.8) = 0.1, which becomes byte
// 25.
TEST(HsvToRgb, FourSectorsOf60Units) {
  const float s = 0.8f;
  struct Case {
    float hue;
    Rgb rgb;
  };
  // Mid-sector hues tell the four-sector cycle from the textbook six-sector
  // one; hue 75 also needs T rounded to single precision (51 otherwise).
  const Case cases[] = {
      {0.0f, {127, 25, 25}},    {15.0f, {127, 50, 25}},   {60.0f, {127, 127, 25}}, {75.0f, {102, 127, 50}},
      {120.0f, {25, 127, 127}}, {135.0f, {25, 102, 102}}, {180.0f, {25, 25, 25}},  {195.0f, {50, 25, 25}},
  };
  for (const Case& c : cases) EXPECT_EQ(Convert(c.hue, s, 0.5f), c.rgb) << "hue " << c.hue;
}

// The last float below each boundary is compared with the boundary itself, and 240 with 0, where
// the hue wraps.
TEST(HsvToRgb, ContinuousAcrossSectorBoundariesAndTheSeam) {
  const float s = 0.8f;
  const float v = 127.0f / 128.0f;
  for (float boundary : {60.0f, 120.0f, 180.0f, 240.0f}) {
    const Rgb below = Convert(std::nextafter(boundary, 0.0f), s, v);
    const Rgb at = Convert(boundary == 240.0f ? 0.0f : boundary, s, v);
    for (int c = 0; c < 3; ++c)
      EXPECT_LE(std::abs(below[c] - at[c]), 1) << "boundary " << boundary << " component " << c;
  }
}

TEST(HsvToRgb, HueOf240IsHueZero) {
  for (float v : {0.5f, 127.0f / 128.0f, 1.0f / 128.0f})
    EXPECT_EQ(Convert(240.0f, 0.8f, v), Convert(0.0f, 0.8f, v)) << "value " << v;
}

// With s = 0, P, Q and T all equal v, so every row is v, v, v: 0.5 gives 127.
TEST(HsvToRgb, GreyAtZeroSaturation) {
  for (float hue : {0.0f, 37.5f, 59.9f, 90.0f, 150.0f, 239.9f})
    EXPECT_EQ(Convert(hue, 0.0f, 0.5f), (Rgb{127, 127, 127})) << "hue " << hue;
}

// Bar 4 runs from 10000 ms to 12499 ms; the step is computed by the same float division as the
// reference.
TEST(BeatPulse, FollowsThePatternThroughABar) {
  // Bar 4, every millisecond: 0 through rests, in [0.5, 1) through hits.
  for (int ms = 10000; ms < 12500; ++ms) {
    const float t = DemoTimeAtMs(ms);
    const float p = float(t / 2.5);
    const int step = int(std::floor(16.0 * (p - std::floor(p))));
    const double pulse = BeatPulse(t);
    if (BeatPattern[step]) {
      EXPECT_GE(pulse, 0.5 - 1e-6) << "time " << t;
      EXPECT_LT(pulse, 1.0) << "time " << t;
    } else {
      EXPECT_EQ(pulse, 0.0) << "time " << t;
    }
  }
}

TEST(BeatPulse, HalfAtTheFirstInstantOfEveryHit) {
  for (int step = 0; step < StepsPerBar; ++step) {
    // The first instant of each step of bar 4, where x lies 0.1 before the step's centre.
    const float t = 2.5f * (4.0f + step / 16.0f);
    EXPECT_NEAR(BeatPulse(t), BeatPattern[step] ? 0.5 : 0.0, 1e-6) << "step " << step;
  }
  EXPECT_EQ(BeatPulse(0.0f), 0.5);
}

// Equality is exact, down to the last bit of the double.
TEST(BeatPulse, MatchesPlainReferenceAndNeverReachesOne) {
  double highest = 0.0;
  for (int ms = 0; ms <= 112000; ++ms) {
    const float t = DemoTimeAtMs(ms);
    const double pulse = BeatPulse(t);
    ASSERT_EQ(pulse, ReferenceBeatPulse(t)) << "time " << t;
    ASSERT_GE(pulse, 0.0);
    ASSERT_LT(pulse, 1.0);
    highest = std::max(highest, pulse);
  }
  // A step is 1/16 = 0.0625 wide, less than the 0.1 offset to its centre, so u falls only from 0.5
  // to 0.1875 and the bump peaks near 1 - 0.0352 * 2.625 = 0.9077.
  EXPECT_NEAR(highest, 0.9077, 0.002);
}

TEST(Bump, CentreEdgeAndOutside) {
  EXPECT_EQ(Bump(0.3f, 0.2f, 0.3f), 1.0);
  EXPECT_EQ(Bump(0.25f, 0.25f, 0.5f), 0.0);
  EXPECT_EQ(Bump(0.25f, 0.25f, 0.0f), 0.0);
  EXPECT_EQ(Bump(0.1f, 0.2f, 0.6f), 0.0);
  EXPECT_EQ(Bump(0.1f, 0.2f, 0.0f), 0.5);
}

// 70.3 s and 85.1 s fall in bars 28 and 34, which are coloured; 0 s and 104 s are grey.
TEST(UpdateColorTable, ReplacesTheBoundTextureImage) {
  OpenTestContext();
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_1D, texture);
  // Each call must replace the whole image, including a coloured one by a
  // grey one and back.
  for (float t : {0.0f, 70.3f, 85.1f, 104.0f}) {
    UpdateColorTable(t);
    uint8_t expected[ColorTableBytes];
    BuildColorTable(t, expected);
    uint8_t uploaded[ColorTableBytes];
    // A filler byte shows up in the comparison if any texel were not read back.
    std::memset(uploaded, 0xAB, sizeof uploaded);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_1D, 0, GL_RGBA, GL_UNSIGNED_BYTE, uploaded);
    EXPECT_EQ(std::memcmp(uploaded, expected, sizeof expected), 0) << "time " << t;

    GLint width = 0, format = 0, maxLevel = -1, wrap = 0, minFilter = 0, magFilter = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_1D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_1D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    glGetTexParameteriv(GL_TEXTURE_1D, GL_TEXTURE_MAX_LEVEL, &maxLevel);
    glGetTexParameteriv(GL_TEXTURE_1D, GL_TEXTURE_WRAP_S, &wrap);
    glGetTexParameteriv(GL_TEXTURE_1D, GL_TEXTURE_MIN_FILTER, &minFilter);
    glGetTexParameteriv(GL_TEXTURE_1D, GL_TEXTURE_MAG_FILTER, &magFilter);
    EXPECT_EQ(width, ColorTableTexels);
    EXPECT_EQ(format, GL_RGBA8);
    EXPECT_EQ(maxLevel, 0);
    EXPECT_EQ(wrap, GL_CLAMP);
    // The filters stay at their defaults; the single level is complete with
    // them only because the maximum level is 0.
    EXPECT_EQ(minFilter, GL_NEAREST_MIPMAP_LINEAR);
    EXPECT_EQ(magFilter, GL_LINEAR);
  }
  // The update must leave the caller's texture bound.
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_1D, &bound);
  EXPECT_EQ(GLuint(bound), texture);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  glDeleteTextures(1, &texture);
}

}  // namespace
