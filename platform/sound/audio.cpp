// The audio service: a sound is decoded whole into memory on a background
// thread and played from there through the first output that opens
// (OutputKinds, platform/sound/audio_output.h), following the clock
// (platform/sound/playback.h). The outputs are opened on a thread of their
// own, so that a sound system slow to answer never holds the window; an
// output that opens once the music has begun joins it where the clock is.
// Without any the sound plays to nowhere: loading and playing still succeed.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/limits.h"
#include "platform/platform.h"
#include "platform/sound/audio_output.h"
#include "platform/sound/music.h"
#include "platform/sound/playback.h"
#include "platform/standard_error.h"

struct TSound {
  std::unique_ptr<TMusicDecode> Music;
  // What SDL_AUDIODRIVER said when the sound was loaded.
  std::string AskedOutputs;
  // Made anew for each output tried, and from then on touched only by the
  // thread that output fills from.
  std::unique_ptr<TClockedPlayback> Playback;
  bool PlaybackStarted = false;
  // Set once by PlaySound: the clock reading at which the music begins.
  double StartClock = 0;
  std::atomic<bool> Started{false};
  // Set once on the opening thread, and kept for the process's life.
  std::unique_ptr<TAudioOutput> Output;
  // The opening thread's words should memory run out there, made while
  // there is memory to make them.
  std::string MemoryRanOut;
};

namespace {

// The decoder yields to the main thread, which builds the shaders and
// draws the first frames meanwhile.
constexpr int DecoderNice = 10;
// What is decoded before the music starts; the rest is decoded many times
// faster than it plays.
constexpr double PlaybackLeadSeconds = 2;
constexpr const char* StreamName = "Zembrane Lurvo";

// The music is placed on the output's thread, at its first fill after
// PlaySound: neither the order in which the output opens and the music
// starts, nor the moment, needs a lock.
void FillOutput(void* user, int16_t* out, size_t frames, double heardAt) {
  auto* sound = static_cast<TSound*>(user);
  if (!sound->PlaybackStarted && sound->Started.load(std::memory_order_acquire)) {
    sound->Playback->Start(sound->StartClock);
    sound->PlaybackStarted = true;
  }
  sound->Playback->Fill(out, frames, heardAt, ClockSeconds());
}

std::unique_ptr<TAudioOutput> TryOutput(TSound* sound, const TOutputKind& kind) {
  sound->Playback = std::make_unique<TClockedPlayback>(sound->Music->Decoded());
  sound->PlaybackStarted = false;
  const TDecodedMusic& music = sound->Music->Decoded();
  return kind.Open({music.SampleRate, music.Channels, StreamName, FillOutput, sound});
}

}  // namespace

std::vector<const TOutputKind*> OutputsToTry(const std::string& asked) {
  std::vector<const TOutputKind*> outputs;
  if (asked.empty()) {
    for (const TOutputKind& kind : OutputKinds) outputs.push_back(&kind);
    return outputs;
  }
  const TOutputKind& sdl = OutputKinds.back();
  size_t from = 0;
  while (from <= asked.size()) {
    const size_t comma = std::min(asked.find(',', from), asked.size());
    const std::string name = asked.substr(from, comma - from);
    from = comma + 1;
    if (name.empty()) continue;
    const TOutputKind* named = &sdl;
    for (const TOutputKind& kind : OutputKinds)
      if (SDL_strcasecmp(kind.Name, name.c_str()) == 0) named = &kind;
    bool listed = false;
    for (const TOutputKind* output : outputs) listed = listed || output == named;
    if (!listed) outputs.push_back(named);
  }
  return outputs;
}

namespace {

// On the opening thread. Some audio back ends write their complaints to
// standard error while the devices are probed, when none exists. The
// outputs are tried in turn until one opens or, together, they have waited
// SoundServerTimeoutSeconds for sound servers that do not answer.
void OpenOutput(TSound* sound) {
  const int hold = HoldStandardErrorOff();
  OpeningDeadline = ServerDeadline();
  try {
    for (const TOutputKind* kind : OutputsToTry(sound->AskedOutputs)) {
      if (std::chrono::steady_clock::now() >= OpeningDeadline) break;
      if (auto output = TryOutput(sound, *kind)) {
        sound->Output = std::move(output);
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    FailProgram(sound->MemoryRanOut.c_str());
  } catch (const std::system_error&) {
    // No thread to spare for an output: the music plays to nowhere.
  }
  RestoreStandardError(hold);
}

}  // namespace

TSound* LoadSound(const char* fileName, int /*soundFlags: the music plays once*/) {
  auto sound = std::make_unique<TSound>();
  sound->Music = std::make_unique<TMusicDecode>(ReadMusicFile(fileName), fileName, PlaybackLeadSeconds, DecoderNice);
  const char* asked = SDL_getenv("SDL_AUDIODRIVER");
  sound->AskedOutputs = asked ? asked : "";
  sound->MemoryRanOut = FailureMessage(MemoryRanOutWords());
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, StreamName);
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, StreamName);
  // The output runs from when it opens, silent until the music starts, so
  // that starting it costs nothing when the time comes. The thread is never
  // waited for: the process may end while it still waits for a server.
  try {
    std::thread(OpenOutput, sound.get()).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the music plays to nowhere.
  }
  return sound.release();
}

void PlaySound(TSound* sound) {
  sound->Music->WaitForLead();
  sound->StartClock = ClockSeconds();
  sound->Started.store(true, std::memory_order_release);
}
