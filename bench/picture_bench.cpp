// What the picture costs: DrawFrame with the shader sources beside this
// program into a 1280 x 720 offscreen framebuffer, waited for with glFinish,
// at demo times spread over the whole timeline; and a capture frame at
// 1920 x 1080, with and without supersampling. Wall time, since the GL
// driver may draw on threads of its own; the median frame is a counter.
// Draws on the X display when there is one, else through EGL.
#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo/driver.h"
#include "demo/offscreen.h"
#include "demo/timeline.h"
#include "shader/shader.h"

namespace {

constexpr float TimelineSeconds = static_cast<float>(DemoLength);

void BM_DrawPicture(benchmark::State& state) {
  const std::string folder = ExecutableFolder() + "/";
  TOffscreenRenderer renderer(DisplayWidth, DisplayHeight, folder);
  auto program = std::make_unique<TShader>();
  if (!program->Load(FileNameText(folder + VertexShaderFile), FileNameText(folder + FragmentShaderFile)))
    throw std::runtime_error("cannot read the shader sources in " + folder);
  renderer.Render(0.0f);  // binds the framebuffer; the driver compiles the program here

  // Frame n of the sweep: times stepped by a stride that visits the whole
  // timeline evenly, whatever the number of iterations.
  const int frames = static_cast<int>(state.range(0));
  std::vector<double> milliseconds;
  int n = 0;
  for (auto _ : state) {
    const float demoTime = TimelineSeconds * static_cast<float>((n * 37 % frames) + 0.5) / static_cast<float>(frames);
    ++n;
    const auto start = std::chrono::steady_clock::now();
    DrawFrame(demoTime, *program);
    glFinish();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    milliseconds.push_back(took.count() * 1e3);
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
  state.counters["max_ms"] = milliseconds.back();
}
// 220 frames half a second apart; 37 is prime to 220.
BENCHMARK(BM_DrawPicture)->Arg(220)->Iterations(220)->UseManualTime()->Unit(benchmark::kMillisecond);

// A frame of zembrane-capture at 1920 x 1080: drawn, read back and, with
// more than one sample a pixel, drawn larger in tiles and averaged down.
void BM_CaptureFrame(benchmark::State& state) {
  constexpr int Frames = EndBar;  // one a bar
  const int samples = static_cast<int>(state.range(0));
  TOffscreenRenderer renderer(1920, 1080, ExecutableFolder() + "/", samples);
  renderer.Render(0.0f);
  int n = 0;
  for (auto _ : state) {
    const float demoTime = TimelineSeconds * static_cast<float>((n * 37 % Frames) + 0.5) / static_cast<float>(Frames);
    ++n;
    benchmark::DoNotOptimize(renderer.Render(demoTime).data());
  }
}
BENCHMARK(BM_CaptureFrame)->Arg(1)->Arg(4)->Arg(16)->Iterations(EndBar)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
