// When an output that only asks for frames will play them: estimated from
// the moments it asks, which jitter, on the assumption that it consumes
// them at a steady rate. A delay-locked loop follows that rate and phase;
// a shift that lasts (the output stalled, then went on) is taken at once.
#pragma once

#include <cstdint>

class TRequestClock {
 public:
  // latencySeconds: from a frame being asked for on the steady line to its
  // being heard.
  TRequestClock(double sampleRate, double latencySeconds);

  // The output asked for frames from its frame `frame` on at clock reading
  // now; returns when that frame is heard.
  double HeardAt(int64_t frame, double now);

  int Shifts() const { return ShiftCount; }

  // The loop's bandwidth: jitter faster than this is filtered out.
  static constexpr double BandwidthHz = 0.02;
  // A shift is taken when every request for this long has come further
  // than ShiftSeconds from the line, on the same side.
  static constexpr double ShiftSeconds = 0.030;
  static constexpr double ShiftSustainSeconds = 1.5;

 private:
  const double Rate;
  const double Latency;
  bool Locked = false;
  int64_t LastFrame = 0;
  double LastTime = 0;     // where the line stands at LastFrame
  double FramePeriod = 0;  // seconds per frame, as the output consumes
  int64_t Requests = 0;
  static constexpr int MaxWitnesses = 64;
  double Witnesses[MaxWitnesses] = {};
  int WitnessCount = 0;
  double SustainedFor = 0;
  int ShiftCount = 0;
};
