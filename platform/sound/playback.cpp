// The clocked playback: a pure function of the times it is given, so that
// it can be driven by a model output as well as by a real one.
#include "platform/sound/playback.h"

#include <algorithm>
#include <cmath>

namespace {

// The bend per second of offset beyond the dead band, on top of the drift:
// 1 ms beyond it bends by 0.01 %, and takes about 10 s to go. A loop that
// learnt the drift from the offset itself (a PI loop) bent by 0.2-0.5 % in
// turns over a null sink 0.02 % fast; one fed the drift from the line does
// not (tests/platform/sound/playback_test.cpp).
constexpr double PhaseGain = 0.1;

}  // namespace

TClockedPlayback::TClockedPlayback(const TDecodedMusic& music)
    : Music(music),
      Rate(music.SampleRate),
      OutputClock(music.SampleRate),
      FadeFrames(std::max<int64_t>(1, std::llround(FadeSeconds * music.SampleRate))) {}

void TClockedPlayback::Start(double clockSeconds) {
  StartClock = clockSeconds;
  Started = true;
  Playing = false;
}

int16_t TClockedPlayback::Frame(int64_t frame, int channel, size_t decoded) const {
  if (frame < 0 || static_cast<uint64_t>(frame) >= decoded) return 0;
  return Music.Samples[static_cast<size_t>(frame) * static_cast<size_t>(Music.Channels) + static_cast<size_t>(channel)];
}

// Between two frames while the rate is bent; on a frame, that frame exactly.
double TClockedPlayback::Sample(double frame, int channel, size_t decoded) const {
  const double whole = std::floor(frame);
  const double fraction = frame - whole;
  const auto index = static_cast<int64_t>(whole);
  const double here = Frame(index, channel, decoded);
  if (fraction == 0) return here;
  return here + fraction * (Frame(index + 1, channel, decoded) - here);
}

void TClockedPlayback::Move(double offset) {
  FadeFrom = Position;
  FadeFromSilence = false;
  FadeLeft = FadeFrames;
  Position -= std::round(offset * Rate);
  Correction = 0;
  ++MoveCount;
}

// Within the dead band the music is played frame for frame. Beyond it the
// rate follows the line's own: the device's drift against the clock, which
// the line has learnt from all the reports; and the offset beyond the band
// is taken up gently on top of it.
void TClockedPlayback::Steer(double offset) {
  const double outside = offset - std::clamp(offset, -DeadBandSeconds, DeadBandSeconds);
  if (outside == 0) {
    Correction = 0;
    return;
  }
  const double drift = Rate * OutputClock.SecondsPerFrame() - 1;
  Correction = std::clamp(drift - PhaseGain * outside, -MaxRateCorrection, MaxRateCorrection);
}

void TClockedPlayback::Fill(int16_t* out, size_t frames, double reported, double asked) {
  const int channels = Music.Channels;
  const TOutputClock::THeard heard = OutputClock.HeardAt(Handed, reported, asked);
  const double heardAt = heard.At;
  Handed += static_cast<int64_t>(frames);
  if (!Started) {
    std::fill_n(out, frames * static_cast<size_t>(channels), int16_t{0});
    return;
  }
  const double wanted = (heardAt - StartClock) * Rate;
  if (!Playing) {
    // An output that first plays after the music has begun joins it where
    // the clock is, fading in; one that plays before plays silence up to it.
    Playing = true;
    Position = std::round(wanted);
    FadeFromSilence = true;
    FadeLeft = Position > 0 ? FadeFrames : 0;
  } else if (heard.Shift) {
    Move((Position - wanted) / Rate);
  } else {
    Steer((Position - wanted) / Rate);
  }

  const double step = 1.0 + Correction;
  if (Correction == 0) {
    // Unbent, the music is played frame for frame: what is left between
    // frames from bending it is half a frame at most, and goes.
    Position = std::round(Position);
    FadeFrom = std::round(FadeFrom);
  }
  const size_t decoded = Music.DecodedFrames.load(std::memory_order_acquire);
  for (size_t k = 0; k < frames; ++k) {
    const auto i = static_cast<int64_t>(k);
    const double at = Position + static_cast<double>(k) * step;
    const int64_t fadeStep = FadeFrames - FadeLeft + i;
    const bool fading = fadeStep < FadeFrames;
    const double in = fading ? static_cast<double>(fadeStep + 1) / static_cast<double>(FadeFrames + 1) : 1.0;
    for (int c = 0; c < channels; ++c) {
      double value = in * Sample(at, c, decoded);
      if (fading && !FadeFromSilence)
        value += (1.0 - in) * Sample(FadeFrom + static_cast<double>(k) * step, c, decoded);
      out[k * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<int16_t>(std::lround(value));
    }
  }
  // A buffer shorter than the fade leaves the rest of it to the next one.
  FadeLeft = std::max<int64_t>(0, FadeLeft - static_cast<int64_t>(frames));
  Position += static_cast<double>(frames) * step;
  FadeFrom += static_cast<double>(frames) * step;
}
