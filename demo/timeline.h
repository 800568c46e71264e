// The demo's timeline: bars of 2.5 s in sixteen steps, and the end at bar
// 44. The driver, the roots, the colour table, the soundtrack and the
// capture tool all count time by these.
#pragma once

// 2.5 is exact in single and double precision alike, so each formula takes
// the bar in the precision it computes in without a rounding of its own.
constexpr double BarLength = 2.5;  // seconds
constexpr int StepsPerBar = 16;
// The demo ends at this bar position.
constexpr int EndBar = 44;

constexpr double StepLength = BarLength / StepsPerBar;  // 0.15625 s, exact
constexpr double DemoLength = EndBar * BarLength;       // 110 s, exact

static_assert(static_cast<float>(BarLength) == BarLength, "the bar must be exact in single precision");
static_assert(StepLength * StepsPerBar == BarLength, "a step must be an exact part of the bar");
