#include "tests/support/ogg_fixture.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tools/soundtrack/vorbis_writer.h"

std::string MakeTestMusic(double seconds) {
  constexpr int Rate = 44100;
  const auto frames = static_cast<size_t>(seconds * Rate);
  std::vector<int16_t> samples(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const double tone = 8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / Rate);
    samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(tone);
  }
  return EncodeOggVorbis(samples, TVorbisSettings{});
}

void WriteTestMusic(const std::string& path, double seconds) {
  const std::string bytes = MakeTestMusic(seconds);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file) {
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
}
