// The output through a PipeWire daemon's native protocol: one playback
// stream, filled in the graph's own real-time thread, each buffer placed by
// the stream's time report of that cycle (the graph's clock, its delay to
// the device, and what the stream itself still holds). libpipewire is loaded
// only when this output is tried, and only where a daemon's socket is there:
// a run on another sound system maps none of it.
#include <dlfcn.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/sound/audio_output.h"
#include "platform/sound/reconnect.h"

namespace {

// The latency the stream asks the graph for: more than the graph's largest
// quantum (2048 frames by default), so that the stream never makes the
// graph's cycle shorter than it is. Asked for, not forced: a graph that
// others run at a smaller quantum keeps it. Each change of quantum loses a
// cycle in every stream: asking for 2048 at 48 kHz (1881 at 44.1 kHz) took
// a graph at 2048 down to 1024 as the demo joined it, with a hole in the
// recording of the sink (measured with an in-daemon recorder).
constexpr const char* NodeLatency = "4096/48000";

// The functions of libpipewire this output calls, looked up when it is
// loaded. The rest of its interface (the core's and the registry's methods,
// the format builder) is inline in its headers.
struct TPipeWire {
  decltype(&pw_init) Init;
  decltype(&pw_thread_loop_new) ThreadLoopNew;
  decltype(&pw_thread_loop_start) ThreadLoopStart;
  decltype(&pw_thread_loop_stop) ThreadLoopStop;
  decltype(&pw_thread_loop_destroy) ThreadLoopDestroy;
  decltype(&pw_thread_loop_lock) ThreadLoopLock;
  decltype(&pw_thread_loop_unlock) ThreadLoopUnlock;
  decltype(&pw_thread_loop_get_loop) ThreadLoopGetLoop;
  decltype(&pw_context_new) ContextNew;
  decltype(&pw_context_destroy) ContextDestroy;
  decltype(&pw_context_connect) ContextConnect;
  decltype(&pw_core_disconnect) CoreDisconnect;
  decltype(&pw_proxy_destroy) ProxyDestroy;
  decltype(&pw_properties_new) PropertiesNew;
  decltype(&pw_stream_new) StreamNew;
  decltype(&pw_stream_destroy) StreamDestroy;
  decltype(&pw_stream_add_listener) StreamAddListener;
  decltype(&pw_stream_connect) StreamConnect;
  decltype(&pw_stream_dequeue_buffer) StreamDequeueBuffer;
  decltype(&pw_stream_queue_buffer) StreamQueueBuffer;
  decltype(&pw_stream_get_time_n) StreamGetTime;
};

template <typename TFunction>
bool Find(void* library, const char* name, TFunction& function) {
  function = reinterpret_cast<TFunction>(dlsym(library, name));
  return function != nullptr;
}

// libpipewire's functions, once loaded; nullptr where the library, or one
// of them (a version before 0.3.50), is not there.
const TPipeWire* LoadPipeWire() {
  static TPipeWire api;
  static const bool loaded = [] {
    void* library = dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    TPipeWire& a = api;
    return Find(library, "pw_init", a.Init) && Find(library, "pw_thread_loop_new", a.ThreadLoopNew) &&
           Find(library, "pw_thread_loop_start", a.ThreadLoopStart) &&
           Find(library, "pw_thread_loop_stop", a.ThreadLoopStop) &&
           Find(library, "pw_thread_loop_destroy", a.ThreadLoopDestroy) &&
           Find(library, "pw_thread_loop_lock", a.ThreadLoopLock) &&
           Find(library, "pw_thread_loop_unlock", a.ThreadLoopUnlock) &&
           Find(library, "pw_thread_loop_get_loop", a.ThreadLoopGetLoop) &&
           Find(library, "pw_context_new", a.ContextNew) && Find(library, "pw_context_destroy", a.ContextDestroy) &&
           Find(library, "pw_context_connect", a.ContextConnect) &&
           Find(library, "pw_core_disconnect", a.CoreDisconnect) && Find(library, "pw_proxy_destroy", a.ProxyDestroy) &&
           Find(library, "pw_properties_new", a.PropertiesNew) && Find(library, "pw_stream_new", a.StreamNew) &&
           Find(library, "pw_stream_destroy", a.StreamDestroy) &&
           Find(library, "pw_stream_add_listener", a.StreamAddListener) &&
           Find(library, "pw_stream_connect", a.StreamConnect) &&
           Find(library, "pw_stream_dequeue_buffer", a.StreamDequeueBuffer) &&
           Find(library, "pw_stream_queue_buffer", a.StreamQueueBuffer) &&
           Find(library, "pw_stream_get_time_n", a.StreamGetTime);
  }();
  return loaded ? &api : nullptr;
}

// Whether a daemon's socket is where libpipewire would look for it first;
// without one, the library is not worth loading.
bool DaemonSocketThere() {
  if (const char* remote = std::getenv("PIPEWIRE_REMOTE"); remote && *remote) return true;
  const char* folder = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!folder || !*folder) folder = std::getenv("XDG_RUNTIME_DIR");
  if (!folder || !*folder) return false;
  struct stat status {};
  return stat((std::string(folder) + "/pipewire-0").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Takes a listener off what it listened to, so that it can be added to the
// next connection's.
void Unhook(spa_hook& hook) {
  spa_hook_remove(&hook);
  hook = {};
}

// SDL's channel orders, which the music comes in, as PipeWire names them.
void SetChannelPositions(spa_audio_info_raw& info) {
  static const uint32_t orders[8][8] = {
      {SPA_AUDIO_CHANNEL_MONO},
      {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR},
      {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_LFE},
      {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR},
      {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR},
      {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL,
       SPA_AUDIO_CHANNEL_RR},
      {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RC,
       SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR},
      {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL,
       SPA_AUDIO_CHANNEL_RR, SPA_AUDIO_CHANNEL_SL, SPA_AUDIO_CHANNEL_SR},
  };
  for (uint32_t c = 0; c < info.channels; ++c) info.position[c] = orders[info.channels - 1][c];
}

class TPipeWireOutput final : public TAudioOutput {
 public:
  TPipeWireOutput(const TPipeWire& api, const TOutputRequest& request)
      : Api(api), Request(request), FrameBytes(static_cast<size_t>(request.Channels) * sizeof(int16_t)) {}

  ~TPipeWireOutput() override {
    Reconnect.Stop();
    if (Loop) Api.ThreadLoopStop(Loop);
    Disconnect();
    if (Context) Api.ContextDestroy(Context);
    if (Loop) Api.ThreadLoopDestroy(Loop);
  }

  bool Open();
  // The stream is filled in the graph's thread, which the loop's lock does
  // not hold off.
  void Lock() override { FillMutex.lock(); }
  void Unlock() override { FillMutex.unlock(); }
  // As the graph asks: a quantum, once the stream has run.
  size_t BufferFrames() const override { return LastFrames.load(std::memory_order_relaxed); }
  const char* Name() const override { return "pipewire"; }

 private:
  static void Global(void* user, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                     const spa_dict* properties);
  static void Done(void* user, uint32_t id, int sequence);
  static void Error(void* user, uint32_t id, int sequence, int result, const char* message);
  static void StateChanged(void* user, pw_stream_state old, pw_stream_state state, const char* error);
  static void Process(void* user);
  // The loop's own lock, which the waits for the daemon let go of.
  struct TLoopLock {
    const TPipeWire& Api;
    pw_thread_loop* Loop;
    void lock() { Api.ThreadLoopLock(Loop); }
    void unlock() { Api.ThreadLoopUnlock(Loop); }
  };
  TLoopLock LoopLock() const { return {Api, Loop}; }
  template <typename TReady>
  bool WaitUntil(TReady ready) {
    return WaitForServer([this, &ready] { return Reconnect.Closing() ? 0 : ready(); }, LoopLock());
  }
  bool Connect();
  void Disconnect();
  bool ConnectAgain();
  void Lose();
  bool HasAudioSink();
  bool ConnectStream();
  double HeardAt(const pw_time& time) const;

  const TPipeWire& Api;
  TOutputRequest Request;
  size_t FrameBytes;
  pw_thread_loop* Loop = nullptr;
  pw_context* Context = nullptr;
  // The connection, made afresh after a loss; all of it is the loop's,
  // read and changed with the loop locked.
  pw_core* Core = nullptr;
  pw_registry* Registry = nullptr;
  pw_stream* Stream = nullptr;
  spa_hook CoreListener{};
  spa_hook RegistryListener{};
  spa_hook StreamListener{};
  int SyncSequence = -1;
  bool Synced = false;
  bool Failed = false;
  bool SinkSeen = false;
  pw_stream_state State = PW_STREAM_STATE_UNCONNECTED;
  bool Playing = false;
  std::mutex FillMutex;
  std::atomic<size_t> LastFrames{0};
  TReconnect Reconnect{[this] { return ConnectAgain(); }};
};

void TPipeWireOutput::Global(void* user, uint32_t, uint32_t, const char* type, uint32_t, const spa_dict* properties) {
  auto* output = static_cast<TPipeWireOutput*>(user);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !properties) return;
  const char* mediaClass = spa_dict_lookup(properties, PW_KEY_MEDIA_CLASS);
  if (mediaClass && std::strcmp(mediaClass, "Audio/Sink") == 0) output->SinkSeen = true;
}

void TPipeWireOutput::Done(void* user, uint32_t id, int sequence) {
  auto* output = static_cast<TPipeWireOutput*>(user);
  if (id == PW_ID_CORE && sequence == output->SyncSequence) output->Synced = true;
}

// The daemon's connection broken (EPIPE: it has gone), or the core refused.
void TPipeWireOutput::Error(void* user, uint32_t id, int, int, const char*) {
  if (id != PW_ID_CORE) return;
  auto* output = static_cast<TPipeWireOutput*>(user);
  output->Failed = true;
  output->Lose();
}

void TPipeWireOutput::StateChanged(void* user, pw_stream_state, pw_stream_state state, const char*) {
  auto* output = static_cast<TPipeWireOutput*>(user);
  output->State = state;
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) output->Lose();
}

// In the loop's thread: the daemon went away, or took our stream.
void TPipeWireOutput::Lose() {
  if (!Playing) return;
  Playing = false;
  Reconnect.Lost();
}

// Where the daemon runs only beside another sound server (for screen
// sharing, say), it has no audio sink of its own: that server plays the
// desktop's sound, and this output steps aside for it. Waits, the loop
// locked, for the registry's first round of globals.
bool TPipeWireOutput::HasAudioSink() {
  static const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = Done;
    events.error = Error;
    return events;
  }();
  static const pw_registry_events registryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = Global;
    return events;
  }();
  pw_core_add_listener(Core, &CoreListener, &coreEvents, this);
  Registry = pw_core_get_registry(Core, PW_VERSION_REGISTRY, 0);
  if (!Registry) return false;
  pw_registry_add_listener(Registry, &RegistryListener, &registryEvents, this);
  SyncSequence = pw_core_sync(Core, PW_ID_CORE, 0);
  return WaitUntil([this] { return Failed ? 0 : Synced ? 1 : -1; }) && SinkSeen;
}

bool TPipeWireOutput::ConnectStream() {
  static const pw_stream_events streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = StateChanged;
    events.process = Process;
    return events;
  }();
  pw_properties* properties = Api.PropertiesNew(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Game", PW_KEY_APP_NAME,
      Request.StreamName, PW_KEY_APP_ICON_NAME, "zembrane-lurvo", PW_KEY_NODE_LATENCY, NodeLatency, nullptr);
  Stream = Api.StreamNew(Core, Request.StreamName, properties);
  if (!Stream) return false;
  Api.StreamAddListener(Stream, &StreamListener, &streamEvents, this);

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16;
  info.rate = static_cast<uint32_t>(Request.SampleRate);
  info.channels = static_cast<uint32_t>(Request.Channels);
  SetChannelPositions(info);
  uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* format = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (Api.StreamConnect(Stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, &format, 1) < 0) return false;
  // Connected once the daemon has taken the format; the graph then asks for
  // frames whenever the sink runs.
  return WaitUntil([this] {
    if (Failed || State == PW_STREAM_STATE_ERROR || State == PW_STREAM_STATE_UNCONNECTED) return 0;
    return State == PW_STREAM_STATE_PAUSED || State == PW_STREAM_STATE_STREAMING ? 1 : -1;
  });
}

bool TPipeWireOutput::Open() {
  Api.Init(nullptr, nullptr);
  Loop = Api.ThreadLoopNew("zembrane-pipewire", nullptr);
  if (!Loop) return false;
  // client-rt.conf, as PipeWire's own players have it: the stream's data
  // thread, which fills the buffers, is raised to real-time priority where
  // the system allows (directly, or through the desktop's RealtimeKit).
  // Without it, the thread ran at ordinary priority beside the GL driver's
  // threads on two busy cores, and whole cycles went silent in the first
  // seconds of a run (tests/e2e/sound_sync_pipewire.py).
  pw_properties* properties = Api.PropertiesNew(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr);
  Context = Api.ContextNew(Api.ThreadLoopGetLoop(Loop), properties, 0);
  if (!Context || Api.ThreadLoopStart(Loop) < 0) return false;
  Api.ThreadLoopLock(Loop);
  const bool open = Connect();
  Api.ThreadLoopUnlock(Loop);
  return open;
}

// With the loop locked. Connecting fails at once where no daemon listens;
// one that listens and does not answer is waited for no longer than any
// sound server. What a failed attempt leaves, Disconnect takes down.
bool TPipeWireOutput::Connect() {
  Synced = false;
  Failed = false;
  SinkSeen = false;
  State = PW_STREAM_STATE_UNCONNECTED;
  Core = Api.ContextConnect(Context, nullptr, 0);
  Playing = Core && HasAudioSink() && ConnectStream();
  return Playing;
}

// With the loop locked, or the loop stopped. The listeners go first: a
// stream destroyed says it is unconnected, which is no loss.
void TPipeWireOutput::Disconnect() {
  Playing = false;
  if (Stream) {
    Unhook(StreamListener);
    Api.StreamDestroy(Stream);
    Stream = nullptr;
  }
  if (Registry) {
    Unhook(RegistryListener);
    Api.ProxyDestroy(reinterpret_cast<pw_proxy*>(Registry));
    Registry = nullptr;
  }
  if (Core) {
    Unhook(CoreListener);
    Api.CoreDisconnect(Core);
    Core = nullptr;
  }
}

// On the reconnecting thread. The frames the playback is handed go on from
// where they were; only when they are heard jumps, by the time away.
bool TPipeWireOutput::ConnectAgain() {
  Api.ThreadLoopLock(Loop);
  Disconnect();
  const bool back = Connect();
  if (!back) Disconnect();
  Api.ThreadLoopUnlock(Loop);
  return back;
}

// The stream's time report is of this cycle: the graph's clock at its start
// (`now`, CLOCK_MONOTONIC), the delay from there to the device in the
// graph's ticks, and what the stream holds before the buffer now filled
// (queued by us, and in its resampler). The monotonic reading is carried
// over to ours, which runs on another system clock.
double TPipeWireOutput::HeardAt(const pw_time& time) const {
  const double ours = ClockSeconds();
  const double offset = ours - MonotonicSeconds();
  if (time.now == 0 || time.rate.denom == 0) return ours;
  const double delay = static_cast<double>(time.delay) * time.rate.num / time.rate.denom;
  const double held = static_cast<double>(time.queued + time.buffered) / Request.SampleRate;
  return offset + 1e-9 * static_cast<double>(time.now) + delay + held;
}

void TPipeWireOutput::Process(void* user) {
  auto* output = static_cast<TPipeWireOutput*>(user);
  pw_buffer* buffer = output->Api.StreamDequeueBuffer(output->Stream);
  if (!buffer) return;
  spa_data& data = buffer->buffer->datas[0];
  if (!data.data) {
    output->Api.StreamQueueBuffer(output->Stream, buffer);
    return;
  }
  size_t frames = data.maxsize / output->FrameBytes;
  if (buffer->requested != 0 && buffer->requested < frames) frames = static_cast<size_t>(buffer->requested);
  pw_time time{};
  output->Api.StreamGetTime(output->Stream, &time, sizeof time);
  {
    std::lock_guard<std::mutex> lock(output->FillMutex);
    output->Request.Fill(output->Request.User, static_cast<int16_t*>(data.data), frames, output->HeardAt(time));
  }
  output->LastFrames.store(frames, std::memory_order_relaxed);
  data.chunk->offset = 0;
  data.chunk->stride = static_cast<int32_t>(output->FrameBytes);
  data.chunk->size = static_cast<uint32_t>(frames * output->FrameBytes);
  // In frames, so that the next report's queued is in frames too.
  buffer->size = frames;
  output->Api.StreamQueueBuffer(output->Stream, buffer);
}

}  // namespace

std::unique_ptr<TAudioOutput> OpenPipeWireOutput(const TOutputRequest& request) {
  if (!DaemonSocketThere()) return nullptr;
  const TPipeWire* api = LoadPipeWire();
  if (!api) return nullptr;
  auto output = std::make_unique<TPipeWireOutput>(*api, request);
  if (!output->Open()) return nullptr;
  return output;
}
