// The PNG writer: libpng's full interface over a file descriptor, so that a
// failed write keeps its errno (libpng's own stdio writer says only "Write
// Error"), and rows left unfiltered: on these smooth gradients zlib alone
// writes the demo's frames two to four times faster than libpng's adaptive
// filtering, and its fast filter set, and mostly into smaller files.
#include "tools/capture/png_file.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

constexpr size_t BufferSize = 1 << 16;

struct TPngSink {
  int Descriptor = -1;
  uint8_t Buffer[BufferSize];
  size_t Held = 0;
  int Error = 0;           // errno of the write that failed
  char Message[256] = {};  // libpng's own complaint otherwise
};

bool Drain(TPngSink& sink) {
  size_t done = 0;
  while (done < sink.Held) {
    const ssize_t wrote = write(sink.Descriptor, sink.Buffer + done, sink.Held - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      sink.Error = wrote < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  sink.Held = 0;
  return true;
}

void WriteBytes(png_structp png, png_bytep bytes, png_size_t count) {
  auto& sink = *static_cast<TPngSink*>(png_get_io_ptr(png));
  while (count > 0) {
    const size_t part = std::min(count, BufferSize - sink.Held);
    std::memcpy(sink.Buffer + sink.Held, bytes, part);
    sink.Held += part;
    bytes += part;
    count -= part;
    if (sink.Held == BufferSize && !Drain(sink)) png_error(png, "write failed");
  }
}

void FlushBytes(png_structp) {}

void KeepError(png_structp png, png_const_charp message) {
  auto& sink = *static_cast<TPngSink*>(png_get_error_ptr(png));
  if (sink.Error == 0) std::snprintf(sink.Message, sizeof sink.Message, "%s", message);
  png_longjmp(png, 1);
}

void IgnoreWarning(png_structp, png_const_charp) {}

// Only plain data lives between setjmp and a longjmp back to it.
bool Encode(TPngSink& sink, int width, int height, const uint8_t* rgb) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, KeepError, IgnoreWarning);
  if (!png) {
    std::snprintf(sink.Message, sizeof sink.Message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, WriteBytes, FlushBytes);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (int row = 0; row < height; ++row)
    png_write_row(png, rgb + static_cast<size_t>(row) * static_cast<size_t>(width) * 3);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return Drain(sink);
}

}  // namespace

void WritePngFile(const std::string& path, const std::string& name, int width, int height,
                  const std::vector<uint8_t>& rgb) {
  auto sink = std::make_unique<TPngSink>();
  sink->Descriptor = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (sink->Descriptor < 0) throw std::runtime_error("cannot write " + name + " (" + std::strerror(errno) + ")");
  const bool encoded = Encode(*sink, width, height, rgb.data());
  if (close(sink->Descriptor) != 0 && encoded && sink->Error == 0) sink->Error = errno;
  if (sink->Error != 0) throw std::runtime_error("cannot write " + name + " (" + std::strerror(sink->Error) + ")");
  if (!encoded) throw std::runtime_error("cannot write " + name + " (" + sink->Message + ")");
}
