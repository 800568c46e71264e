// The delay-locked loop: a second-order loop on the time each request
// comes, after F. Adriaensen's "Using a DLL to filter time" (2005).
#include "platform/request_clock.h"

#include <algorithm>
#include <cmath>

TRequestClock::TRequestClock(double sampleRate, double latencySeconds)
    : Rate(sampleRate), Latency(latencySeconds), FramePeriod(1.0 / sampleRate) {}

double TRequestClock::HeardAt(int64_t frame, double now) {
  if (!Locked || frame <= LastFrame) {
    Locked = true;
    LastFrame = frame;
    LastTime = now;
    Requests = 1;
    WitnessCount = 0;
    SustainedFor = 0;
    return now + Latency;
  }
  const auto frames = static_cast<double>(frame - LastFrame);
  const double predicted = LastTime + frames * FramePeriod;
  const double error = now - predicted;
  LastFrame = frame;
  ++Requests;

  // A shift that lasts is taken whole; until then the loop follows each
  // request only as far as the bound, so that a stray one pulls it little.
  if (std::abs(error) > ShiftSeconds) {
    if (WitnessCount > 0 && (error > 0) != (Witnesses[0] > 0)) {
      WitnessCount = 0;
      SustainedFor = 0;
    }
    Witnesses[WitnessCount % MaxWitnesses] = error;
    ++WitnessCount;
    SustainedFor += frames / Rate;
    if (SustainedFor >= ShiftSustainSeconds) {
      const int count = std::min(WitnessCount, MaxWitnesses);
      std::nth_element(Witnesses, Witnesses + count / 2, Witnesses + count);
      LastTime = predicted + Witnesses[count / 2];
      WitnessCount = 0;
      SustainedFor = 0;
      ++ShiftCount;
      return LastTime + Latency;
    }
  } else {
    WitnessCount = 0;
    SustainedFor = 0;
  }
  const double pull = std::clamp(error, -ShiftSeconds, ShiftSeconds);

  // The first requests set the phase by their running mean; from there on
  // the loop narrows to its bandwidth.
  const double omega = 2 * M_PI * BandwidthHz * frames / Rate;
  const double phaseGain = std::max(std::sqrt(2.0) * omega, 1.0 / static_cast<double>(Requests));
  LastTime = predicted + phaseGain * pull;
  FramePeriod += omega * omega * pull / frames;
  return LastTime + Latency;
}
