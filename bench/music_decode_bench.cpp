// Decoding the soundtrack whole from memory: from the start on one thread,
// and cut into one part per core.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/music.h"

namespace {

// The soundtrack the build put beside this program.
const std::string& Soundtrack() {
  static const std::string bytes = [] {
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder(self, length > 0 ? static_cast<size_t>(length) : 0);
    folder.erase(folder.find_last_of('/') + 1);
    std::ifstream file(folder + "8-Bit-Lurvo.ogg", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }();
  return bytes;
}

void BM_DecodeMusic(benchmark::State& state) {
  const std::string& bytes = Soundtrack();
  if (bytes.empty()) {
    state.SkipWithError("8-Bit-Lurvo.ogg is not beside the benchmark");
    return;
  }
  TDecodeSettings settings;
  settings.Parts = static_cast<int>(state.range(0));
  for (auto _ : state) {
    TMusic music = DecodeMusic(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "8-Bit-Lurvo.ogg", settings);
    benchmark::DoNotOptimize(music.Samples.data());
  }
}
BENCHMARK(BM_DecodeMusic)
    ->ArgName("parts")
    ->Arg(1)
    ->Arg(static_cast<int64_t>(std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
