// Temporary files beside their targets, renamed into place when complete.
#include "tools/capture/pending_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tools/capture/leftovers.h"

namespace {

// mkostemp replaces the six X's; the suffix is 15 characters long.
constexpr const char* TemporarySuffix = ".partial-XXXXXX";
constexpr int LongestLinkChain = 40;  // as the kernel's own ELOOP limit

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names the kind for Refuse's message; anything unlisted is reported as not a regular file.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

[[noreturn]] void Refuse(const std::string& target, mode_t mode) {
  if (S_ISDIR(mode)) throw std::runtime_error("cannot write " + target + " (it is a folder)");
  throw std::runtime_error("cannot write " + target + " (it is " + KindOf(mode) + "; only a regular file is replaced)");
}

// The temporary file's name: the target's own name, cut short where the
// suffix would make it longer than the folder allows.
std::string TemporaryPattern(const std::string& finalPath) {
  const std::string folder = FolderOf(finalPath);
  std::string base = BaseOf(finalPath);
  // A failed or unlimited pathconf falls back to NAME_MAX.
  long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (longest <= 0) longest = NAME_MAX;
  // With 255 allowed, room is 240, so a 250-byte name is cut to at most 240 bytes.
  const size_t room = static_cast<size_t>(longest) - std::strlen(TemporarySuffix);
  if (base.size() > room) {
    size_t cut = room;
    // Never split a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  // A bare name keeps its temporary file in the current folder, with no prefix.
  return (finalPath.find('/') == std::string::npos ? "" : FolderOf(finalPath) + "/") + base + TemporarySuffix;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads errno when called, so callers build the message before anything else can change it.
std::string WriteFailure(const std::string& path) { return "cannot write " + path + " (" + std::strerror(errno) + ")"; }

std::string ReplaceablePath(const std::string& target) {
  std::string path = target;
  // Follows at most 41 links; lstat sees each link itself rather than its end.
  for (int hop = 0; hop <= LongestLinkChain; ++hop) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
      // A missing file, the target or a link's dangling end, is the path to create.
      if (errno == ENOENT) return path;
      throw std::runtime_error(WriteFailure(target));
    }
    if (S_ISREG(status.st_mode)) return path;
    if (!S_ISLNK(status.st_mode)) Refuse(target, status.st_mode);
    std::vector<char> link(static_cast<size_t>(PATH_MAX) + 1);
    const ssize_t length = readlink(path.c_str(), link.data(), link.size() - 1);
    if (length < 0) throw std::runtime_error(WriteFailure(target));
    const std::string to(link.data(), static_cast<size_t>(length));
    // A relative link is resolved against the folder of the link: "out/x" naming "../y" becomes
    // "out/../y".
    path = to.front() == '/' || path.find('/') == std::string::npos ? to : FolderOf(path) + "/" + to;
  }
  // ELOOP makes WriteFailure report too many links.
  errno = ELOOP;
  throw std::runtime_error(WriteFailure(target));
}

// The temporary file goes beside the file the links end at, so the rename stays in one folder;
// O_CLOEXEC keeps it out of the encoder, and it is registered so a crash removes it.
TPendingFile::TPendingFile(const std::string& target) : TargetPath(target), FinalPath(ReplaceablePath(target)) {
  std::string pattern = TemporaryPattern(FinalPath);
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int descriptor = mkostemp(name.data(), O_CLOEXEC);
  if (descriptor < 0) throw std::runtime_error(WriteFailure(target));
  // Only the name is kept; writers open the file again by path.
  close(descriptor);
  TemporaryPath = name.data();
  AddLeftoverFile(TemporaryPath);
}

TPendingFile::~TPendingFile() { Discard(); }

bool FlushToDisk(const std::string& path, TFlush what) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool flushed = (what == TFlush::FileSystem ? syncfs(descriptor) : fsync(descriptor)) == 0;
  // close may change errno, so the flush's own error is restored for WriteFailure.
  const int error = errno;
  close(descriptor);
  errno = error;
  return flushed;
}

void TPendingFile::Commit(bool flushToDisk) {
  if (flushToDisk && !FlushToDisk(TemporaryPath, TFlush::Itself)) {
    // The message is taken before Discard, whose unlink could change errno.
    const std::string message = WriteFailure(TargetPath);
    Discard();
    throw std::runtime_error(message);
  }
  // Something may have taken the target's place while the file was made.
  try {
    if (ReplaceablePath(TargetPath) != FinalPath)
      throw std::runtime_error("cannot write " + TargetPath + " (it changed meanwhile)");
  } catch (...) {
    Discard();
    throw;
  }
  // mkstemp makes the file private; a finished output gets what the umask allows.
  const mode_t mask = umask(0);
  umask(mask);
  chmod(TemporaryPath.c_str(), 0666 & ~mask);
  if (std::rename(TemporaryPath.c_str(), FinalPath.c_str()) != 0) {
    const std::string message = WriteFailure(TargetPath);
    Discard();
    throw std::runtime_error(message);
  }
  // From here the destructor's Discard does nothing.
  Pending = false;
  ForgetLeftover(TemporaryPath);
  if (!flushToDisk) return;
  // The rename itself is only durable once the folder is.
  FlushToDisk(FolderOf(FinalPath), TFlush::Itself);
}

void TPendingFile::Discard() {
  // Commit's failure paths call this before raising, and the destructor calls it again harmlessly.
  if (!Pending) return;
  unlink(TemporaryPath.c_str());
  ForgetLeftover(TemporaryPath);
  Pending = false;
}
