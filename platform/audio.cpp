// The audio service: a sound is decoded whole into memory on a background
// thread and played from there by SDL's audio thread, following the clock
// (platform/playback.h). Without an audio device the sound plays to
// nowhere: loading and playing still succeed.
#include <SDL.h>
#include <dlfcn.h>

#include <memory>

#include "platform/audio_output.h"
#include "platform/music.h"
#include "platform/platform.h"
#include "platform/playback.h"
#include "platform/standard_error.h"

struct TSound {
  std::unique_ptr<TMusicDecode> Music;
  std::unique_ptr<TClockedPlayback> Playback;
  SDL_AudioDeviceID Device = 0;
};

namespace {

// The decoder yields to the main thread, which builds the shaders and
// draws the first frames meanwhile.
constexpr int DecoderNice = 10;
// What is decoded before the music starts; the rest is decoded many times
// faster than it plays.
constexpr double PlaybackLeadSeconds = 2;
// Frames per buffer: a sound server underruns far less often with a
// longer one, and the playback follows the clock whatever the length.
constexpr Uint16 BufferFrames = 4096;
constexpr const char* StreamName = "Zembrane Lurvo";
// From a buffer being filled to its first frame being heard, in buffers. A
// sound server that fits its latency to the stream's buffer (PulseAudio,
// PipeWire's pulse server) keeps about half a buffer queued for the stream,
// and its sink runs from almost nothing up to a quarter of a buffer ahead:
// measured through a real server, 50 to 90 ms at 4096 frames. Sound that
// comes a little late is heard as in time; sound that comes early is not.
constexpr double OutputLatencyBuffers = 0.6;

void FillAudio(void* userdata, Uint8* stream, int length) {
  auto* sound = static_cast<TSound*>(userdata);
  const auto frameBytes = static_cast<size_t>(sound->Music->Decoded().Channels) * sizeof(int16_t);
  sound->Playback->Fill(reinterpret_cast<int16_t*>(stream), static_cast<size_t>(length) / frameBytes, ClockSeconds());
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

// Some audio back ends write their complaints to standard error while the
// devices are probed, when none exists.
SDL_AudioDeviceID OpenOutput(TSound* sound) {
  const int saved = HoldStandardErrorOff();
  SDL_AudioDeviceID device = 0;
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, StreamName);
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, StreamName);
  SilenceAlsa();
  if (SDL_WasInit(SDL_INIT_AUDIO) || SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    const TDecodedMusic& music = sound->Music->Decoded();
    SDL_AudioSpec wanted{};
    wanted.freq = music.SampleRate;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = static_cast<Uint8>(music.Channels);
    wanted.samples = BufferFrames;
    wanted.callback = FillAudio;
    wanted.userdata = sound;
    SDL_AudioSpec obtained{};
    device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (device != 0)
      sound->Playback = std::make_unique<TClockedPlayback>(
          music, OutputLatencyBuffers * static_cast<double>(obtained.samples) / obtained.freq);
  }
  RestoreStandardError(saved);
  return device;
}

}  // namespace

TSound* LoadSound(const char* fileName, int /*soundFlags: the music plays once*/) {
  auto sound = std::make_unique<TSound>();
  sound->Music = std::make_unique<TMusicDecode>(ReadMusicFile(fileName), fileName, PlaybackLeadSeconds, DecoderNice);
  sound->Device = OpenOutput(sound.get());
  // The device runs from here on, silent until the music starts, so that
  // starting it costs nothing when the time comes.
  if (sound->Device != 0) SDL_PauseAudioDevice(sound->Device, 0);
  return sound.release();
}

void PlaySound(TSound* sound) {
  sound->Music->WaitForLead();
  if (sound->Device == 0) return;
  SDL_LockAudioDevice(sound->Device);
  sound->Playback->Start(ClockSeconds());
  SDL_UnlockAudioDevice(sound->Device);
}
