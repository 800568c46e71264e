// The clocked playback: a pure function of the clock readings it is given,
// so that it can be driven by a fake clock as well as by the audio thread.
#include "platform/playback.h"

#include <algorithm>
#include <cmath>

TClockedPlayback::TClockedPlayback(const TDecodedMusic& music, double latencySeconds)
    : Music(music),
      Latency(latencySeconds),
      FadeFrames(std::max<int64_t>(1, std::llround(FadeSeconds * music.SampleRate))),
      Tolerance(std::llround(ToleranceSeconds * music.SampleRate)) {}

void TClockedPlayback::Start(double clockSeconds) {
  StartClock = clockSeconds;
  Started = true;
  Playing = false;
}

int16_t TClockedPlayback::Sample(int64_t frame, int channel, size_t decoded) const {
  if (frame < 0 || static_cast<uint64_t>(frame) >= decoded) return 0;
  return Music.Samples[static_cast<size_t>(frame) * static_cast<size_t>(Music.Channels) + static_cast<size_t>(channel)];
}

void TClockedPlayback::Fill(int16_t* out, size_t frames, double now) {
  const int channels = Music.Channels;
  if (!Started) {
    std::fill_n(out, frames * static_cast<size_t>(channels), int16_t{0});
    return;
  }
  const int64_t wanted = std::llround((now + Latency - StartClock) * Music.SampleRate);
  if (!Playing) {
    // A device that starts after the music has begun joins it where the
    // clock is, fading in; one that starts before plays silence up to it.
    Playing = true;
    Position = wanted;
    Fading = wanted > 0;
    FadeFromSilence = true;
    FadeDone = 0;
    OffsetCount = 0;
  } else {
    std::copy(Offsets + 1, Offsets + Witnesses, Offsets);
    Offsets[Witnesses - 1] = Position - wanted;
    OffsetCount = std::min(OffsetCount + 1, Witnesses);
    if (OffsetCount == Witnesses) {
      // A late callback makes the output look behind when its frames still
      // play on time, so the least strayed of the latest buffers decides.
      const int64_t behind = *std::max_element(Offsets, Offsets + Witnesses);
      const int64_t ahead = *std::min_element(Offsets, Offsets + Witnesses);
      const int64_t correction = behind < -Tolerance ? -behind : ahead > Tolerance ? -ahead : 0;
      if (correction != 0) {
        FadeFrom = Position;
        FadeFromSilence = false;
        Fading = true;
        FadeDone = 0;
        Position += correction;
        OffsetCount = 0;
        ++RealignmentCount;
      }
    }
  }

  const size_t decoded = Music.DecodedFrames.load(std::memory_order_acquire);
  for (size_t k = 0; k < frames; ++k) {
    const auto i = static_cast<int64_t>(k);
    const int64_t step = FadeDone + i;
    const bool fading = Fading && step < FadeFrames;
    const double in = fading ? static_cast<double>(step + 1) / static_cast<double>(FadeFrames + 1) : 1.0;
    for (int c = 0; c < channels; ++c) {
      double value = in * Sample(Position + i, c, decoded);
      if (fading && !FadeFromSilence) value += (1.0 - in) * Sample(FadeFrom + i, c, decoded);
      out[k * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<int16_t>(std::lround(value));
    }
  }
  // A buffer shorter than the fade leaves the rest of it to the next one.
  FadeDone += static_cast<int64_t>(frames);
  FadeFrom += static_cast<int64_t>(frames);
  Fading = Fading && FadeDone < FadeFrames;
  Position += static_cast<int64_t>(frames);
}
