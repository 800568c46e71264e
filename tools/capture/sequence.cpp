// A PNG sequence is drawn into a hidden folder of its own beside its
// frames' place, so that frames already there stay as they were until the
// new sequence is whole; a failed or abandoned one is removed with it.
#include "tools/capture/sequence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "demo/offscreen.h"
#include "tools/capture/encoding.h"
#include "tools/capture/interrupt.h"
#include "tools/capture/leftovers.h"
#include "tools/capture/messages.h"
#include "tools/capture/pending_file.h"
#include "tools/capture/png_file.h"
#include "tools/capture/progress.h"

namespace {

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

// The hidden folder the frames are drawn into, removed with what it holds
// unless its frames have been moved into place.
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

  // Flushes the folder's whole file system to disk, every frame with it.
  void Flush() const {
    if (!FlushToDisk(Folder, TFlush::FileSystem)) throw std::runtime_error(WriteFailure(Folder));
  }

 private:
  std::string Folder, Stage;
  const TFramePattern& Pattern;
  std::vector<std::string> Staged;

  int64_t RemoveStaleFrames(int64_t frames) const {
    DIR* listing = opendir(Folder.c_str());
    if (!listing) throw std::runtime_error(WriteFailure(Folder));
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      std::string digits;
      if (!Pattern.Fits(name, digits)) continue;
      // A number too long to read is no frame of this sequence.
      const int64_t number =
          digits.size() <= static_cast<size_t>(std::numeric_limits<int64_t>::digits10) ? std::stoll(digits) : frames;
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

}  // namespace

int CaptureSequence(const TVideoRequest& request, const std::string& dataFolder) {
  const std::string music = ReadableMusic(dataFolder);
  const TFrameRange range = request.Range();
  const std::string folder = FolderOf(request.Output);
  const std::string soundtrackPath = request.Frames.SoundtrackPath();
  // Refused now rather than after every frame is drawn.
  ReplaceablePath(soundtrackPath);
  for (int64_t frame = 0; frame < range.Count; ++frame) ReplaceablePath(request.Frames.Name(frame));
  TMadeFolders madeFolders(folder);
  TSequenceStage stage(folder, request.Frames);
  TOffscreenRenderer renderer(request.Size.Width, request.Size.Height, dataFolder, request.Samples);

  TProgressReporter progress(range.Count);
  int64_t done = 0;
  while (done < range.Count && Interrupts() == 0) {
    const std::vector<uint8_t>& frame = renderer.Render(request.FrameTime(range.First + done), ThrowIfAbandoned);
    WritePngFile(stage.MakeFrameFile(done), request.Frames.Name(done), request.Size.Width, request.Size.Height, frame);
    progress.Update(++done);
  }
  progress.Finish();
  if (done == 0) return StoppedBeforeTheFirstFrame();

  // The soundtrack goes into a file not yet in place, read back as the
  // single-file outputs are.
  TPendingFile soundtrack(soundtrackPath);
  TEncoderPipe encoder(request.Encoder, SoundtrackArguments(request, {range.First, done}, music, soundtrack.Path()));
  FinishFile(encoder, soundtrack, request.Format, GiveUpOnSecondInterrupt(soundtrack.Target()));
  const int64_t removed = stage.Commit(done);
  soundtrack.Commit(false);
  stage.Flush();
  madeFolders.Keep();
  if (removed > 0) Say("removed " + std::to_string(removed) + " frames of an earlier sequence from " + folder);
  if (Interrupts() > 0) return StoppedAtFrame(done, folder, request.Rate);
  Say("wrote " + request.Output + " and " + soundtrackPath + ": " + progress.Summary(request.Rate));
  return 0;
}
