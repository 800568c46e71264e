// When an output plays its frames: a steady line through what it reports,
// or guesses, for each buffer. The reports jitter (a sound server's timing
// interpolated under load, the moments SDL asks for data), while the output
// plays the frames it is handed one after another at a steady rate. A
// delay-locked loop follows that rate and phase; a shift that lasts (the
// output ran dry, then went on) is taken whole.
#pragma once

#include <cstdint>

class TOutputClock {
 public:
  explicit TOutputClock(double sampleRate);

  // The output reports that its frame `frame` is heard at clock reading
  // reported; returns when it is heard, on the steady line.
  double HeardAt(int64_t frame, double reported);

  // A shift is taken when the reports of the last ShiftSustainSeconds stand
  // further than ShiftSeconds from the line (or, for scattered reports,
  // than a few times their scatter), by their median, and their earlier
  // half as far as their later one.
  static constexpr double ShiftSeconds = 0.010;
  static constexpr double ShiftSustainSeconds = 1.5;

 private:
  struct TReport {
    double Error, Seconds;
  };
  bool Shifted(double bound, double& shift) const;

  const double Rate;
  bool Locked = false;
  int64_t LastFrame = 0;
  double LastTime = 0;     // where the line stands at LastFrame
  double FramePeriod = 0;  // seconds per frame, as the output plays them
  int64_t Reports = 0;
  double Scatter = 0.05;  // the reports' mean distance from the line, until they show
  static constexpr int MaxReports = 256;
  TReport Recent[MaxReports] = {};
  int RecentNext = 0;
  int RecentCount = 0;
};
