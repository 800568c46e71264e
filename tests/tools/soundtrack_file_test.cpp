// The built 8-Bit-Lurvo.ogg, decoded as the demo decodes it: length, level,
// loudness, drum timing and reproducible bytes; and the tool's command line.
#include <gtest/gtest.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "demo/color_table.h"
#include "demo/driver.h"
#include "tests/support/process.h"
#include "tools/soundtrack/score.h"
#include "tools/soundtrack/vorbis_writer.h"

namespace {

constexpr double Pi = 3.14159265358979323846;
// How far a detected drum onset may be from its step and still count as a hit.
constexpr double OnsetTolerance = 0.005;  // seconds

std::string TrackPath() { return BinFolder() + "/" + MusicFile; }

// Interleaved stereo, as libvorbisfile hands it out.
std::vector<int16_t> Decode(const std::string& path, int& channels, long& rate) {
  // ov_fopen returns zero on success; on failure there is nothing to clear.
  OggVorbis_File file;
  if (ov_fopen(path.c_str(), &file) != 0) throw std::runtime_error(path + ": not Ogg Vorbis");
  // Channels and rate are read from the current bitstream (-1) before any samples are decoded.
  channels = ov_info(&file, -1)->channels;
  rate = ov_info(&file, -1)->rate;
  std::vector<int16_t> samples;
  char buffer[16384];
  int section = 0;
  for (;;) {
    // The arguments ask for little-endian, 2-byte, signed samples. got is a count of bytes, so got
    // / 2 values are appended.
    const long got = ov_read(&file, buffer, sizeof buffer, 0, 2, 1, &section);
    // The decoder is cleared before throwing so its file is closed on the error path as well.
    if (got < 0) {
      ov_clear(&file);
      throw std::runtime_error(path + ": decoding failed");
    }
    if (got == 0) break;
    const int16_t* values = reinterpret_cast<const int16_t*>(buffer);
    samples.insert(samples.end(), values, values + got / 2);
  }
  ov_clear(&file);
  return samples;
}

std::string FindOnPath(const std::string& name) {
  // When PATH is unset, /usr/bin and then /bin are searched. The first executable match wins; an
  // empty string means none was found.
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(path, folder, ':'))
    if (access((folder + "/" + name).c_str(), X_OK) == 0) return folder + "/" + name;
  return "";
}

// Where drums start: the high band (above 5 kHz, where only the noise
// channel and the kick's click are strong) jumps in energy, comparing the
// 128 samples after a point with the 128 before it.
std::vector<double> DrumOnsets(const std::vector<int16_t>& stereo, long rate) {
  const size_t count = stereo.size() / 2;
  // These are the usual biquad high-pass coefficients with Q = 1/√2 (so alpha = sin w0 / √2), cut
  // off at 5 kHz.
  const double w0 = 2 * Pi * 5000.0 / rate, alpha = std::sin(w0) / std::sqrt(2.0), c = std::cos(w0);
  const double a0 = 1 + alpha;
  const double b0 = (1 + c) / 2 / a0, b1 = -(1 + c) / a0, b2 = b0, a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
  std::vector<double> energy(count + 1, 0.0);  // running sum of the high band squared
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t i = 0; i < count; ++i) {
    // Left and right are summed and divided by 65536, so two full-scale channels in phase reach
    // about ±1.
    const double x = (stereo[2 * i] + stereo[2 * i + 1]) / 65536.0;
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    // energy[i] is the high-band energy of samples before i, so any window's energy is the
    // difference of two entries.
    energy[i + 1] = energy[i] + y * y;
  }
  constexpr size_t Window = 128;
  constexpr double Jump = 6.0;
  std::vector<double> rise(count, 0.0);
  for (size_t i = Window; i + Window < count; ++i) {
    const double after = energy[i + Window] - energy[i], before = energy[i] - energy[i - Window];
    // A rise is recorded only where the window after carries more than 1e-7 per sample on average,
    // so near-silence cannot trigger an onset. The 1e-9 keeps a silent window before from dividing
    // by zero.
    if (after > 1e-7 * Window) rise[i] = after / (before + 1e-9);
  }
  // Onsets closer together than 20 ms (882 samples at 44100 Hz) are merged.
  const size_t guard = static_cast<size_t>(0.02 * rate);
  std::vector<double> onsets;
  size_t last = 0;
  for (size_t i = Window; i + Window < count; ++i) {
    if (rise[i] < Jump || (!onsets.empty() && i - last <= guard)) continue;
    const size_t end = std::min(count, i + guard);
    // A point is kept only if no later point within the guard rises higher. max_element returns
    // the first of equal maxima, so a tie keeps the earliest point.
    if (std::max_element(rise.begin() + i, rise.begin() + end) != rise.begin() + i) continue;
    onsets.push_back(double(i) / rate);
    last = i;
  }
  return onsets;
}

double StepSeconds(int bar, int step) { return double(StepSample(bar, step)) / SampleRate; }

class BuiltTrack : public testing::Test {
 protected:
  // The track is decoded once and shared by every BuiltTrack test through these statics.
  static void SetUpTestSuite() { Samples = new std::vector<int16_t>(Decode(TrackPath(), Channels, Rate)); }
  static void TearDownTestSuite() {
    delete Samples;
    Samples = nullptr;
  }
  static std::vector<int16_t>* Samples;
  static int Channels;
  static long Rate;
};
std::vector<int16_t>* BuiltTrack::Samples = nullptr;
int BuiltTrack::Channels = 0;
long BuiltTrack::Rate = 0;

TEST_F(BuiltTrack, Lasts110SecondsWithoutClippingOrOffset) {
  ASSERT_EQ(Channels, 2);
  ASSERT_EQ(Rate, 44100);
  // Samples are interleaved, so half the count is the number of frames.
  const double seconds = double(Samples->size() / 2) / Rate;
  EXPECT_GE(seconds, 110.0);
  EXPECT_LE(seconds, 110.5);

  // The -1 dBFS ceiling is 32768 x 10^(-1/20), about 29205.
  const double ceiling = 32768.0 * std::pow(10.0, -1.0 / 20.0);
  int peak = 0;
  double sums[2] = {0, 0};
  for (size_t i = 0; i < Samples->size(); ++i) {
    peak = std::max(peak, std::abs(int((*Samples)[i])));
    // Even indices are the left channel and odd indices the right, so each sum gives that
    // channel's DC offset.
    sums[i % 2] += (*Samples)[i];
  }
  EXPECT_LT(peak, ceiling) << "peak " << 20 * std::log10(peak / 32768.0) << " dBFS";
  RecordProperty("PeakDbfs", std::to_string(20 * std::log10(peak / 32768.0)));
  // Each channel's mean must stay within 0.1% of full scale.
  for (double sum : sums) EXPECT_LT(std::abs(sum / (Samples->size() / 2) / 32768.0), 1e-3);
}

TEST_F(BuiltTrack, LoudnessIsMinus14Lufs) {
  const std::string ffmpeg = FindOnPath("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is not installed";
  const TProgramExit run = RunProgram(
      {ffmpeg, "-hide_banner", "-nostats", "-i", TrackPath(), "-af", "ebur128", "-f", "null", "-"}, "/", 120);
  // On failure, only the last 2000 characters of stderr are shown.
  ASSERT_EQ(run.ExitCode, 0) << run.StdErr.substr(run.StdErr.size() - std::min<size_t>(run.StdErr.size(), 2000));
  // The ebur128 summary comes after its running log, so the last "Summary:" is searched for and
  // then the "I:" line after it.
  const size_t summary = run.StdErr.rfind("Summary:");
  ASSERT_NE(summary, std::string::npos);
  const size_t integrated = run.StdErr.find("I:", summary);
  ASSERT_NE(integrated, std::string::npos);
  // std::stod skips the spaces after "I:" and stops before " LUFS".
  const double lufs = std::stod(run.StdErr.substr(integrated + 2));
  RecordProperty("IntegratedLufs", std::to_string(lufs));
  EXPECT_NEAR(lufs, -14.0, 1.0);
}

TEST_F(BuiltTrack, DrumsHitTheirStepsInBars24To39) {
  const std::vector<double> onsets = DrumOnsets(*Samples, Rate);
  // Returns the distance in seconds to the closest detected onset, or 1e9 when there are none.
  auto nearest = [&onsets](double t) {
    double best = 1e9;
    for (double onset : onsets) best = std::min(best, std::abs(onset - t));
    return best;
  };
  double worst = 0;
  auto expectHit = [&](int bar, int step) {
    const double error = nearest(StepSeconds(bar, step));
    worst = std::max(worst, error);
    EXPECT_LE(error, OnsetTolerance) << "no drum at bar " << bar << " step " << step;
  };
  for (int bar = 24; bar < 32; ++bar)
    for (int step = 0; step < StepsPerBar; ++step)
      if (BeatPattern[step]) expectHit(bar, step);
  // In bars 32–39, every fourth step must have a hit.
  for (int bar = 32; bar < 40; ++bar)
    for (int step = 0; step < StepsPerBar; step += 4) expectHit(bar, step);

  // Whatever starts in these bars, starts on a step.
  int counted = 0;
  for (double onset : onsets) {
    if (onset < StepSeconds(24, 0) || onset >= StepSeconds(40, 0)) continue;
    ++counted;
    // The onset is rounded to the nearest step counted from the start of bar 0, and its distance
    // from that step is the error.
    const int global = static_cast<int>(std::lround(onset / StepSeconds(0, 1)));
    const double error = std::abs(onset - StepSeconds(0, global));
    worst = std::max(worst, error);
    EXPECT_LE(error, OnsetTolerance) << "an onset off the steps at " << onset << " s";
  }
  // There must be at least 8 x 7 + 8 x 4 = 88 onsets in bars 24 to 39.
  EXPECT_GE(counted, 8 * 7 + 8 * 4);
  RecordProperty("WorstOnsetErrorMs", std::to_string(worst * 1000));
}

TEST(Soundtrack, SameSourcesGiveTheSameBytes) {
  // Two renders and encodes must give the same bytes, and those bytes must match the built file,
  // so the build is reproducible.
  const std::string first = EncodeOggVorbis(RenderSoundtrack(), SoundtrackVorbisSettings());
  const std::string second = EncodeOggVorbis(RenderSoundtrack(), SoundtrackVorbisSettings());
  EXPECT_TRUE(first == second);
  EXPECT_TRUE(first == ReadFileBytes(TrackPath())) << "the built file is not what these sources make";
}

TEST(SoundtrackTool, RejectsBadArgumentsWithUsage) {
  const std::string tool = BinFolder() + "/zembrane-soundtrack";
  TTempFolder folder;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{tool}, {tool, "a.ogg", "b.ogg"}, {tool, ""}, {tool, "--help"}}) {
    const TProgramExit run = RunProgram(args, folder.Path(), 30);
    EXPECT_EQ(run.ExitCode, 2) << args.size();
    EXPECT_EQ(run.StdErr, "usage: zembrane-soundtrack OUT.ogg\n");
  }
}

TEST(SoundtrackTool, WritesTheTrackOrSaysWhyNot) {
  const std::string tool = BinFolder() + "/zembrane-soundtrack";
  TTempFolder folder;
  const TProgramExit made = RunProgram({tool, folder / "music.ogg"}, folder.Path(), 60);
  EXPECT_EQ(made.ExitCode, 0) << made.StdErr;
  EXPECT_TRUE(ReadFileBytes(folder / "music.ogg") == ReadFileBytes(TrackPath()));

  // The tool does not create the missing folder, so the write fails with exit 1.
  const std::string unwritable = folder / "missing/music.ogg";
  const TProgramExit failed = RunProgram({tool, unwritable}, folder.Path(), 60);
  EXPECT_EQ(failed.ExitCode, 1);
  EXPECT_EQ(failed.StdErr, unwritable + ": cannot be written\n");
}

}  // namespace
