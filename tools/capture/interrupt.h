// Requests to stop from outside: Ctrl-C (SIGINT), SIGTERM, a hang-up
// (SIGHUP) and a reader of standard error gone (SIGPIPE) are counted and
// checked by the capture loops, instead of ending the process at once. The
// first asks the capture to stop after the frame in hand; the second to give
// up at once, the file included. A capture that stops so says how far it got
// and ends with InterruptedStatus.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// As a shell reports a process ended by SIGINT: 128 + 2.
constexpr int InterruptedStatus = 130;

void CatchInterrupts();
// Signals received since CatchInterrupts.
int Interrupts();
// True once a second request has come.
bool AbandonRequested();

// Raised where a capture gives up at a second request.
struct TAbandoned : std::runtime_error {
  TAbandoned() : std::runtime_error("interrupted twice; stopped at once") {}
};

// Raises TAbandoned once a second request has come.
void ThrowIfAbandoned();

// The lines a video stopped by a first request ends with, naming what
// holds its frames; each returns InterruptedStatus.
int StoppedBeforeTheFirstFrame();
int StoppedAtFrame(int64_t frames, const std::string& holder, int rate);
