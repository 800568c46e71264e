// The interrupt counter, written only by the signal handler, and the lines
// an interrupted capture ends with.
#include "tools/capture/interrupt.h"

#include <signal.h>

#include "tools/capture/messages.h"

namespace {

volatile sig_atomic_t Received = 0;

void Count(int) { Received = Received + 1; }

}  // namespace

void CatchInterrupts() {
  struct sigaction action = {};
  action.sa_handler = Count;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocked write or wait wakes up to see the signal.
  action.sa_flags = 0;
  for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(number, &action, nullptr);
  // A file-size limit makes the write that crosses it fail with EFBIG, which
  // is reported like any other write error. The encoder inherits this.
  signal(SIGXFSZ, SIG_IGN);
}

int Interrupts() { return Received; }

bool AbandonRequested() { return Received > 1; }

void ThrowIfAbandoned() {
  if (AbandonRequested()) throw TAbandoned();
}

int StoppedBeforeTheFirstFrame() {
  Say("interrupted before the first frame; no file written");
  return InterruptedStatus;
}

int StoppedAtFrame(int64_t frames, const std::string& holder, int rate) {
  Say("interrupted at frame " + std::to_string(frames) + "; " + holder + " holds the first " +
      Fixed(static_cast<double>(frames) / rate, 2) + " s");
  return InterruptedStatus;
}
