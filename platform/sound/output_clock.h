// When an output plays its frames: a steady line through what it reports,
// or guesses, for each buffer. The words the sound's code uses:
//   heard      the clock reading (ClockSeconds) at which an output frame
//              reaches the listener: what an output reports with each
//              buffer, as exactly as its sound system tells.
//   line       the steady estimate drawn through those reports: frame index
//              against clock reading, its slope the device's own rate. The
//              reports jitter (a sound server's timing interpolated under
//              load, the moments SDL asks for data); the output plays the
//              frames it is handed one after another at a steady rate.
//   excursion  reports that stand off the line for a while and come back;
//              the line holds still for them.
//   shift      a step of the reports off the line that lasts (the output
//              ran dry and went on, a device restarted): the line takes it
//              whole, once. This is the one place that decides it.
//   loss       the output asks for a frame after the line says it was
//              heard: its time stood still while the clock went on (a
//              sink suspended, a server stalled, a device that began to
//              play later than it first said). Its report is taken as it
//              stands, at once: a shift if it is off the line beyond the
//              reports' scatter, none if the output caught up with it.
//   move       the playback's answer to a shift, and its only jump: the
//              music goes where the line now says, at once, crossfaded.
//   bend       the playback's rate, a fraction of a percent off, taking up
//              a slow difference between the music and the line: drift.
#pragma once

#include <cstdint>

class TOutputClock {
 public:
  explicit TOutputClock(double sampleRate);

  struct THeard {
    double At;   // when the frame is heard, on the line
    bool Shift;  // the line took a shift at this report
  };
  // The output, asking for its frame `frame` at clock reading asked,
  // reports that it is heard at clock reading reported.
  THeard HeardAt(int64_t frame, double reported, double asked);
  // The line's slope: clock seconds per output frame, as the output plays.
  double SecondsPerFrame() const { return FramePeriod; }

  // A shift is taken when the reports of the last ShiftSustainSeconds stand
  // further than ShiftSeconds from the line (or, for scattered reports,
  // than a few times their scatter), by their median, and their earlier
  // half as far as their later one. 10 ms is where a step is heard as one;
  // 1.5 s outlasts the excursions of a PulseAudio server's timing under
  // load, which strayed up to 25 ms for up to a second here
  // (tests/platform/sound/playback_test.cpp holds both).
  static constexpr double ShiftSeconds = 0.010;
  static constexpr double ShiftSustainSeconds = 1.5;
  // The share of the window that must agree: a report of scattered ones that
  // falls short now and then does not hold a shift back.
  static constexpr double ShiftAgreement = 0.9;
  // A frame asked for this long after the line says it was heard is a loss,
  // or a few times the reports' scatter after: every output asks for its
  // frames ahead of their time, a sound server's by 20 ms or more, SDL's by
  // half a buffer give or take its scatter.
  static constexpr double LossSeconds = 0.020;
  // For this long after a loss, and after the first report, an output's
  // reports may still be settling (a sound server's of a stream it has just
  // begun or gone on playing): a shift there is taken once it has lasted
  // SettlingShiftSeconds and SettlingShiftReports: a few reports of any
  // output, more than scattered ones stray together. PulseAudio's reports
  // of a stream on a sink just started again stood 0.28 s late for their
  // first tenth of a second, while pipewire-pulse's, once the server went
  // on after a freeze, strayed 20-30 ms for 0.13 s and came back
  // (tests/e2e/sound_faults.py, "restart" and "freeze").
  static constexpr double SettlingSeconds = 1.0;
  static constexpr double SettlingShiftSeconds = 0.25;
  static constexpr int SettlingShiftReports = 5;

 private:
  struct TReport {
    double Error, Seconds;
  };
  bool Shifted(double bound, double sustain, int reports, double& shift) const;
  THeard Restart(int64_t frame, double reported, bool shift);

  const double Rate;
  bool Locked = false;
  int64_t LastFrame = 0;
  int64_t SettledFrame = 0;  // the reports are settling before this frame
  double LastTime = 0;       // where the line stands at LastFrame
  double FramePeriod = 0;    // seconds per frame, as the output plays them
  int64_t Reports = 0;
  double Scatter = 0.05;  // the reports' mean distance from the line, until they show
  static constexpr int MaxReports = 256;
  TReport Recent[MaxReports] = {};
  int RecentNext = 0;
  int RecentCount = 0;
};
