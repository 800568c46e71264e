// Small Ogg Vorbis files for tests, made with the same encoder as the
// soundtrack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A stereo 44.1 kHz tone of the given length.
std::string MakeTestMusic(double seconds);
// A sine of the given pitch in every channel; parts of a chained file need
// serial numbers of their own.
std::string MakeTone(double hertz, double seconds, int channels, int rate, int serialNumber = 1);
// A sine of its own pitch in each channel, in the file's channel order;
// 0 Hz is silence.
std::string MakeChannelTones(const std::vector<double>& hertz, double seconds, int rate, int serialNumber = 1);
// Zero crossings a second in the first channel of interleaved samples,
// over frames [from, to).
double TonePitch(const int16_t* samples, int channels, int rate, size_t from, size_t to);
void WriteTestMusic(const std::string& path, double seconds);
