// The whole-file text reader: a leading byte-order mark picks UTF-16 (either
// order) or UTF-8; any other file is one character per byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/platform.h"

namespace {

// Each byte or code unit that cannot be decoded becomes this one character, U+FFFD.
constexpr char16_t Replacement = 0xFFFD;
// How many bytes each read asks for; a longer file is read in several chunks, appended in order.
constexpr size_t ReadChunkBytes = 65536;

// Pairs the bytes after the mark into 16-bit units, high byte first when bigEndian: the bytes 0x00
// 0x41 give 0x0041 big-endian and 0x4100 little-endian. Surrogates are kept as they stand, paired
// or not.
Text DecodeUtf16(const std::string& bytes, size_t start, bool bigEndian) {
  Text text;
  text.reserve((bytes.size() - start) / 2);
  size_t i = start;
  // Both bytes of a pair must exist; an odd byte at the end is handled after the loop.
  for (; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    text.push_back(static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first));
  }
  if (i < bytes.size()) text.push_back(Replacement);  // a lone trailing byte
  return text;
}

// Decodes each well-formed sequence to one UTF-16 unit, or to two for code points past U+FFFF. A
// malformed sequence gives one replacement and skips only its lead byte, so decoding picks up
// again at the next byte.
Text DecodeUtf8(const std::string& bytes, size_t start) {
  Text text;
  text.reserve(bytes.size() - start);
  size_t i = start;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    int length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    }
    // A sequence cut short by the end of the file is malformed.
    bool valid = length > 0 && i + length <= bytes.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed.
    static constexpr char32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, E0 80 80 decodes to 0, below the 0x800 a three-byte form needs, and is
    // rejected.
    if (valid && (code < Smallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)) valid = false;
    if (!valid) {
      text.push_back(Replacement);
      ++i;
      continue;
    }
    // For example, U+1F600 minus 0x10000 is 0xF600, which gives the pair 0xD83D (0xD800 + 0x3D)
    // and 0xDE00 (0xDC00 + 0x200).
    if (code >= 0x10000) {
      code -= 0x10000;
      text.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      text.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return text;
}

bool StartsWith(const std::string& bytes, const char* mark, size_t length) {
  return bytes.size() >= length && bytes.compare(0, length, mark, length) == 0;
}

// Keeps only the low byte of each unit, turning back into bytes a name built by FileNameText.
std::string FileNameBytes(const Text& fileName) {
  std::string name;
  for (char16_t c : fileName) name.push_back(static_cast<char>(c & 0xFF));
  return name;
}

}  // namespace

Text FileNameText(const std::string& path) {
  Text text;
  for (char c : path) text.push_back(static_cast<unsigned char>(c));
  return text;
}

// The marks are checked in this order; with no mark, each byte becomes the unit of the same value,
// and empty input gives empty text.
Text DecodeText(const std::string& bytes) {
  if (StartsWith(bytes, "\xFE\xFF", 2)) return DecodeUtf16(bytes, 2, true);
  if (StartsWith(bytes, "\xFF\xFE", 2)) return DecodeUtf16(bytes, 2, false);
  if (StartsWith(bytes, "\xEF\xBB\xBF", 3)) return DecodeUtf8(bytes, 3);
  Text text(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) text[i] = static_cast<unsigned char>(bytes[i]);
  return text;
}

Text ReadTextFile(const Text& fileName) {
  const std::string name = FileNameBytes(fileName);
  auto fail = [&name](const std::string& reason) { return std::runtime_error(name + ": " + reason + "\n"); };
  // Without O_NONBLOCK a FIFO in a file's place would hold the open forever.
  const int descriptor = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) throw fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
  std::string bytes;
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    const int error = errno;
    close(descriptor);
    throw fail(std::string("cannot be read (") + std::strerror(error) + ")");
  }
  // A directory passes this check and is reported once its first read fails.
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    // A device or a pipe has no end to read up to.
    close(descriptor);
    throw fail("is not a regular file");
  }
  // Reserving the file's size avoids regrowing the buffer; a file that grows meanwhile is still
  // read to its end.
  if (S_ISREG(status.st_mode)) bytes.reserve(static_cast<size_t>(status.st_size));
  // The chunk lives on the heap: the demo may run with a small stack.
  std::string chunk(ReadChunkBytes, '\0');
  for (;;) {
    const ssize_t got = read(descriptor, chunk.data(), chunk.size());
    // A read of 0 bytes marks the end of the file.
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(descriptor);
      throw fail(std::string("cannot be read (") + std::strerror(error) + ")");
    }
    bytes.append(chunk, 0, static_cast<size_t>(got));
  }
  close(descriptor);
  return DecodeText(bytes);
}
