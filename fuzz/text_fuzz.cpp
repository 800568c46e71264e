// DecodeText over arbitrary bytes: besides what the sanitizers catch, the
// decoded length must fit the byte-order mark's rule, and a UTF-8 file must
// never turn into broken UTF-16.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void Require(bool condition) {
  if (!condition) std::abort();
}

bool StartsWith(const std::string& bytes, const char* mark, size_t length) {
  return bytes.size() >= length && bytes.compare(0, length, mark, length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const Text text = DecodeText(bytes);
  if (StartsWith(bytes, "\xFE\xFF", 2) || StartsWith(bytes, "\xFF\xFE", 2)) {
    Require(text.size() == (size - 2 + 1) / 2);
  } else if (StartsWith(bytes, "\xEF\xBB\xBF", 3)) {
    // Every character takes at least one byte; a surrogate pair takes four.
    Require(text.size() <= size - 3);
    for (size_t i = 0; i < text.size(); ++i) {
      if (IsHighSurrogate(text[i])) {
        Require(i + 1 < text.size() && IsLowSurrogate(text[i + 1]));
        ++i;
      } else {
        Require(!IsLowSurrogate(text[i]));
      }
    }
  } else {
    Require(text.size() == size);
    for (size_t i = 0; i < size; ++i) Require(text[i] == data[i]);
  }
  return 0;
}
