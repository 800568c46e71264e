// The clocked playback driven by model outputs: a consumer that plays
// frames at a steady rate, with gaps, a late start or a fast clock, and
// that reports when each buffer is heard: exactly, with jitter (as when the
// moments SDL asks for data are all there is to go by), or with excursions
// that come back (as a sound server's timing under load). What counts is
// which music frame is heard when, and how often the music moves.
#include "platform/sound/playback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sound/pulse_timing.h"
#include "tests/support/process.h"

namespace {

constexpr int Rate = 44100;
constexpr double MusicStart = 100.0;  // the clock reading at which the music starts
constexpr int64_t Period = 30000;     // frames, longer than any error to be found
// The offset the playback leaves alone, and a frame.
constexpr double DeadBand = TClockedPlayback::DeadBandSeconds + 1.0 / Rate;

// Music whose frames say which they are: frame f holds f mod Period in
// both channels.
struct TNumberedMusic {
  std::vector<int16_t> Samples;
  TDecodedMusic Decoded;
  explicit TNumberedMusic(double seconds) : Samples(static_cast<size_t>(seconds * Rate) * 2) {
    for (size_t f = 0; f < Samples.size() / 2; ++f)
      Samples[2 * f] = Samples[2 * f + 1] = static_cast<int16_t>(f % Period);
    Decoded.Samples = Samples.data();
    Decoded.Channels = 2;
    Decoded.SampleRate = Rate;
    Decoded.DecodedFrames = Samples.size() / 2;
    Decoded.Finished = true;
  }
};

struct TExcursion {
  double From, Length, Size;  // output seconds
};

// A sink that stood still from output second From for Length seconds,
// and then caught up with where it was, but for Residue: the frames due
// meanwhile are asked for as it comes back, too late, and dropped.
struct TCatchUp {
  double From, Length, Residue;
};

// The model output: it plays its frame f at Heard(f) on the clock, asks
// for it Queue seconds before, and reports that give or take its jitter
// and excursions.
struct TModelOutput {
  double FirstHeard = MusicStart - 3;           // the output opens as the music loads
  double Speed = 1;                             // the device clock against the system clock
  std::vector<std::pair<double, double>> Gaps;  // from which output second on, how long
  std::vector<TCatchUp> CatchUps;
  double Jitter = 0;  // reported up to this much early or late
  std::vector<TExcursion> Excursions;
  size_t BufferFrames = 882;
  double Queue = 0.15;  // a sound server's: 150 ms

  double Heard(int64_t frame) const {
    const double played = static_cast<double>(frame) / (Rate * Speed);
    double heard = FirstHeard + played;
    for (const auto& [from, length] : Gaps)
      if (played >= from) heard += length;
    for (const TCatchUp& c : CatchUps)
      if (played >= c.From) heard += c.Residue;
    return heard;
  }
  double Asked(int64_t frame) const {
    const double asked = Heard(frame) - Queue;
    for (const TCatchUp& c : CatchUps)
      if (asked >= FirstHeard + c.From && asked < FirstHeard + c.From + c.Length) return FirstHeard + c.From + c.Length;
    return asked;
  }
  double Astray(int64_t frame) const {
    const double played = static_cast<double>(frame) / (Rate * Speed);
    double astray = 0;
    for (const TExcursion& e : Excursions)
      if (played >= e.From && played < e.From + e.Length) astray += e.Size;
    return astray;
  }
};

struct TPlayed {
  std::vector<int16_t> Frames;  // channel 0 of every frame handed out
  std::vector<double> Heard;    // when each was heard
  std::vector<double> Bends;    // the rate's bend for each buffer, and when its first frame was heard
  std::vector<double> BendHeard;
  int Moves = 0;
};

TPlayed Play(const TDecodedMusic& music, const TModelOutput& output, double seconds) {
  TClockedPlayback playback(music);
  std::mt19937 random(1);
  std::uniform_real_distribution<double> jitter(-output.Jitter, output.Jitter);
  TPlayed played;
  bool started = false;
  std::vector<int16_t> buffer(output.BufferFrames * 2);
  for (int64_t frame = 0; static_cast<double>(frame) < seconds * Rate;
       frame += static_cast<int64_t>(output.BufferFrames)) {
    const double heard = output.Heard(frame);
    if (!started && output.Asked(frame) >= MusicStart) {
      playback.Start(MusicStart);
      started = true;
    }
    playback.Fill(buffer.data(), output.BufferFrames, heard + jitter(random) + output.Astray(frame),
                  output.Asked(frame));
    played.Bends.push_back(playback.Bend());
    played.BendHeard.push_back(heard);
    for (size_t i = 0; i < output.BufferFrames; ++i) {
      played.Frames.push_back(buffer[2 * i]);
      played.Heard.push_back(output.Heard(frame + static_cast<int64_t>(i)));
    }
  }
  played.Moves = playback.Moves();
  return played;
}

// How far frame i is from the music the clock asks for when it is heard,
// in seconds (positive: ahead).
double Error(const TPlayed& played, size_t i) {
  const auto wanted = static_cast<int64_t>(std::llround((played.Heard[i] - MusicStart) * Rate));
  int64_t difference = (played.Frames[i] - wanted % Period + Period) % Period;
  if (difference >= Period / 2) difference -= Period;
  return static_cast<double>(difference) / Rate;
}

// The largest error over the frames heard from a clock reading on. Frames
// played between two music frames hold a value between their numbers,
// which says nothing where the numbers wrap.
double LargestError(const TPlayed& played, double from) {
  double largest = 0;
  for (size_t i = 0; i < played.Frames.size(); i += 97) {
    const int64_t wanted = std::llround((played.Heard[i] - MusicStart) * Rate) % Period;
    const bool nearWrap = wanted < 1000 || wanted > Period - 1000;
    if (played.Heard[i] >= from && !nearWrap) largest = std::max(largest, std::abs(Error(played, i)));
  }
  return largest;
}

// The largest bend of the rate over the buffers heard from a clock reading on.
double LargestBend(const TPlayed& played, double from) {
  double largest = 0;
  for (size_t k = 0; k < played.Bends.size(); ++k)
    if (played.BendHeard[k] >= from) largest = std::max(largest, std::abs(played.Bends[k]));
  return largest;
}

// Under a cent: what a listener does not hear as a bent note.
constexpr double SettledBend = 0.0005;
// Reports that stray 50 ms at random (the moments SDL asks for data) leave
// the line's own slope astray by a few hundredths of a percent.
constexpr double GuessedBend = 0.0025;

TEST(PlaybackTest, TheMusicIsOneStreamThatMovesOnlyForARealLoss) {
  const TNumberedMusic music(40);
  const auto output = [](const std::function<void(TModelOutput&)>& change) {
    TModelOutput o;
    change(o);
    return o;
  };
  const struct {
    const char* Name;
    TModelOutput Output;
    int Moves;
    // From `settled` on, and after every loss. Requests that stray 50 ms
    // leave the estimate of when they are heard a few ms astray.
    double Bound;
    // The largest bend over the same stretch: a device clock 0.3 % off
    // needs its 0.3 %, one that tells needs none.
    double Bend;
    // Seconds after the music starts from which both hold: the line learns
    // a clock 0.3 % off in about 10 s.
    double Settled = 5;
    // And seconds after the sound comes back from a gap: a step too short to
    // be told from an excursion is taken once it has lasted, one the output
    // tells of at once.
    double Back = 4;
  } cases[] = {
      // clang-format off
      {"a steady output that tells", output([](TModelOutput&) {}), 0, 1.0 / Rate, 0},
      {"an output that starts late", output([](TModelOutput& o) { o.FirstHeard = MusicStart + 0.25; }), 0, 1.0 / Rate, 0},
      {"a PipeWire stream: a quantum of 2048, a sink 0.02 % fast", output([](TModelOutput& o) {
         o.BufferFrames = 2048, o.Speed = 1.0002; }), 0, DeadBand, SettledBend},
      {"an underrun of 100 ms", output([](TModelOutput& o) { o.Gaps = {{10, 0.1}}; }), 1, 1.0 / Rate, 0},
      {"three underruns", output([](TModelOutput& o) { o.Gaps = {{8, 0.05}, {12, 0.5}, {16, 0.02}}; }), 3, 1.0 / Rate, 0},
      {"a gap of 5 ms, taken up by the rate", output([](TModelOutput& o) { o.Gaps = {{10, 0.005}}; }), 0, 0.006, SettledBend},
      {"a device clock 0.3 % fast", output([](TModelOutput& o) { o.Speed = 1.003; }), 0, 0.007, 0.0035, 12},
      {"a device clock 0.3 % slow", output([](TModelOutput& o) { o.Speed = 0.997; }), 0, 0.007, 0.0035, 12},
      {"reports that stray 25 ms for a while and come back", output([](TModelOutput& o) {
         o.Excursions = {{6, 0.3, 0.025}, {9, 0.6, -0.028}, {14, 0.2, 0.1}}; }), 0, 0.005, SettledBend},
      {"reports that stray 50 ms", output([](TModelOutput& o) {
         o.Jitter = 0.05, o.BufferFrames = 4096; }), 0, 0.025, GuessedBend},
      {"reports that stray 50 ms, an underrun of 100 ms", output([](TModelOutput& o) {
         o.Jitter = 0.05, o.BufferFrames = 4096, o.Gaps = {{10, 0.1}}; }), 1, 0.03, GuessedBend},
      {"reports that stray 50 ms, a device clock 0.3 % fast", output([](TModelOutput& o) {
         o.Jitter = 0.05, o.BufferFrames = 4096, o.Speed = 1.003; }), 0, 0.03, 0.003 + GuessedBend, 12},
      {"a clock that stands for 3 s and resumes", output([](TModelOutput& o) { o.Gaps = {{10, 3}}; }),
       1, 1.0 / Rate, 0, 5, 0.2},
      {"a first report 1.4 s early: a sink that began to play late", output([](TModelOutput& o) {
         o.FirstHeard = MusicStart + o.Queue, o.Gaps = {{o.Queue, 1.4}}; }), 1, 1.0 / Rate, 0, 5, 0.2},
      {"a clock that stands for 3 s, its first reports after 284 ms late for 0.3 s", output([](TModelOutput& o) {
         o.Gaps = {{10, 3}}, o.Excursions = {{10, 0.3, 0.284}}; }), 2, 1.0 / Rate, 0, 5, 0.6},
      {"a clock that stands for 3 s, its reports after 25 ms astray for 0.15 s", output([](TModelOutput& o) {
         o.Gaps = {{10, 3}}, o.Excursions = {{10.2, 0.15, 0.025}}; }), 1, 1.0 / Rate, 0, 5, 0.2},
      {"a stall of 3 s, then a catch-up to 86 ms early", output([](TModelOutput& o) {
         o.CatchUps = {{10, 3, -0.086}}; }), 1, 1.0 / Rate, 0, 5, 0.2},
      {"a stall of 3 s, then a catch-up, scattered reports", output([](TModelOutput& o) {
         o.Jitter = 0.05, o.BufferFrames = 4096, o.CatchUps = {{10, 3, 0}}; }), 0, 0.025, GuessedBend, 5, 0.2},
      // clang-format on
  };
  for (const auto& c : cases) {
    const TPlayed played = Play(music.Decoded, c.Output, 32);
    EXPECT_EQ(played.Moves, c.Moves) << c.Name;
    double from = MusicStart + c.Settled;
    for (const auto& [at, length] : c.Output.Gaps) from = std::max(from, c.Output.FirstHeard + at + length + c.Back);
    for (const TCatchUp& catchUp : c.Output.CatchUps)
      from = std::max(from, c.Output.FirstHeard + catchUp.From + catchUp.Length + c.Back);
    EXPECT_LE(LargestError(played, from), c.Bound) << c.Name;
    EXPECT_LE(LargestBend(played, from), c.Bend) << c.Name;
  }
}

// A sound server's timing reports as they came to a stream shaped as the
// PulseAudio output's (tests/platform/sound/pulse_reports/, recorded by
// output_sync.py reports): each report, and each write.
struct TRecordedEvent {
  bool Write;
  double At;       // seconds: when the report was asked for, or the write made
  int64_t Index;   // the read index reported, or the frames written before
  int64_t Frames;  // frames written
  double Seconds;  // the sink's delay reported
};

std::vector<TRecordedEvent> ReadRecording(const std::string& name) {
  std::ifstream file(SourceFolder() + "/tests/platform/sound/pulse_reports/" + name);
  std::vector<TRecordedEvent> events;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string kind;
    double at = 0, seconds = 0;
    int64_t index = 0, frames = 0;
    words >> kind >> at >> index;
    if (kind == "report") words >> seconds;
    if (kind == "write") words >> frames;
    if (kind == "report" || kind == "write")
      events.push_back({kind == "write", at * 1e-6, index, frames, seconds * 1e-6});
  }
  return events;
}

// The recording from its start, then its part from LoopFrom on over and
// over, each time later by the frames written in that part as they play:
// a steady stream of reports for as long as is asked, from a recording
// whose server kept time over that part.
std::vector<TRecordedEvent> Repeated(const std::vector<TRecordedEvent>& recording, double seconds) {
  constexpr double LoopFrom = 2;
  size_t first = 0, last = 0;
  for (size_t k = 0; k < recording.size(); ++k) {
    if (!recording[k].Write) continue;
    if (first == 0 && recording[k].At >= LoopFrom) first = k;
    last = k;
  }
  const int64_t loopFrames = recording[last].Index - recording[first].Index;
  std::vector<TRecordedEvent> events(recording.begin(), recording.begin() + static_cast<std::ptrdiff_t>(last));
  for (int loop = 1; events.back().At < seconds; ++loop)
    for (size_t k = first; k < last; ++k) {
      TRecordedEvent event = recording[k];
      event.At += loop * static_cast<double>(loopFrames) / Rate;
      event.Index += loop * loopFrames;
      events.push_back(event);
    }
  return events;
}

struct TReplayed {
  int Moves = 0;
  double LargestBend = 0;  // over any second of music without a move, from MusicStart + Settled on
};

// The events replayed through the playback as the PulseAudio output reads
// them (pulse_timing.h), the music starting with the first write. Writes
// before the reports settle are silence that the playback is not asked
// for, as the output writes them. The music's frames say how fast it was
// played.
TReplayed Replay(const std::vector<TRecordedEvent>& events) {
  constexpr double Settled = 5;
  const TNumberedMusic music(60);
  TClockedPlayback playback(music.Decoded);
  TPulseTiming timing(Rate);
  const double clockOffset = MusicStart - events.front().At;
  std::vector<int16_t> buffer;
  bool started = false;
  // At the start of each fill from Settled on: the music's position,
  // unwrapped; the frames filled before; the moves made before.
  struct TPosition {
    double Music;
    int64_t Filled;
    int Moves;
  };
  std::vector<TPosition> positions;
  double position = 0;
  int64_t lastFirst = 0;
  int64_t filled = 0;
  for (const TRecordedEvent& event : events) {
    const double at = event.At + clockOffset;
    if (!event.Write) {
      timing.Report(at, event.Index, event.Seconds);
      continue;
    }
    if (!started) {
      playback.Start(at);
      started = true;
    }
    if (!timing.Settled()) continue;
    const double heardAt = timing.HeardAt(event.Index);
    buffer.resize(static_cast<size_t>(event.Frames) * 2);
    playback.Fill(buffer.data(), static_cast<size_t>(event.Frames), heardAt, at);
    // The music's frame at the buffer's start, from the first of its frames
    // that is followed by the next: where the numbers wrap, the frame played
    // between two holds a value between them.
    size_t k = 0;
    while (k + 1 < static_cast<size_t>(event.Frames) &&
           (buffer[2 * k + 2] - buffer[2 * k] < 0 || buffer[2 * k + 2] - buffer[2 * k] > 2))
      ++k;
    const auto first = static_cast<int64_t>(buffer[2 * k]) - static_cast<int64_t>(k);
    if (heardAt >= MusicStart + Settled) {
      if (!positions.empty()) position += static_cast<double>((first - lastFirst + 2 * Period) % Period);
      positions.push_back({position, filled, playback.Moves()});
    }
    lastFirst = first;
    filled += event.Frames;
  }
  TReplayed replayed;
  replayed.Moves = playback.Moves();
  for (size_t from = 0, to = 0; from < positions.size(); ++from) {
    while (to < positions.size() && positions[to].Filled - positions[from].Filled < Rate) ++to;
    if (to == positions.size()) break;
    if (positions[to].Moves != positions[from].Moves) continue;
    const double frames = static_cast<double>(positions[to].Filled - positions[from].Filled);
    replayed.LargestBend =
        std::max(replayed.LargestBend, std::abs((positions[to].Music - positions[from].Music) / frames - 1));
  }
  return replayed;
}

// PipeWire's PulseAudio front end reports once a graph cycle, and a report
// asked for late in a cycle says the same as one asked for early; read
// for what they say, its reports, as PulseAudio's, place the music once:
// it is not moved, and once settled its rate is bent by less than a cent.
TEST(PlaybackTest, RecordedServerReportsPlayTheMusicSteadily) {
  const struct {
    const char* Recording;
    int Moves;
    double LargestBend;
  } cases[] = {
      {"pulseaudio.txt", 0, 0.0005},    {"pipewire_256.txt", 0, 0.0005},  {"pipewire_1024.txt", 0, 0.0005},
      {"pipewire_2048.txt", 0, 0.0005}, {"pipewire_4096.txt", 0, 0.0005},
  };
  for (const auto& c : cases) {
    const std::vector<TRecordedEvent> recording = ReadRecording(c.Recording);
    ASSERT_GT(recording.size(), 100u) << c.Recording;
    const TReplayed replayed = Replay(Repeated(recording, 40));
    EXPECT_EQ(replayed.Moves, c.Moves) << c.Recording;
    EXPECT_LE(replayed.LargestBend, c.LargestBend) << c.Recording;
  }
}

// Frames handed out before the music starts are silent; the first buffer
// after joins the music where the clock is, fading in, and from there on
// every frame is heard at its time.
TEST(PlaybackTest, AnOutputThatRunsBeforeTheMusicJoinsItOnTime) {
  const TNumberedMusic music(5);
  TModelOutput output;
  output.FirstHeard = MusicStart - 0.5;
  const TPlayed played = Play(music.Decoded, output, 3);
  const auto fadeFrames = static_cast<size_t>(std::llround(TClockedPlayback::FadeSeconds * Rate));
  size_t joined = played.Frames.size();
  for (size_t i = 0; i < played.Frames.size(); ++i) {
    if (joined == played.Frames.size() && played.Frames[i] != 0) joined = i;
    if (i < joined) continue;
    if (i >= joined + fadeFrames) {
      ASSERT_EQ(Error(played, i), 0) << "frame " << i;
    }
  }
  ASSERT_LT(joined, played.Frames.size());
  EXPECT_LE(played.Heard[joined], MusicStart + 0.2 + static_cast<double>(output.BufferFrames) / Rate);
}

// At every move the outgoing and the incoming music cross-fade: a sine
// heard across the moves changes from one frame to the next no faster than
// the sine itself does, give or take the fade's own step.
TEST(PlaybackTest, MovesCrossFadeWithoutAClick) {
  std::vector<int16_t> sine(static_cast<size_t>(40 * Rate) * 2);
  for (size_t f = 0; f < sine.size() / 2; ++f)
    sine[2 * f] = sine[2 * f + 1] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * 440 * f / Rate)));
  TDecodedMusic music;
  music.Samples = sine.data();
  music.Channels = 2;
  music.SampleRate = Rate;
  music.DecodedFrames = sine.size() / 2;
  TModelOutput output;
  output.Gaps = {{10, 0.0123}, {14, 0.3}, {18, -0.02}};
  const TPlayed played = Play(music, output, 25);
  ASSERT_EQ(played.Moves, 3);
  const double sineStep = 10000 * 2 * M_PI * 440 / Rate;
  const double fadeStep = 20000.0 / (TClockedPlayback::FadeSeconds * Rate);
  for (size_t i = 1; i < played.Frames.size(); ++i) {
    if (played.Frames[i - 1] != 0) {
      ASSERT_LE(std::abs(played.Frames[i] - played.Frames[i - 1]), sineStep + fadeStep + 2) << i;
    }
  }
}

// Frames the decoder has not reached yet are silence, and the music stays
// in time: once they are decoded they are heard where they belong.
TEST(PlaybackTest, AMusicNotYetDecodedIsSilenceThatKeepsTime) {
  TNumberedMusic music(5);
  music.Decoded.DecodedFrames = static_cast<size_t>(Rate);
  music.Decoded.Finished = false;
  TClockedPlayback playback(music.Decoded);
  playback.Start(MusicStart);
  constexpr size_t Frames = 4096;
  std::vector<int16_t> buffer(Frames * 2);
  double heard = MusicStart;
  constexpr double Ahead = 0.1;
  for (int k = 0; k < 20; ++k, heard += static_cast<double>(Frames) / Rate)
    playback.Fill(buffer.data(), Frames, heard, heard - Ahead);
  const int64_t reached = std::llround((heard - MusicStart) * Rate);
  ASSERT_GT(reached, Rate);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](int16_t s) { return s == 0; }));
  music.Decoded.DecodedFrames = music.Samples.size() / 2;
  playback.Fill(buffer.data(), Frames, heard, heard - Ahead);
  EXPECT_EQ(buffer[0], reached % Period);
  EXPECT_EQ(playback.Moves(), 0);
}

}  // namespace
