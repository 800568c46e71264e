// Temporary files beside their targets, renamed into place when complete.
#include "tools/capture/pending_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

std::string Failure(const std::string& path) { return "cannot write " + path + " (" + std::strerror(errno) + ")"; }

}  // namespace

TPendingFile::TPendingFile(const std::string& target) : TargetPath(target) {
  struct stat status;
  if (stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
    throw std::runtime_error("cannot write " + target + " (it is a folder)");
  std::string pattern = target + ".partial-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int descriptor = mkstemp(name.data());
  if (descriptor < 0) throw std::runtime_error(Failure(target));
  close(descriptor);
  TemporaryPath = name.data();
}

TPendingFile::~TPendingFile() { Discard(); }

void TPendingFile::Commit() {
  // mkstemp makes the file private; a finished output gets what the umask allows.
  const mode_t mask = umask(0);
  umask(mask);
  chmod(TemporaryPath.c_str(), 0666 & ~mask);
  if (std::rename(TemporaryPath.c_str(), TargetPath.c_str()) != 0) {
    const std::string message = Failure(TargetPath);
    Discard();
    throw std::runtime_error(message);
  }
  Pending = false;
}

void TPendingFile::Discard() {
  if (!Pending) return;
  unlink(TemporaryPath.c_str());
  Pending = false;
}
