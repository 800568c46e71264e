// The root choreography: the twelve roots at a given demo time, written
// into rows 0-11 of RootTable. A pure function of the time; the values are
// fixed to the bit, so every rounding to single precision below is one the
// picture depends on.
#include "demo/roots.h"

#include <algorithm>
#include <cmath>

#include "demo/driver.h"
#include "demo/single.h"
#include "demo/timeline.h"

namespace {

constexpr double DegToRad = 0.017453292519943295;

// Rows 0-3 hold the inner pair (0, 2) and the pulse pair (1, 3), rows 4-11
// the outer ring.
constexpr int PairRoots = 4;
constexpr int RingRoots = 8;
constexpr float PairW = 0.5f;
constexpr float RingW = 0.0f;

constexpr float StartRadius = 2.0f;
constexpr float InnerDepth = 1.85f;
constexpr float InnerWobble = 0.05f;
constexpr float OuterDepth = 1.7f;
constexpr float OuterWobble = 0.03f;
constexpr float PulseRadius = 0.15f;

constexpr float InnerGatherStart = 7.5f;
constexpr float InnerGatherEnd = 8.5f;
constexpr float OuterGatherStart = 15.2f;
constexpr float OuterGatherEnd = 16.2f;
constexpr float DisperseStart = 39.8f;
constexpr float DisperseEnd = 40.8f;

// Bar indices during which the wobbles are on, both ends included.
constexpr int InnerWobbleFirstBar = 8;
constexpr int OuterWobbleFirstBar = 16;
constexpr int WobbleLastBar = 40;

double SinDeg(double degrees) { return std::sin(degrees * DegToRad); }
double CosDeg(double degrees) { return std::cos(degrees * DegToRad); }

double WobbleSwitch(int bar, int firstBar) { return bar >= firstBar && bar <= WobbleLastBar ? 1.0 : 0.0; }

void SetRow(int row, float x, double y, float w) {
  RootTable[row][0] = Single(0.5 + x);
  RootTable[row][1] = Single(0.5 + y);
  RootTable[row][2] = 1.0f;
  RootTable[row][3] = w;
}

}  // namespace

double SmoothRamp(float lo, float hi, float x) {
  const double u = (static_cast<double>(x) - lo) / (static_cast<double>(hi) - lo);
  const double v = std::min(std::max(u, 0.0), 1.0);
  return v * v * (3.0 - 2.0 * v);
}

void UpdateRoots(float DemoTime) {
  RootCount = PairRoots + RingRoots;

  const float q = Single(DemoTime / BarLength);
  const int bar = static_cast<int>(std::floor(q));
  const double phase = std::fmod(static_cast<double>(DemoTime), BarLength) / BarLength;
  const double disperse = SmoothRamp(DisperseStart, DisperseEnd, q);

  const double innerWobble = InnerWobble * SinDeg(360.0 * phase + 50.0) * WobbleSwitch(bar, InnerWobbleFirstBar);
  const double innerGather = InnerDepth * SmoothRamp(InnerGatherStart, InnerGatherEnd, q);
  for (int i = 0; i < PairRoots; ++i) {
    const bool pulse = i % 2 == 1;
    float r;
    if (pulse) {
      r = Single(PulseRadius - PulseRadius * CosDeg(360.0 * phase + 5.0));
    } else {
      r = Single(StartRadius - (innerGather - innerWobble));
      r = Single(r + InnerDepth * disperse);
    }
    const double theta = 45.0 * q + 90.0 * i + 90.0;
    float x = Single(r * SinDeg(theta));
    float y = Single(r * CosDeg(theta));
    if (pulse) {
      const double sway = 120.0 * q + 180.0 * i;
      x = Single(x * CosDeg(sway));
      y = Single(y * SinDeg(sway));
    }
    SetRow(i, x, y, PairW);
  }

  const double outerSwitch = WobbleSwitch(bar, OuterWobbleFirstBar);
  const double outerGather = OuterDepth * SmoothRamp(OuterGatherStart, OuterGatherEnd, q);
  for (int j = 0; j < RingRoots; ++j) {
    const double wobble = OuterWobble * SinDeg(360.0 * phase + 5.0 + 180.0 * j) * outerSwitch;
    float r = Single(StartRadius - (outerGather - wobble));
    r = Single(r + OuterDepth * disperse);
    const double theta = 45.0 * q + 45.0 * j + 90.0;
    const float x = Single(r * SinDeg(theta));
    const double y = r * CosDeg(theta);
    SetRow(PairRoots + j, x, y, RingW);
  }
}
