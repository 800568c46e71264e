#include <benchmark/benchmark.h>

#include <cstdint>

#include "demo/color_table.h"
#include "demo/roots.h"

namespace {

// The demo time of frame n of a run from fromMs to toMs, frames about
// 16 ms apart as at 60 frames a second, wrapping at the end.
float SweepTime(int64_t n, int64_t fromMs, int64_t toMs) {
  const int64_t ms = fromMs + (n * 16) % (toMs - fromMs);
  return float(double(ms) * double(0.001f));
}

// Whole timeline, and the coloured bars 24-39 alone, where every texel
// goes through the conversion.
void ColorTableSweeps(benchmark::internal::Benchmark* b) {
  b->ArgNames({"from_ms", "to_ms"})->Args({0, 110000})->Args({60000, 100000});
}

void BM_BuildColorTable(benchmark::State& state) {
  uint8_t texels[ColorTableBytes];
  int64_t n = 0;
  for (auto _ : state) {
    BuildColorTable(SweepTime(n++, state.range(0), state.range(1)), texels);
    benchmark::DoNotOptimize(texels);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BuildColorTable)->Apply(ColorTableSweeps);

void BM_UpdateRoots(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    UpdateRoots(SweepTime(n++, state.range(0), state.range(1)));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UpdateRoots)->ArgNames({"from_ms", "to_ms"})->Args({0, 110000});

// What the frame loop computes before it draws: the roots and the ramp.
void BM_FrameWork(benchmark::State& state) {
  uint8_t texels[ColorTableBytes];
  int64_t n = 0;
  for (auto _ : state) {
    const float t = SweepTime(n++, state.range(0), state.range(1));
    UpdateRoots(t);
    BuildColorTable(t, texels);
    benchmark::DoNotOptimize(texels);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FrameWork)->Apply(ColorTableSweeps);

}  // namespace
