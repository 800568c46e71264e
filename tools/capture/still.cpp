// A still: the frame the live demo draws at a clock reading, written as an
// RGB PNG.
#include "tools/capture/still.h"

#include <cmath>
#include <cstdio>

#include "demo/driver.h"
#include "demo/offscreen.h"
#include "tools/capture/interrupt.h"
#include "tools/capture/pending_file.h"
#include "tools/capture/png_file.h"

int CaptureStill(const TStillRequest& request, const std::string& dataFolder) {
  TPendingFile output(request.Output);
  TOffscreenRenderer renderer(request.Size.Width, request.Size.Height, dataFolder, request.Samples);
  // The frame the live demo shows when its millisecond clock reads TIME.
  const float demoTime = DemoTimeFromClock(static_cast<int32_t>(std::llround(request.Time * 1000.0)), 0);
  const std::vector<uint8_t>& frame = renderer.Render(demoTime, ThrowIfAbandoned);
  if (Interrupts() > 0) {
    output.Discard();
    std::fputs("zembrane-capture: interrupted; no file written\n", stderr);
    return 130;
  }
  WritePngFile(output.Path(), output.Target(), request.Size.Width, request.Size.Height, frame);
  output.Commit();
  return 0;
}
