// The delay-locked loop: a second-order loop on the time each report
// gives, after F. Adriaensen's "Using a DLL to filter time" (2005), with
// its bandwidth and its bound for a shift set by the reports' own scatter.
#include "platform/sound/output_clock.h"

#include <algorithm>
#include <cmath>

namespace {

// The loop's bandwidth is this over the reports' mean scatter: a scatter
// of 1 ms (a PulseAudio server's interpolated timing) follows at 0.5 Hz,
// one of 25 ms (SDL's requests) at 0.02 Hz, where the line wavers by
// under 25 ms with the reports 50 ms astray ("reports that stray 50 ms" in
// tests/platform/sound/playback_test.cpp). Wider, the line takes on the
// scatter; narrower, it learns a device's drift in minutes, not seconds.
constexpr double BandwidthScatterProduct = 0.0005;
constexpr double MinBandwidthHz = 0.02;
constexpr double MaxBandwidthHz = 0.5;
// The scatter is averaged over about this long, each report counting as
// far as MaxScatter: reports that exact from the start narrow the loop to
// its full bandwidth within 8 s, in which it learns a clock 0.3 % off
// ("a device clock 0.3 % fast").
constexpr double ScatterSeconds = 2;
constexpr double MaxScatter = 0.05;
// A shift must stand this many times the scatter from the line: uniform
// scatter stands within twice its mean, so that scattered reports are
// never taken for a shift ("reports that stray 50 ms": no move).
constexpr double ShiftScatterRatio = 2.5;

double Median(double* values, int count) {
  std::nth_element(values, values + count / 2, values + count);
  return values[count / 2];
}

}  // namespace

TOutputClock::TOutputClock(double sampleRate) : Rate(sampleRate), FramePeriod(1.0 / sampleRate) {}

// The shift the latest reports agree on: the window of the last sustain
// seconds, and of as many reports at least, stands beyond the bound by its median, nearly every
// report in it beyond half the bound on that side (scattered reports of a
// shift all are; an excursion that began inside the window is none yet),
// and its earlier half as far as its later one.
bool TOutputClock::Shifted(double bound, double sustain, int reports, double& shift) const {
  double window[MaxReports];
  double seconds = 0;
  int count = 0;
  for (int k = 0; k < RecentCount && (seconds < sustain || count < reports); ++k) {
    const TReport& report = Recent[(RecentNext - 1 - k + MaxReports) % MaxReports];
    window[count++] = report.Error;
    seconds += report.Seconds;
  }
  if (seconds < sustain || count < reports) return false;
  int above = 0, below = 0;
  for (int k = 0; k < count; ++k) {
    above += window[k] > bound / 2;
    below += window[k] < -bound / 2;
  }
  if (std::max(above, below) < ShiftAgreement * count) return false;
  double later[MaxReports], earlier[MaxReports];
  const int half = count / 2;
  std::copy(window, window + half, later);
  std::copy(window + half, window + count, earlier);
  shift = Median(window, count);
  return std::abs(shift) > bound && std::abs(Median(earlier, count - half) - Median(later, half)) < bound / 2;
}

// The line starts again from one report, which it takes as it stands; the
// device's rate is kept.
TOutputClock::THeard TOutputClock::Restart(int64_t frame, double reported, bool shift) {
  LastFrame = frame;
  LastTime = reported;
  RecentCount = 0;
  return {reported, shift};
}

TOutputClock::THeard TOutputClock::HeardAt(int64_t frame, double reported, double asked) {
  const auto settlingFrames = static_cast<int64_t>(SettlingSeconds * Rate);
  if (!Locked || frame <= LastFrame) {
    Locked = true;
    Reports = 1;
    SettledFrame = frame + settlingFrames;
    return Restart(frame, reported, false);
  }
  const double frames = static_cast<double>(frame - LastFrame);
  const double predicted = LastTime + frames * FramePeriod;
  const double error = reported - predicted;
  const double bound = std::max(ShiftSeconds, ShiftScatterRatio * Scatter);
  // After a loss the report is taken as it stands, unless it is as near the
  // line as a report's scatter: the output caught up with it.
  const bool lost = asked > predicted + std::max(LossSeconds, ShiftScatterRatio * Scatter);
  if (lost) SettledFrame = frame + settlingFrames;
  if (lost && std::abs(error) > bound) return Restart(frame, reported, true);
  ++Reports;
  LastFrame = frame;
  Recent[RecentNext] = {error, frames / Rate};
  RecentNext = (RecentNext + 1) % MaxReports;
  RecentCount = std::min(RecentCount + 1, MaxReports);

  // What belongs to a shift is no scatter.
  if (std::abs(error) <= bound)
    Scatter += std::min(1.0, frames / Rate / ScatterSeconds) * (std::min(std::abs(error), MaxScatter) - Scatter);
  double shift = 0;
  const bool settling = frame < SettledFrame;
  if (Shifted(bound, settling ? SettlingShiftSeconds : ShiftSustainSeconds, settling ? SettlingShiftReports : 1, shift))
    return Restart(frame, predicted + shift, true);
  // A report beyond the bound may belong to a shift, or to an excursion
  // that comes back: the line holds still for it.
  if (std::abs(error) > bound) {
    LastTime = predicted;
    return {LastTime, false};
  }

  // The first reports set the phase by their running mean; from there on
  // the loop narrows to its bandwidth.
  const double bandwidth = std::clamp(BandwidthScatterProduct / Scatter, MinBandwidthHz, MaxBandwidthHz);
  const double omega = 2 * M_PI * bandwidth * frames / Rate;
  const double phaseGain = std::max(std::sqrt(2.0) * omega, 1.0 / static_cast<double>(Reports));
  LastTime = predicted + phaseGain * error;
  FramePeriod += omega * omega * error / frames;
  return {LastTime, false};
}
