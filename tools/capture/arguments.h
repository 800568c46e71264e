// The capture tool's command line: a still at one time, or a video of a
// stretch of the demo, each with its own defaults.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "demo/timeline.h"
#include "tools/capture/frame_pattern.h"
#include "tools/capture/video_format.h"

struct TFrameSize {
  int Width, Height;
};

struct TStillRequest {
  double Time = 0;  // seconds of music
  std::string Output;
  TFrameSize Size{1280, 720};
  int Samples = 1;  // per pixel, on a square grid
  // The frame the live demo shows when its millisecond clock reads Time.
  float DemoTime() const;
};

struct TFrameRange {
  int64_t First, Count;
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
  // The frames from From to To, numbered from the demo's start.
  TFrameRange Range() const;
  // The demo time the live demo reads when its millisecond clock reads the
  // whole millisecond nearest to this frame's time.
  float FrameTime(int64_t frame) const;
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
std::string HelpText();
extern const char* const VersionText;

TCommand ParseArguments(int argc, const char* const* argv);
