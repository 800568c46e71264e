// The progress line: frames done of the total, the rate so far, and the time
// left at that rate.
#include "tools/capture/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int BarWidth = 30;
constexpr double TerminalInterval = 0.1;  // seconds between redraws
constexpr double LineInterval = 1.0;      // seconds between plain lines

double Seconds(std::chrono::steady_clock::duration span) { return std::chrono::duration<double>(span).count(); }

}  // namespace

std::string ClockText(double seconds) {
  const auto whole = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

TProgressReporter::TProgressReporter(int64_t totalFrames)
    : Total(totalFrames), Terminal(isatty(STDERR_FILENO) != 0), Start(TClock::now()), LastShown(Start) {}

double TProgressReporter::ElapsedSeconds() const { return Seconds(TClock::now() - Start); }

double TProgressReporter::FramesPerSecond() const {
  const double elapsed = ElapsedSeconds();
  return elapsed > 0 ? static_cast<double>(Done) / elapsed : 0.0;
}

void TProgressReporter::Update(int64_t framesDone) {
  Done = framesDone;
  const auto now = TClock::now();
  if (Seconds(now - LastShown) < (Terminal ? TerminalInterval : LineInterval)) return;
  LastShown = now;
  Show();
}

void TProgressReporter::Finish() {
  // Plain lines need no last word: the capture's own message follows.
  if (!Terminal) return;
  Show();
  std::fputc('\n', stderr);
}

void TProgressReporter::Show() {
  const double rate = FramesPerSecond();
  const std::string left = rate > 0 ? ClockText(static_cast<double>(Total - Done) / rate) : "--:--";
  if (Terminal) {
    const int filled = Total > 0 ? static_cast<int>(BarWidth * Done / Total) : 0;
    std::fprintf(stderr, "\r[%s%s] %lld/%lld frames  %.1f fps  %s left\033[K", std::string(filled, '#').c_str(),
                 std::string(BarWidth - filled, '.').c_str(), static_cast<long long>(Done),
                 static_cast<long long>(Total), rate, left.c_str());
  } else {
    std::fprintf(stderr, "zembrane-capture: %lld/%lld frames, %.1f fps, %s left\n", static_cast<long long>(Done),
                 static_cast<long long>(Total), rate, left.c_str());
  }
  std::fflush(stderr);
}
