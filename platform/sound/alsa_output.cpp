// The ALSA output: the "default" PCM, written a period at a time by a
// thread of its own. Each period is placed by the device's own report of
// what it still holds: its delay, with the moment it was true, read just
// before the period is asked for (platform/sound/audio_output.h).
#include <alsa/asoundlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sound/alsa_channels.h"
#include "platform/sound/audio_output.h"
#include "platform/sound/output_priority.h"

namespace {

// Long enough to ride out a saturated CPU: through the ALSA pulse plugin on
// two cores busy with other work and two busy loops, one run in three at
// 100 ms ran short and its reported delay was then up to 27 ms off for
// seconds; at 200 ms none was (tests/platform/sound/output_sync.py measures it).
// That is where the thread and the device's own run real-time.
constexpr unsigned BufferMicroseconds = 200000;
// Where they do not, they wait their turn with everything else: run as a
// normal user beside two busy loops on its core, with the machine's other
// cores busy too (load average 5 to 10), at 200 ms two runs of 40 s in
// three had gaps (up to 0.5 s), at 800 ms none in six (./dev.sh
// bench-busy alsa, tests/e2e/sound/busy.py).
constexpr unsigned UngrantedBufferMicroseconds = 800000;
// What the thread writes at a time: short enough that the buffer stays
// nearly full, long enough not to wake the thread too often.
constexpr unsigned PeriodMicroseconds = 20000;
// How long the thread waits for room before it looks whether it should stop.
constexpr int WaitMilliseconds = 50;

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

double Seconds(const timespec& time) {
  return static_cast<double>(time.tv_sec) + 1e-9 * static_cast<double>(time.tv_nsec);
}

// The clock_gettime clock that reads the clock ALSA stamps its status with.
clockid_t ClockOf(snd_pcm_tstamp_type_t type) {
  switch (type) {
    case SND_PCM_TSTAMP_TYPE_MONOTONIC: return CLOCK_MONOTONIC;
    case SND_PCM_TSTAMP_TYPE_MONOTONIC_RAW: return CLOCK_MONOTONIC_RAW;
    default: return CLOCK_REALTIME;
  }
}

class TAlsaOutput final : public TAudioOutput {
 public:
  // Opens the device on the output's thread; WaitForOpen() tells how that
  // went.
  explicit TAlsaOutput(const TOutputRequest& request)
      : Request(request), Channels(static_cast<size_t>(request.Channels)) {
    Thread = std::thread([this] { Run(); });
  }

  enum class TOpening { Opened, Failed, NoAnswer };
  // ALSA's default device may be a sound server's plugin, which waits for
  // ever on a server that is there but does not answer. After
  // ServerDeadline() the thread is left to it: it owns this output from
  // then on (the caller lets go of it without deleting it), plays nothing
  // and closes the device, should it ever open.
  TOpening WaitForOpen() {
    if (Opening.wait_until(ServerDeadline()) != std::future_status::ready) {
      Abandoned = true;
      Stopping = true;
      Thread.detach();
      return TOpening::NoAnswer;
    }
    return Opening.get() ? TOpening::Opened : TOpening::Failed;
  }

  ~TAlsaOutput() override {
    Stopping = true;
    Thread.join();
    if (Pcm) {
      snd_pcm_drop(Pcm);
      snd_pcm_close(Pcm);
    }
  }

  void Lock() override { Mutex.lock(); }
  void Unlock() override { Mutex.unlock(); }
  size_t BufferFrames() const override { return Period; }
  const char* Name() const override { return "alsa"; }

 private:
  void Run() {
    // Raised before the device is opened, so that a thread the device
    // starts inherits what was granted directly.
    RealTime = RaiseOutputThread();
    snd_pcm_status_t* status = nullptr;
    const bool open = snd_pcm_status_malloc(&status) == 0 && Open();
    Opened.set_value(open);
    if (open) Play(status);
    // A sound server that answers after all would keep an abandoned
    // stream for the rest of the run.
    if (Abandoned && Pcm) {
      snd_pcm_close(Pcm);
      Pcm = nullptr;
    }
    if (status) snd_pcm_status_free(status);
  }

  bool Open() {
    const std::vector<pid_t> before = ProcessThreads();
    // Not blocking: a device that another program holds fails at once
    // instead of waiting for it.
    if (snd_pcm_open(&Pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
      Pcm = nullptr;
      return false;
    }
    // A thread the device starts for itself (the pulse plugin's, which
    // passes the sound server's requests for data on) feeds the sound
    // system as this one does. It inherits real-time granted directly, not
    // through rtkit; the queue is short only where it runs real-time too.
    for (const pid_t thread : ProcessThreads())
      if (!std::binary_search(before.begin(), before.end(), thread)) RealTime = RealTime && RunsRealTime(thread);
    if (!Configure()) {
      snd_pcm_close(Pcm);
      Pcm = nullptr;
      return false;
    }
    Buffer.resize(Period * Channels);
    return true;
  }

  // The device set up for the request exactly; its period and the clock of
  // its stamps noted.
  bool Configure() {
    snd_pcm_hw_params_t* hardware = nullptr;
    snd_pcm_hw_params_alloca(&hardware);
    unsigned bufferTime = RealTime ? BufferMicroseconds : UngrantedBufferMicroseconds;
    unsigned periodTime = PeriodMicroseconds;
    int direction = 0;
    snd_pcm_uframes_t buffer = 0;
    if (snd_pcm_hw_params_any(Pcm, hardware) < 0 ||
        snd_pcm_hw_params_set_access(Pcm, hardware, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(Pcm, hardware, SND_PCM_FORMAT_S16) < 0 ||
        snd_pcm_hw_params_set_channels(Pcm, hardware, static_cast<unsigned>(Request.Channels)) < 0 ||
        snd_pcm_hw_params_set_rate(Pcm, hardware, static_cast<unsigned>(Request.SampleRate), 0) < 0 ||
        snd_pcm_hw_params_set_buffer_time_near(Pcm, hardware, &bufferTime, &direction) < 0 ||
        snd_pcm_hw_params_set_period_time_near(Pcm, hardware, &periodTime, &direction) < 0 ||
        snd_pcm_hw_params(Pcm, hardware) < 0 || snd_pcm_hw_params_get_period_size(hardware, &Period, &direction) < 0 ||
        snd_pcm_hw_params_get_buffer_size(hardware, &buffer) < 0 || Period == 0 || buffer < 2 * Period)
      return false;

    // Started by the thread once its buffer is full, never by a write.
    snd_pcm_sw_params_t* software = nullptr;
    snd_pcm_sw_params_alloca(&software);
    snd_pcm_uframes_t boundary = 0;
    if (snd_pcm_sw_params_current(Pcm, software) < 0 || snd_pcm_sw_params_get_boundary(software, &boundary) < 0 ||
        snd_pcm_sw_params_set_start_threshold(Pcm, software, boundary) < 0 ||
        snd_pcm_sw_params_set_avail_min(Pcm, software, Period) < 0 ||
        snd_pcm_sw_params_set_tstamp_mode(Pcm, software, SND_PCM_TSTAMP_ENABLE) < 0)
      return false;
    // The status is stamped on the monotonic clock where the device can; on
    // whichever clock it is, the stamp is carried over to ours.
    snd_pcm_sw_params_set_tstamp_type(Pcm, software, SND_PCM_TSTAMP_TYPE_MONOTONIC);
    snd_pcm_tstamp_type_t stampType = SND_PCM_TSTAMP_TYPE_GETTIMEOFDAY;
    if (snd_pcm_sw_params_get_tstamp_type(software, &stampType) < 0 || snd_pcm_sw_params(Pcm, software) < 0)
      return false;
    StampClock = ClockOf(stampType);
    return true;
  }

  void Play(snd_pcm_status_t* status) {
    while (!Stopping) {
      if (snd_pcm_status(Pcm, status) < 0) {
        Recover(-EIO);
        continue;
      }
      const snd_pcm_state_t state = snd_pcm_status_get_state(status);
      if (state == SND_PCM_STATE_PREPARED) {
        Start();
        continue;
      }
      if (state != SND_PCM_STATE_RUNNING) {
        Recover(state == SND_PCM_STATE_SUSPENDED ? -ESTRPIPE : -EPIPE);
        continue;
      }
      if (snd_pcm_status_get_avail(status) < Period) {
        const int waited = snd_pcm_wait(Pcm, WaitMilliseconds);
        if (waited < 0) Recover(waited);
        continue;
      }
      // The status's delay and the moment it was true, taken together; the
      // clock of the stamp is read beside ours to carry it over. Through the
      // pulse plugin this and snd_pcm_delay followed by our clock differ by
      // 0.02 ms (99th percentile); on a kernel device the stamp is taken
      // with the hardware pointer, and a preemption before our clock is
      // read costs nothing.
      snd_htimestamp_t stamp;
      snd_pcm_status_get_htstamp(status, &stamp);
      timespec stampClockNow;
      clock_gettime(StampClock, &stampClockNow);
      const double now = ClockSeconds();
      const double stamped = now - (Seconds(stampClockNow) - Seconds(stamp));
      const double heardAt = stamped + static_cast<double>(snd_pcm_status_get_delay(status)) / Request.SampleRate;
      {
        std::lock_guard<std::mutex> lock(Mutex);
        Request.Fill(Request.User, Buffer.data(), Period, heardAt);
      }
      ToAlsaChannelOrder(Buffer.data(), Period, Request.Channels);
      Write(Buffer.data(), Period);
    }
  }

  // The device is started with its buffer full of silence: plain silence,
  // not asked for, since a device that is not running tells no delay; and
  // a sound server handed a stream that runs dry at once (the ALSA pulse
  // plugin's) misreports its latency for seconds after.
  void Start() {
    const snd_pcm_sframes_t room = snd_pcm_avail_update(Pcm);
    if (room < 0) {
      Recover(static_cast<int>(room));
      return;
    }
    std::vector<int16_t> silence(static_cast<size_t>(room) * Channels, 0);
    if (!Write(silence.data(), static_cast<snd_pcm_uframes_t>(room))) return;
    const int started = snd_pcm_start(Pcm);
    if (started < 0) Recover(started);
  }

  // Writes all frames, waiting for room where the device takes only part;
  // false when the device failed on the way (and has been recovered).
  bool Write(const int16_t* frames, snd_pcm_uframes_t count) {
    while (count > 0 && !Stopping) {
      const snd_pcm_sframes_t written = snd_pcm_writei(Pcm, frames, count);
      if (written == -EAGAIN) {
        snd_pcm_wait(Pcm, WaitMilliseconds);
        continue;
      }
      if (written < 0) {
        Recover(static_cast<int>(written));
        return false;
      }
      frames += static_cast<size_t>(written) * Channels;
      count -= static_cast<snd_pcm_uframes_t>(written);
    }
    return true;
  }

  // An underrun or a suspend: the device is prepared again, and started
  // again by the loop; the next heardAt tells where it now stands. A device
  // that stays broken is retried no faster than the thread would wait.
  void Recover(int error) {
    if (snd_pcm_recover(Pcm, error, 1) < 0) {
      snd_pcm_drop(Pcm);
      if (snd_pcm_prepare(Pcm) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(WaitMilliseconds));
    }
  }

  const TOutputRequest Request;
  const size_t Channels;
  // Set on the thread before it tells that the device opened.
  snd_pcm_t* Pcm = nullptr;
  snd_pcm_uframes_t Period = 0;
  bool RealTime = false;
  clockid_t StampClock = CLOCK_REALTIME;
  std::vector<int16_t> Buffer;
  std::promise<bool> Opened;
  std::future<bool> Opening = Opened.get_future();
  std::mutex Mutex;
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Abandoned{false};
  std::thread Thread;
};

}  // namespace

void ToAlsaChannelOrder(int16_t* frames, size_t count, int channels) {
  if (channels != 6 && channels != 8) return;
  for (size_t f = 0; f < count; ++f) {
    int16_t* frame = frames + f * static_cast<size_t>(channels);
    const int16_t centre = frame[2], lfe = frame[3];
    frame[2] = frame[4];
    frame[3] = frame[5];
    frame[4] = centre;
    frame[5] = lfe;
  }
}

std::unique_ptr<TAudioOutput> OpenAlsaOutput(const TOutputRequest& request) {
  // ALSA writes its complaints to standard error, an underrun recovered
  // among them; the demo's standard error is for its own failures.
  snd_lib_error_set_handler(IgnoreAlsaError);
  auto output = std::make_unique<TAlsaOutput>(request);
  switch (output->WaitForOpen()) {
    case TAlsaOutput::TOpening::Opened: return output;
    case TAlsaOutput::TOpening::Failed: return nullptr;
    case TAlsaOutput::TOpening::NoAnswer: output.release(); return nullptr;
  }
  return nullptr;
}
