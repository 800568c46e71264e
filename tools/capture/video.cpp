// The video capture loop: frames drawn at fixed steps of music time and
// piped as raw RGB to ffmpeg, which encodes them and muxes in the
// soundtrack.
#include "tools/capture/video.h"

#include <stdexcept>

#include "demo/offscreen.h"
#include "tools/capture/encoding.h"
#include "tools/capture/interrupt.h"
#include "tools/capture/messages.h"
#include "tools/capture/pending_file.h"
#include "tools/capture/progress.h"

namespace {

int FinishInterrupted(TEncoderPipe& encoder, TPendingFile& output, TVideoFormat format, int64_t done, int rate) {
  // No frame reached the encoder, so there is nothing to finish and the pending file is discarded.
  if (done == 0) {
    output.Discard();
    return StoppedBeforeTheFirstFrame();
  }
  try {
    // A second interrupt abandons the file instead of waiting for it.
    FinishFile(encoder, output, format, AbandonRequested);
    output.Commit();
  } catch (const TAbandoned&) {
    // An abandonment passes on to the caller as it is; only other failures are reported and turned
    // into an exit status here.
    throw;
  } catch (const std::exception& failure) {
    // A file whose finishing failed is discarded, so no partial video is left at the target.
    output.Discard();
    Say("interrupted at frame " + std::to_string(done) + "; finishing " + output.Target() +
        " failed, so it was removed: " + failure.what());
    return InterruptedStatus;
  }
  return StoppedAtFrame(done, output.Target(), rate);
}

}  // namespace

int CaptureVideo(const TVideoRequest& request, const std::string& dataFolder) {
  TPendingFile output(request.Output);
  const std::string music = ReadableMusic(dataFolder);
  TOffscreenRenderer renderer(request.Size.Width, request.Size.Height, dataFolder, request.Samples);
  const TFrameRange range = request.Range();
  TEncoderPipe encoder(request.Encoder, EncoderArguments(request, range, music, output.Path()));

  TProgressReporter progress(range.Count);
  int64_t done = 0;
  bool encoderReads = true;
  while (done < range.Count && Interrupts() == 0) {
    // Write returns false once the encoder stops accepting input. done then counts only the frames
    // it took.
    encoderReads = encoder.Write(renderer.Render(request.FrameTime(range.First + done), ThrowIfAbandoned));
    if (!encoderReads) break;
    progress.Update(++done);
  }
  progress.Finish();
  if (Interrupts() > 0) return FinishInterrupted(encoder, output, request.Format, done, request.Rate);

  // The encoder is finished before the stopped-reading error is raised, so an error that
  // FinishFile itself throws comes first.
  FinishFile(encoder, output, request.Format, GiveUpOnSecondInterrupt(output.Target()));
  if (!encoderReads) throw std::runtime_error("the encoder '" + request.Encoder + "' stopped reading frames");
  // The file moves into place only after both the finishing and the reading check have passed.
  output.Commit();
  Say("wrote " + output.Target() + ": " + progress.Summary(request.Rate));
  return 0;
}
