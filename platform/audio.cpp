// The audio service: a sound is decoded whole into memory and played from
// there by SDL's audio thread. Without an audio device the sound plays to
// nowhere: loading and playing still succeed. The decode runs on worker
// threads from the load on; playing waits only for the first seconds, and
// the rest is decoded far ahead of the playback.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "platform/music.h"
#include "platform/platform.h"
#include "platform/standard_error.h"

struct TSound {
  std::unique_ptr<TMusicDecode> Music;
  bool Looped = false;
  std::atomic<size_t> Position{0};
  SDL_AudioDeviceID Device = 0;
};

namespace {

constexpr int LoopFlag = 1;
// The decoders yield to the main thread, which builds the shaders and
// draws the first frames meanwhile.
constexpr int DecoderNice = 10;
// What is decoded before the music starts; the rest is decoded many times
// faster than it plays.
constexpr double PlaybackLeadSeconds = 2;

void FillAudio(void* userdata, Uint8* stream, int length) {
  auto* sound = static_cast<TSound*>(userdata);
  const TMusicDecode& music = *sound->Music;
  auto* out = reinterpret_cast<int16_t*>(stream);
  size_t wanted = static_cast<size_t>(length) / sizeof(int16_t);
  size_t position = sound->Position.load(std::memory_order_relaxed);
  while (wanted > 0) {
    const TMusicDecode::TReady ready = music.Ready(position);
    if (ready.End) {
      if (!sound->Looped || position == 0) break;
      position = 0;
      continue;
    }
    if (ready.Count == 0) {
      // The decoder has fallen behind: silence in place of the missing
      // stretch keeps the music in time with the picture.
      std::fill_n(out, wanted, int16_t{0});
      position += wanted;
      wanted = 0;
      break;
    }
    const size_t taken = std::min(wanted, ready.Count);
    std::copy_n(music.Samples() + position, taken, out);
    out += taken;
    position += taken;
    wanted -= taken;
  }
  std::fill_n(out, wanted, int16_t{0});
  sound->Position.store(position, std::memory_order_relaxed);
}

// Some audio back ends write their complaints to standard error when no
// device exists.
template <typename Function>
auto WithStandardErrorSilenced(Function function) {
  const int saved = HoldStandardErrorOff();
  auto result = function();
  RestoreStandardError(saved);
  return result;
}

SDL_AudioDeviceID OpenOutput(TSound* sound) {
  return WithStandardErrorSilenced([sound]() -> SDL_AudioDeviceID {
    if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return 0;
    SDL_AudioSpec wanted{};
    wanted.freq = sound->Music->SampleRate();
    wanted.format = AUDIO_S16SYS;
    wanted.channels = static_cast<Uint8>(sound->Music->Channels());
    wanted.samples = 2048;
    wanted.callback = FillAudio;
    wanted.userdata = sound;
    return SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
  });
}

}  // namespace

TSound* LoadSound(const char* fileName, int soundFlags) {
  auto sound = std::make_unique<TSound>();
  TDecodeSettings settings;
  settings.BackgroundNice = DecoderNice;
  settings.LeadSeconds = PlaybackLeadSeconds;
  sound->Music = TMusicDecode::StartFile(fileName, settings);
  sound->Looped = (soundFlags & LoopFlag) != 0;
  sound->Device = OpenOutput(sound.get());
  return sound.release();
}

void PlaySound(TSound* sound) {
  sound->Music->WaitForLead();
  if (sound->Device == 0) return;
  SDL_LockAudioDevice(sound->Device);
  sound->Position.store(0);
  SDL_UnlockAudioDevice(sound->Device);
  SDL_PauseAudioDevice(sound->Device, 0);
}
