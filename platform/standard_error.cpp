#include "platform/standard_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// Holds may overlap, on several threads at once (the window opened on the
// main thread, an audio output on its own): standard error points at
// /dev/null from the first hold until the last has been let go of.
struct {
  std::mutex Mutex;
  int Holds = 0;
} Hold;

// Where standard error pointed before the first hold of each round. The
// number is made once and never closed (a later round points it anew), so
// that the demo's words, written to it from any thread, never meet a
// closed or reused descriptor, nor /dev/null as a hold begins or ends.
std::atomic<int> Saved{-1};

}  // namespace

int HoldStandardErrorOff() {
  std::lock_guard<std::mutex> lock(Hold.Mutex);
  if (Hold.Holds > 0) return ++Hold.Holds;
  const int saved = Saved.load();
  if (saved < 0) {
    const int made = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (made < 0) return -1;
    Saved.store(made);
  } else if (dup3(STDERR_FILENO, saved, O_CLOEXEC) < 0) {
    return -1;
  }
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return -1;
  std::fflush(stderr);
  dup2(null, STDERR_FILENO);
  close(null);
  return ++Hold.Holds;
}

void RestoreStandardError(int hold) {
  if (hold < 0) return;
  std::lock_guard<std::mutex> lock(Hold.Mutex);
  if (Hold.Holds == 0 || --Hold.Holds > 0) return;
  std::fflush(stderr);
  dup2(Saved.load(), STDERR_FILENO);
}

int StandardErrorDescriptor() {
  const int saved = Saved.load();
  return saved >= 0 ? saved : STDERR_FILENO;
}
