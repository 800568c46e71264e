// Records what a PulseAudio server (PulseAudio itself, or PipeWire's front
// end) tells a playback stream shaped and asking for its timing as the
// PulseAudio output's does (platform/sound/pulse_output.cpp). The stream
// plays silence. One event a line, in the order they came:
//   report AT STAMP WRITTEN SINK WRITE READ TRANSPORT SINCE PLAYING
//          WRITE_CORRUPT READ_CORRUPT SYNCHRONIZED
//   write AT WRITTEN FRAMES LATENCY NEGATIVE STATUS STAMP SINK WRITE READ
//          TRANSPORT SINCE PLAYING WRITE_CORRUPT READ_CORRUPT SYNCHRONIZED
// a timing report as it came, and a write with the timing info as it stood
// and pa_stream_get_latency's answer (interpolated, as the output read it
// before it read the reports themselves). AT and STAMP are ClockSeconds
// readings (the report's own time stamp is wall-clock time, moved onto
// ClockSeconds as it is read); WRITTEN is the frames written before, FRAMES
// those written now; LATENCY, SINK and TRANSPORT are microseconds; WRITE
// and READ the indices in frames; STATUS is pa_stream_get_latency's return.
//
//   pulse_reports SECONDS
// exits 1 when no server answers.
#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/sound/audio_output.h"
#include "platform/sound/pulse_timing.h"

namespace {

constexpr int Rate = 44100;
constexpr int Channels = 2;
constexpr size_t FrameBytes = Channels * sizeof(int16_t);
// As platform/sound/pulse_output.cpp asks.
constexpr pa_usec_t TargetLatencyUsec = 150000;
constexpr pa_usec_t RequestUsec = 20000;

struct TReport {
  bool Write;
  double At;
  int64_t Written;
  size_t Frames;
  pa_usec_t Latency;
  int Negative;
  int Status;
  double Timestamp;
  pa_timing_info Timing;
};

struct TRecorder {
  pa_threaded_mainloop* Loop = nullptr;
  pa_context* Context = nullptr;
  pa_stream* Stream = nullptr;
  int64_t Written = 0;
  TPulseTiming Timing{Rate};
  int Asked = 0;
  std::vector<TReport> Reports;
  std::vector<int16_t> Silence;
};

// Wall-clock time less ClockSeconds, now.
double WallLessClock() {
  timeval wall;
  gettimeofday(&wall, nullptr);
  return static_cast<double>(wall.tv_sec) + 1e-6 * static_cast<double>(wall.tv_usec) - ClockSeconds();
}

void Write(pa_stream* stream, size_t bytes, void* user) {
  auto* recorder = static_cast<TRecorder*>(user);
  while (bytes >= FrameBytes) {
    const size_t frames = std::min(bytes / FrameBytes, recorder->Silence.size() / Channels);
    TReport report{};
    report.Write = true;
    report.At = ClockSeconds();
    report.Written = recorder->Written;
    report.Frames = frames;
    report.Status = pa_stream_get_latency(stream, &report.Latency, &report.Negative);
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    if (timing) {
      report.Timing = *timing;
      report.Timestamp = static_cast<double>(timing->timestamp.tv_sec) +
                         1e-6 * static_cast<double>(timing->timestamp.tv_usec) - WallLessClock();
    }
    if (recorder->Reports.size() < recorder->Reports.capacity()) recorder->Reports.push_back(report);
    if (pa_stream_write(stream, recorder->Silence.data(), frames * FrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
      return;
    recorder->Written += static_cast<int64_t>(frames);
    bytes -= frames * FrameBytes;
  }
}

void Updated(pa_stream* stream, void* user) {
  auto* recorder = static_cast<TRecorder*>(user);
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (!timing || recorder->Reports.size() == recorder->Reports.capacity()) return;
  TReport report{};
  report.At = ClockSeconds();
  report.Written = recorder->Written;
  report.Timing = *timing;
  report.Timestamp = static_cast<double>(timing->timestamp.tv_sec) +
                     1e-6 * static_cast<double>(timing->timestamp.tv_usec) - WallLessClock();
  recorder->Reports.push_back(report);
  if (!timing->read_index_corrupt)
    recorder->Timing.Report(report.Timestamp - static_cast<double>(timing->transport_usec) * 1e-6,
                            timing->read_index / static_cast<int64_t>(FrameBytes),
                            static_cast<double>(timing->sink_usec) * 1e-6);
}

void AskForTiming(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* user) {
  auto* recorder = static_cast<TRecorder*>(user);
  if (pa_operation* asking = pa_stream_update_timing_info(recorder->Stream, nullptr, nullptr))
    pa_operation_unref(asking);
  const double wait = recorder->Timing.WaitForReport(++recorder->Asked);
  pa_context_rttime_restart(recorder->Context, event, pa_rtclock_now() + static_cast<pa_usec_t>(wait * 1e6));
}

template <typename TState>
bool WaitFor(pa_threaded_mainloop* loop, TState state) {
  for (int k = 0; k < 1500; ++k) {
    const int answer = state();
    if (answer >= 0) return answer == 1;
    pa_threaded_mainloop_unlock(loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(loop);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc == 2 ? std::atof(argv[1]) : 0;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: pulse_reports SECONDS\n");
    return 2;
  }
  TRecorder recorder;
  recorder.Reports.reserve(static_cast<size_t>(seconds * 1000));
  recorder.Silence.assign(static_cast<size_t>(Rate) * Channels, 0);
  recorder.Loop = pa_threaded_mainloop_new();
  pa_threaded_mainloop_start(recorder.Loop);
  pa_threaded_mainloop_lock(recorder.Loop);
  recorder.Context = pa_context_new(pa_threaded_mainloop_get_api(recorder.Loop), "pulse_reports");
  bool ready = pa_context_connect(recorder.Context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
               WaitFor(recorder.Loop, [&recorder] {
                 const pa_context_state_t state = pa_context_get_state(recorder.Context);
                 return state == PA_CONTEXT_READY ? 1 : PA_CONTEXT_IS_GOOD(state) ? -1 : 0;
               });
  pa_time_event* ask = nullptr;
  if (ready) {
    const pa_sample_spec format{PA_SAMPLE_S16NE, Rate, Channels};
    recorder.Stream = pa_stream_new(recorder.Context, "pulse_reports", &format, nullptr);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(TargetLatencyUsec, &format));
    attributes.prebuf = 0;
    attributes.minreq = static_cast<uint32_t>(pa_usec_to_bytes(RequestUsec, &format));
    attributes.fragsize = static_cast<uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    pa_stream_set_write_callback(recorder.Stream, Write, &recorder);
    pa_stream_set_latency_update_callback(recorder.Stream, Updated, &recorder);
    ready = pa_stream_connect_playback(recorder.Stream, nullptr, &attributes, flags, nullptr, nullptr) >= 0 &&
            WaitFor(recorder.Loop, [&recorder] {
              const pa_stream_state_t state = pa_stream_get_state(recorder.Stream);
              return state == PA_STREAM_READY ? 1 : PA_STREAM_IS_GOOD(state) ? -1 : 0;
            });
    if (ready) ask = pa_context_rttime_new(recorder.Context, pa_rtclock_now(), AskForTiming, &recorder);
  }
  pa_threaded_mainloop_unlock(recorder.Loop);
  if (!ready) {
    std::fprintf(stderr, "pulse_reports: no sound server answered\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  pa_threaded_mainloop_stop(recorder.Loop);
  for (const TReport& r : recorder.Reports) {
    const pa_timing_info& t = r.Timing;
    if (r.Write)
      std::printf("write %.6f %lld %zu %llu %d %d ", r.At, static_cast<long long>(r.Written), r.Frames,
                  static_cast<unsigned long long>(r.Latency), r.Negative, r.Status);
    else
      std::printf("report %.6f %lld ", r.At, static_cast<long long>(r.Written));
    std::printf("%.6f %llu %lld %lld %llu %lld %d %d %d %d\n", r.Timestamp,
                static_cast<unsigned long long>(t.sink_usec),
                static_cast<long long>(t.write_index / static_cast<int64_t>(FrameBytes)),
                static_cast<long long>(t.read_index / static_cast<int64_t>(FrameBytes)),
                static_cast<unsigned long long>(t.transport_usec), static_cast<long long>(t.since_underrun), t.playing,
                t.write_index_corrupt, t.read_index_corrupt, t.synchronized_clocks);
  }
  pa_threaded_mainloop_get_api(recorder.Loop)->time_free(ask);
  pa_stream_disconnect(recorder.Stream);
  pa_stream_unref(recorder.Stream);
  pa_context_disconnect(recorder.Context);
  pa_context_unref(recorder.Context);
  pa_threaded_mainloop_free(recorder.Loop);
  return 0;
}
