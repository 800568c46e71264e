// The audio outputs the audio service plays through. Each one asks for
// interleaved 16-bit frames on a thread of its own and says when the first
// frame it asks for will be heard, as exactly as its sound system tells:
// the playback places the music by that, not by when the request came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Fills frames frames at out; heardAt is the clock reading (ClockSeconds)
// at which out's first frame will be heard.
using TFillOutput = void (*)(void* user, int16_t* out, size_t frames, double heardAt);

struct TOutputRequest {
  int SampleRate;
  int Channels;
  const char* StreamName;
  TFillOutput Fill;
  void* User;
};

class TAudioOutput {
 public:
  virtual ~TAudioOutput() = default;
  // While locked, the output's thread is not inside Fill.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // Frames the output asks for at a time, about.
  virtual size_t BufferFrames() const = 0;
  // What it is, for the benchmarks' notes: "pulseaudio", "alsa", "sdl:NAME".
  virtual const char* Name() const = 0;
};

// The clock every output's heardAt is read on: the same system clock as
// the demo's millisecond clock, at full resolution.
double ClockSeconds();

// A sound server that has not answered in this long is taken as not there.
constexpr double SoundServerTimeoutSeconds = 3;

// Each returns nullptr when its sound system is not there, and starts
// asking for frames at once.
std::unique_ptr<TAudioOutput> OpenPulseOutput(const TOutputRequest& request);
std::unique_ptr<TAudioOutput> OpenAlsaOutput(const TOutputRequest& request);
std::unique_ptr<TAudioOutput> OpenSdlOutput(const TOutputRequest& request);
