// The interrupt counter, written only by the signal handler.
#include "tools/capture/interrupt.h"

#include <signal.h>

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
