// ffmpeg's command lines and the judgement of what it wrote.
#include "tools/capture/encoding.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "demo/driver.h"
#include "tools/capture/container_check.h"
#include "tools/capture/interrupt.h"
#include "tools/capture/messages.h"

namespace {

std::string Decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

std::string SizeText(const TFrameSize& size) { return std::to_string(size.Width) + "x" + std::to_string(size.Height); }

// -xerror: an error while writing (a full disk) ends the encoder with a
// failure, instead of a success over a broken file.
const std::vector<std::string> QuietAndStrict = {"-hide_banner", "-loglevel", "error", "-nostats", "-xerror", "-y"};

// The same stretch of the soundtrack as the frames, cut exactly on decode.
std::vector<std::string> MusicInput(const TVideoRequest& request, TFrameRange range, const std::string& music) {
  return {"-ss", Decimal(static_cast<double>(range.First) / request.Rate),
          "-t",  Decimal(static_cast<double>(range.Count) / request.Rate),
          "-i",  "file:" + music};
}

void Append(std::vector<std::string>& arguments, const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
}

// The system's reason at the end of an encoder's message ("Error writing
// trailer of ...: No space left on device"), or the empty text. Linux
// numbers its errors from 1 to EHWPOISON.
std::string SystemReason(const std::string& message) {
  for (int error = 1; error <= EHWPOISON; ++error) {
    const std::string reason = std::string(": ") + std::strerror(error);
    if (message.size() >= reason.size() && message.compare(message.size() - reason.size(), reason.size(), reason) == 0)
      return reason.substr(2);
  }
  return "";
}

}  // namespace

std::string ReadableMusic(const std::string& dataFolder) {
  const std::string path = dataFolder + "/" + MusicFile;
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0)
    throw std::runtime_error("cannot read the soundtrack " + path + " (" + std::strerror(errno) + ")");
  close(descriptor);
  return path;
}

std::vector<std::string> EncoderArguments(const TVideoRequest& request, TFrameRange range, const std::string& music,
                                          const std::string& outputPath) {
  std::vector<std::string> arguments = QuietAndStrict;
  // Input 0: the frames on standard input.
  Append(arguments, {"-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size", SizeText(request.Size), "-framerate",
                     std::to_string(request.Rate), "-i", "pipe:0"});
  Append(arguments, MusicInput(request, range, music));
  Append(arguments, {"-map", "0:v:0", "-map", "1:a:0"});
  Append(arguments, RowOf(request.Format).Codecs);
  // Silence pads a short soundtrack; the video's end, early after an
  // interrupt, ends the file.
  Append(arguments, {"-af", "apad", "-shortest", "file:" + outputPath});
  return arguments;
}

std::vector<std::string> SoundtrackArguments(const TVideoRequest& request, TFrameRange range, const std::string& music,
                                             const std::string& outputPath) {
  std::vector<std::string> arguments = QuietAndStrict;
  arguments.push_back("-nostdin");
  Append(arguments, MusicInput(request, range, music));
  Append(arguments, {"-map", "0:a:0", "-af", "apad", "-t", Decimal(static_cast<double>(range.Count) / request.Rate)});
  Append(arguments, RowOf(request.Format).Codecs);
  arguments.push_back("file:" + outputPath);
  return arguments;
}

void FinishFile(TEncoderPipe& encoder, const TPendingFile& output, TVideoFormat format,
                const std::function<bool()>& giveUp) {
  try {
    encoder.Finish(giveUp);
  } catch (const TAbandoned&) {
    throw;
  } catch (const std::exception& failure) {
    const std::string reason = SystemReason(encoder.LastLogLine());
    if (reason.empty()) throw;
    throw std::runtime_error("cannot write " + output.Target() + " (" + reason + ")");
  }
  const std::string defect = ContainerDefect(output.Path(), RowOf(format).Container);
  if (defect.empty()) return;
  const std::string reason = SystemReason(encoder.LastLogLine());
  throw std::runtime_error("cannot write " + output.Target() + " (" +
                           (reason.empty() ? "the encoder left a broken file: " + defect : reason) + ")");
}

std::function<bool()> GiveUpOnSecondInterrupt(const std::string& target) {
  return [target, told = Interrupts() > 0]() mutable {
    if (Interrupts() > 0 && !told) {
      told = true;
      Say("finishing " + target + "; interrupt again to stop at once and keep nothing");
    }
    return AbandonRequested();
  };
}
