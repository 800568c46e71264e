// Walks the top level of an MP4 (ISO boxes), a Matroska/WebM file (EBML
// elements) or a FLAC file (metadata blocks), reading only their headers,
// and compares the sizes they state with the file's length.
#include "tools/capture/container_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace {

class TFileHeaders {
 public:
  explicit TFileHeaders(const std::string& path) : Descriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat status;
    if (Descriptor >= 0 && fstat(Descriptor, &status) == 0) Length = static_cast<uint64_t>(status.st_size);
  }
  ~TFileHeaders() {
    if (Descriptor >= 0) close(Descriptor);
  }
  bool Readable() const { return Descriptor >= 0; }
  uint64_t Size() const { return Length; }
  // Up to 16 bytes from at; false when the file ends before them.
  bool Read(uint64_t at, size_t count, uint8_t* bytes) const {
    return at <= Length && count <= Length - at &&
           pread(Descriptor, bytes, count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
  }

 private:
  int Descriptor;
  uint64_t Length = 0;
};

uint64_t BigEndian(const uint8_t* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

std::string Mp4Defect(const TFileHeaders& file) {
  bool index = false, media = false;
  uint64_t at = 0;
  while (at < file.Size()) {
    uint8_t header[16];
    if (!file.Read(at, 8, header)) return "it ends inside a box header";
    uint64_t size = BigEndian(header, 4);
    const std::string type(header + 4, header + 8);
    if (size == 1) {
      if (!file.Read(at, 16, header)) return "it ends inside a box header";
      size = BigEndian(header + 8, 8);
    } else if (size == 0) {
      size = file.Size() - at;  // the last box runs to the end of the file
    }
    if (size < 8 || size > file.Size() - at) return "its '" + type + "' box is cut short";
    index = index || type == "moov";
    media = media || type == "mdat";
    at += size;
  }
  if (!index) return "it has no index ('moov' box)";
  if (!media) return "it has no media data";
  return "";
}

// An EBML variable-length number, its length marked by the first set bit;
// IDs keep the marker, sizes drop it, and a size of all ones is unknown.
bool ReadVint(const TFileHeaders& file, uint64_t& at, uint64_t& value, bool& unknown, bool keepMarker) {
  uint8_t bytes[8];
  if (!file.Read(at, 1, bytes) || bytes[0] == 0) return false;
  int length = 1;
  while (!(bytes[0] & (0x80 >> (length - 1)))) ++length;
  if (!file.Read(at, static_cast<size_t>(length), bytes)) return false;
  value = keepMarker ? bytes[0] : bytes[0] & (0xFFu >> length);
  bool allOnes = value == (0xFFu >> length);
  for (int i = 1; i < length; ++i) {
    value = value << 8 | bytes[i];
    allOnes = allOnes && bytes[i] == 0xFF;
  }
  unknown = !keepMarker && allOnes;
  at += static_cast<uint64_t>(length);
  return true;
}

std::string MatroskaDefect(const TFileHeaders& file) {
  constexpr uint64_t HeaderId = 0x1A45DFA3, SegmentId = 0x18538067;
  bool header = false, segment = false;
  uint64_t at = 0;
  while (at < file.Size()) {
    uint64_t id = 0, size = 0;
    bool unknown = false, ignored = false;
    if (!ReadVint(file, at, id, ignored, true) || !ReadVint(file, at, size, unknown, false))
      return "it ends inside an element header";
    if (unknown) return "its segment was never closed";
    if (size > file.Size() - at) return "it is cut short";
    header = header || id == HeaderId;
    segment = segment || id == SegmentId;
    at += size;
  }
  if (!header || !segment) return "it holds no Matroska segment";
  return "";
}

// The FLAC marker, a metadata chain opened by the stream information and
// closed by its last block, and the first audio frame's sync code.
std::string FlacDefect(const TFileHeaders& file) {
  constexpr uint64_t StreamInfoLength = 34;
  uint8_t bytes[8];
  if (!file.Read(0, 4, bytes) || std::string(bytes, bytes + 4) != "fLaC") return "it is not a FLAC file";
  uint64_t at = 4, samples = 0;
  for (bool first = true, last = false; !last; first = false) {
    if (!file.Read(at, 4, bytes)) return "it ends inside its metadata";
    last = (bytes[0] & 0x80) != 0;
    const uint64_t length = BigEndian(bytes + 1, 3);
    if (first) {
      if ((bytes[0] & 0x7F) != 0 || length != StreamInfoLength) return "it has no stream information";
      // The sample count: the low 36 bits of the information's bytes 13-17.
      if (!file.Read(at + 4 + 13, 5, bytes)) return "it is cut short";
      samples = (static_cast<uint64_t>(bytes[0] & 0x0F) << 32) | BigEndian(bytes + 1, 4);
    }
    at += 4 + length;
    if (at > file.Size()) return "it is cut short";
  }
  if (!file.Read(at, 2, bytes) || bytes[0] != 0xFF || (bytes[1] & 0xFE) != 0xF8) return "it holds no audio frames";
  if (samples == 0) return "its length was never written";
  return "";
}

}  // namespace

std::string ContainerDefect(const std::string& path, TContainer container) {
  const TFileHeaders file(path);
  if (!file.Readable()) return "it cannot be read back";
  if (file.Size() == 0) return "it is empty";
  switch (container) {
    case TContainer::Mp4: return Mp4Defect(file);
    case TContainer::Matroska: return MatroskaDefect(file);
    case TContainer::Flac: return FlacDefect(file);
  }
  return "";
}
