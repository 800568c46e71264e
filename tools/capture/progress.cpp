// The progress line: frames done of the total, the recent rate, and the
// time left at that rate.
#include "tools/capture/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "tools/capture/messages.h"

namespace {

// The bar never takes more than LongestBar cells. A layout that would leave it fewer than
// ShortestBar cells is skipped for the next, shorter one.
constexpr int LongestBar = 30;
constexpr int ShortestBar = 5;
// Used when standard error is not a terminal, or when the terminal reports a width of zero.
constexpr int DefaultColumns = 80;
constexpr double TerminalInterval = 0.1;  // seconds between redraws
constexpr double LineInterval = 1.0;      // seconds between plain lines
constexpr double RecentSpan = 5.0;        // seconds the rate is taken over

double Seconds(std::chrono::steady_clock::duration span) { return std::chrono::duration<double>(span).count(); }

int TerminalColumns() {
  winsize size = {};
  // The width is asked of standard error, because that is where the line is drawn.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return DefaultColumns;
}

}  // namespace

std::string ClockText(double seconds) {
  // Negative input counts as zero, and the value is rounded to whole seconds: 3909 gives
  // "1:05:09", 247 gives "4:07", and 59.6 rounds to 60, which gives "1:00".
  const auto whole = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

std::string ProgressLine(int64_t done, int64_t total, double framesPerSecond, double secondsLeft, int columns,
                         const std::string& unit) {
  const std::string left = secondsLeft >= 0 ? ClockText(secondsLeft) : "--:--";
  char counts[48], rate[32];
  std::snprintf(counts, sizeof counts, "%lld/%lld", static_cast<long long>(done), static_cast<long long>(total));
  // Only the unit "frames" is shown as fps; any other unit, such as tiles, is shown per second.
  std::snprintf(rate, sizeof rate, unit == "frames" ? "%.1f fps" : "%.1f/s", framesPerSecond);
  // The last column stays free: a line that fills it wraps on some terminals.
  const int room = columns - 1;
  // Words drop out from the least needed as the terminal narrows.
  const std::string texts[] = {
      std::string(counts) + " " + unit + "  " + rate + "  " + left + " left",
      std::string(counts) + "  " + rate + "  " + left + " left",
      std::string(counts) + "  " + left + " left",
      std::string(counts),
  };
  for (const std::string& text : texts) {
    // The 3 covers the two brackets and the space after them. At 80 columns the room is 79, so a
    // 40-character text leaves 36, which is capped at 30.
    const int bar = std::min(LongestBar, room - static_cast<int>(text.size()) - 3);
    if (bar < ShortestBar) continue;
    // The product is taken in int64 before dividing. For example, 50 of 200 done on a 30-cell bar
    // fills 1500 / 200 = 7 cells.
    const int filled = total > 0 ? static_cast<int>(bar * done / total) : 0;
    return "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "] " + text;
  }
  // When even the bare counts leave no room for a bar, the counts are cut to fit. A room of zero
  // or less gives an empty line.
  return std::string(counts).substr(0, static_cast<size_t>(std::max(0, room)));
}

TProgressReporter::TProgressReporter(int64_t total, std::string unit)
    : Total(total),
      Unit(std::move(unit)),
      Terminal(isatty(STDERR_FILENO) != 0),
      Start(TClock::now()),
      LastShown(Start) {
  // A base sample at zero frames lets the recent rate be measured from the start before the window
  // fills.
  Recent.emplace_back(Start, 0);
}

double TProgressReporter::ElapsedSeconds() const { return Seconds(TClock::now() - Start); }

double TProgressReporter::FramesPerSecond() const {
  const double elapsed = ElapsedSeconds();
  return elapsed > 0 ? static_cast<double>(Done) / elapsed : 0.0;
}

double TProgressReporter::RecentFramesPerSecond() const {
  const double span = Seconds(Recent.back().first - Recent.front().first);
  return span > 0 ? static_cast<double>(Recent.back().second - Recent.front().second) / span : 0.0;
}

std::string TProgressReporter::Summary(int rate) const {
  return std::to_string(Done) + " frames (" + Fixed(static_cast<double>(Done) / rate, 2) + " s) in " +
         ClockText(ElapsedSeconds()) + ", " + Fixed(FramesPerSecond(), 1) + " frames per second";
}

void TProgressReporter::Update(int64_t framesDone) {
  Done = framesDone;
  const auto now = TClock::now();
  // The loop drops the oldest sample while the second oldest is already RecentSpan old. The window
  // therefore spans a little over RecentSpan seconds and always keeps at least two samples.
  Recent.emplace_back(now, Done);
  while (Recent.size() > 2 && Seconds(now - Recent[1].first) >= RecentSpan) Recent.pop_front();
  // LastShown starts at Start, so the first draw comes only after one interval has passed.
  if (Seconds(now - LastShown) < (Terminal ? TerminalInterval : LineInterval)) return;
  LastShown = now;
  Show();
}

void TProgressReporter::Finish() {
  // Plain lines need no last word: the capture's own message follows.
  if (!Terminal) return;
  // Finish draws without the interval check, so the last count is shown even if an update was
  // skipped.
  Show();
  std::fputc('\n', stderr);
}

void TProgressReporter::Show() {
  const double rate = RecentFramesPerSecond();
  // A rate of zero gives -1, which is shown as "--:--" instead of dividing by zero.
  const double left = rate > 0 ? static_cast<double>(Total - Done) / rate : -1;
  if (Terminal) {
    // The carriage return redraws from column one, and ESC [K clears whatever is left of a longer
    // earlier line.
    std::fprintf(stderr, "\r%s\033[K", ProgressLine(Done, Total, rate, left, TerminalColumns(), Unit).c_str());
  } else {
    Say(std::to_string(Done) + "/" + std::to_string(Total) + " " + Unit + ", " + Fixed(rate, 1) + " fps, " +
        (left >= 0 ? ClockText(left) : "--:--") + " left");
  }
  std::fflush(stderr);
}
