#include "platform/standard_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// Holds may overlap, on several threads at once (the window opened on the
// main thread, an audio output on its own): standard error points at
// /dev/null from the first hold until the last has been let go of.
struct {
  std::mutex Mutex;
  int Holds = 0;
  int Saved = -1;
} Hold;

// Where standard error pointed before the first hold, while one is on;
// else -1. A writer counts itself in before it reads this and out once its
// line is written, and a hold begins or ends only once those that may have
// read the other value are done: a line never meets /dev/null, nor a
// closed descriptor.
std::atomic<int> HeldOffTo{-1};
std::atomic<int> Writers{0};

void AwaitWriters() {
  while (Writers.load() > 0) std::this_thread::yield();
}

}  // namespace

int HoldStandardErrorOff() {
  std::lock_guard<std::mutex> lock(Hold.Mutex);
  if (Hold.Holds > 0) return ++Hold.Holds;
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (saved < 0) return -1;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    close(saved);
    return -1;
  }
  std::fflush(stderr);
  HeldOffTo.store(saved);
  AwaitWriters();
  dup2(null, STDERR_FILENO);
  close(null);
  Hold.Saved = saved;
  return ++Hold.Holds;
}

void RestoreStandardError(int hold) {
  if (hold < 0) return;
  std::lock_guard<std::mutex> lock(Hold.Mutex);
  if (Hold.Holds == 0 || --Hold.Holds > 0) return;
  std::fflush(stderr);
  dup2(Hold.Saved, STDERR_FILENO);
  HeldOffTo.store(-1);
  AwaitWriters();
  close(Hold.Saved);
  Hold.Saved = -1;
}

void WriteStandardError(const char* text, size_t length) {
  Writers.fetch_add(1);
  const int held = HeldOffTo.load();
  const int descriptor = held >= 0 ? held : STDERR_FILENO;
  while (length > 0) {
    const ssize_t written = write(descriptor, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    text += written;
    length -= static_cast<size_t>(written);
  }
  Writers.fetch_sub(1);
}
