#include "demo/roots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "demo/driver.h"

void ReferenceRoots(float t, float (&rows)[20][4]);

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr float Sentinel = 7.0f;

struct Point {
  float x, y;
};

// Where a root of radius 2 sits at angle 90 + 45k degrees, k = 0..7: the
// outer ring's places at DemoTime 0, turning counter-clockwise on screen.
const Point Compass[8] = {
    {2.5f, 0.5f},  {1.91421356f, -0.914213562f}, {0.5f, -1.5f}, {-0.914213562f, -0.914213562f},
    {-1.5f, 0.5f}, {-0.914213562f, 1.91421356f}, {0.5f, 2.5f},  {1.91421356f, 1.91421356f},
};

// DemoTime as the driver derives it from the millisecond clock.
float ClockTime(int32_t ms) { return static_cast<float>(static_cast<double>(ms) * static_cast<double>(0.001f)); }

double BarPhase(float t) { return std::fmod(static_cast<double>(t), 2.5) / 2.5; }

double Radius(int row) { return std::hypot(RootTable[row][0] - 0.5, RootTable[row][1] - 0.5); }

uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

class RootsTest : public ::testing::Test {
 protected:
  // Every element starts as a value no root can take, so a row left
  // unwritten, or a row written that must not be, shows.
  void SetUp() override {
    for (auto& row : RootTable)
      for (float& v : row) v = Sentinel;
    RootCount = 0;
  }
  void TearDown() override {
    std::memset(RootTable, 0, sizeof RootTable);
    RootCount = 0;
  }
};

TEST_F(RootsTest, StartsOnTheCircleOfRadiusTwoWithThePulsePairOnTheCentre) {
  UpdateRoots(0.0f);

  EXPECT_EQ(RootCount, 12);
  const float expected[12][4] = {
      {2.5f, 0.5f, 1, 0.5f},  {0.5f, 0.5f, 1, 0.5f},
      {-1.5f, 0.5f, 1, 0.5f}, {0.5f, 0.5f, 1, 0.5f},
      {2.5f, 0.5f, 1, 0},     {1.91421356f, -0.914213562f, 1, 0},
      {0.5f, -1.5f, 1, 0},    {-0.914213562f, -0.914213562f, 1, 0},
      {-1.5f, 0.5f, 1, 0},    {-0.914213562f, 1.91421356f, 1, 0},
      {0.5f, 2.5f, 1, 0},     {1.91421356f, 1.91421356f, 1, 0},
  };
  for (int row = 0; row < 12; ++row)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(RootTable[row][c], expected[row][c]) << "row " << row << " column " << c;
}

// At whole bar positions n the figure has turned by 45n degrees, so a root
// at radius exactly 2 lands exactly on one of the compass places.
TEST_F(RootsTest, RadiusIsExactlyTwoBeforeGatheringAndAfterDispersal) {
  struct Case {
    float time;
    bool inner, outer;  // which groups sit at radius 2 then
  };
  const Case cases[] = {
      {10.0f, true, true},  {15.0f, true, true},  {17.5f, true, true},  {35.0f, false, true}, {37.5f, false, true},
      {102.5f, true, true}, {105.0f, true, true}, {110.0f, true, true}, {112.5f, true, true}, {120.0f, true, true},
  };
  for (const Case& c : cases) {
    UpdateRoots(c.time);
    const int turn = static_cast<int>(c.time / 2.5f) % 8;
    for (int row = 0; row < 12; ++row) {
      const bool inner = row == 0 || row == 2;
      if ((inner && !c.inner) || (row >= 4 && !c.outer) || row == 1 || row == 3) continue;
      const Point& p = Compass[(turn + (inner ? 2 * row : row - 4)) % 8];
      EXPECT_EQ(RootTable[row][0], p.x) << "t " << c.time << " row " << row;
      EXPECT_EQ(RootTable[row][1], p.y) << "t " << c.time << " row " << row;
    }
  }
}

TEST_F(RootsTest, RadiusStaysTwoUpToTheStartOfEachGathering) {
  // Last clock values before bar positions 7.5 and 15.2.
  for (float t : {ClockTime(18749), ClockTime(37999)}) {
    UpdateRoots(t);
    const bool innerToo = t < 18.75f;
    for (int row = 0; row < 12; ++row) {
      if (row == 1 || row == 3 || (row < 4 && !innerToo)) continue;
      EXPECT_NEAR(Radius(row), 2.0, 6e-7) << "t " << t << " row " << row;
    }
  }
}

// Each wobble switches on at full strength at the start of its first bar
// and off at the start of bar 41; the radius jumps by the wobble's sine.
TEST_F(RootsTest, WobbleSwitchesAtBarBoundaries) {
  const double sin5 = std::sin(5 * Pi / 180), sin50 = std::sin(50 * Pi / 180);
  const double sinLate = std::sin((360 * BarPhase(ClockTime(102499)) + 50) * Pi / 180);
  struct Case {
    float time;
    int row;
    double radius, tolerance;
  };
  const Case cases[] = {
      {ClockTime(19999), 0, 1.075, 2e-3},
      {20.0f, 0, 1.075 + 0.05 * sin50, 1e-6},
      {20.0f, 2, 1.075 + 0.05 * sin50, 1e-6},
      {ClockTime(39999), 4, 0.4768, 2e-3},
      {ClockTime(39999), 5, 0.4768, 2e-3},
      {40.0f, 4, 0.4768 + 0.03 * sin5, 1e-5},
      {40.0f, 5, 0.4768 - 0.03 * sin5, 1e-5},
      {40.0f, 10, 0.4768 + 0.03 * sin5, 1e-5},
      {40.0f, 11, 0.4768 - 0.03 * sin5, 1e-5},
      {40.0f, 0, 0.15 + 0.05 * sin50, 1e-6},
      {ClockTime(102499), 0, 2.0 + 0.05 * sinLate, 1e-6},
      {ClockTime(102499), 6, 2.0 + 0.03 * std::sin((360 * BarPhase(ClockTime(102499)) + 5) * Pi / 180), 1e-6},
  };
  for (const Case& c : cases) {
    UpdateRoots(c.time);
    EXPECT_NEAR(Radius(c.row), c.radius, c.tolerance + 3e-7) << "t " << c.time << " row " << c.row;
  }
}

TEST(SmoothRamp, IsZeroBeforeOneAfterAndACubicBetween) {
  struct Case {
    float lo, hi, x;
    double expected;
  };
  const Case cases[] = {
      {7.5f, 8.5f, 7.5f, 0.0},      {7.5f, 8.5f, 8.5f, 1.0},      {7.5f, 8.5f, 8.0f, 0.5},
      {7.5f, 8.5f, 7.75f, 0.15625}, {7.5f, 8.5f, 8.25f, 0.84375}, {7.5f, 8.5f, 0.0f, 0.0},
      {7.5f, 8.5f, 7.4999f, 0.0},   {7.5f, 8.5f, 8.5001f, 1.0},   {7.5f, 8.5f, 44.0f, 1.0},
      {15.2f, 16.2f, 15.2f, 0.0},   {15.2f, 16.2f, 16.2f, 1.0},   {15.2f, 16.2f, 3.0f, 0.0},
      {39.8f, 40.8f, 40.3f, 0.5},   {39.8f, 40.8f, 39.8f, 0.0},   {39.8f, 40.8f, 40.8f, 1.0},
      {39.8f, 40.8f, 45.0f, 1.0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SmoothRamp(c.lo, c.hi, c.x), c.expected) << c.lo << ".." << c.hi << " at " << c.x;
}

// Every clock value over the whole run and beyond the last frame, plus the
// neighbouring floats of each switching instant, against the plain -O0
// reference: this is what catches an optimiser that drops a rounding.
TEST_F(RootsTest, MatchesThePlainReferenceBitForBit) {
  std::vector<float> times;
  for (int32_t ms = 0; ms <= 112000; ++ms) times.push_back(ClockTime(ms));
  for (float edge : {18.75f, 20.0f, 21.25f, 38.0f, 40.0f, 40.5f, 99.5f, 102.0f, 102.5f, 110.0f}) {
    float below = edge, above = edge;
    for (int k = 0; k < 200; ++k) {
      below = std::nextafter(below, 0.0f);
      above = std::nextafter(above, 200.0f);
      times.push_back(below);
      times.push_back(above);
    }
  }

  size_t mismatches = 0;
  for (float t : times) {
    float expected[20][4];
    ReferenceRoots(t, expected);
    UpdateRoots(t);
    for (int row = 0; row < 12; ++row)
      for (int c = 0; c < 4; ++c)
        if (Bits(RootTable[row][c]) != Bits(expected[row][c]) && ++mismatches <= 10)
          ADD_FAILURE() << "t " << t << " row " << row << " column " << c << ": " << RootTable[row][c]
                        << " != " << expected[row][c];
  }
  EXPECT_EQ(mismatches, 0u) << "of " << times.size() * 48 << " elements";
  RecordProperty("ComparedTimes", static_cast<int>(times.size()));
}

TEST_F(RootsTest, KeepsItsShapeAtEveryTime) {
  const int pairs[][2] = {{0, 2}, {1, 3}, {4, 8}, {5, 9}, {6, 10}, {7, 11}};
  for (int32_t ms = 0; ms <= 112000; ms += 7) {
    const float t = ClockTime(ms);
    SetUp();
    UpdateRoots(t);
    ASSERT_EQ(RootCount, 12);

    for (int row = 0; row < 12; ++row) {
      ASSERT_EQ(RootTable[row][2], 1.0f) << "t " << t << " row " << row;
      ASSERT_EQ(RootTable[row][3], row < 4 ? 0.5f : 0.0f) << "t " << t << " row " << row;
    }
    for (int row = 12; row < RootTableRows; ++row)
      for (float v : RootTable[row]) ASSERT_EQ(v, Sentinel) << "t " << t << " row " << row;

    for (const auto& p : pairs)
      for (int c = 0; c < 2; ++c)
        ASSERT_NEAR(RootTable[p[0]][c] - 0.5, 0.5 - RootTable[p[1]][c], 1e-6)
            << "t " << t << " rows " << p[0] << "/" << p[1];

    // Neighbours on the ring wobble in opposite directions by the same
    // amount, while the wobble is on.
    const int bar = static_cast<int>(std::floor(t / 2.5f));
    const double wobble = bar >= 16 && bar <= 40 ? 0.03 * std::sin((360 * BarPhase(t) + 5) * Pi / 180) : 0.0;
    for (int j = 1; j < 8; ++j)
      ASSERT_NEAR(Radius(4 + j) - Radius(4 + j - 1), j % 2 ? -2 * wobble : 2 * wobble, 1.5e-6)
          << "t " << t << " j " << j;

    // The pulse pair never strays more than 0.3 from the centre.
    ASSERT_LE(Radius(1), 0.3 + 1e-6) << "t " << t;
  }
}

TEST_F(RootsTest, SameTimeWritesTheSameBits) {
  for (float t : {0.0f, 19.999f, 20.0f, 57.123f, 102.5f, 111.0f}) {
    UpdateRoots(t);
    float first[RootTableRows][4];
    std::memcpy(first, RootTable, sizeof first);
    UpdateRoots(t + 13.7f);
    UpdateRoots(t);
    EXPECT_EQ(std::memcmp(first, RootTable, sizeof first), 0) << "t " << t;
  }
}

}  // namespace
