// A PNG sequence's names: the frame pattern a user writes (frames/%05d.png),
// the name it gives each frame, and the soundtrack's name beside them.
#pragma once

#include <cstdint>
#include <string>

// The text before and after the frame number, which is zero-padded to
// Digits (0: as many digits as it takes).
struct TFramePattern {
  std::string Before, After;
  int Digits = 0;

  // Reads a pattern: one frame number, %d or %0Nd, in its last name, which
  // ends in .png; false for anything else, a lone % or a width without its
  // 0 among them.
  static bool Parse(const std::string& name, TFramePattern& pattern);
  std::string Name(int64_t frame) const;
  // Whether a name in the sequence's folder is one this pattern makes, with
  // the digits it holds for the frame number.
  bool Fits(const std::string& fileName, std::string& digits) const;
  // "frames/%05d.png" has frames/soundtrack.flac beside it;
  // "shots/a-%03d.png" has shots/a.flac.
  std::string SoundtrackPath() const;
};

// Wider frame numbers than this are a typing slip: the demo has at most
// 110 s x 240 frames, five digits.
constexpr int MostDigits = 9;
