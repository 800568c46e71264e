// Encodes 16-bit PCM into an Ogg Vorbis file with libvorbisenc. The bytes
// depend only on the arguments: the stream serial number and the comments
// are fixed, nothing reads the clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TVorbisSettings {
  int Channels = 2;
  int SampleRate = 44100;
  float Quality = 0.4f;  // libvorbisenc's VBR quality, -0.1 to 1.0
  int SerialNumber = 0x5A4C;
  std::vector<std::string> Comments;  // "TAG=value"
};

// Interleaved samples in; raises std::runtime_error when the file cannot be
// written or the encoder refuses the settings.
void WriteOggVorbis(const std::string& path, const std::vector<int16_t>& samples, const TVorbisSettings& settings);

// The same, into memory.
std::string EncodeOggVorbis(const std::vector<int16_t>& samples, const TVorbisSettings& settings);
