// A still: the frame the live demo draws at a clock reading, written as an
// RGB PNG.
#include "tools/capture/still.h"

#include <unistd.h>

#include <memory>

#include "demo/offscreen.h"
#include "tools/capture/interrupt.h"
#include "tools/capture/messages.h"
#include "tools/capture/pending_file.h"
#include "tools/capture/png_file.h"
#include "tools/capture/progress.h"

namespace {

// Raised between tiles once a stop is asked for: a large still takes
// minutes, and a frame cut short is worth nothing.
struct TStillStopped {};

}  // namespace

int CaptureStill(const TStillRequest& request, const std::string& dataFolder) {
  // An unusable target fails before the drawing; the temporary file itself
  // exists only while the picture is written, so that a kill meanwhile
  // leaves nothing.
  { TPendingFile probe(request.Output); }
  TOffscreenRenderer renderer(request.Size.Width, request.Size.Height, dataFolder, request.Samples);
  std::unique_ptr<TProgressReporter> progress;
  if (renderer.TileCount() > 1 && isatty(STDERR_FILENO))
    progress = std::make_unique<TProgressReporter>(renderer.TileCount(), "tiles");
  int64_t tiles = 0;
  try {
    const std::vector<uint8_t>& frame = renderer.Render(request.DemoTime(), [&] {
      if (Interrupts() > 0) throw TStillStopped();
      if (progress) progress->Update(tiles++);
    });
    if (progress) {
      progress->Update(tiles);
      progress->Finish();
    }
    if (Interrupts() > 0) throw TStillStopped();
    TPendingFile output(request.Output);
    WritePngFile(output.Path(), output.Target(), request.Size.Width, request.Size.Height, frame);
    output.Commit();
  } catch (const TStillStopped&) {
    if (progress) progress->Finish();
    Say("interrupted; no file written");
    return InterruptedStatus;
  }
  return 0;
}
