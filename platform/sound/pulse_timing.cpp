// The second latest lower bound of the last WindowSeconds of reports, one
// for each run of reports that show the same indices.
#include "platform/sound/pulse_timing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double ReportIntervalSeconds = 0.005;
constexpr double UnsettledSpeedUp = 5;
constexpr double GoldenRatio = 0.6180339887498949;

}  // namespace

double TPulseTiming::WaitForReport(int asked) const {
  const double step = 1 + std::fmod(GoldenRatio * asked, 1.0);
  return ReportIntervalSeconds * step / (Settled() ? 1 : UnsettledSpeedUp);
}

void TPulseTiming::Report(double asked, int64_t readIndex, double sinkSeconds) {
  const double frameZeroHeard = asked + sinkSeconds - static_cast<double>(readIndex) / Rate;
  if (Count == 0) FirstAsked = asked;
  if (Count > 0 && readIndex == LastRead && sinkSeconds == LastSink) {
    if (asked > SameSince + StepSeconds) return;
    TBound& run = Bounds[(Next - 1 + MaxReports) % MaxReports];
    run = {asked, std::max(run.FrameZeroHeard, frameZeroHeard)};
    SinkMoves = 0;
    return;
  }
  const TBound& last = Bounds[(Next - 1 + MaxReports) % MaxReports];
  if (Count > 0 && readIndex > LastRead) {
    StepSeconds = static_cast<double>(readIndex - LastRead) / Rate;
    // The step came between the last report of the run before and this
    // one: that run's latest bound falls short by at most the time between.
    if (asked - last.Asked <= SettledSeconds) ++PinnedSteps;
  }
  SinkMoves = Count > 0 && readIndex == LastRead ? SinkMoves + 1 : 0;
  HasSettled = HasSettled || PinnedSteps >= 2 || SinkMoves >= 2;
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
