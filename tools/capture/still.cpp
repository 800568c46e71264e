// A still: the frame the live demo draws at a clock reading, written as an
// RGB PNG through libpng's simplified interface.
#include "tools/capture/still.h"

#include <png.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "demo/driver.h"
#include "tools/capture/interrupt.h"
#include "tools/capture/offscreen.h"
#include "tools/capture/pending_file.h"

namespace {

void WritePng(const TPendingFile& output, int width, int height, const std::vector<uint8_t>& rgb) {
  std::FILE* file = std::fopen(output.Path().c_str(), "wb");
  if (!file) throw std::runtime_error("cannot write " + output.Target() + " (" + std::strerror(errno) + ")");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  const bool encoded = png_image_write_to_stdio(&image, file, 0, rgb.data(), width * 3, nullptr) != 0;
  const std::string encoderMessage = image.message;
  png_image_free(&image);
  bool written = std::fflush(file) == 0 && !std::ferror(file);
  int error = written ? 0 : errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!encoded) throw std::runtime_error("cannot write " + output.Target() + " (" + encoderMessage + ")");
  if (!written) throw std::runtime_error("cannot write " + output.Target() + " (" + std::strerror(error) + ")");
}

}  // namespace

int CaptureStill(const TStillRequest& request, const std::string& dataFolder) {
  CatchInterrupts();
  TPendingFile output(request.Output);
  TOffscreenRenderer renderer(request.Size.Width, request.Size.Height, dataFolder);
  // The frame the live demo shows when its millisecond clock reads TIME.
  const float demoTime = DemoTimeFromClock(static_cast<int32_t>(std::llround(request.Time * 1000.0)), 0);
  const std::vector<uint8_t>& frame = renderer.Render(demoTime);
  if (Interrupts() > 0) {
    output.Discard();
    std::fputs("zembrane-capture: interrupted; no file written\n", stderr);
    return 130;
  }
  WritePng(output, request.Size.Width, request.Size.Height, frame);
  output.Commit();
  return 0;
}
