// Records what a PipeWire sink plays, for the sound tests: a capture stream on the sink's
// monitor, each graph cycle stamped with the graph's own clock (its CLOCK_MONOTONIC time and
// its position in frames). A client's real-time thread woken after the next cycle has begun
// loses that cycle: the graph's position then runs ahead of what was delivered, and the
// recording gets silence in place of the lost frames, so that its timeline holds, and a line
// naming them, so that the test can tell its own losses from the player's.
//   sink_recorder SINK OUT MAX_SECONDS
// Records until SIGINT or SIGTERM (or MAX_SECONDS), then writes OUT.raw (s16le stereo at
// 44100 Hz) and OUT.cycles:
//   cycle NSEC POSITION FRAMES INDEX WOKEN_NSEC   the cycle starting at NSEC, the graph at
//                                                 POSITION: FRAMES frames from frame INDEX of
//                                                 OUT.raw on; WOKEN_NSEC: when this thread had it
//   lost INDEX FRAMES      frames the graph went past before this thread saw them
//   overlap INDEX FRAMES   a cycle that began before the last one ended
//   end FRAMES [full]
// It prints "recording" once the monitor streams.
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Room in the log for this many cycles a second: a quantum down to 44 frames (the benches force
// 256, 172 cycles a second).
enum { Rate = 44100, Channels = 2, FrameBytes = Channels * 2, CyclesPerSecond = 1000 };

typedef struct {
  char Kind;  // 'c' cycle, 'l' lost, 'o' overlap
  int64_t Nsec;
  uint64_t Position;
  uint32_t Frames;
  size_t Index;
  int64_t Woken;
} TEntry;

typedef struct {
  struct pw_main_loop* Loop;
  struct pw_stream* Stream;
  uint8_t* Samples;
  size_t Capacity;  // frames
  size_t Recorded;  // frames
  TEntry* Entries;
  size_t EntryCapacity;
  size_t EntryCount;
  int Started;
  uint64_t NextPosition;
  int Full;
  int Streaming;
} TRecorder;

static int64_t Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

static void Note(TRecorder* recorder, TEntry entry) {
  if (recorder->EntryCount < recorder->EntryCapacity)
    recorder->Entries[recorder->EntryCount++] = entry;
  else
    recorder->Full = 1;
}

// Appends silence or samples at the end of the recording, as far as it holds them.
static void Append(TRecorder* recorder, const uint8_t* samples, size_t frames) {
  if (recorder->Recorded + frames > recorder->Capacity) {
    recorder->Full = 1;
    frames = recorder->Capacity - recorder->Recorded;
  }
  uint8_t* at = recorder->Samples + recorder->Recorded * FrameBytes;
  if (samples)
    memcpy(at, samples, frames * FrameBytes);
  else
    memset(at, 0, frames * FrameBytes);
  recorder->Recorded += frames;
}

// Runs in the stream's real-time thread: copies into what was set aside at the start.
static void Process(void* data) {
  TRecorder* recorder = data;
  const int64_t woken = Now();
  struct pw_time time;
  memset(&time, 0, sizeof time);
  pw_stream_get_time_n(recorder->Stream, &time, sizeof time);
  // The graph runs at the recording's rate (the test sets it so); were it not, its position
  // is taken to the recording's frames.
  uint64_t position = time.ticks;
  if (time.rate.denom && time.rate.denom != Rate) position = time.ticks * Rate / time.rate.denom;
  struct pw_buffer* buffer;
  while ((buffer = pw_stream_dequeue_buffer(recorder->Stream))) {
    const struct spa_data* plane = &buffer->buffer->datas[0];
    if (plane->data && plane->chunk && !recorder->Full) {
      const uint32_t offset = SPA_MIN(plane->chunk->offset, plane->maxsize);
      const uint32_t frames = SPA_MIN(plane->chunk->size, plane->maxsize - offset) / FrameBytes;
      if (recorder->Started && position > recorder->NextPosition) {
        const uint64_t lost = position - recorder->NextPosition;
        Note(recorder,
             (TEntry){'l', time.now, position, (uint32_t)SPA_MIN(lost, UINT32_MAX), recorder->Recorded, woken});
        Append(recorder, NULL, lost);
      } else if (recorder->Started && position < recorder->NextPosition) {
        Note(recorder, (TEntry){'o', time.now, position, (uint32_t)(recorder->NextPosition - position),
                                recorder->Recorded, woken});
      }
      Note(recorder, (TEntry){'c', time.now, position, frames, recorder->Recorded, woken});
      Append(recorder, (const uint8_t*)plane->data + offset, frames);
      recorder->Started = 1;
      recorder->NextPosition = position + frames;
      position += frames;
    }
    pw_stream_queue_buffer(recorder->Stream, buffer);
  }
}

static void StateChanged(void* data, enum pw_stream_state old, enum pw_stream_state state, const char* error) {
  TRecorder* recorder = data;
  (void)old;
  if (state == PW_STREAM_STATE_STREAMING && !recorder->Streaming) {
    recorder->Streaming = 1;
    printf("recording\n");
    fflush(stdout);
  }
  if (state == PW_STREAM_STATE_ERROR) {
    fprintf(stderr, "sink_recorder: the stream failed: %s\n", error ? error : "no reason given");
    pw_main_loop_quit(recorder->Loop);
  }
}

static void Quit(void* data, int signal_number) {
  (void)signal_number;
  pw_main_loop_quit(((TRecorder*)data)->Loop);
}

static void StopAtLimit(void* data, uint64_t expirations) {
  (void)expirations;
  pw_main_loop_quit(((TRecorder*)data)->Loop);
}

static int Write(const TRecorder* recorder, const char* out) {
  char path[4096];
  snprintf(path, sizeof path, "%s.raw", out);
  FILE* raw = fopen(path, "wb");
  snprintf(path, sizeof path, "%s.cycles", out);
  FILE* cycles = fopen(path, "w");
  if (!raw || !cycles) {
    fprintf(stderr, "sink_recorder: cannot write %s\n", path);
    return 1;
  }
  fwrite(recorder->Samples, FrameBytes, recorder->Recorded, raw);
  for (size_t i = 0; i < recorder->EntryCount; ++i) {
    const TEntry* entry = &recorder->Entries[i];
    if (entry->Kind == 'c')
      fprintf(cycles, "cycle %lld %llu %u %zu %lld\n", (long long)entry->Nsec, (unsigned long long)entry->Position,
              entry->Frames, entry->Index, (long long)entry->Woken);
    else
      fprintf(cycles, "%s %zu %u\n", entry->Kind == 'l' ? "lost" : "overlap", entry->Index, entry->Frames);
  }
  fprintf(cycles, "end %zu%s\n", recorder->Recorded, recorder->Full ? " full" : "");
  const int failed = fclose(raw) != 0 || fclose(cycles) != 0;
  if (failed) fprintf(stderr, "sink_recorder: cannot write %s\n", out);
  return failed;
}

int main(int argc, char** argv) {
  if (argc != 4 || atof(argv[3]) <= 0) {
    fprintf(stderr, "usage: sink_recorder SINK OUT MAX_SECONDS\n");
    return 2;
  }
  const double seconds = atof(argv[3]);
  TRecorder recorder;
  memset(&recorder, 0, sizeof recorder);
  recorder.Capacity = (size_t)(seconds * Rate);
  recorder.EntryCapacity = (size_t)(seconds * CyclesPerSecond);
  recorder.Samples = malloc(recorder.Capacity * FrameBytes);
  recorder.Entries = malloc(recorder.EntryCapacity * sizeof *recorder.Entries);
  if (!recorder.Samples || !recorder.Entries) {
    fprintf(stderr, "sink_recorder: not enough memory for %s s\n", argv[3]);
    return 1;
  }
  pw_init(&argc, &argv);
  recorder.Loop = pw_main_loop_new(NULL);
  struct pw_loop* loop = pw_main_loop_get_loop(recorder.Loop);
  pw_loop_add_signal(loop, SIGINT, Quit, &recorder);
  pw_loop_add_signal(loop, SIGTERM, Quit, &recorder);
  struct spa_source* limit = pw_loop_add_timer(loop, StopAtLimit, &recorder);
  struct timespec after = {(time_t)seconds, 0};
  pw_loop_update_timer(loop, limit, &after, NULL, false);

  // The longest latency the graph allows: the quantum is left to the player's stream.
  struct pw_properties* properties = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME,
      "zembrane-sink-recorder", PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_TARGET_OBJECT, argv[1],
      PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_NODE_LATENCY, "8192/44100", NULL);
  static const struct pw_stream_events events = {PW_VERSION_STREAM_EVENTS, .state_changed = StateChanged,
                                                 .process = Process};
  // The client configuration that asks for a real-time data thread.
  struct pw_context* context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", NULL), 0);
  struct pw_core* core = context ? pw_context_connect(context, NULL, 0) : NULL;
  if (!core) {
    fprintf(stderr, "sink_recorder: cannot reach PipeWire\n");
    return 1;
  }
  struct spa_hook listener;
  recorder.Stream = pw_stream_new(core, "zembrane-sink-recorder", properties);
  pw_stream_add_listener(recorder.Stream, &listener, &events, &recorder);

  uint8_t podBuffer[1024];
  struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
  struct spa_audio_info_raw format = {.format = SPA_AUDIO_FORMAT_S16_LE,
                                      .rate = Rate,
                                      .channels = Channels,
                                      .position = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}};
  const struct spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
  if (pw_stream_connect(recorder.Stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS, params,
                        1) < 0) {
    fprintf(stderr, "sink_recorder: cannot connect to %s\n", argv[1]);
    return 1;
  }
  pw_main_loop_run(recorder.Loop);
  pw_stream_disconnect(recorder.Stream);
  const int failed = Write(&recorder, argv[2]);
  pw_stream_destroy(recorder.Stream);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(recorder.Loop);
  pw_deinit();
  free(recorder.Samples);
  free(recorder.Entries);
  return failed;
}
