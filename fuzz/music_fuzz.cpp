// DecodeMusic over arbitrary bytes. The pages are sealed first: a mutated
// page would otherwise fail libogg's checksum and never reach the Vorbis
// decoder. A file that is not Ogg Vorbis must raise std::runtime_error;
// anything else that escapes (std::bad_alloc from a length taken on trust,
// say) is a finding, as is a channel count or sample rate out of range or
// samples that do not fill whole frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/sound/music.h"
#include "tests/support/ogg_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  SealOggPages(bytes.data(), bytes.size());
  TMusic music;
  try {
    music = DecodeMusic(std::move(bytes), "fuzz.ogg");
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (music.Channels < 1 || music.Channels > 8 || music.SampleRate < 1) std::abort();
  if (music.Samples.size() % static_cast<size_t>(music.Channels) != 0) std::abort();
  return 0;
}
