// Progress of a capture on standard error: a bar redrawn in place on a
// terminal, fitted to its width, otherwise a plain line once a second. The
// time left comes from the rate of the last few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

class TProgressReporter {
 public:
  // What is counted: frames, or the tiles of one large still.
  explicit TProgressReporter(int64_t total, std::string unit = "frames");
  void Update(int64_t framesDone);
  // Draws the bar's final state and ends its line.
  void Finish();
  // The rate since the start, for the closing report.
  double FramesPerSecond() const;
  double ElapsedSeconds() const;
  // For the closing line: "N frames (S s) in 0:04, F frames per second" at
  // this many frames a second of music.
  std::string Summary(int rate) const;

 private:
  using TClock = std::chrono::steady_clock;
  int64_t Total, Done = 0;
  std::string Unit;
  bool Terminal;
  TClock::time_point Start, LastShown;
  std::deque<std::pair<TClock::time_point, int64_t>> Recent;  // (when, frames done)
  double RecentFramesPerSecond() const;
  void Show();
};

// "1:05:09" or "4:07" for a number of seconds.
std::string ClockText(double seconds);
// The line a terminal of this many columns shows, never wider than it.
std::string ProgressLine(int64_t done, int64_t total, double framesPerSecond, double secondsLeft, int columns,
                         const std::string& unit = "frames");
