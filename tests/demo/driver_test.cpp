/*
 * Checks that demo time is the difference of two 32-bit millisecond readings, taken across a wrap,
 * times float 0.001, and that the demo is over at 110 s.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "demo/driver.h"

namespace {

TEST(DriverTest, DemoTimeFollowsTheMillisecondClockAcrossAWrap) {
  struct {
    int32_t Start, Reading;
    float Expected;
  } cases[] = {
      {0, 0, 0.0f},
      {1000, 3500, 2.5f},
      {0, 1, static_cast<float>(0.001f)},
      // The product is rounded once from its exact double value.
      {0, 109999, static_cast<float>(109999.0 * static_cast<double>(0.001f))},
      {std::numeric_limits<int32_t>::max() - 499, std::numeric_limits<int32_t>::min() + 500, 1.0f},
      {-1000, 1000, 2.0f},
      {static_cast<int32_t>(0xFFFFF000u), 0x00000E00, static_cast<float>(7680.0 * static_cast<double>(0.001f))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DemoTimeFromClock(c.Reading, c.Start), c.Expected) << c.Start << " -> " << c.Reading;
}

TEST(DriverTest, TheDemoEndsAtOneHundredAndTenSeconds) {
  // 109999 ms is just short of the end, and 110000 ms is the first reading at which it counts as
  // over.
  EXPECT_FALSE(IsDemoOver(DemoTimeFromClock(109999, 0)));
  EXPECT_TRUE(IsDemoOver(DemoTimeFromClock(110000, 0)));
  EXPECT_TRUE(IsDemoOver(DemoTimeFromClock(250000, 0)));
  EXPECT_FALSE(IsDemoOver(0.0f));
}

}  // namespace
