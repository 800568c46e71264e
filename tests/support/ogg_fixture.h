// Small Ogg Vorbis files for tests, made with the same encoder as the
// soundtrack.
#pragma once

#include <string>

// A stereo 44.1 kHz tone of the given length.
std::string MakeTestMusic(double seconds);
void WriteTestMusic(const std::string& path, double seconds);
