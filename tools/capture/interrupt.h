// Ctrl-C (SIGINT) and SIGTERM as requests to stop: counted, checked by the
// capture loops between frames, instead of ending the process at once.
#pragma once

void CatchInterrupts();
// Signals received since CatchInterrupts.
int Interrupts();
