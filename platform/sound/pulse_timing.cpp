// The second latest lower bound of the last WindowSeconds of reports, one
// for each run of reports that show the same indices.
#include "platform/sound/pulse_timing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double ReportIntervalSeconds = 0.005;
constexpr double FirstReportsSeconds = 0.25;
constexpr double FirstReportsSpeedUp = 5;
constexpr double GoldenRatio = 0.6180339887498949;

}  // namespace

double TPulseTiming::WaitForReport(int asked, double sinceOpened) {
  const double step = 1 + std::fmod(GoldenRatio * asked, 1.0);
  return ReportIntervalSeconds * step / (sinceOpened < FirstReportsSeconds ? FirstReportsSpeedUp : 1);
}

void TPulseTiming::Report(double asked, int64_t readIndex, double sinkSeconds) {
  const double frameZeroHeard = asked + sinkSeconds - static_cast<double>(readIndex) / Rate;
  if (Count == 0) FirstAsked = asked;
  if (Count > 0 && readIndex == LastRead && sinkSeconds == LastSink) {
    if (asked > SameSince + StepSeconds) return;
    TBound& run = Bounds[(Next - 1 + MaxReports) % MaxReports];
    run = {asked, std::max(run.FrameZeroHeard, frameZeroHeard)};
    return;
  }
  if (Count > 0 && readIndex > LastRead) {
    StepSeconds = static_cast<double>(readIndex - LastRead) / Rate;
    ++Steps;
    // Where frame 0 is heard, by the cycles that are over.
    const double heard = HeardAt(0);
    Steady = Steps > 1 && std::abs(heard - LastHeard) < SettledSeconds ? Steady + 1 : 0;
    LastHeard = heard;
    HasSettled = HasSettled || Steady >= 2;
  }
  if (Count > 0 && readIndex == LastRead) HasSettled = true;
  LastRead = readIndex;
  LastSink = sinkSeconds;
  SameSince = asked;
  Bounds[Next] = {asked, frameZeroHeard};
  Next = (Next + 1) % MaxReports;
  Count = std::min(Count + 1, MaxReports);
}

bool TPulseTiming::Settled() const {
  const double newest = Bounds[(Next - 1 + MaxReports) % MaxReports].Asked;
  return HasSettled || (Count > 0 && newest - FirstAsked >= WindowSeconds);
}

double TPulseTiming::HeardAt(int64_t frame) const {
  const double from = Bounds[(Next - 1 + MaxReports) % MaxReports].Asked - WindowSeconds;
  double latest = std::numeric_limits<double>::lowest(), second = latest;
  for (int k = 0; k < Count; ++k) {
    const TBound& bound = Bounds[(Next - 1 - k + MaxReports) % MaxReports];
    if (bound.Asked < from) break;
    if (bound.FrameZeroHeard > latest) {
      second = latest;
      latest = bound.FrameZeroHeard;
    } else {
      second = std::max(second, bound.FrameZeroHeard);
    }
  }
  return (second == std::numeric_limits<double>::lowest() ? latest : second) + static_cast<double>(frame) / Rate;
}
