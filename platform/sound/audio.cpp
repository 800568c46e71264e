// The audio service: a sound is decoded whole into memory on a background
// thread and played from there through the first output that opens (a
// PulseAudio server, ALSA, then SDL's own drivers), following the clock
// (platform/sound/playback.h). Without any the sound plays to nowhere: loading
// and playing still succeed.
#include <SDL.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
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
  static_cast<TSound*>(user)->Playback->Fill(out, frames, heardAt);
}

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// ALSA reports an underrun on standard error whenever it recovers from one;
// the demo's standard error is for its own failures. libasound is SDL's to
// load: its handler is set only when it is there.
void SilenceAlsa() {
  void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
  if (!alsa) alsa = dlopen("libasound.so.2", RTLD_NOW);
  if (!alsa) return;
  using THandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using TSetHandler = int (*)(THandler);
  if (auto set = reinterpret_cast<TSetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) set(IgnoreAlsaError);
}

// The outputs that say when they play what they are handed come first.
// SDL's SDL_AUDIODRIVER, where set, names the one sound system to use. A
// sound server that is there but does not answer would hold ALSA's pulse
// plugin and SDL's drivers for ever: the music then plays to nowhere.
std::unique_ptr<TAudioOutput> OpenOutput(const TOutputRequest& request) {
  const char* asked = SDL_getenv("SDL_AUDIODRIVER");
  const bool any = !asked || !*asked;
  if (any || std::strcmp(asked, "pulseaudio") == 0) {
    const double before = ClockSeconds();
    if (auto output = OpenPulseOutput(request)) return output;
    if (ClockSeconds() - before >= SoundServerTimeoutSeconds) return nullptr;
  }
  if (any || std::strcmp(asked, "alsa") == 0)
    if (auto output = OpenAlsaOutput(request)) return output;
  return OpenSdlOutput(request);
}

// Some audio back ends write their complaints to standard error while the
// devices are probed, when none exists.
std::unique_ptr<TAudioOutput> OpenQuietly(TSound* sound) {
  const int saved = HoldStandardErrorOff();
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, StreamName);
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, StreamName);
  SilenceAlsa();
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
