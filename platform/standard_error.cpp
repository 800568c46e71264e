#include "platform/standard_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

// The saved descriptor of the outermost hold, or -1.
std::atomic<int> HeldOffTo{-1};

}  // namespace

int HoldStandardErrorOff() {
  std::fflush(stderr);
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) {
    int expected = -1;
    HeldOffTo.compare_exchange_strong(expected, saved);
    dup2(null, STDERR_FILENO);
  }
  if (null >= 0) close(null);
  return saved;
}

void RestoreStandardError(int saved) {
  if (saved < 0) return;
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  int expected = saved;
  HeldOffTo.compare_exchange_strong(expected, -1);
  close(saved);
}

int StandardErrorDescriptor() {
  const int held = HeldOffTo.load();
  return held >= 0 ? held : STDERR_FILENO;
}
