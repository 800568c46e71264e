// The line through an output's reports, by itself: reports that tell, an
// excursion that comes back, and a shift that lasts, each seen from when
// the line says the frames are heard.
#include "platform/sound/output_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int Rate = 44100;
constexpr int64_t BufferFrames = 1024;
// How far ahead of its time the output asks for a frame.
constexpr double Queue = 0.1;

// The least a shift must have lasted to be taken.
constexpr double Sustained = TOutputClock::ShiftAgreement * TOutputClock::ShiftSustainSeconds;

struct TStep {
  double From, Length, Size;  // seconds of output; Length 0: lasts to the end
};

TEST(OutputClockTest, TheLineHoldsForExcursionsAndTakesAShiftOnce) {
  const struct {
    const char* Name;
    std::vector<TStep> Steps;
    int Shifts;
    double ShiftAt;  // when the shift may be taken, at the earliest (seconds of output)
  } cases[] = {
      {"reports that tell", {}, 0, 0},
      {"an excursion of 40 ms for a second that comes back", {{5, 1.0, 0.040}}, 0, 0},
      {"a lasting shift of 100 ms", {{5, 0, 0.100}}, 1, 5 + Sustained},
      {"a lasting shift of -30 ms", {{5, 0, -0.030}}, 1, 5 + Sustained},
      {"a step of 5 ms, too small to be one", {{5, 0, 0.005}}, 0, 0},
  };
  for (const auto& c : cases) {
    TOutputClock line(Rate);
    int shifts = 0;
    double lastError = 0;
    for (int64_t frame = 0; frame < 20 * Rate; frame += BufferFrames) {
      const double played = static_cast<double>(frame) / Rate;
      double heard = 50 + played;
      for (const TStep& step : c.Steps)
        if (played >= step.From && (step.Length == 0 || played < step.From + step.Length)) heard += step.Size;
      const TOutputClock::THeard said = line.HeardAt(frame, heard, heard - Queue);
      if (said.Shift) {
        ++shifts;
        EXPECT_GE(played, c.ShiftAt) << c.Name;
        EXPECT_LE(played, c.ShiftAt + 0.5) << c.Name;
      }
      lastError = said.At - heard;
      // Until a shift is taken, the line stays where the frames were heard
      // before a step beyond the bound, whatever the reports say meanwhile.
      const bool beyond = !c.Steps.empty() && std::abs(c.Steps[0].Size) > TOutputClock::ShiftSeconds;
      if (shifts == 0 && beyond && played >= c.Steps[0].From) {
        EXPECT_NEAR(said.At, 50 + played, 0.001) << c.Name << " at " << played;
      }
    }
    EXPECT_EQ(shifts, c.Shifts) << c.Name;
    // At the end the line is where the frames are heard again.
    EXPECT_NEAR(lastError, 0, 1e-4) << c.Name;
  }
}

}  // namespace
