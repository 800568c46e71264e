// The output through a PulseAudio server (PulseAudio itself, or PipeWire's
// PulseAudio front end): one playback stream whose timing we ask the server
// for every few milliseconds, so that each write knows when its first frame
// is heard (platform/sound/pulse_timing.h).
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/sound/audio_output.h"
#include "platform/sound/output_priority.h"
#include "platform/sound/pulse_timing.h"
#include "platform/sound/reconnect.h"

namespace {

// What the server keeps queued for us: long enough to ride out a saturated
// CPU for a while, short enough that the music, placed where the clock is
// when it starts, is heard from its first notes; where the loop's thread
// runs real-time.
constexpr pa_usec_t TargetLatencyUsec = 150000;
// Where it does not, it waits its turn with everything else, and the music
// it queued plays on meanwhile: run as a normal user beside two busy loops
// on its core, with the machine's other cores busy too (load average 3 to
// 10), at 150 ms three runs of 40 s in six had gaps, at 300 and at 500 ms
// two in six (the longest gap 0.96 s), at 1 s none in six (./dev.sh
// bench-busy, tests/e2e/sound/busy.py). The demo's timing is exact
// whatever the queue: a longer one costs nothing heard.
constexpr pa_usec_t UngrantedTargetLatencyUsec = 1000000;
constexpr pa_usec_t RequestUsec = 20000;
// A write asked for this long after the reports said its first frame would
// be heard: the stream's time stood still (its sink suspended, its server
// frozen). Its reports are then read afresh, and the output is silent until
// they settle again, as at its start: through pipewire-pulse, gone on after
// a freeze of 3 s, the reports kept from before placed the music 158 ms off
// for up to 2 s (tests/e2e/sound_faults.py, "freeze").
constexpr double StoodStillSeconds = 0.05;

// SDL's channel orders, which the music is delivered in.
pa_channel_map ChannelMap(int channels) {
  using P = pa_channel_position_t;
  static const P orders[8][8] = {
      {PA_CHANNEL_POSITION_MONO},
      {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT},
      {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_LFE},
      {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_REAR_LEFT,
       PA_CHANNEL_POSITION_REAR_RIGHT},
      {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_LFE,
       PA_CHANNEL_POSITION_REAR_LEFT, PA_CHANNEL_POSITION_REAR_RIGHT},
      {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER,
       PA_CHANNEL_POSITION_LFE, PA_CHANNEL_POSITION_REAR_LEFT, PA_CHANNEL_POSITION_REAR_RIGHT},
      {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER,
       PA_CHANNEL_POSITION_LFE, PA_CHANNEL_POSITION_REAR_CENTER, PA_CHANNEL_POSITION_SIDE_LEFT,
       PA_CHANNEL_POSITION_SIDE_RIGHT},
      {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER,
       PA_CHANNEL_POSITION_LFE, PA_CHANNEL_POSITION_REAR_LEFT, PA_CHANNEL_POSITION_REAR_RIGHT,
       PA_CHANNEL_POSITION_SIDE_LEFT, PA_CHANNEL_POSITION_SIDE_RIGHT},
  };
  pa_channel_map map{};
  map.channels = static_cast<uint8_t>(channels);
  for (int c = 0; c < channels; ++c) map.map[c] = orders[channels - 1][c];
  return map;
}

class TPulseOutput final : public TAudioOutput {
 public:
  explicit TPulseOutput(const TOutputRequest& request)
      : Request(request), FrameBytes(static_cast<size_t>(request.Channels) * sizeof(int16_t)) {}

  ~TPulseOutput() override {
    Reconnect.Stop();
    if (Loop) pa_threaded_mainloop_stop(Loop);
    Disconnect();
    if (Loop) pa_threaded_mainloop_free(Loop);
  }

  bool Open();
  void Lock() override { pa_threaded_mainloop_lock(Loop); }
  void Unlock() override { pa_threaded_mainloop_unlock(Loop); }
  size_t BufferFrames() const override { return static_cast<size_t>(RequestUsec * Request.SampleRate / 1000000); }
  const char* Name() const override { return "pulseaudio"; }

 private:
  bool Connect();
  void Disconnect();
  bool ConnectAgain();
  void Lose();
  static void ContextChanged(pa_context* context, void* user);
  static void StreamChanged(pa_stream* stream, void* user);
  static void Write(pa_stream* stream, size_t bytes, void* user);
  static void Answered(pa_stream* stream, int success, void* user);
  static void AskForTiming(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* user);
  static void RaiseLoopThread(pa_mainloop_api* api, void* user);
  template <typename TReady>
  bool WaitUntil(TReady ready) {
    return WaitForServer([this, &ready] { return Reconnect.Closing() ? 0 : ready(); }, TOutputLock{*this});
  }

  TOutputRequest Request;
  size_t FrameBytes;
  pa_threaded_mainloop* Loop = nullptr;
  // The connection, made afresh after a loss; all of it is the loop's,
  // read and changed with the loop locked.
  pa_context* Context = nullptr;
  pa_stream* Stream = nullptr;
  std::optional<TPulseTiming> Timing;
  // Reports asked for before this clock reading are of a time that stood
  // still since.
  double ReportsSince = 0;
  int64_t Written = 0;
  pa_time_event* Ask = nullptr;
  int Asked = 0;
  // When each request for a report still unanswered was made, oldest
  // first: the server answers them in order.
  static constexpr int MaxPending = 64;
  double PendingAsked[MaxPending] = {};
  int PendingFirst = 0;
  int PendingCount = 0;
  bool Playing = false;
  // Set on the loop's thread before the stream is made.
  bool RealTime = false;
  bool Raised = false;
  TReconnect Reconnect{[this] { return ConnectAgain(); }};
};

bool TPulseOutput::Open() {
  Loop = pa_threaded_mainloop_new();
  if (!Loop || pa_threaded_mainloop_start(Loop) < 0) return false;
  Lock();
  // The loop's thread feeds the server: it goes before the drawing where
  // the system or the desktop allows, and what it was granted sets how much
  // the server keeps queued.
  pa_mainloop_api_once(pa_threaded_mainloop_get_api(Loop), RaiseLoopThread, this);
  const bool ready = WaitUntil([this] { return Raised ? 1 : -1; }) && Connect();
  Unlock();
  return ready;
}

// With the loop locked. What a failed attempt leaves, Disconnect takes down.
bool TPulseOutput::Connect() {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, Request.StreamName);
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ICON_NAME, "zembrane-lurvo");
  pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "game");
  Context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(Loop), Request.StreamName, properties);
  bool ready =
      Context && pa_context_connect(Context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 && WaitUntil([this] {
        const pa_context_state_t state = pa_context_get_state(Context);
        return state == PA_CONTEXT_READY ? 1 : PA_CONTEXT_IS_GOOD(state) ? -1 : 0;
      });
  if (ready) {
    const pa_sample_spec format{PA_SAMPLE_S16NE, static_cast<uint32_t>(Request.SampleRate),
                                static_cast<uint8_t>(Request.Channels)};
    const pa_channel_map map = ChannelMap(Request.Channels);
    Stream = pa_stream_new_with_proplist(Context, Request.StreamName, &format, &map, properties);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    const pa_usec_t target = RealTime ? TargetLatencyUsec : UngrantedTargetLatencyUsec;
    attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(target, &format));
    // Without prebuffering the stream never stops: after an underrun the
    // server plays on in time, skipping what came too late, so the music
    // after a gap is where it belongs.
    attributes.prebuf = 0;
    attributes.minreq = static_cast<uint32_t>(pa_usec_to_bytes(RequestUsec, &format));
    attributes.fragsize = static_cast<uint32_t>(-1);
    ready = Stream &&
            pa_stream_connect_playback(Stream, nullptr, &attributes, PA_STREAM_NOFLAGS, nullptr, nullptr) >= 0 &&
            WaitUntil([this] {
              const pa_stream_state_t state = pa_stream_get_state(Stream);
              return state == PA_STREAM_READY ? 1 : PA_STREAM_IS_GOOD(state) ? -1 : 0;
            });
    // Nothing is written before the server's first timing report: a frame
    // is handed out only with a true word of when it is heard. A new
    // stream's reports start afresh.
    Timing.emplace(static_cast<double>(Request.SampleRate));
    if (ready) Ask = pa_context_rttime_new(Context, pa_rtclock_now(), AskForTiming, this);
    ready = ready && WaitUntil([this] {
              if (Timing->Known()) return 1;
              return PA_STREAM_IS_GOOD(pa_stream_get_state(Stream)) ? -1 : 0;
            });
    if (ready) {
      pa_context_set_state_callback(Context, ContextChanged, this);
      pa_stream_set_state_callback(Stream, StreamChanged, this);
      pa_stream_set_write_callback(Stream, Write, this);
      Playing = true;
      Write(Stream, pa_stream_writable_size(Stream), this);
    }
  }
  pa_proplist_free(properties);
  return ready;
}

// With the loop locked, or the loop stopped.
void TPulseOutput::Disconnect() {
  Playing = false;
  if (Ask) pa_threaded_mainloop_get_api(Loop)->time_free(Ask);
  Ask = nullptr;
  if (Stream) {
    pa_stream_set_state_callback(Stream, nullptr, nullptr);
    pa_stream_set_write_callback(Stream, nullptr, nullptr);
    pa_stream_disconnect(Stream);
    pa_stream_unref(Stream);
    Stream = nullptr;
  }
  if (Context) {
    pa_context_set_state_callback(Context, nullptr, nullptr);
    pa_context_disconnect(Context);
    pa_context_unref(Context);
    Context = nullptr;
  }
  Written = 0;
  Asked = 0;
  PendingFirst = 0;
  PendingCount = 0;
}

// On the reconnecting thread. The frames the playback is handed go on from
// where they were; only when they are heard jumps, by the time away.
bool TPulseOutput::ConnectAgain() {
  Lock();
  Disconnect();
  const bool back = Connect();
  if (!back) Disconnect();
  Unlock();
  return back;
}

// In the loop's thread: the server went away, or took our stream.
void TPulseOutput::Lose() {
  if (!Playing) return;
  Playing = false;
  Reconnect.Lost();
}

void TPulseOutput::ContextChanged(pa_context* context, void* user) {
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) static_cast<TPulseOutput*>(user)->Lose();
}

void TPulseOutput::StreamChanged(pa_stream* stream, void* user) {
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) static_cast<TPulseOutput*>(user)->Lose();
}

// The report as the server made it: pa_stream_get_latency would read it
// on a line interpolated since, which PipeWire's reports, a cycle apart,
// bend (and it says 0 where the write index is behind the read index). Each
// report is of a request of ours, and bounded by the moment we asked, read
// on our own clock: the report's own time stamp is of the wall clock, which
// the system may step or slew meanwhile.
void TPulseOutput::Answered(pa_stream* stream, int success, void* user) {
  auto* output = static_cast<TPulseOutput*>(user);
  if (output->PendingCount == 0) return;
  const double asked = output->PendingAsked[output->PendingFirst];
  output->PendingFirst = (output->PendingFirst + 1) % MaxPending;
  --output->PendingCount;
  const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream) : nullptr;
  if (!timing || timing->read_index_corrupt || asked < output->ReportsSince) return;
  output->Timing->Report(asked, timing->read_index / static_cast<int64_t>(output->FrameBytes),
                         static_cast<double>(timing->sink_usec) * 1e-6);
}

void TPulseOutput::AskForTiming(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* user) {
  auto* output = static_cast<TPulseOutput*>(user);
  // A stream that is gone is asked no more; the next one asks anew.
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(output->Stream))) return;
  if (output->PendingCount < MaxPending) {
    const double asked = ClockSeconds();
    if (pa_operation* asking = pa_stream_update_timing_info(output->Stream, Answered, output)) {
      output->PendingAsked[(output->PendingFirst + output->PendingCount) % MaxPending] = asked;
      ++output->PendingCount;
      pa_operation_unref(asking);
    }
  }
  const double wait = output->Timing->WaitForReport(++output->Asked);
  pa_context_rttime_restart(output->Context, event, pa_rtclock_now() + static_cast<pa_usec_t>(wait * 1e6));
}

void TPulseOutput::RaiseLoopThread(pa_mainloop_api*, void* user) {
  auto* output = static_cast<TPulseOutput*>(user);
  output->RealTime = RaiseOutputThread();
  output->Raised = true;
}

void TPulseOutput::Write(pa_stream* stream, size_t bytes, void* user) {
  auto* output = static_cast<TPulseOutput*>(user);
  while (bytes >= output->FrameBytes) {
    void* data = nullptr;
    size_t size = bytes;
    if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return;
    size -= size % output->FrameBytes;
    if (size == 0) {
      pa_stream_cancel_write(stream);
      return;
    }
    const size_t frames = size / output->FrameBytes;
    if (output->Timing->Settled() && ClockSeconds() > output->Timing->HeardAt(output->Written) + StoodStillSeconds) {
      output->Timing.emplace(static_cast<double>(output->Request.SampleRate));
      output->ReportsSince = ClockSeconds();
    }
    // Until the reports have settled, silence: the playback is handed only
    // frames whose time is known.
    if (output->Timing->Settled())
      output->Request.Fill(output->Request.User, static_cast<int16_t*>(data), frames,
                           output->Timing->HeardAt(output->Written));
    else
      std::fill_n(static_cast<int16_t*>(data), frames * static_cast<size_t>(output->Request.Channels), int16_t{0});
    if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    output->Written += static_cast<int64_t>(frames);
    bytes -= size;
  }
}

}  // namespace

std::unique_ptr<TAudioOutput> OpenPulseOutput(const TOutputRequest& request) {
  auto output = std::make_unique<TPulseOutput>(request);
  if (!output->Open()) return nullptr;
  return output;
}
