// The offscreen renderer in this process, and zembrane-capture run as a
// program: stills, its command line, and the failures it reports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo/driver.h"
#include "demo/offscreen.h"
#include "tests/tools/capture_fixture.h"
#include "tools/capture/progress.h"

namespace {

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the caller reads it or starts a renderer on it.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Paints each pixel with its texture coordinate and the uploaded root count,
// so orientation, coverage and scaling can be read back.
constexpr const char* CoordinateVertexShader =
    "void main() { gl_TexCoord[0] = gl_MultiTexCoord0; gl_Position = ftransform(); }\n";
// Blue carries RootCount / 20, so the count 12 that the first test expects reads back as 0.6 of
// full scale, about 153 out of 255.
constexpr const char* CoordinateFragmentShader =
    "uniform int RootCount;\n"
    "void main() { gl_FragColor = vec4(gl_TexCoord[0].s, gl_TexCoord[0].t, float(RootCount) / 20.0, 1.0); }\n";

// A temporary folder holding only the shader files it is given; a null source leaves that file
// out, which is how RefusesUnusableShaderSources makes a renderer meet a missing file. The folder
// lasts as long as the struct.
struct TShaderFolder {
  TTempFolder Folder;
  TShaderFolder(const char* vertex, const char* fragment) {
    if (vertex) WriteFile(Folder / VertexShaderFile, vertex);
    if (fragment) WriteFile(Folder / FragmentShaderFile, fragment);
  }
};

TEST(OffscreenRendererTest, DrawsTheQuadUprightAndUnstretchedAtAnySize) {
  TShaderFolder data(CoordinateVertexShader, CoordinateFragmentShader);
  // The three sizes are 16:9, portrait and wider than 16:9, so each way the layout can differ from
  // the window's own shape is drawn.
  for (auto [width, height] : {std::pair{64, 36}, std::pair{30, 50}, std::pair{80, 30}}) {
    TOffscreenRenderer renderer(width, height, data.Folder.Path());
    const std::vector<uint8_t>& frame = renderer.Render(12.5f);
    // Frames are tightly packed RGB with no row padding: 64x36 gives 6912 bytes.
    ASSERT_EQ(frame.size(), static_cast<size_t>(width * height * 3));
    // Pixel centres in the window's space, 1280 units across the window in
    // both directions, then in the quad's texture space.
    const TFrameView view = LayoutFrame(width, height).View;
    // Square pixels: the view spans the same number of window units per output pixel across as
    // down.
    EXPECT_DOUBLE_EQ((view.Right - view.Left) / width, (view.Bottom - view.Top) / height);
    int worst = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // Sampling at x + 0.5 takes each pixel's centre, which is where the rasteriser evaluates
        // the interpolated texture coordinate.
        const double s = (view.Left + (x + 0.5) * (view.Right - view.Left) / width) / 1280;
        // t is offset by 0.21875 of the quad, so a view y of 0 maps to t = 0.21875 and a view y of
        // 720 to 0.21875 + 720 / 1280 = 0.78125.
        const double t = 0.21875 + (view.Top + (y + 0.5) * (view.Bottom - view.Top) / height) / 1280;
        // Colours saturate at 0 and 1, so coordinates outside that range are clamped before
        // scaling to 255.
        const double expected[3] = {std::clamp(s, 0.0, 1.0) * 255, std::clamp(t, 0.0, 1.0) * 255, 12.0 / 20.0 * 255};
        // Row-major with three bytes per pixel; the size_t cast keeps the offset from being
        // computed in int.
        const uint8_t* pixel = &frame[(static_cast<size_t>(y) * width + x) * 3];
        for (int c = 0; c < 3; ++c)
          worst = std::max(worst, static_cast<int>(std::lround(std::fabs(pixel[c] - expected[c]))));
      }
    EXPECT_LE(worst, 1) << width << "x" << height;
  }
}

// Each case must make the constructor throw std::runtime_error: a missing vertex file, a missing
// fragment file, or a fragment shader that does not compile.
TEST(OffscreenRendererTest, RefusesUnusableShaderSources) {
  const struct {
    const char* Vertex;
    const char* Fragment;
    const char* Named;  // what the message must name; null: any info log
  } cases[] = {
      {nullptr, CoordinateFragmentShader, VertexShaderFile},
      {CoordinateVertexShader, nullptr, FragmentShaderFile},
      {CoordinateVertexShader, "void main() { gl_FragColor = undefinedThing; }\n", nullptr},
  };
  for (const auto& c : cases) {
    TShaderFolder data(c.Vertex, c.Fragment);
    try {
      TOffscreenRenderer renderer(32, 18, data.Folder.Path());
      // Reaching this line means the constructor did not throw; ADD_FAILURE records that and lets
      // the loop go on to the next case.
      ADD_FAILURE() << "no failure for " << (c.Named ? c.Named : "a broken fragment shader");
    } catch (const std::runtime_error& failure) {
      const std::string message = failure.what();
      EXPECT_FALSE(message.empty());
      // A missing file must be named by its full path on one line; for the compile failure only a
      // non-empty message is required.
      if (c.Named) {
        EXPECT_NE(message.find(data.Folder / c.Named), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      }
    }
  }
}

using TPixels = std::vector<uint8_t>;

// Copies a width by height rectangle out of an RGB frame that is frameWidth pixels wide, one row
// at a time, so the result is packed as a frame of that width. Nothing is checked: the rectangle
// must lie inside the frame. The long cast keeps the row offset out of int arithmetic.
TPixels Crop(const TPixels& frame, int frameWidth, int left, int top, int width, int height) {
  TPixels part;
  for (int y = top; y < top + height; ++y) {
    const auto row = frame.begin() + (static_cast<long>(y) * frameWidth + left) * 3;
    part.insert(part.end(), row, row + width * 3);
  }
  return part;
}

// The frame at a time when the picture is colourful out to its edges.
constexpr float ColourfulTime = 60.5f;

// LayoutFrame fits the window at its own aspect into any output shape. Each case checks the
// layout's numbers, then checks that the frame at that shape holds, at the layout's offset, the
// very bytes the window-sized render gives.
TEST(OffscreenRendererTest, AnyShapeShowsTheWholeWindowUnstretchedAtItsCentre) {
  TCaptureFolder folder;
  const struct {
    int Width, Height;
    int WindowWidth, WindowHeight, Left, Top;
  } cases[] = {
      {320, 320, 320, 180, 0, 70},  // square
      {180, 320, 176, 99, 2, 111},  // portrait; the window's width a multiple of 16
      {400, 180, 320, 180, 40, 0},  // wider than 16:9
      {320, 180, 320, 180, 0, 0},   // 16:9: the window itself
  };
  for (const auto& c : cases) {
    const TFrameLayout layout = LayoutFrame(c.Width, c.Height);
    EXPECT_EQ(layout.WindowWidth, c.WindowWidth);
    EXPECT_EQ(layout.WindowHeight, c.WindowHeight);
    EXPECT_EQ(layout.Left, c.Left);
    EXPECT_EQ(layout.Top, c.Top);
    TOffscreenRenderer window(c.WindowWidth, c.WindowHeight, folder.DataFolder());
    const TPixels expected = window.Render(ColourfulTime);
    TOffscreenRenderer shaped(c.Width, c.Height, folder.DataFolder());
    const TPixels frame = shaped.Render(ColourfulTime);
    const TPixels centre = Crop(frame, c.Width, c.Left, c.Top, c.WindowWidth, c.WindowHeight);
    int differ = 0;
    // Counts differing bytes rather than a tolerance, so the centre must match bit for bit.
    for (size_t i = 0; i < centre.size(); ++i) differ += centre[i] != expected[i];
    EXPECT_EQ(differ, 0) << c.Width << "x" << c.Height;
    // No bars: the corner rows and columns outside the window vary.
    const TPixels topRow = Crop(frame, c.Width, 0, 0, c.Width, 1);
    const TPixels leftColumn = Crop(frame, c.Width, 0, 0, 1, c.Height);
    // A spread of more than 16 in the top row and left column shows that picture is drawn there
    // rather than a flat bar. In the 16:9 case both lie inside the window itself.
    for (const TPixels* edge : {&topRow, &leftColumn}) {
      const auto [low, high] = std::minmax_element(edge->begin(), edge->end());
      EXPECT_GT(*high - *low, 16) << c.Width << "x" << c.Height;
    }
  }
}

// Each output pixel of a supersampled frame is the rounded mean of the
// samples the frame drawn that many times larger has in its place.
TEST(OffscreenRendererTest, SupersamplingAveragesTheLargerFrame) {
  TCaptureFolder folder;
  // A grid of 2 or 3 means 4 or 9 samples per output pixel; the renderer's fourth argument takes
  // that count, grid × grid.
  for (const int grid : {2, 3}) {
    TOffscreenRenderer large(160 * grid, 90 * grid, folder.DataFolder());
    const TPixels samples = large.Render(ColourfulTime);
    TOffscreenRenderer supersampled(160, 90, folder.DataFolder(), grid * grid);
    const TPixels frame = supersampled.Render(ColourfulTime);
    TPixels expected(frame.size());
    for (int y = 0; y < 90; ++y)
      for (int x = 0; x < 160; ++x)
        for (int c = 0; c < 3; ++c) {
          int sum = 0;
          for (int sy = 0; sy < grid; ++sy)
            for (int sx = 0; sx < grid; ++sx) sum += samples[((y * grid + sy) * 160 * grid + x * grid + sx) * 3 + c];
          // Adding half the divisor before integer division rounds to nearest: a sum of 10 over 4
          // samples gives (10 + 2) / 4 = 3.
          expected[(y * 160 + x) * 3 + c] = static_cast<uint8_t>((sum + grid * grid / 2) / (grid * grid));
        }
    EXPECT_TRUE(frame == expected) << grid << "x" << grid;
  }
}

// Tiles of any size add up to the frame drawn whole, to the bit.
TEST(OffscreenRendererTest, TilesMakeTheSameFrameAsOneDrawing) {
  TCaptureFolder folder;
  const struct {
    int Width, Height, Samples, TileLimit;
  } cases[] = {{320, 180, 1, 64}, {200, 200, 4, 90}, {150, 100, 9, 40}};
  for (const auto& c : cases) {
    TOffscreenRenderer whole(c.Width, c.Height, folder.DataFolder(), c.Samples);
    const TPixels expected = whole.Render(ColourfulTime);
    // The fifth argument limits tile size, so each of these frames must be drawn in pieces; the
    // cases pair it with 1, 4 and 9 samples.
    TOffscreenRenderer tiled(c.Width, c.Height, folder.DataFolder(), c.Samples, c.TileLimit);
    int tiles = 0;
    // The callback runs once per tile, and more than four calls show that the limit really split
    // the frame.
    const TPixels frame = tiled.Render(ColourfulTime, [&] { ++tiles; });
    EXPECT_GT(tiles, 4);
    EXPECT_TRUE(frame == expected) << c.Width << "x" << c.Height << " with " << c.Samples << " samples";
  }
}

// The size may come as "--size WxH" or "--size=WxH" and before or after the positional time and
// output; without it a still is 1280x720.
TEST(CaptureStillTest, WritesTheFrameOfItsTimeAtTheRequestedSize) {
  TCaptureFolder folder;
  const struct {
    std::vector<std::string> Arguments;
    std::string Output;
    int Width, Height;
  } cases[] = {
      {{"still", "60.5", "default.png"}, "default.png", 1280, 720},
      {{"still", "60.5", "large.png", "--size", "1920x1080"}, "large.png", 1920, 1080},
      {{"still", "--size=320x180", "60.5", "small.png"}, "small.png", 320, 180},
      {{"still", "60.5", "portrait.png", "--size", "90x160", "--samples", "4"}, "portrait.png", 90, 160},
  };
  for (const auto& c : cases) {
    const TToolExit exit = folder.Run(c.Arguments);
    ASSERT_EQ(exit.ExitCode, 0) << c.Output << ": " << exit.StdErr;
    EXPECT_EQ(exit.StdErr, "");
    const TRgbImage image = ReadPng(folder.Work() / c.Output);
    EXPECT_EQ(image.Width, c.Width);
    EXPECT_EQ(image.Height, c.Height);
  }
  // Only the finished files, with the permissions the umask gives.
  EXPECT_EQ(folder.Work().Files(), (std::vector<std::string>{"default.png", "large.png", "portrait.png", "small.png"}));
  // umask can only be read by setting it, so it is set to 0 and at once put back.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat status;
  ASSERT_EQ(stat((folder.Work() / "small.png").c_str(), &status), 0);
  // With a umask of 022 this expects 0644: the tool adds no permission bits of its own.
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);

  // The file holds the renderer's frame of the clock reading 60500 ms, upright.
  TOffscreenRenderer renderer(320, 180, folder.DataFolder());
  // The argument "60.5" must select the same demo time as a clock reading of 60500 ms with the
  // second argument 0, and a difference of 0.0 means the PNG holds exactly the renderer's bytes.
  const std::vector<uint8_t>& frame = renderer.Render(DemoTimeFromClock(60500, 0));
  EXPECT_EQ(MeanAbsoluteDifference(ReadPng(folder.Work() / "small.png").Pixels, frame), 0.0);
  // The portrait still was written with --samples 4, so it is compared with a 90x160 renderer
  // taking 4 samples.
  TOffscreenRenderer supersampled(90, 160, folder.DataFolder(), 4);
  EXPECT_EQ(MeanAbsoluteDifference(ReadPng(folder.Work() / "portrait.png").Pixels,
                                   supersampled.Render(DemoTimeFromClock(60500, 0))),
            0.0);
}

// Without any display the tool draws through EGL; on the same GL driver the
// picture is the same to the bit.
TEST(CaptureStillTest, NeedsNoDisplayAndDrawsTheSameWithout) {
  TCaptureFolder folder;
  TChildSetup headless;
  headless.Environment = {"DISPLAY", "WAYLAND_DISPLAY"};
  // Both a landscape and a portrait size are tried, since the layout differs between them.
  for (const std::string size : {"320x180", "180x320"}) {
    const TToolExit shown = folder.Run({"still", "60.5", "shown.png", "--size", size});
    // Only the second run gets the headless setup; the two write different names so both files
    // exist for the comparison, and the next size overwrites them.
    const TToolExit hidden = folder.Run({"still", "60.5", "headless.png", "--size", size}, 60, headless);
    ASSERT_EQ(shown.ExitCode, 0) << shown.StdErr;
    ASSERT_EQ(hidden.ExitCode, 0) << hidden.StdErr;
    EXPECT_EQ(hidden.StdErr, "");
    const TRgbImage withDisplay = ReadPng(folder.Work() / "shown.png");
    EXPECT_TRUE(ReadPng(folder.Work() / "headless.png").Pixels == withDisplay.Pixels) << size;
  }
}

// Every bad command line exits with status 2 and three lines on standard error: the reason after
// "zembrane-capture: ", then a usage line that begins with the still form. None of them may leave
// a file.
TEST(CaptureArgumentsTest, BadArgumentsGiveTheUsageAndStatusTwo) {
  TCaptureFolder folder;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"photo", "1", "x.png"},
      {"still"},
      {"still", "1"},
      {"still", "1", "x.png", "y.png"},
      {"still", "soon", "x.png"},
      {"still", "-1", "x.png"},
      {"still", "110", "x.png"},
      {"still", "nan", "x.png"},
      {"still", "1", "x.png", "--size"},
      {"still", "1", "x.png", "--size", "1280"},
      {"still", "1", "x.png", "--size", "0x720"},
      {"still", "1", "x.png", "--size", "1280x-720"},
      {"still", "1", "x.png", "--size", "99999x720"},
      {"still", "1", "x.png", "--fps", "30"},
      {"still", "1", "x.png", "--samples", "3"},
      {"still", "1", "x.png", "--samples", "0"},
      {"still", "1", "x.png", "--samples", "81"},
      {"video"},
      {"video", "x.mp4", "y.mp4"},
      {"video", "x.mp4", "--size", "321x180"},
      {"video", "x.mp4", "--fps", "0"},
      {"video", "x.mp4", "--fps", "29.97"},
      {"video", "x.mp4", "--from", "61", "--to", "60"},
      {"video", "x.mp4", "--from", "60", "--to", "60.001"},
      {"video", "x.mp4", "--to", "111"},
      {"video", "x.mp4", "--ffmpeg="},
      {"video", "x.mp4", "--verbose"},
      // Frame numbers wider than any frame count needs, or padded with
      // spaces, would once have been cut short in the names.
      {"video", "frames/%40d.png", "--size", "16x16", "--fps", "10", "--to", "1"},
      {"video", "frames/%36d.png", "--size", "16x16", "--fps", "10", "--to", "1"},
      {"video", "frames/%010d.png", "--size", "16x16", "--fps", "10", "--to", "1"},
      {"video", "frames/%5d.png", "--size", "16x16", "--fps", "10", "--to", "1"},
      {"video", "frames/%05d/x.png", "--size", "16x16", "--fps", "10", "--to", "1"},
      // Too few digits for the frames: names that sort out of order.
      {"video", "frames/%02d.png", "--size", "16x16", "--fps", "240", "--to", "1"},
      // Pictures larger than ffmpeg takes, refused before any drawing.
      {"video", "x.mkv", "--size", "16384x16384", "--ffmpeg", "/bin/false"},
      {"video", "x.webm", "--size", "16256x16384", "--ffmpeg", "/bin/false"},
  };
  for (const auto& arguments : cases) {
    std::string shown;
    for (const std::string& argument : arguments) shown += " " + argument;
    const TToolExit exit = folder.Run(arguments);
    // shown joins the arguments so a failing case can be told apart in the test output.
    EXPECT_EQ(exit.ExitCode, 2) << shown;
    const std::vector<std::string> lines = Lines(exit.StdErr);
    ASSERT_EQ(lines.size(), 3u) << shown << "\n" << exit.StdErr;
    EXPECT_EQ(lines[0].rfind("zembrane-capture: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("usage: zembrane-capture still TIME OUT.png", 0), 0u) << lines[1];
  }
  // Checked once after all cases: no refused command created anything, not even the frames/
  // folder.
  EXPECT_TRUE(folder.Work().Files().empty());

  // One second at 240 fps makes 240 frames, which %02d cannot number in sorting order; the message
  // names the pattern, the count and the width to use.
  const TToolExit narrow = folder.Run({"video", "f/%02d.png", "--fps", "240", "--to", "1"});
  EXPECT_EQ(Lines(narrow.StdErr).front(),
            "zembrane-capture: f/%02d.png numbers 240 frames with 2 digits, so their names would not sort in order: "
            "use %03d or wider");
  const TToolExit large = folder.Run({"video", "x.mp4", "--size", "16384x16384"});
  EXPECT_EQ(
      Lines(large.StdErr).front().rfind("zembrane-capture: ffmpeg takes no video frame as large as 16384x16384", 0), 0u)
      << large.StdErr;

  // --help succeeds even though no output is given, and its usage goes to standard output, not
  // standard error.
  const TToolExit help = folder.Run({"video", "--help"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_EQ(help.StdOut.rfind("usage: zembrane-capture", 0), 0u) << help.StdOut;
  EXPECT_EQ(help.StdErr, "");

  // --version is honoured even though the still lacks its output name.
  const TToolExit version = folder.Run({"still", "1", "--version"});
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_EQ(version.StdOut.rfind("zembrane-capture (Zembrane Lurvo) ", 0), 0u) << version.StdOut;
  EXPECT_EQ(version.StdErr, "");
}

// The bar never wraps, however narrow the terminal; words it can spare go
// first, the count last.
TEST(CaptureProgressTest, TheLineFitsTheTerminal) {
  const struct {
    int Columns;
    std::string Line;
  } cases[] = {
      {80, "[###############...............] 3300/6600 frames  58.2 fps  1:53 left"},
      {50, "[####.....] 3300/6600 frames  58.2 fps  1:53 left"},
      {40, "[###...] 3300/6600  58.2 fps  1:53 left"},
      {30, "[###...] 3300/6600  1:53 left"},
      {12, "3300/6600"},
      {5, "3300"},
  };
  for (const auto& c : cases) {
    // Arguments are frames done, frames in all, frames per second, seconds left and columns; 113
    // seconds shows as 1:53. At 80 columns the bar has 30 cells, and half done fills 15 of them.
    const std::string line = ProgressLine(3300, 6600, 58.2, 113, c.Columns);
    EXPECT_EQ(line, c.Line) << c.Columns;
    // Strictly less than the column count, so the last column always stays free.
    EXPECT_LT(line.size(), static_cast<size_t>(c.Columns));
  }
  // Nothing done yet: a rate of 0 shows as 0.0 fps, and seconds left of −1 shows the time as
  // --:--.
  EXPECT_EQ(ProgressLine(0, 6600, 0, -1, 80), "[..............................] 0/6600 frames  0.0 fps  --:-- left");
}

// Standard error less the progress lines a slow start may have shown.
// Every failure is one line naming its cause, a status of 1, and no file.
TEST(CaptureFailureTest, SaysWhatFailedAndLeavesNoFile) {
  // The usual video command line, spread into each case that varies the encoder or the data
  // folder.
  const std::string video[] = {"video", "clip.mp4", "--size", "64x36"};
  const struct {
    TCaptureFolder::TContents Contents;
    std::vector<std::string> Arguments;
    std::string Cause;
  } cases[] = {
      {{}, {"still", "5", "/nonexistent-folder/x.png"}, "cannot write /nonexistent-folder/x.png (No such file"},
      {{}, {"still", "5", "."}, "cannot write . (it is a folder)"},
      {{false, true}, {"still", "5", "x.png"}, "OstrikVertex.txt: cannot be opened (No such file"},
      {{}, {"video", "/nonexistent-folder/x.mp4"}, "cannot write /nonexistent-folder/x.mp4 (No such file"},
      {{true, false}, {video[0], video[1], video[2], video[3]}, "8-Bit-Lurvo.ogg (No such file"},
      {{false, true}, {video[0], video[1], video[2], video[3]}, "OstrikVertex.txt: cannot be opened"},
      {{},
       {video[0], video[1], video[2], video[3], "--ffmpeg", "/nonexistent/ffmpeg"},
       "cannot start the encoder '/nonexistent/ffmpeg' (No such file"},
      {{}, {video[0], video[1], video[2], video[3], "--ffmpeg", "/bin/false"}, "'/bin/false' failed (exit status 1)"},
      {{}, {video[0], video[1], video[2], video[3], "--ffmpeg", "ENCODER"}, "failed (exit status 3): the disk is full"},
      {{}, {video[0], video[1], video[2], video[3], "--ffmpeg", "KILLED"}, "failed (ended by signal 9)"},
      // A sequence's soundtrack is read back as a video is.
      {{},
       {"video", "frames/", "--size", "16x16", "--to", "1", "--ffmpeg", "true"},
       "cannot write frames/soundtrack.flac (the encoder left a broken file: it is empty)"},
      {{},
       {"video", "frames/", "--size", "16x16", "--to", "1", "--ffmpeg", "NOISE"},
       "cannot write frames/soundtrack.flac (the encoder left a broken file: it is not a FLAC file)"},
      {{},
       {video[0], video[1], video[2], video[3], "--ffmpeg", "TRUNCATING"},
       "cannot write clip.mp4 (the encoder left a broken file: its 'ftyp' box is cut short)"},
  };
  for (const auto& c : cases) {
    TCaptureFolder folder(c.Contents);
    // Encoders that read a few frames and then fail or die, and one that
    // lies.
    std::vector<std::string> arguments = c.Arguments;
    // The placeholder names are replaced by scripts written into the data folder and made
    // executable, so the tool meets an encoder that fails in a known way.
    for (std::string& argument : arguments) {
      if (argument == "ENCODER") {
        argument = folder.DataFolder() + "/failing-encoder";
        // Reads part of the frames, then exits 3 with a message, which the tool must pass on after
        // the exit status.
        std::ofstream(argument) << "#!/bin/sh\nhead -c 100000 >/dev/null\necho 'the disk is full' >&2\nexit 3\n";
        chmod(argument.c_str(), 0755);
      } else if (argument == "TRUNCATING") {
        // Says it succeeded, over a file whose first box stops after its header.
        argument = folder.DataFolder() + "/truncating-encoder";
        // Drains its input, finds its last argument, strips a "file:" prefix and writes an
        // eight-byte header whose size claims more than is there.
        std::ofstream(argument) << "#!/bin/sh\ncat >/dev/null\nfor last; do :; done\n"
                                   "printf '\\000\\000\\003\\350ftyp' >\"${last#file:}\"\nexit 0\n";
        chmod(argument.c_str(), 0755);
      } else if (argument == "NOISE") {
        argument = folder.DataFolder() + "/noise-encoder";
        // Never reads its input and writes 1000 random bytes where the soundtrack should go, then
        // reports success.
        std::ofstream(argument) << "#!/bin/sh\nfor last; do :; done\n"
                                   "head -c 1000 /dev/urandom >\"${last#file:}\"\nexit 0\n";
        chmod(argument.c_str(), 0755);
      } else if (argument == "KILLED") {
        argument = folder.DataFolder() + "/killed-encoder";
        // Kills itself with signal 9 partway through the frames, so the tool sees death by a
        // signal rather than an exit status.
        std::ofstream(argument) << "#!/bin/sh\nhead -c 100000 >/dev/null\nkill -9 $$\n";
        chmod(argument.c_str(), 0755);
      }
    }
    const TToolExit exit = folder.Run(arguments, 60);
    EXPECT_EQ(exit.ExitCode, 1) << c.Cause << "\n" << exit.StdErr;
    // After the progress lines are removed, exactly one line may remain.
    const std::vector<std::string> lines = FailureLines(exit.StdErr);
    ASSERT_EQ(lines.size(), 1u) << exit.StdErr;
    EXPECT_EQ(lines[0].rfind("zembrane-capture: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.Cause), std::string::npos) << lines[0];
    // Even encoders that wrote output before failing must leave the work folder empty.
    EXPECT_TRUE(folder.Work().Files().empty()) << c.Cause;
  }
}

// The music file is replaced with text, so the encoder fails on the soundtrack; the one failure
// line must name the encoder, its exit status 1 and the music file.
TEST(CaptureFailureTest, AnEncoderThatCannotReadTheSoundtrackIsReported) {
  TCaptureFolder folder;
  // trunc replaces the whole file, so nothing of the real soundtrack is left for the encoder to
  // read.
  std::ofstream(folder.DataFolder() + "/" + MusicFile, std::ios::trunc) << "not an Ogg Vorbis file";
  const TToolExit exit = folder.Run({"video", "clip.mp4", "--size", "64x36"}, 60);
  EXPECT_EQ(exit.ExitCode, 1);
  const std::vector<std::string> lines = FailureLines(exit.StdErr);
  ASSERT_EQ(lines.size(), 1u) << exit.StdErr;
  EXPECT_NE(lines[0].find("the encoder 'ffmpeg' failed (exit status 1): "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(MusicFile), std::string::npos) << lines[0];
  EXPECT_TRUE(folder.Work().Files().empty());
}

}  // namespace
