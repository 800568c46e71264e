// Progress of a capture on standard error: a bar redrawn in place on a
// terminal, otherwise a plain line once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class TProgressReporter {
 public:
  explicit TProgressReporter(int64_t totalFrames);
  void Update(int64_t framesDone);
  // Draws the bar's final state and ends its line.
  void Finish();
  double FramesPerSecond() const;
  double ElapsedSeconds() const;

 private:
  using TClock = std::chrono::steady_clock;
  int64_t Total, Done = 0;
  bool Terminal;
  TClock::time_point Start, LastShown;
  void Show();
};

// "1:05:09" or "4:07" for a number of seconds.
std::string ClockText(double seconds);
