// The video capture loops: frames drawn at fixed steps of music time, piped
// as raw RGB to ffmpeg, which encodes them and muxes in the soundtrack, or
// written as numbered PNG files with the soundtrack beside them as FLAC.
#include "tools/capture/video.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "demo/driver.h"
#include "demo/offscreen.h"
#include "tools/capture/container_check.h"
#include "tools/capture/encoder.h"
#include "tools/capture/interrupt.h"
#include "tools/capture/leftovers.h"
#include "tools/capture/pending_file.h"
#include "tools/capture/png_file.h"
#include "tools/capture/progress.h"

namespace {

constexpr const char* VideoQuality = "18";  // x264 constant rate factor: near transparent
// On these smooth gradients the slower presets buy under half a dB of PSNR
// for nearly three times the encoding time.
constexpr const char* VideoPreset = "veryfast";
constexpr const char* AudioBitRate = "192k";
constexpr const char* Vp9Quality = "24";  // libvpx constant quality, at about x264's 18
constexpr const char* OpusBitRate = "160k";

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

// Video and audio codecs for each container, and the muxer.
std::vector<std::string> CodecArguments(TVideoFormat format) {
  const std::vector<std::string> bt709 = {"-colorspace", "bt709", "-color_primaries", "bt709",
                                          "-color_trc",  "bt709", "-color_range",     "tv"};
  const std::string toBt709 = "scale=out_color_matrix=bt709:out_range=tv";
  std::vector<std::string> codecs;
  switch (format) {
    case TVideoFormat::Mp4:
      codecs = {"-vf", toBt709, "-c:v", "libx264", "-preset", VideoPreset, "-crf", VideoQuality, "-pix_fmt", "yuv420p"};
      codecs.insert(codecs.end(), bt709.begin(), bt709.end());
      codecs.insert(codecs.end(), {"-c:a", "aac", "-b:a", AudioBitRate, "-movflags", "+faststart", "-f", "mp4"});
      break;
    case TVideoFormat::Matroska:
      // Planar RGB holds the frames exactly as drawn; every frame a key frame.
      codecs = {"-c:v", "ffv1",     "-level", "3",    "-g",   "1",  "-slicecrc",
                "1",    "-pix_fmt", "gbrp",   "-c:a", "flac", "-f", "matroska"};
      break;
    case TVideoFormat::WebM:
      codecs = {"-vf",     toBt709, "-c:v",      "libvpx-vp9", "-crf",      Vp9Quality, "-b:v",     "0",
                "-row-mt", "1",     "-deadline", "good",       "-cpu-used", "4",        "-pix_fmt", "yuv420p"};
      codecs.insert(codecs.end(), bt709.begin(), bt709.end());
      codecs.insert(codecs.end(), {"-c:a", "libopus", "-b:a", OpusBitRate, "-f", "webm"});
      break;
    case TVideoFormat::PngSequence: break;
  }
  return codecs;
}

std::vector<std::string> EncoderArguments(const TVideoRequest& request, TFrameRange range, const std::string& music,
                                          const std::string& outputPath) {
  std::vector<std::string> arguments = QuietAndStrict;
  // Input 0: the frames on standard input.
  arguments.insert(arguments.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size", SizeText(request.Size),
                                     "-framerate", std::to_string(request.Rate), "-i", "pipe:0"});
  const std::vector<std::string> input = MusicInput(request, range, music);
  arguments.insert(arguments.end(), input.begin(), input.end());
  arguments.insert(arguments.end(), {"-map", "0:v:0", "-map", "1:a:0"});
  const std::vector<std::string> codecs = CodecArguments(request.Format);
  arguments.insert(arguments.end(), codecs.begin(), codecs.end());
  // Silence pads a short soundtrack; the video's end, early after an
  // interrupt, ends the file.
  arguments.insert(arguments.end(), {"-af", "apad", "-shortest", "file:" + outputPath});
  return arguments;
}

// The soundtrack alone, as long as the frames drawn, for a PNG sequence.
std::vector<std::string> SoundtrackArguments(const TVideoRequest& request, int64_t first, int64_t count,
                                             const std::string& music, const std::string& outputPath) {
  std::vector<std::string> arguments = QuietAndStrict;
  arguments.push_back("-nostdin");
  const std::vector<std::string> input = MusicInput(request, {first, count}, music);
  arguments.insert(arguments.end(), input.begin(), input.end());
  arguments.insert(arguments.end(),
                   {"-map", "0:a:0", "-af", "apad", "-t", Decimal(static_cast<double>(count) / request.Rate), "-c:a",
                    "flac", "-f", "flac", "file:" + outputPath});
  return arguments;
}

void RequireReadable(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0)
    throw std::runtime_error("cannot read the soundtrack " + path + " (" + std::strerror(errno) + ")");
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
  std::string defect;
  if (format == TVideoFormat::Mp4) defect = ContainerDefect(output.Path(), TContainer::Mp4);
  if (format == TVideoFormat::Matroska || format == TVideoFormat::WebM)
    defect = ContainerDefect(output.Path(), TContainer::Matroska);
  if (format == TVideoFormat::PngSequence) defect = ContainerDefect(output.Path(), TContainer::Flac);
  if (defect.empty()) return;
  const std::string reason = SystemReason(encoder.LastLogLine());
  throw std::runtime_error("cannot write " + output.Target() + " (" +
                           (reason.empty() ? "the encoder left a broken file: " + defect : reason) + ")");
}

// While the encoder finishes after the last frame: a first interrupt is
// answered with what happens next, a second gives the file up.
std::function<bool()> GiveUpOnSecondInterrupt(const std::string& target) {
  return [target, told = Interrupts() > 0]() mutable {
    if (Interrupts() > 0 && !told) {
      told = true;
      std::fprintf(stderr, "zembrane-capture: finishing %s; interrupt again to stop at once and keep nothing\n",
                   target.c_str());
    }
    return AbandonRequested();
  };
}

int FinishInterrupted(TEncoderPipe& encoder, TPendingFile& output, TVideoFormat format, int64_t done, int rate) {
  if (done == 0) {
    output.Discard();
    std::fputs("zembrane-capture: interrupted before the first frame; no file written\n", stderr);
    return 130;
  }
  try {
    // A second interrupt abandons the file instead of waiting for it.
    FinishFile(encoder, output, format, AbandonRequested);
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

void ReportWritten(const std::string& what, int64_t done, int rate, const TProgressReporter& progress) {
  std::fprintf(stderr, "zembrane-capture: wrote %s: %lld frames (%.2f s) in %s, %.1f frames per second\n", what.c_str(),
               static_cast<long long>(done), static_cast<double>(done) / rate,
               ClockText(progress.ElapsedSeconds()).c_str(), progress.FramesPerSecond());
}

int CaptureEncoded(const TVideoRequest& request, const std::string& dataFolder) {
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
  if (Interrupts() > 0) return FinishInterrupted(encoder, output, request.Format, done, request.Rate);

  FinishFile(encoder, output, request.Format, GiveUpOnSecondInterrupt(output.Target()));
  if (!encoderReads) throw std::runtime_error("the encoder '" + request.Encoder + "' stopped reading frames");
  output.Commit();
  ReportWritten(output.Target(), done, request.Rate, progress);
  return 0;
}

// The folders of a path that are missing, made one by one from the top and
// removed again, if still empty, unless kept.
class TMadeFolders {
 public:
  explicit TMadeFolders(const std::string& folder) {
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
      const std::string part = folder.substr(0, slash);
      if (!part.empty() && part != "." && part != "..") {
        if (mkdir(part.c_str(), 0777) == 0) {
          Made.push_back(part);
          AddLeftoverFolder(part);
        } else if (errno != EEXIST)
          throw std::runtime_error(WriteFailure(part));
      }
      if (slash == std::string::npos) break;
    }
  }
  ~TMadeFolders() {
    for (auto part = Made.rbegin(); part != Made.rend(); ++part) {
      if (!Kept) rmdir(part->c_str());
      ForgetLeftover(*part);
    }
  }
  TMadeFolders(const TMadeFolders&) = delete;
  TMadeFolders& operator=(const TMadeFolders&) = delete;
  void Keep() { Kept = true; }

 private:
  std::vector<std::string> Made;
  bool Kept = false;
};

// A PNG sequence is drawn into a hidden folder of its own beside its
// frames' place, so that frames already there stay as they were until the
// new sequence is whole; a failed or abandoned one is removed with it.
class TSequenceStage {
 public:
  TSequenceStage(const std::string& folder, const TFramePattern& pattern) : Folder(folder), Pattern(pattern) {
    std::string name = folder + "/.zembrane-capture-XXXXXX";
    if (!mkdtemp(name.data())) throw std::runtime_error(WriteFailure(folder));
    Stage = name;
    AddLeftoverStage(Stage);
  }
  ~TSequenceStage() {
    for (const std::string& path : Staged) unlink(path.c_str());
    rmdir(Stage.c_str());
    ForgetLeftover(Stage);
  }
  TSequenceStage(const TSequenceStage&) = delete;
  TSequenceStage& operator=(const TSequenceStage&) = delete;

  // A new, empty file in the stage for this frame.
  std::string MakeFrameFile(int64_t frame) {
    const std::string path = Stage + "/" + std::to_string(frame) + ".png";
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) throw std::runtime_error(WriteFailure(Pattern.Name(frame)));
    close(descriptor);
    Staged.push_back(path);
    SetStagedCount(Stage, frame + 1);
    return path;
  }

  // Moves the first frames into place and removes any other file the
  // pattern names there: what an earlier, longer sequence left. Returns how
  // many of those there were.
  int64_t Commit(int64_t frames) {
    std::vector<std::string> places;
    for (int64_t frame = 0; frame < frames; ++frame) places.push_back(ReplaceablePath(Pattern.Name(frame)));
    for (int64_t frame = 0; frame < frames; ++frame)
      if (std::rename(Staged[static_cast<size_t>(frame)].c_str(), places[static_cast<size_t>(frame)].c_str()) != 0)
        throw std::runtime_error(WriteFailure(Pattern.Name(frame)));
    Staged.clear();
    SetStagedCount(Stage, 0);
    return RemoveStaleFrames(frames);
  }

  // Flushes the folder's file system to disk.
  void Flush() const {
    const int descriptor = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0 || syncfs(descriptor) != 0) {
      const std::string message = WriteFailure(Folder);
      if (descriptor >= 0) close(descriptor);
      throw std::runtime_error(message);
    }
    close(descriptor);
  }

 private:
  std::string Folder, Stage;
  const TFramePattern& Pattern;
  std::vector<std::string> Staged;

  int64_t RemoveStaleFrames(int64_t frames) const {
    DIR* listing = opendir(Folder.c_str());
    if (!listing) throw std::runtime_error(WriteFailure(Folder));
    const size_t slash = Pattern.Before.rfind('/');
    const size_t lead = Pattern.Before.size() - (slash == std::string::npos ? 0 : slash + 1);
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (!Pattern.Fits(name)) continue;
      const std::string digits = name.substr(lead, name.size() - lead - Pattern.After.size());
      const int64_t number = digits.size() <= 18 ? std::stoll(digits) : frames;
      if (number >= frames || Pattern.Name(number) != Pattern.Before + digits + Pattern.After)
        stale.push_back(Folder + "/" + name);
    }
    closedir(listing);
    int64_t removed = 0;
    for (const std::string& path : stale) {
      struct stat status;
      if (lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) continue;
      if (unlink(path.c_str()) != 0)
        throw std::runtime_error("cannot remove " + path + " (" + std::strerror(errno) + ")");
      ++removed;
    }
    return removed;
  }
};

// "frames/%05d.png" has frames/soundtrack.flac beside it; "shots/a-%03d.png"
// has shots/a.flac.
std::string SoundtrackPath(const std::string& pattern) {
  const size_t slash = pattern.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string stem = pattern.substr(start, pattern.find('%', start) - start);
  while (!stem.empty() && std::string("-_. ").find(stem.back()) != std::string::npos) stem.pop_back();
  return (slash == std::string::npos ? "" : pattern.substr(0, slash + 1)) + (stem.empty() ? "soundtrack" : stem) +
         ".flac";
}

// Encodes the soundtrack beside the frames into a file not yet in place,
// read back as the single-file outputs are.
void WriteSoundtrack(const TVideoRequest& request, int64_t first, int64_t count, const std::string& music,
                     const TPendingFile& output) {
  TEncoderPipe encoder(request.Encoder, SoundtrackArguments(request, first, count, music, output.Path()));
  FinishFile(encoder, output, TVideoFormat::PngSequence, GiveUpOnSecondInterrupt(output.Target()));
}

int CaptureSequence(const TVideoRequest& request, const std::string& dataFolder) {
  const std::string music = dataFolder + "/" + MusicFile;
  RequireReadable(music);
  const TFrameRange range = FramesOf(request);
  const std::string folder = FolderOf(request.Output);
  // Refused now rather than after every frame is drawn.
  ReplaceablePath(SoundtrackPath(request.Output));
  for (int64_t frame = 0; frame < range.Count; ++frame) ReplaceablePath(request.Frames.Name(frame));
  TMadeFolders madeFolders(folder);
  TSequenceStage stage(folder, request.Frames);
  TOffscreenRenderer renderer(request.Size.Width, request.Size.Height, dataFolder, request.Samples);

  TProgressReporter progress(range.Count);
  int64_t done = 0;
  while (done < range.Count && Interrupts() == 0) {
    const std::vector<uint8_t>& frame = renderer.Render(FrameTime(range.First + done, request.Rate), ThrowIfAbandoned);
    WritePngFile(stage.MakeFrameFile(done), request.Frames.Name(done), request.Size.Width, request.Size.Height, frame);
    progress.Update(++done);
  }
  progress.Finish();
  if (done == 0) {
    std::fputs("zembrane-capture: interrupted before the first frame; no file written\n", stderr);
    return 130;
  }
  TPendingFile soundtrack(SoundtrackPath(request.Output));
  WriteSoundtrack(request, range.First, done, music, soundtrack);
  const int64_t removed = stage.Commit(done);
  soundtrack.Commit(false);
  stage.Flush();
  madeFolders.Keep();
  if (removed > 0)
    std::fprintf(stderr, "zembrane-capture: removed %lld frames of an earlier sequence from %s\n",
                 static_cast<long long>(removed), folder.c_str());
  if (Interrupts() > 0) {
    std::fprintf(stderr, "zembrane-capture: interrupted at frame %lld; %s holds the first %.2f s\n",
                 static_cast<long long>(done), folder.c_str(), static_cast<double>(done) / request.Rate);
    return 130;
  }
  ReportWritten(request.Output + " and " + SoundtrackPath(request.Output), done, request.Rate, progress);
  return 0;
}

}  // namespace

int CaptureVideo(const TVideoRequest& request, const std::string& dataFolder) {
  return request.Format == TVideoFormat::PngSequence ? CaptureSequence(request, dataFolder)
                                                     : CaptureEncoded(request, dataFolder);
}
