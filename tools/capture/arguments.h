// The capture tool's command line: a still at one time, or a video of a
// stretch of the demo, each with its own defaults.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "demo/timeline.h"

struct TFrameSize {
  int Width, Height;
};

struct TStillRequest {
  double Time = 0;  // seconds of music
  std::string Output;
  TFrameSize Size{1280, 720};
  int Samples = 1;  // per pixel, on a square grid
};

// What a video is written as, chosen by the output's name.
enum class TVideoFormat {
  Mp4,          // .mp4: H.264 + AAC
  Matroska,     // .mkv: lossless FFV1 + FLAC, every frame to the bit
  WebM,         // .webm: VP9 + Opus
  PngSequence,  // a folder or a pattern such as frames/%05d.png, + FLAC
};

// A PNG sequence's frame names: the text before and after the frame
// number, which is zero-padded to Digits (0: as many digits as it takes).
struct TFramePattern {
  std::string Before, After;
  int Digits = 0;
  std::string Name(int64_t frame) const;
  // Whether a name in the sequence's folder is one this pattern makes.
  bool Fits(const std::string& fileName) const;
};

struct TVideoRequest {
  std::string Output;    // the file, or for a PNG sequence the pattern
  TFramePattern Frames;  // for a PNG sequence
  TVideoFormat Format = TVideoFormat::Mp4;
  TFrameSize Size{1920, 1080};
  int Samples = 1;
  int Rate = 60;  // frames per second
  double From = 0, To = DemoLength;
  std::string Encoder = "ffmpeg";
};

struct TCommand {
  enum TKind { ShowHelp, ShowVersion, TakeStill, TakeVideo } Kind = ShowHelp;
  TStillRequest Still;
  TVideoRequest Video;
};

// A command line that names no valid command; what() says what is wrong.
struct TUsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

extern const char* const UsageText;
extern const char* const HelpText;
extern const char* const VersionText;

TCommand ParseArguments(int argc, const char* const* argv);
