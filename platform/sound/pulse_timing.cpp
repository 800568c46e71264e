// The latest lower bound of the last WindowSeconds of reports.
#include "platform/sound/pulse_timing.h"

#include <algorithm>
#include <cmath>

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
  if (Count == 0) FirstAsked = asked;
  if (Count > 0 && readIndex == LastRead && sinkSeconds == LastSink) {
    if (asked > SameSince + StepSeconds) return;
  } else {
    if (Count > 0 && readIndex > LastRead) {
      StepSeconds = static_cast<double>(readIndex - LastRead) / Rate;
      ++Steps;
    }
    if (Count > 0 && readIndex == LastRead) SinkMoved = true;
    LastRead = readIndex;
    LastSink = sinkSeconds;
    SameSince = asked;
  }
  Bounds[Next] = {asked, asked + sinkSeconds - static_cast<double>(readIndex) / Rate};
  Next = (Next + 1) % MaxReports;
  Count = std::min(Count + 1, MaxReports);
}

bool TPulseTiming::Settled() const {
  const double newest = Bounds[(Next - 1 + MaxReports) % MaxReports].Asked;
  return Steps >= 2 || SinkMoved || (Count > 0 && newest - FirstAsked >= WindowSeconds);
}

double TPulseTiming::HeardAt(int64_t frame) const {
  const TBound& newest = Bounds[(Next - 1 + MaxReports) % MaxReports];
  double frameZeroHeard = newest.FrameZeroHeard;
  for (int k = 1; k < Count; ++k) {
    const TBound& bound = Bounds[(Next - 1 - k + MaxReports) % MaxReports];
    if (bound.Asked < newest.Asked - WindowSeconds) break;
    frameZeroHeard = std::max(frameZeroHeard, bound.FrameZeroHeard);
  }
  return frameZeroHeard + static_cast<double>(frame) / Rate;
}
