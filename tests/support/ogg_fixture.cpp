/*
 * Synthesizes sine tones as interleaved 16-bit samples and encodes them with the soundtrack's Ogg
 * Vorbis writer. It also estimates pitch from zero crossings, for checking decoded output. An
 * amplitude of 8000 keeps every sample well inside the int16_t range.
 */
#include "tests/support/ogg_fixture.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tools/soundtrack/vorbis_writer.h"

std::string MakeTestMusic(double seconds) {
  constexpr int Rate = 44100;
  // Frames are truncated: 4.0 s at 44100 Hz gives 176400 frames, so 352800 samples with left and
  // right equal.
  const auto frames = static_cast<size_t>(seconds * Rate);
  std::vector<int16_t> samples(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const double tone = 8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / Rate);
    samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(tone);
  }
  return EncodeOggVorbis(samples, TVorbisSettings{});
}

std::string MakeTone(double hertz, double seconds, int channels, int rate, int serialNumber) {
  const auto frames = static_cast<size_t>(seconds * rate);
  const auto width = static_cast<size_t>(channels);
  std::vector<int16_t> samples(frames * width);
  for (size_t i = 0; i < frames; ++i)
    for (size_t c = 0; c < width; ++c)
      samples[i * width + c] =
          static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * hertz * static_cast<double>(i) / rate));
  TVorbisSettings settings;
  settings.Channels = channels;
  settings.SampleRate = rate;
  settings.SerialNumber = serialNumber;
  return EncodeOggVorbis(samples, settings);
}

std::string MakeChannelTones(const std::vector<double>& hertz, double seconds, int rate, int serialNumber) {
  const auto frames = static_cast<size_t>(seconds * rate);
  // The channel count is the length of the pitch list.
  const size_t width = hertz.size();
  std::vector<int16_t> samples(frames * width);
  for (size_t i = 0; i < frames; ++i)
    for (size_t c = 0; c < width; ++c)
      samples[i * width + c] =
          static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * hertz[c] * static_cast<double>(i) / rate));
  TVorbisSettings settings;
  settings.Channels = static_cast<int>(width);
  settings.SampleRate = rate;
  settings.SerialNumber = serialNumber;
  return EncodeOggVorbis(samples, settings);
}

double TonePitch(const int16_t* samples, int channels, int rate, size_t from, size_t to) {
  const auto width = static_cast<size_t>(channels);
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i)
    if ((samples[(i - 1) * width] < 0) != (samples[i * width] < 0)) ++crossings;
  // A full sine period crosses zero twice, so half the crossings over the span in seconds gives
  // hertz. For example, 440 Hz over 44100 frames makes about 880 crossings, which gives 440. Only
  // the first channel is read, through the index i times width.
  return crossings / 2.0 / (static_cast<double>(to - from) / rate);
}

void WriteTestMusic(const std::string& path, double seconds) {
  const std::string bytes = MakeTestMusic(seconds);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  // When the file cannot be opened, nothing is written and nothing is reported.
  if (file) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
}
