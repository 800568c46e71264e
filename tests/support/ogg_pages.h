// Ogg pages taken apart and sealed again, so that a test or a fuzz target
// can damage what a page carries and still have libogg accept the page.
#pragma once

#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

constexpr size_t OggPageHeaderSize = 27;  // up to the segment table
constexpr size_t OggGranuleOffset = 6;
constexpr size_t OggSegmentCountOffset = 26;

// The whole length of a page that starts at data, or 0 when no complete page
// starts there.
inline size_t OggPageLength(const uint8_t* data, size_t size) {
  if (size < OggPageHeaderSize || std::memcmp(data, "OggS", 4) != 0) return 0;
  const size_t segments = data[OggSegmentCountOffset];
  if (size < OggPageHeaderSize + segments) return 0;
  size_t body = 0;
  for (size_t i = 0; i < segments; ++i) body += data[OggPageHeaderSize + i];
  const size_t length = OggPageHeaderSize + segments + body;
  return length <= size ? length : 0;
}

// Writes the page's checksum into its header, computed by libogg. The sum
// runs over the header and then the body in one go, so the whole page goes
// in as the header, whatever its segment table says.
inline void SealOggPage(uint8_t* page, size_t length) {
  if (length < OggPageHeaderSize) return;
  ogg_page sealed{page, static_cast<long>(length), nullptr, 0};
  ogg_page_checksum_set(&sealed);
}

// Gives every complete page found in the bytes its right checksum.
inline void SealOggPages(uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    const size_t length = OggPageLength(data + at, size - at);
    if (length == 0) {
      ++at;
      continue;
    }
    SealOggPage(data + at, length);
    at += length;
  }
}

// A stream cut into its pages; bytes after the last complete page are dropped.
inline std::vector<std::string> SplitOggPages(const std::string& stream) {
  std::vector<std::string> pages;
  const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
  size_t at = 0;
  while (size_t length = OggPageLength(data + at, stream.size() - at)) {
    pages.push_back(stream.substr(at, length));
    at += length;
  }
  return pages;
}

// Where a page's packet data begins.
inline size_t OggPageBodyOffset(const std::string& page) {
  return OggPageHeaderSize + static_cast<uint8_t>(page[OggSegmentCountOffset]);
}

inline void SetOggGranule(std::string& page, int64_t granule) {
  for (int i = 0; i < 8; ++i) page[OggGranuleOffset + i] = static_cast<char>(static_cast<uint64_t>(granule) >> (8 * i));
}

// The pages joined again, each sealed.
inline std::string JoinOggPages(std::vector<std::string> pages) {
  std::string stream;
  for (std::string& page : pages) {
    SealOggPage(reinterpret_cast<uint8_t*>(page.data()), page.size());
    stream += page;
  }
  return stream;
}
