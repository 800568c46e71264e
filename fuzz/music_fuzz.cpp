// DecodeMusic over arbitrary bytes. The pages are sealed first: a mutated
// page would otherwise fail libogg's checksum and never reach the Vorbis
// decoder. A file that is not Ogg Vorbis must raise std::runtime_error;
// anything else that escapes (std::bad_alloc from a length taken on trust,
// say) is a finding, as is a channel count or sample rate out of range,
// samples that do not fill whole frames, or a decode in parts that differs
// from the decode in one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/music.h"
#include "tests/support/ogg_pages.h"

namespace {

TMusic Decode(const std::vector<uint8_t>& bytes, int parts) {
  TDecodeSettings settings;
  settings.Parts = parts;
  return DecodeMusic(bytes.data(), bytes.size(), "fuzz.ogg", settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  SealOggPages(bytes.data(), bytes.size());
  TMusic whole;
  try {
    whole = Decode(bytes, 1);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (whole.Channels < 1 || whole.Channels > 255 || whole.SampleRate < 1) std::abort();
  if (whole.Samples.size() % static_cast<size_t>(whole.Channels) != 0) std::abort();
  const TMusic parts = Decode(bytes, 4);
  if (parts.Channels != whole.Channels || parts.SampleRate != whole.SampleRate ||
      !std::equal(parts.Samples.begin(), parts.Samples.end(), whole.Samples.begin(), whole.Samples.end()))
    std::abort();
  return 0;
}
