// The picture as the demo draws it, with the built shader sources into an
// offscreen framebuffer: on the timeline (DrawFrame at the window's size) its
// symmetry, its grey and coloured stretches, its motion, its coverage and no
// NaN-black pixels; and root layouts that corner Newton's method.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "demo/driver.h"
#include "demo/offscreen.h"
#include "shader/shader.h"
#include "tests/support/process.h"

namespace {

constexpr int Width = DisplayWidth;
constexpr int Height = DisplayHeight;

using TPixels = std::vector<uint8_t>;

struct TRgb {
  int R, G, B;
};

TRgb PixelAt(const TPixels& frame, int x, int y, int width = Width) {
  const uint8_t* p = &frame[(static_cast<size_t>(y) * width + x) * 3];
  return {p[0], p[1], p[2]};
}

int Spread(TRgb c) { return std::max({c.R, c.G, c.B}) - std::min({c.R, c.G, c.B}); }
int Brightest(TRgb c) { return std::max({c.R, c.G, c.B}); }
bool IsBlack(TRgb c) { return c.R == 0 && c.G == 0 && c.B == 0; }

// Pure black pixels whose eight neighbours are all bright: what a NaN in the
// fragment program leaves in a smooth stretch of the picture.
int IsolatedBlackPixels(const TPixels& frame) {
  constexpr int Bright = 24;
  int count = 0;
  for (int y = 1; y + 1 < Height; ++y)
    for (int x = 1; x + 1 < Width; ++x) {
      if (!IsBlack(PixelAt(frame, x, y))) continue;
      bool surrounded = true;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if ((dx || dy) && Brightest(PixelAt(frame, x + dx, y + dy)) < Bright) surrounded = false;
      count += surrounded;
    }
  return count;
}

class PictureTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { Renderer = std::make_unique<TOffscreenRenderer>(Width, Height, BinFolder()); }
  static void TearDownTestSuite() {
    Frames.clear();
    Renderer.reset();
  }

  // The frame of this demo time, drawn once for the whole suite.
  static const TPixels& FrameAt(float demoTime) {
    auto found = Frames.find(demoTime);
    if (found == Frames.end()) found = Frames.emplace(demoTime, Renderer->Render(demoTime)).first;
    return found->second;
  }

  static std::unique_ptr<TOffscreenRenderer> Renderer;
  static std::map<float, TPixels> Frames;
};

std::unique_ptr<TOffscreenRenderer> PictureTest::Renderer;
std::map<float, TPixels> PictureTest::Frames;

// Across the timeline: the pulse pair alone, the inner pair gathering, the
// outer ring gathering, the full figure in grey and in colour, the
// dispersal, and the pulse pair alone again.
const float TimelineTimes[] = {0.0f, 5.0f, 20.5f, 39.0f, 45.0f, 62.0f, 85.0f, 100.5f, 101.5f, 105.0f};

TEST_F(PictureTest, IsPointSymmetricThroughTheWindowCentre) {
  constexpr int Tolerance = 2;
  for (float time : TimelineTimes) {
    const TPixels& frame = FrameAt(time);
    int asymmetric = 0, worst = 0;
    for (int y = 0; y < Height; ++y)
      for (int x = 0; x < Width; ++x) {
        const TRgb a = PixelAt(frame, x, y), b = PixelAt(frame, Width - 1 - x, Height - 1 - y);
        const int difference = std::max({std::abs(a.R - b.R), std::abs(a.G - b.G), std::abs(a.B - b.B)});
        worst = std::max(worst, difference);
        asymmetric += difference > Tolerance;
      }
    EXPECT_EQ(asymmetric, 0) << "at " << time << " s; largest difference " << worst;
  }
}

TEST_F(PictureTest, IsGreyBeforeSixtySecondsAndFromHundredOnColouredBetween) {
  const struct {
    float Time;
    bool Coloured;
  } cases[] = {
      {0.0f, false}, {19.5f, false}, {59.9f, false},  {60.1f, true},   {70.0f, true},
      {85.0f, true}, {99.9f, true},  {100.1f, false}, {109.9f, false},
  };
  for (const auto& c : cases) {
    const TPixels& frame = FrameAt(c.Time);
    int tinted = 0;
    for (int y = 0; y < Height; ++y)
      for (int x = 0; x < Width; ++x) tinted += Spread(PixelAt(frame, x, y)) > 0;
    if (c.Coloured)
      EXPECT_GT(tinted, Width * Height * 9 / 10) << "at " << c.Time << " s";
    else
      EXPECT_EQ(tinted, 0) << "at " << c.Time << " s";
  }
}

TEST_F(PictureTest, FigureMovesFromSecondToSecond) {
  constexpr int Changed = 8;  // levels, well above rounding
  for (float time : {2.0f, 19.0f, 38.5f, 50.0f, 70.0f, 90.0f, 100.5f, 106.0f}) {
    const TPixels& before = FrameAt(time);
    const TPixels& after = FrameAt(time + 1.0f);
    int moved = 0;
    for (size_t i = 0; i < before.size(); i += 3)
      moved += std::abs(before[i] - after[i]) > Changed || std::abs(before[i + 1] - after[i + 1]) > Changed ||
               std::abs(before[i + 2] - after[i + 2]) > Changed;
    EXPECT_GT(moved, Width * Height / 5) << "from " << time << " s to " << time + 1.0f << " s";
  }
}

// Magenta at full strength: a grey ramp never makes it, and the coloured ramp
// keeps every channel at 20 % of the brightest or more.
TEST_F(PictureTest, DrawsEveryPixel) {
  for (float time : {0.0f, 45.0f, 70.0f, 102.0f}) {
    Renderer->Render(time);
    GLint framebuffer = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    ASSERT_NE(framebuffer, 0) << "the renderer's framebuffer is no longer bound";
    glClearColor(1, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    uint8_t poison[4] = {};
    glReadPixels(Width / 2, Height / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, poison);
    ASSERT_EQ(poison[0] + poison[1] * 256 + poison[2] * 65536, 0xFF00FF) << "the clear did not reach the frame";

    const TPixels& frame = Renderer->Render(time);
    int unwritten = 0;
    for (int y = 0; y < Height; ++y)
      for (int x = 0; x < Width; ++x) {
        const TRgb c = PixelAt(frame, x, y);
        unwritten += c.R == 255 && c.G == 0 && c.B == 255;
      }
    EXPECT_EQ(unwritten, 0) << "at " << time << " s";
  }
}

TEST_F(PictureTest, HasNoNaNSpecklesOnTheTimeline) {
  // Besides the timeline: the pulse pair nearly on the centre at the start
  // of a bar (a double root), the inner pair's wobble switching on, the
  // outer ring arriving, and both wobbles switching off.
  std::vector<float> times(std::begin(TimelineTimes), std::end(TimelineTimes));
  times.insert(times.end(), {10.0f, 20.0f, 38.0f, 40.0f, 102.5f});
  for (float time : times) EXPECT_EQ(IsolatedBlackPixels(FrameAt(time)), 0) << "at " << time << " s";
}

// The program drawn with root layouts of the test's own choosing, on a
// 1024 x 576 framebuffer (1024 pixels per unit, so that pixel centres and
// roots placed on them are exact in single precision) and the colour ramp of
// 70 s: starts that land exactly on a root, roots that all coincide, and no
// roots at all.
class PictureRootLayoutTest : public testing::Test {
 protected:
  static constexpr int LayoutWidth = 1024, LayoutHeight = 576;
  static constexpr size_t RootRows = 20;
  using TRootRows = std::vector<std::array<float, 4>>;

  static void SetUpTestSuite() {
    Renderer = std::make_unique<TOffscreenRenderer>(LayoutWidth, LayoutHeight, BinFolder());
    const std::string folder = BinFolder() + "/";
    Program = std::make_unique<TShader>();
    if (!Program->Load(FileNameText(folder + VertexShaderFile), FileNameText(folder + FragmentShaderFile)))
      throw std::runtime_error("cannot read the shader sources in " + folder);
  }
  static void TearDownTestSuite() {
    Program.reset();
    Renderer.reset();
  }

  // The centre of pixel (x, y) as a point of the quad's space.
  static std::array<float, 2> PixelPoint(int x, int y) {
    return {0.5f + (x + 0.5f - LayoutWidth / 2) / LayoutWidth, 0.5f + (y + 0.5f - LayoutHeight / 2) / LayoutWidth};
  }

  // Rows row and mirror hold a pair mirrored through the centre, as the
  // demo's rows do.
  static void AddPair(TRootRows& rows, size_t row, size_t mirror, std::array<float, 2> point, float w) {
    rows.at(row) = {point[0], point[1], 1.0f, w};
    rows.at(mirror) = {1.0f - point[0], 1.0f - point[1], 1.0f, w};
  }

  static TRgb At(int x, int y) { return PixelAt(Layout, x, y, LayoutWidth); }

  static void Draw(const TRootRows& rows, int rootCount) {
    Renderer->Render(70.0f);  // the ramp of 70 s; leaves the framebuffer bound
    std::vector<float> flat;
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    Program->Enable();
    glUniform1i(Program->GetUniformLocation(u"ColorTable"), 0);
    glUniform1i(Program->GetUniformLocation(u"RootCount"), rootCount);
    glUniform4fv(Program->GetUniformLocation(u"Roots"), RootRows, flat.data());
    // The window-filling quad as the demo draws it.
    glBegin(GL_QUADS);
    glTexCoord2d(0, 0.21875);
    glVertex2d(0, 0);
    glTexCoord2d(1, 0.21875);
    glVertex2d(DisplayWidth, 0);
    glTexCoord2d(1, 0.78125);
    glVertex2d(DisplayWidth, DisplayHeight);
    glTexCoord2d(0, 0.78125);
    glVertex2d(0, DisplayHeight);
    glEnd();
    Program->Disable();
    std::vector<uint8_t> rgba(static_cast<size_t>(LayoutWidth) * LayoutHeight * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, LayoutWidth, LayoutHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    Layout.resize(static_cast<size_t>(LayoutWidth) * LayoutHeight * 3);
    for (int y = 0; y < LayoutHeight; ++y)
      for (int x = 0; x < LayoutWidth; ++x)
        for (int c = 0; c < 3; ++c)
          Layout[(static_cast<size_t>(y) * LayoutWidth + x) * 3 + c] =
              rgba[(static_cast<size_t>(LayoutHeight - 1 - y) * LayoutWidth + x) * 4 + c];
  }

  static std::unique_ptr<TOffscreenRenderer> Renderer;
  static std::unique_ptr<TShader> Program;
  static TPixels Layout;
};

std::unique_ptr<TOffscreenRenderer> PictureRootLayoutTest::Renderer;
std::unique_ptr<TShader> PictureRootLayoutTest::Program;
TPixels PictureRootLayoutTest::Layout;

TEST_F(PictureRootLayoutTest, NoPixelTurnsBlackWhereNewtonsMethodIsCornered) {
  const TRootRows none(RootRows, {0, 0, 0, 0});

  TRootRows onPixels = none;  // every root exactly on a pixel's start point
  AddPair(onPixels, 0, 2, PixelPoint(530, 300), 0.5f);
  AddPair(onPixels, 1, 3, PixelPoint(560, 320), 0.5f);
  for (int j = 0; j < 4; ++j) AddPair(onPixels, 4 + j, 8 + j, PixelPoint(650 + 40 * j, 400 - 30 * j), 0.0f);

  TRootRows coincident = none;  // all twelve on the centre: p = z^12
  for (size_t row = 0; row < 12; ++row) coincident[row] = {0.5f, 0.5f, 1.0f, row < 4 ? 0.5f : 0.0f};

  const struct {
    const char* Name;
    const TRootRows& Rows;
    int Count;
  } cases[] = {
      {"starts on roots", onPixels, 12},
      {"roots coincide", coincident, 12},
      {"no roots counted", onPixels, 0},
      {"all rows zero", none, 12},
  };
  for (const auto& c : cases) {
    Draw(c.Rows, c.Count);
    int black = 0;
    for (size_t i = 0; i < Layout.size(); i += 3) black += Layout[i] == 0 && Layout[i + 1] == 0 && Layout[i + 2] == 0;
    EXPECT_EQ(black, 0) << c.Name;
  }
}

// A start on a root has arrived: it is at least as bright as the starts
// around it, which take a step more, and not a speck of a slower colour.
TEST_F(PictureRootLayoutTest, StartOnARootIsAsBrightAsItsNeighbours) {
  TRootRows rows(RootRows, {0, 0, 0, 0});
  const int x = 530, y = 300;
  AddPair(rows, 0, 2, PixelPoint(x, y), 0.5f);
  AddPair(rows, 1, 3, PixelPoint(x + 60, y + 40), 0.5f);
  for (int j = 0; j < 4; ++j) AddPair(rows, 4 + j, 8 + j, PixelPoint(x + 150, y - 60 + 40 * j), 0.0f);
  Draw(rows, 12);
  // The root and its mirror image through the centre.
  for (auto [px, py] : {std::pair{x, y}, std::pair{LayoutWidth - 1 - x, LayoutHeight - 1 - y}}) {
    int dimmest = 255;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (dx || dy) dimmest = std::min(dimmest, Brightest(At(px + dx, py + dy)));
    EXPECT_GE(Brightest(At(px, py)), dimmest) << "at pixel " << px << ", " << py;
  }
}

}  // namespace
