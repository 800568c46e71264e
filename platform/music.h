// Decoding an Ogg Vorbis file whole into 16-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TMusic {
  std::vector<int16_t> Samples;  // interleaved
  int Channels = 0;
  int SampleRate = 0;
};

// Raises std::runtime_error naming the file and the reason when it cannot be
// read or is not Ogg Vorbis. Damage inside the stream is not fatal: what
// decodes is kept, and a hole becomes silence of its own length.
TMusic DecodeMusicFile(const std::string& fileName);
TMusic DecodeMusic(const uint8_t* data, size_t size, const std::string& fileName);
