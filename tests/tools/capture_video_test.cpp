// Videos from zembrane-capture, read back with ffprobe and ffmpeg: frame
// count, rate and length, the soundtrack beside them, the frames' content,
// and what an interrupt leaves.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo/driver.h"
#include "tests/tools/capture_fixture.h"

namespace {

// One AAC frame holds 1024 samples, so at 44100 Hz it lasts about 0.0232 s; an AAC track's length
// is a whole number of such frames, so audio durations are only compared to within one of them.
constexpr double AacFrameSeconds = 1024.0 / 44100.0;

// The limit given to every Wait on an ffmpeg or ffprobe run.
constexpr double ToolTimeout = 120;

// What one of ffmpeg's programs writes to standard output.
std::string Output(const std::string& program, const std::vector<std::string>& arguments) {
  // Each program runs from /usr/bin with "/" as its working folder, and only standard output is
  // returned. A failed run therefore shows up as empty or short output, which the callers'
  // expectations then catch.
  return TRunningTool("/usr/bin/" + program, arguments, "/").Wait(ToolTimeout).StdOut;
}

// One map of ffprobe's fields for each stream, keyed by codec_type.
std::map<std::string, std::map<std::string, std::string>> Probe(const std::string& path) {
  // -count_frames makes ffprobe decode each stream so that nb_read_frames holds the real frame
  // count. compact=p=0 prints one line per stream as key=value fields joined by '|', with no
  // section name in front.
  const std::string text =
      Output("ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                         "stream=codec_type,codec_name,pix_fmt,width,height,r_frame_rate,nb_read_frames,duration",
                         "-of", "compact=p=0", path});
  std::map<std::string, std::map<std::string, std::string>> streams;
  // Each line of output describes one stream.
  for (const std::string& line : Lines(text)) {
    std::map<std::string, std::string> fields;
    std::istringstream stream(line);
    for (std::string field; std::getline(stream, field, '|');) {
      const size_t equals = field.find('=');
      // A field is split at its first '=', so a value that itself contains '=' stays whole; a
      // field with no '=' is dropped.
      if (equals != std::string::npos) fields[field.substr(0, equals)] = field.substr(equals + 1);
    }
    // A second stream of the same codec_type replaces the first, so a file with two video streams
    // shows as a single entry. ExpectVideo's size check then sees fewer than two entries.
    streams[fields["codec_type"]] = fields;
  }
  return streams;
}

// A missing field reads as -1, so EXPECT_NEAR fails on it instead of std::stod throwing on an
// empty string.
double Number(const std::string& text) { return text.empty() ? -1 : std::stod(text); }

// The select filter keeps only frame number index, counted from 0; its comma is escaped because a
// bare comma would separate filters. The result is width x height x 3 bytes of RGB, or empty when
// the file has no such frame.
std::vector<uint8_t> DecodeFrame(const std::string& path, int index) {
  const std::string text =
      Output("ffmpeg", {"-v", "error", "-i", path, "-vf", "select=eq(n\\," + std::to_string(index) + ")", "-frames:v",
                        "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The loudest sample of the audio stream, in dB below full scale.
double MaxVolume(const std::string& path) {
  // volumedetect reports on the log rather than on standard output, so info level is needed and
  // stderr is read; -nostats keeps progress lines out of the text.
  const std::string text =
      TRunningTool("/usr/bin/ffmpeg",
                   {"-v", "info", "-nostats", "-i", path, "-map", "0:a", "-af", "volumedetect", "-f", "null", "-"}, "/")
          .Wait(ToolTimeout)
          .StdErr;
  const size_t at = text.find("max_volume: ");
  // The offset 12 skips "max_volume: ", and std::stod reads the number while ignoring the " dB"
  // after it.
  return at == std::string::npos ? 0 : std::stod(text.substr(at + 12));
}

// What ffprobe must find in a video of this many frames at this rate.
void ExpectVideo(const std::string& path, int width, int height, int frames, int rate) {
  auto streams = Probe(path);
  ASSERT_EQ(streams.size(), 2u) << path;
  auto& video = streams["video"];
  auto& audio = streams["audio"];
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["pix_fmt"], "yuv420p");
  EXPECT_EQ(video["width"], std::to_string(width));
  EXPECT_EQ(video["height"], std::to_string(height));
  EXPECT_EQ(video["r_frame_rate"], std::to_string(rate) + "/1");
  EXPECT_EQ(video["nb_read_frames"], std::to_string(frames));
  // Both streams are held to the length the frames imply, so the soundtrack must be cut to the
  // captured stretch.
  const double seconds = static_cast<double>(frames) / rate;
  EXPECT_NEAR(Number(video["duration"]), seconds, 0.5 / rate);
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_NEAR(Number(audio["duration"]), seconds, AacFrameSeconds + 0.001);
}

TEST(CaptureVideoTest, HoldsEveryFrameOfTheStretchWithTheSoundtrack) {
  TCaptureFolder folder;
  // Silence until 60 s, a tone after: each clip must carry its own stretch.
  const std::string music = folder.DataFolder() + "/" + MusicFile;
  // The generated track overwrites MusicFile in the data folder, and the capture reads that file.
  // Its tone has amplitude 0.5, which is about -6 dBFS, so the 60–61 s clip must peak above -12 dB
  // while the 10–10.4 s clip, all silence, must stay below -60 dB.
  Output("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc=if(gte(t\\,60)\\,0.5*sin(2*PI*440*t)\\,0):s=44100:d=62", "-c:a", "libvorbis", music});
  // one.mp4 spans 1 s at the default 60 fps, giving 60 frames; two.mp4 spans 0.4 s at 25 fps,
  // giving 10 frames. two.mp4 also exercises the "--size=value" spelling.
  const struct {
    std::vector<std::string> Arguments;
    int Frames, Rate;
    bool Loud;
  } cases[] = {
      {{"video", "one.mp4", "--size", "320x180", "--from", "60", "--to", "61"}, 60, 60, true},
      {{"video", "two.mp4", "--size=160x90", "--fps", "25", "--from", "10", "--to", "10.4"}, 10, 25, false},
  };
  for (const auto& c : cases) {
    const TToolExit exit = folder.Run(c.Arguments);
    ASSERT_EQ(exit.ExitCode, 0) << exit.StdErr;
    // The final stderr line must name the output and the exact frame count.
    EXPECT_NE(Lines(exit.StdErr)
                  .back()
                  .find("zembrane-capture: wrote " + c.Arguments[1] + ": " + std::to_string(c.Frames) + " frames"),
              std::string::npos)
        << exit.StdErr;
    // The height is the 16:9 height of the width: 320 gives 180, and 160 gives 90.
    const int width = c.Arguments[1] == "one.mp4" ? 320 : 160;
    ExpectVideo(folder.Work() / c.Arguments[1], width, width * 9 / 16, c.Frames, c.Rate);
    const double loudest = MaxVolume(folder.Work() / c.Arguments[1]);
    if (c.Loud)
      EXPECT_GT(loudest, -12) << c.Arguments[1];
    else
      EXPECT_LT(loudest, -60) << c.Arguments[1];
  }
  // Nothing but the two outputs may remain in the work folder, so no temporary or partial files
  // are left behind.
  EXPECT_EQ(folder.Work().Files(), (std::vector<std::string>{"one.mp4", "two.mp4"}));
  // Fast start: the index comes before the frames, for players that stream.
  std::ifstream file(folder.Work() / "one.mp4", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // If "moov" were missing, find would return npos, the largest value, and the comparison would
  // fail.
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
}

TEST(CaptureVideoTest, AFrameMatchesTheStillOfItsTime) {
  TCaptureFolder folder;
  ASSERT_EQ(folder.Run({"video", "clip.mp4", "--size", "320x180", "--from", "60", "--to", "61"}).ExitCode, 0);
  ASSERT_EQ(folder.Run({"still", "60.5", "still.png", "--size", "320x180"}).ExitCode, 0);
  const TRgbImage still = ReadPng(folder.Work() / "still.png");
  // Frame 30 of a clip from 60 s at 60 frames a second is the one at 60.5 s:
  // within the codec's loss of the still, and closer to it than either
  // neighbour, whose roots have moved on.
  const std::string clip = folder.Work() / "clip.mp4";
  // Both images are compared as raw RGB bytes of the same 320x180 size.
  const double difference = MeanAbsoluteDifference(DecodeFrame(clip, 30), still.Pixels);
  EXPECT_LT(difference, 6.0);
  for (const int neighbour : {29, 31})
    EXPECT_LT(difference, MeanAbsoluteDifference(DecodeFrame(clip, neighbour), still.Pixels)) << neighbour;
}

TEST(CaptureVideoTest, TheOutputsNameChoosesCodecsAndContainer) {
  TCaptureFolder folder;
  const struct {
    std::string Output, Video, PixelFormat, Audio;
  } cases[] = {
      {"clip.mkv", "ffv1", "bgr0", "flac"},  // FFV1's name for RGB it codes as such
      {"clip.webm", "vp9", "yuv420p", "opus"},
      {"CLIP.MP4", "h264", "yuv420p", "aac"},
  };
  // Every clip covers 0.5 s at the default 60 fps, which is 30 frames. "CLIP.MP4" shows that an
  // upper-case extension is accepted.
  for (const auto& c : cases) {
    const TToolExit exit = folder.Run({"video", c.Output, "--size", "160x90", "--from", "60", "--to", "60.5"});
    ASSERT_EQ(exit.ExitCode, 0) << exit.StdErr;
    auto streams = Probe(folder.Work() / c.Output);
    EXPECT_EQ(streams["video"]["codec_name"], c.Video) << c.Output;
    EXPECT_EQ(streams["video"]["pix_fmt"], c.PixelFormat) << c.Output;
    EXPECT_EQ(streams["video"]["nb_read_frames"], "30") << c.Output;
    EXPECT_EQ(streams["audio"]["codec_name"], c.Audio) << c.Output;
  }
  // An unknown extension is a usage error with exit code 2, and it is reported before any frame is
  // drawn.
  const TToolExit unknown = folder.Run({"video", "clip.avi"});
  EXPECT_EQ(unknown.ExitCode, 2);
  EXPECT_NE(
      unknown.StdErr.find("name it .mp4 (H.264 + AAC), .mkv (lossless FFV1 + FLAC), .webm (VP9 + Opus), or a folder"),
      std::string::npos)
      << unknown.StdErr;
}

// Lossless means every decoded frame is the still of its time, to the bit.
TEST(CaptureVideoTest, EveryFrameOfAMatroskaVideoEqualsItsStill) {
  TCaptureFolder folder;
  constexpr int Frames = 6;
  // The size is portrait (180x320), and 60.0 to 60.1 s at 60 fps gives the 6 frames counted below.
  ASSERT_EQ(folder.Run({"video", "clip.mkv", "--size", "180x320", "--from", "60", "--to", "60.1"}).ExitCode, 0);
  const std::string decoded =
      Output("ffmpeg", {"-v", "error", "-i", folder.Work() / "clip.mkv", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  // Each rgb24 frame takes 180 x 320 x 3 = 172800 bytes.
  const size_t frameBytes = 180 * 320 * 3;
  ASSERT_EQ(decoded.size(), Frames * frameBytes);
  for (int frame = 0; frame < Frames; ++frame) {
    // Frame n is drawn at the millisecond nearest to 60 s + n / 60 s.
    char time[32];
    // For frame 1, 1000 / 60 = 16.67 ms rounds to 17 ms, so the still is taken at "60.017".
    std::snprintf(time, sizeof time, "%.3f", 60.0 + std::round(frame * 1000.0 / 60) / 1000);
    ASSERT_EQ(folder.Run({"still", time, "still.png", "--size", "180x320"}).ExitCode, 0);
    const std::vector<uint8_t> still = ReadPng(folder.Work() / "still.png").Pixels;
    // The comparison is made inside EXPECT_TRUE so that a failure does not print both 172800-byte
    // frames.
    EXPECT_TRUE(std::string(still.begin(), still.end()) == decoded.substr(frame * frameBytes, frameBytes))
        << "frame " << frame << " at " << time;
  }
}

TEST(CaptureVideoTest, APngSequenceHoldsEveryFrameAndTheSoundtrackBeside) {
  TCaptureFolder folder;
  const struct {
    std::vector<std::string> Arguments;
    std::string Folder, First, Last, Soundtrack;
  } cases[] = {
      {{"video", "frames/", "--fps", "25", "--size", "320x180"}, "frames", "00000.png", "00024.png", "soundtrack.flac"},
      {{"video", "shots/take-%03d.png", "--fps", "10", "--size", "99x51"},
       "shots",
       "take-000.png",
       "take-009.png",
       "take.flac"},
      // Folders that are missing are made, however deep.
      {{"video", "deep/er/%04d.png", "--fps", "5", "--size", "32x18"},
       "deep/er",
       "0000.png",
       "0004.png",
       "soundtrack.flac"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.Arguments;
    // Every case spans exactly 1 s, so the number of frames equals the fps.
    arguments.insert(arguments.end(), {"--from", "10", "--to", "11"});
    const TToolExit exit = folder.Run(arguments);
    ASSERT_EQ(exit.ExitCode, 0) << exit.StdErr;
    const TTempFolder& work = folder.Work();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work / c.Folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Arguments[3] is the --fps value, so the folder must hold that many PNGs plus the one
    // soundtrack file.
    ASSERT_EQ(names.size(), static_cast<size_t>(std::stoi(c.Arguments[3]) + 1)) << c.Folder;
    EXPECT_EQ(names.front(), c.First);
    // The soundtrack sorts last: "soundtrack.flac" comes after names that start with digits, and
    // "take.flac" comes after "take-…" because '.' sorts after '-'. So the second-to-last name is
    // the last frame.
    EXPECT_EQ(names[names.size() - 2], c.Last);
    EXPECT_EQ(names.back(), c.Soundtrack);
    auto streams = Probe(work / c.Folder + "/" + c.Soundtrack);
    EXPECT_EQ(streams["audio"]["codec_name"], "flac");
    // The FLAC soundtrack must last the captured second to within 1 ms.
    EXPECT_NEAR(Number(streams["audio"]["duration"]), 1.0, 0.001);
  }
  // An odd size (99x51) is accepted for a PNG sequence; the even-size rule applies only to formats
  // whose row asks for it.
  EXPECT_EQ(ReadPng(folder.Work() / "shots/take-005.png").Width, 99);
}

TEST(CaptureVideoTest, AnInterruptLeavesAShorterPlayableVideoOrNone) {
  // A hang-up and a broken pipe on standard error stop it as Ctrl-C does.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    TCaptureFolder folder;
    // With no --from or --to, the whole 110 s demo is captured at 60 fps, which is 6600 frames.
    // That is why an interrupted run must keep fewer.
    TRunningTool tool = folder.Start({"video", "whole.mp4", "--size", "320x180"});
    // Stop it once its first progress line shows frames on their way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop polls every 50 ms. If no progress line appears within 60 s, the signal is sent
    // anyway.
    while (tool.StdErrSoFar().find(" frames, ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tool.Signal(signal);
    const TToolExit exit = tool.Wait(60);
    // Exit code 130 is expected whichever of the four signals was sent.
    EXPECT_EQ(exit.ExitCode, 130) << exit.StdErr;
    const std::string last = Lines(exit.StdErr).back();
    std::smatch kept;
    if (std::regex_match(
            last, kept,
            std::regex(R"(zembrane-capture: interrupted at frame (\d+); whole\.mp4 holds the first ([0-9.]+) s)"))) {
      const int frames = std::stoi(kept[1]);
      EXPECT_GT(frames, 0);
      EXPECT_LT(frames, 6600);
      // The seconds reported must match frames / 60 to within 5 ms, and the kept file is then
      // checked as a complete video of exactly that many frames.
      EXPECT_NEAR(std::stod(kept[2]), frames / 60.0, 0.005);
      ExpectVideo(folder.Work() / "whole.mp4", 320, 180, frames, 60);
      EXPECT_EQ(folder.Work().Files(), std::vector<std::string>{"whole.mp4"});
    } else {
      EXPECT_TRUE(std::regex_match(last, std::regex(R"(zembrane-capture: interrupted .*(no file written|removed.*))")))
          << last;
      // When no video is kept, the work folder must be left empty.
      EXPECT_TRUE(folder.Work().Files().empty());
    }
  }
}

}  // namespace
