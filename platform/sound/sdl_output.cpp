// The output through SDL's own audio drivers, for a system with neither a
// PulseAudio server nor ALSA: SDL asks for buffers and says nothing of when
// they are heard, so that is guessed from when it asks, and the playback
// draws a steady line through the guesses.
#include <SDL.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "platform/sound/audio_output.h"

namespace {

// Frames per buffer: a sound server underruns far less often with a
// longer one, and the music is placed by the estimate whatever the length.
constexpr Uint16 RequestFrames = 4096;
// From a buffer being asked for to its first frame being heard, in buffers:
// what a sound server that fits its queue to the buffer keeps, measured.
constexpr double OutputLatencyBuffers = 0.6;

class TSdlOutput final : public TAudioOutput {
 public:
  explicit TSdlOutput(const TOutputRequest& request) : Request(request) {}
  ~TSdlOutput() override {
    if (Device != 0) SDL_CloseAudioDevice(Device);
  }

  enum class TOpening { Opened, Failed, NoAnswer };
  // SDL's drivers may wait for ever on a sound server that is there but
  // does not answer, and cannot be told to stop. The device is opened on a
  // thread of its own; after ServerDeadline() that thread is left to it: it
  // owns this output from then on (the caller lets go of it without
  // deleting it), and closes unplayed a device that opens after all.
  TOpening OpenInTime() {
    std::promise<bool> opened;
    std::future<bool> opening = opened.get_future();
    std::thread([this, opened = std::move(opened)]() mutable {
      const bool open = Open();
      if (Decided.exchange(true)) {
        if (open) SDL_CloseAudioDevice(Device);
        return;
      }
      opened.set_value(open);
    }).detach();
    if (opening.wait_until(ServerDeadline()) != std::future_status::ready && !Decided.exchange(true))
      return TOpening::NoAnswer;
    return opening.get() ? TOpening::Opened : TOpening::Failed;
  }
  void Play() { SDL_PauseAudioDevice(Device, 0); }

  void Lock() override { SDL_LockAudioDevice(Device); }
  void Unlock() override { SDL_UnlockAudioDevice(Device); }
  size_t BufferFrames() const override { return Frames; }
  const char* Name() const override { return DriverName.c_str(); }

 private:
  bool Open();
  static void Fill(void* user, Uint8* stream, int length);

  TOutputRequest Request;
  SDL_AudioDeviceID Device = 0;
  size_t Frames = 0;
  double Latency = 0;
  std::string DriverName;
  // Taken by whichever comes first: the opening thread with its outcome,
  // or the caller giving up on it.
  std::atomic<bool> Decided{false};
};

bool TSdlOutput::Open() {
  if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  SDL_AudioSpec wanted{};
  wanted.freq = Request.SampleRate;
  wanted.format = AUDIO_S16SYS;
  wanted.channels = static_cast<Uint8>(Request.Channels);
  wanted.samples = RequestFrames;
  wanted.callback = Fill;
  wanted.userdata = this;
  SDL_AudioSpec obtained{};
  Device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
  if (Device == 0) return false;
  Frames = obtained.samples;
  Latency = OutputLatencyBuffers * static_cast<double>(obtained.samples) / obtained.freq;
  DriverName = std::string("sdl:") + SDL_GetCurrentAudioDriver();
  return true;
}

void TSdlOutput::Fill(void* user, Uint8* stream, int length) {
  auto* output = static_cast<TSdlOutput*>(user);
  const auto frames = static_cast<size_t>(length) / (static_cast<size_t>(output->Request.Channels) * sizeof(int16_t));
  output->Request.Fill(output->Request.User, reinterpret_cast<int16_t*>(stream), frames,
                       ClockSeconds() + output->Latency);
}

}  // namespace

std::unique_ptr<TAudioOutput> OpenSdlOutput(const TOutputRequest& request) {
  auto output = std::make_unique<TSdlOutput>(request);
  switch (output->OpenInTime()) {
    case TSdlOutput::TOpening::Opened: output->Play(); return output;
    case TSdlOutput::TOpening::Failed: return nullptr;
    case TSdlOutput::TOpening::NoAnswer: output.release(); return nullptr;
  }
  return nullptr;
}
