// The audio service: a sound is decoded whole into memory on a background
// thread and played from there through the first output that opens
// (OutputKinds, platform/sound/audio_output.h), following the clock
// (platform/sound/playback.h). Without any the sound plays to nowhere: loading
// and playing still succeed.
#include <SDL.h>

#include <memory>

#include "platform/platform.h"
#include "platform/sound/audio_output.h"
#include "platform/sound/music.h"
#include "platform/sound/playback.h"
#include "platform/standard_error.h"

struct TSound {
  std::unique_ptr<TMusicDecode> Music;
  std::unique_ptr<TClockedPlayback> Playback;
  std::unique_ptr<TAudioOutput> Output;
};

namespace {

// The decoder yields to the main thread, which builds the shaders and
// draws the first frames meanwhile.
constexpr int DecoderNice = 10;
// What is decoded before the music starts; the rest is decoded many times
// faster than it plays.
constexpr double PlaybackLeadSeconds = 2;
constexpr const char* StreamName = "Zembrane Lurvo";

void FillOutput(void* user, int16_t* out, size_t frames, double heardAt) {
  static_cast<TSound*>(user)->Playback->Fill(out, frames, heardAt, ClockSeconds());
}

// SDL_AUDIODRIVER, where set, names the one sound system to use, in any
// case: one of the outputs, or else one of SDL's own drivers. Otherwise the
// outputs are tried in turn. A sound server that is there but does not
// answer would hold the next in line for ever (ALSA's pulse plugin, SDL's
// drivers): once one has kept us waiting that long, the music plays to
// nowhere.
std::unique_ptr<TAudioOutput> OpenOutput(const TOutputRequest& request) {
  const char* asked = SDL_getenv("SDL_AUDIODRIVER");
  if (asked && *asked) {
    for (const TOutputKind& kind : OutputKinds) {
      if (SDL_strcasecmp(kind.Name, asked) != 0) continue;
      const double before = ClockSeconds();
      if (auto output = kind.Open(request)) return output;
      if (ClockSeconds() - before >= SoundServerTimeoutSeconds) return nullptr;
    }
    return OpenSdlOutput(request);
  }
  for (const TOutputKind& kind : OutputKinds) {
    const double before = ClockSeconds();
    if (auto output = kind.Open(request)) return output;
    if (ClockSeconds() - before >= SoundServerTimeoutSeconds) return nullptr;
  }
  return nullptr;
}

// Some audio back ends write their complaints to standard error while the
// devices are probed, when none exists.
std::unique_ptr<TAudioOutput> OpenQuietly(TSound* sound) {
  const int saved = HoldStandardErrorOff();
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, StreamName);
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, StreamName);
  const TDecodedMusic& music = sound->Music->Decoded();
  sound->Playback = std::make_unique<TClockedPlayback>(music);
  auto output = OpenOutput({music.SampleRate, music.Channels, StreamName, FillOutput, sound});
  RestoreStandardError(saved);
  return output;
}

}  // namespace

TSound* LoadSound(const char* fileName, int /*soundFlags: the music plays once*/) {
  auto sound = std::make_unique<TSound>();
  sound->Music = std::make_unique<TMusicDecode>(ReadMusicFile(fileName), fileName, PlaybackLeadSeconds, DecoderNice);
  // The output runs from here on, silent until the music starts, so that
  // starting it costs nothing when the time comes.
  sound->Output = OpenQuietly(sound.get());
  return sound.release();
}

void PlaySound(TSound* sound) {
  sound->Music->WaitForLead();
  if (!sound->Output) return;
  sound->Output->Lock();
  sound->Playback->Start(ClockSeconds());
  sound->Output->Unlock();
}
