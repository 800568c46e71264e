// The audio outputs the audio service plays through. Each one asks for
// interleaved 16-bit frames on a thread of its own and says when the first
// frame it asks for will be heard, as exactly as its sound system tells:
// the playback places the music by that, not by when the request came.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A sound server that has not answered in this long is taken as not there;
// the outputs tried in turn wait this long in all.
constexpr double SoundServerTimeoutSeconds = 3;

// Until when outputs opened on this thread wait for a sound server: where
// the audio service has set a deadline for the outputs it tries in turn,
// that; else SoundServerTimeoutSeconds from now.
inline thread_local std::chrono::steady_clock::time_point OpeningDeadline{};
inline std::chrono::steady_clock::time_point ServerDeadline() {
  if (OpeningDeadline != std::chrono::steady_clock::time_point{}) return OpeningDeadline;
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(SoundServerTimeoutSeconds));
}

// Waits until ready() says yes (1) or no (0), or the server has been silent
// until ServerDeadline() (false). ready() is asked with `held` locked;
// between two asks the lock is let go of, so that the server's answers can
// come in.
template <typename TReady, typename TLock>
bool WaitForServer(TReady ready, TLock held) {
  const auto deadline = ServerDeadline();
  for (;;) {
    const int answer = ready();
    if (answer >= 0) return answer == 1;
    if (std::chrono::steady_clock::now() > deadline) return false;
    held.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    held.lock();
  }
}

// An output's own lock, for WaitForServer.
struct TOutputLock {
  TAudioOutput& Output;
  void lock() { Output.Lock(); }
  void unlock() { Output.Unlock(); }
};

// Each returns nullptr when its sound system is not there, or has not
// answered by ServerDeadline(), and starts asking for frames at once.
std::unique_ptr<TAudioOutput> OpenPipeWireOutput(const TOutputRequest& request);
std::unique_ptr<TAudioOutput> OpenPulseOutput(const TOutputRequest& request);
std::unique_ptr<TAudioOutput> OpenAlsaOutput(const TOutputRequest& request);
std::unique_ptr<TAudioOutput> OpenSdlOutput(const TOutputRequest& request);

// A sound system the demo can play through, by the name SDL_AUDIODRIVER
// gives it.
struct TOutputKind {
  const char* Name;
  std::unique_ptr<TAudioOutput> (*Open)(const TOutputRequest& request);
};

// In the order they are tried. Those that say when they play what they are
// handed come first: PipeWire where it plays the desktop's sound, a
// PulseAudio server (PulseAudio itself, or PipeWire's front end for it),
// ALSA's default device; last SDL's own drivers, which guess.
inline constexpr std::array<TOutputKind, 4> OutputKinds{{
    {"pipewire", OpenPipeWireOutput},
    {"pulseaudio", OpenPulseOutput},
    {"alsa", OpenAlsaOutput},
    {"sdl", OpenSdlOutput},
}};

// The outputs to try, in order, for SDL_AUDIODRIVER's value as SDL takes
// it: names in any case, a list separated by commas. A name that is none
// of ours stands for SDL's own drivers (the last kind), which read the
// variable themselves. Unset or empty: all of them.
std::vector<const TOutputKind*> OutputsToTry(const std::string& asked);
