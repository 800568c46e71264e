// When a PulseAudio server plays a frame written to a playback stream, read
// from its timing reports alone. A report says that, at some moment after
// we asked for it, the server had taken readIndex frames from the stream
// and its sink had sinkSeconds more queued before them: a frame written at
// index w is heard no earlier than the asking plus (w - readIndex) over the
// rate plus the sink's delay. PulseAudio itself takes frames as the sink
// plays them and answers within a tenth of a millisecond: that bound is
// the answer. PipeWire's front end takes them a graph cycle at a time
// (256 to 8192 frames), played from that cycle on: its read index steps
// once a cycle, and the bound falls short by anything up to a cycle, by
// when in the cycle the report was made. The latest bounds of the last
// WindowSeconds, from reports made at every phase of the cycle, are the
// answer within a few hundredths of a cycle. (The report's time stamp is
// when the server answered, which may be well after it read the indices
// on a loaded machine: the asking is the moment that bounds them.)
//
// The front end's main loop hears of each cycle a little after it ran,
// and now and then, loaded or starting up, tens of milliseconds after: a
// report asked for in between shows the read index of a cycle that is
// over, a bound too late by that much. So the reports that show the same
// indices count as one, by their latest bound, and the answer is the
// second latest of those: one stale cycle is passed over. Past the time
// the last step of the read index takes to play, the same indices are
// stale anyway, and not taken.
//
// The first reports bound loosely: until one has come from late in a
// cycle, the bound may fall short by a whole cycle, and on a loaded
// machine, whose reports come further apart, for some cycles more. The
// reading is settled once two steps of the read index have come within
// SettledSeconds after a report that did not show them yet (two runs'
// latest bounds, the answer, are then that close), or once the sink's
// delay has moved twice in a row under a read index that stood still (a
// server that tells where its sink is between its steps, as PulseAudio
// does, from its first reports on), or after WindowSeconds.
#pragma once

#include <cstdint>

class TPulseTiming {
 public:
  explicit TPulseTiming(double sampleRate) : Rate(sampleRate) {}

  // A report asked for at clock reading asked (ClockSeconds).
  void Report(double asked, int64_t readIndex, double sinkSeconds);
  bool Known() const { return Count > 0; }
  bool Settled() const;
  // When the frame at index frame is heard: a clock reading.
  double HeardAt(int64_t frame) const;

  // How long to wait before asking for the next report: 5 to 10 ms, each
  // wait a step of a sequence that never repeats, so that the reports fall
  // at every phase of a sound server's cycle; until settled, before the
  // music is heard, five times as often. Measured through PipeWire at
  // quanta 256 to 4096 (tests/platform/sound/output_sync.py, kind
  // pulse-pipewire), held by playback_test's recorded reports.
  double WaitForReport(int asked) const;

  // Long enough for reports close before the end of a cycle (reports
  // every 7.5 ms, at quanta up to 8192 frames: 186 ms) and short enough
  // that a sound server that starts playing earlier than it said (frames
  // dropped on a restart) is followed a second later. Held by
  // playback_test's recorded reports.
  static constexpr double WindowSeconds = 1.0;
  // The longest of the 1 to 2 ms between the reports until settled: held
  // by playback_test's recorded reports and by the demo
  // through a private PipeWire, started beside other loads.
  static constexpr double SettledSeconds = 0.002;

 private:
  struct TBound {
    double Asked;
    double FrameZeroHeard;  // when frame 0 would be heard, at the earliest
  };
  // One for each run of reports that show the same indices.
  static constexpr int MaxReports = 512;
  const double Rate;
  // The read index and sink delay last reported, since when, and how long
  // the last step of the read index takes to play.
  int64_t LastRead = 0;
  double LastSink = 0;
  double SameSince = 0;
  double StepSeconds = 0;
  double FirstAsked = 0;
  int PinnedSteps = 0;
  int SinkMoves = 0;
  bool HasSettled = false;
  TBound Bounds[MaxReports] = {};
  int Next = 0;
  int Count = 0;
};
