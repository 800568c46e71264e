// Plays clicks through one audio output, each placed at a known clock
// reading by the steady line the playback draws through the output's own
// heardAt (platform/sound/output_clock.h), for tests/platform/sound/output_sync.py to
// hear. Prints what it did on standard output, one fact a line:
//   output NAME FRAMES       the output opened, and the frames it asks for at a time
//   clock SECONDS MONOTONIC  a reading of ClockSeconds and of CLOCK_MONOTONIC taken together
//   click SECONDS            a click's first frame is heard at this clock reading
//   fill HEARDAT FRAMES AT   one request of the output, in order, made at clock reading AT
//
//   output_probe KIND SECONDS
// exits 2 when KIND is not known, 1 when the output does not open.
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sound/audio_output.h"
#include "platform/sound/output_clock.h"

namespace {

constexpr int Rate = 44100;
constexpr int Channels = 2;
// The clicks: from a second after the output opened, four a second, until
// half a second before the end; each a millisecond of a loud constant.
constexpr double FirstClick = 1.0;
constexpr double ClickInterval = 0.25;
constexpr double LastClickBeforeEnd = 0.5;
constexpr int ClickFrames = 44;
constexpr int16_t ClickLevel = 20000;

struct TFillRecord {
  double HeardAt;
  size_t Frames;
  double At;
};

struct TClicks {
  double First = 0;
  int Count = 0;
  std::vector<TFillRecord> Fills;
  TOutputClock Line{Rate};
  int64_t Handed = 0;
};

// Each frame is heard at heardAt plus its index over the rate; a frame
// sounds when that falls within a click.
void FillClicks(void* user, int16_t* out, size_t frames, double heardAt) {
  auto* clicks = static_cast<TClicks*>(user);
  const double asked = ClockSeconds();
  if (clicks->Fills.size() < clicks->Fills.capacity()) clicks->Fills.push_back({heardAt, frames, asked});
  const double onLine = clicks->Line.HeardAt(clicks->Handed, heardAt, asked).At;
  clicks->Handed += static_cast<int64_t>(frames);
  for (size_t i = 0; i < frames; ++i) {
    const double since = onLine + static_cast<double>(i) / Rate - clicks->First;
    // In whole frames of the clicks' own grid, rounded up: each click starts
    // with the first frame heard at or after its time.
    const auto frame = static_cast<long long>(std::ceil(since * Rate));
    const auto clickFrames = static_cast<long long>(std::llround(ClickInterval * Rate));
    int16_t value = 0;
    if (frame >= 0 && frame / clickFrames < clicks->Count && frame % clickFrames < ClickFrames) value = ClickLevel;
    for (int c = 0; c < Channels; ++c) out[i * Channels + c] = value;
  }
}

double Monotonic() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The two clocks read as nearly together as can be: the monotonic reading
// between two of ours, from the closest of a few tries.
void PrintClockPair() {
  double best = 1, clock = 0, monotonic = 0;
  for (int k = 0; k < 5; ++k) {
    const double before = ClockSeconds();
    const double middle = Monotonic();
    const double after = ClockSeconds();
    if (after - before < best) {
      best = after - before;
      clock = (before + after) / 2;
      monotonic = middle;
    }
  }
  std::printf("clock %.9f %.9f\n", clock, monotonic);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: output_probe KIND SECONDS\n");
    return 2;
  }
  const TOutputKind* kind = nullptr;
  for (const TOutputKind& candidate : OutputKinds)
    if (std::strcmp(candidate.Name, argv[1]) == 0) kind = &candidate;
  const double seconds = std::atof(argv[2]);
  if (!kind || !(seconds > FirstClick + LastClickBeforeEnd)) {
    std::fprintf(stderr, "output_probe: no output kind %s, or too short a run\n", argv[1]);
    return 2;
  }

  TClicks clicks;
  const double opening = ClockSeconds();
  clicks.First = opening + FirstClick;
  clicks.Count = static_cast<int>((seconds - FirstClick - LastClickBeforeEnd) / ClickInterval) + 1;
  clicks.Fills.reserve(static_cast<size_t>(seconds * Rate));
  PrintClockPair();
  std::unique_ptr<TAudioOutput> output =
      kind->Open({Rate, Channels, "Zembrane Lurvo output probe", FillClicks, &clicks});
  if (!output) {
    std::fprintf(stderr, "output_probe: the %s output did not open\n", kind->Name);
    return 1;
  }
  std::printf("output %s %zu\n", output->Name(), output->BufferFrames());
  while (ClockSeconds() < opening + seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    PrintClockPair();
  }
  output.reset();
  for (int k = 0; k < clicks.Count; ++k) std::printf("click %.9f\n", clicks.First + k * ClickInterval);
  for (const TFillRecord& fill : clicks.Fills) std::printf("fill %.9f %zu %.9f\n", fill.HeardAt, fill.Frames, fill.At);
  return 0;
}
