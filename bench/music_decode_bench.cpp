// Decoding the soundtrack whole from memory, on the decoder's one thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demo/driver.h"
#include "platform/sound/music.h"

namespace {

// The soundtrack the build put beside this program.
const std::string& Soundtrack() {
  static const std::string bytes = [] {
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder(self, length > 0 ? static_cast<size_t>(length) : 0);
    // Keeps the folder up to its last slash; when readlink fails there is no slash, npos + 1 wraps
    // to 0, and the music file is then looked for in the working directory.
    folder.erase(folder.find_last_of('/') + 1);
    std::ifstream file(folder + MusicFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }();
  return bytes;
}

void BM_DecodeMusic(benchmark::State& state) {
  const std::string& bytes = Soundtrack();
  // An empty string means the file was missing, unreadable or empty.
  if (bytes.empty()) {
    state.SkipWithError((std::string(MusicFile) + " is not beside the benchmark").c_str());
    return;
  }
  for (auto _ : state) {
    // The copy into a fresh vector is inside the timed loop, so it counts in each decode.
    TMusic music = DecodeMusic(std::vector<uint8_t>(bytes.begin(), bytes.end()), MusicFile);
    benchmark::DoNotOptimize(music.Samples.data());
  }
}
BENCHMARK(BM_DecodeMusic)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
