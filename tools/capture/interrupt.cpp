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
  // No SA_RESTART: a wait for the encoder wakes up to see the signal.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int Interrupts() { return Received; }
