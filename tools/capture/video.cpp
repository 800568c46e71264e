// The video capture loop: frames drawn at fixed steps of music time, piped
// as raw RGB to ffmpeg, which encodes H.264 and muxes the soundtrack's AAC.
#include "tools/capture/video.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "demo/driver.h"
#include "tools/capture/container_check.h"
#include "tools/capture/encoder.h"
#include "tools/capture/interrupt.h"
#include "tools/capture/offscreen.h"
#include "tools/capture/pending_file.h"
#include "tools/capture/progress.h"

namespace {

constexpr const char* MusicFile = "8-Bit-Lurvo.ogg";
constexpr const char* VideoQuality = "18";  // x264 constant rate factor: near transparent
// On these smooth gradients the slower presets buy under half a dB of PSNR
// for nearly three times the encoding time.
constexpr const char* VideoPreset = "veryfast";
constexpr const char* AudioBitRate = "192k";

struct TFrameRange {
  int64_t First, Count;
};

TFrameRange FramesOf(const TVideoRequest& request) {
  const int64_t first = std::llround(request.From * request.Rate);
  return {first, std::llround(request.To * request.Rate) - first};
}

// The DemoTime the live demo computes when its millisecond clock reads the
// whole millisecond nearest to frame n's time.
float FrameTime(int64_t frame, int rate) {
  return DemoTimeFromClock(static_cast<int32_t>(std::llround(static_cast<double>(frame) * 1000.0 / rate)), 0);
}

std::string Decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

std::vector<std::string> EncoderArguments(const TVideoRequest& request, TFrameRange range, const std::string& music,
                                          const std::string& outputPath) {
  const std::string size = std::to_string(request.Size.Width) + "x" + std::to_string(request.Size.Height);
  return {
      // -xerror: an error while writing (a full disk) ends the encoder with
      // a failure, instead of a success over a broken file.
      "-hide_banner", "-loglevel", "error", "-nostats", "-xerror", "-y",
      // Input 0: the frames on standard input.
      "-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size", size, "-framerate", std::to_string(request.Rate),
      "-i", "pipe:0",
      // Input 1: the same stretch of the soundtrack, cut exactly on decode.
      "-ss", Decimal(static_cast<double>(range.First) / request.Rate),
      "-t", Decimal(static_cast<double>(range.Count) / request.Rate), "-i", "file:" + music,
      "-map", "0:v:0", "-map", "1:a:0",
      "-vf", "scale=out_color_matrix=bt709:out_range=tv",
      "-c:v", "libx264", "-preset", VideoPreset, "-crf", VideoQuality, "-pix_fmt", "yuv420p",
      "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
      // Silence pads a short soundtrack; the video's end, early after an
      // interrupt, ends the file.
      "-c:a", "aac", "-b:a", AudioBitRate, "-af", "apad", "-shortest",
      "-movflags", "+faststart", "-f", "mp4", "file:" + outputPath,
  };
}

void RequireReadable(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) throw std::runtime_error("cannot read the soundtrack " + path + " (" + std::strerror(errno) + ")");
  close(descriptor);
}

// The system's reason at the end of an encoder's message ("Error writing
// trailer of ...: No space left on device"), or the empty text.
std::string SystemReason(const std::string& message) {
  for (int error = 1; error < 134; ++error) {
    const std::string reason = std::string(": ") + std::strerror(error);
    if (message.size() >= reason.size() && message.compare(message.size() - reason.size(), reason.size(), reason) == 0)
      return reason.substr(2);
  }
  return "";
}

// Waits for the encoder and checks the file it made; raises, naming the
// output and the cause, unless the file is whole.
void FinishFile(TEncoderPipe& encoder, const TPendingFile& output, const std::function<bool()>& giveUp) {
  try {
    encoder.Finish(giveUp);
  } catch (const TAbandoned&) {
    throw;
  } catch (const std::exception& failure) {
    const std::string reason = SystemReason(encoder.LastLogLine());
    if (reason.empty()) throw;
    throw std::runtime_error("cannot write " + output.Target() + " (" + reason + ")");
  }
  const std::string defect = ContainerDefect(output.Path(), TContainer::Mp4);
  if (defect.empty()) return;
  const std::string reason = SystemReason(encoder.LastLogLine());
  throw std::runtime_error("cannot write " + output.Target() + " (" + (reason.empty() ? "the encoder left a broken file: " + defect : reason) + ")");
}

int FinishInterrupted(TEncoderPipe& encoder, TPendingFile& output, int64_t done, int rate) {
  if (done == 0) {
    output.Discard();
    std::fputs("zembrane-capture: interrupted before the first frame; no file written\n", stderr);
    return 130;
  }
  try {
    // A second interrupt abandons the file instead of waiting for it.
    FinishFile(encoder, output, AbandonRequested);
    output.Commit();
    std::fprintf(stderr, "zembrane-capture: interrupted at frame %lld; %s holds the first %.2f s\n",
                 static_cast<long long>(done), output.Target().c_str(), static_cast<double>(done) / rate);
  } catch (const TAbandoned&) {
    throw;
  } catch (const std::exception& failure) {
    output.Discard();
    std::fprintf(stderr, "zembrane-capture: interrupted at frame %lld; finishing %s failed, so it was removed: %s\n",
                 static_cast<long long>(done), output.Target().c_str(), failure.what());
  }
  return 130;
}

}  // namespace

int CaptureVideo(const TVideoRequest& request, const std::string& dataFolder) {
  TPendingFile output(request.Output);
  const std::string music = dataFolder + "/" + MusicFile;
  RequireReadable(music);
  TOffscreenRenderer renderer(request.Size.Width, request.Size.Height, dataFolder, request.Samples);
  const TFrameRange range = FramesOf(request);
  TEncoderPipe encoder(request.Encoder, EncoderArguments(request, range, music, output.Path()));

  TProgressReporter progress(range.Count);
  int64_t done = 0;
  bool encoderReads = true;
  while (done < range.Count && Interrupts() == 0) {
    encoderReads = encoder.Write(renderer.Render(FrameTime(range.First + done, request.Rate), ThrowIfAbandoned));
    if (!encoderReads) break;
    progress.Update(++done);
  }
  progress.Finish();
  if (Interrupts() > 0) return FinishInterrupted(encoder, output, done, request.Rate);

  FinishFile(encoder, output, nullptr);
  if (!encoderReads) throw std::runtime_error("the encoder '" + request.Encoder + "' stopped reading frames");
  output.Commit();
  std::fprintf(stderr, "zembrane-capture: wrote %s: %lld frames (%.2f s) in %s, %.1f frames per second\n",
               output.Target().c_str(), static_cast<long long>(done), static_cast<double>(done) / request.Rate,
               ClockText(progress.ElapsedSeconds()).c_str(), progress.FramesPerSecond());
  return 0;
}
