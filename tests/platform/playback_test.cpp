// The clocked playback driven by a fake clock: a model output asks for
// buffers at given clock readings and plays each from a given moment, with
// gaps, late callbacks, late starts and a fast device clock. What counts is
// which music frame is heard when.
#include "platform/playback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int Rate = 44100;
constexpr size_t BufferFrames = 4096;
constexpr double Buffer = static_cast<double>(BufferFrames) / Rate;
constexpr double Latency = Buffer;
constexpr double MusicStart = 100.0;  // the clock reading at which the music starts
constexpr int64_t Period = 30000;     // frames, longer than any error to be found
constexpr double Tolerance = TClockedPlayback::ToleranceSeconds + 1.0 / Rate;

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

// One request of the model output: when it asks, and when the first frame
// it is handed is heard.
struct TRequest {
  double Asked;
  double Heard;
};

// A steady output: buffer k asked for at start + k buffers, heard one
// latency later; change() may move each request.
std::vector<TRequest> Steady(double start, int count, const std::function<void(int, TRequest&)>& change = {}) {
  std::vector<TRequest> requests;
  for (int k = 0; k < count; ++k) {
    TRequest request{start + k * Buffer, start + k * Buffer + Latency};
    if (change) change(k, request);
    requests.push_back(request);
  }
  return requests;
}

struct TPlayed {
  std::vector<std::vector<int16_t>> Buffers;
  int Realignments = 0;
};

TPlayed Play(const TDecodedMusic& music, const std::vector<TRequest>& requests) {
  TClockedPlayback playback(music, Latency);
  TPlayed played;
  bool started = false;
  for (const TRequest& request : requests) {
    if (!started && request.Asked >= MusicStart) {
      playback.Start(MusicStart);
      started = true;
    }
    std::vector<int16_t> buffer(BufferFrames * 2);
    playback.Fill(buffer.data(), BufferFrames, request.Asked);
    played.Buffers.push_back(buffer);
  }
  played.Realignments = playback.Realignments();
  return played;
}

// How far the last frame of buffer k is from the music the clock asks for
// when it is heard, in seconds (positive: ahead).
double Error(const TPlayed& played, const std::vector<TRequest>& requests, size_t k) {
  const double heard = requests[k].Heard + static_cast<double>(BufferFrames - 1) / Rate;
  const auto wanted = static_cast<int64_t>(std::llround((heard - MusicStart) * Rate));
  const int64_t value = played.Buffers[k][2 * (BufferFrames - 1)];
  int64_t difference = (value - wanted % Period + Period) % Period;
  if (difference >= Period / 2) difference -= Period;
  return static_cast<double>(difference) / Rate;
}

TEST(PlaybackTest, WhatIsHeardFollowsTheClock) {
  const TNumberedMusic music(20);
  const struct {
    const char* Name;
    std::vector<TRequest> Requests;
    std::vector<int> Disturbed;  // the first requests after each disturbance
    int Realignments;
  } cases[] = {
      // clang-format off
      {"a steady output", Steady(MusicStart - 0.5, 100), {}, 0},
      {"an output that starts late", Steady(MusicStart + 0.25, 100), {}, 0},
      {"a gap of 300 ms", Steady(MusicStart, 100, [](int k, TRequest& r) {
         if (k >= 40) r.Asked += 0.3, r.Heard += 0.3;
       }), {40}, 1},
      {"three gaps", Steady(MusicStart, 150, [](int k, TRequest& r) {
         const double gap = (k >= 30 ? 0.05 : 0) + (k >= 60 ? 0.5 : 0) + (k >= 90 ? 0.02 : 0);
         r.Asked += gap, r.Heard += gap;
       }), {30, 60, 90}, 3},
      {"every other request 40 ms late, still heard on time", Steady(MusicStart, 100, [](int k, TRequest& r) {
         if (k % 2) r.Asked += 0.04;
       }), {}, 0},
      {"an output that restarts early after a gap", Steady(MusicStart, 100, [](int k, TRequest& r) {
         if (k >= 40) r.Asked += 0.2, r.Heard += 0.2 - Latency * (k == 40);
       }), {40}, 1},
      // clang-format on
  };
  for (const auto& c : cases) {
    const TPlayed played = Play(music.Decoded, c.Requests);
    EXPECT_EQ(played.Realignments, c.Realignments) << c.Name;
    for (size_t k = 0; k < c.Requests.size(); ++k) {
      const double error = Error(played, c.Requests, k);
      if (c.Requests[k].Asked < MusicStart) continue;
      // Buffers witness a gap before the position moves.
      const bool settling = std::any_of(c.Disturbed.begin(), c.Disturbed.end(), [k](int disturbed) {
        return static_cast<int>(k) >= disturbed && static_cast<int>(k) < disturbed + TClockedPlayback::Witnesses;
      });
      EXPECT_LE(std::abs(error), settling ? 1.0 : Tolerance) << c.Name << ", buffer " << k;
      if (std::abs(error) > (settling ? 1.0 : Tolerance)) break;
    }
  }
}

// Buffers asked for before the music starts are silent; the first one after
// joins the music where the clock is, fading in, and from there on every
// frame is heard at its time.
TEST(PlaybackTest, AnOutputThatRunsBeforeTheMusicJoinsItOnTime) {
  const TNumberedMusic music(5);
  const std::vector<TRequest> requests = Steady(MusicStart - 0.5, 20);
  const TPlayed played = Play(music.Decoded, requests);
  const auto fadeFrames = static_cast<size_t>(std::llround(TClockedPlayback::FadeSeconds * Rate));
  bool joined = false;
  for (size_t k = 0; k < requests.size(); ++k) {
    const bool first = !joined && requests[k].Asked >= MusicStart;
    joined = joined || first;
    for (size_t i = 0; i < BufferFrames; ++i) {
      const int16_t value = played.Buffers[k][2 * i];
      if (!joined) {
        ASSERT_EQ(value, 0) << "buffer " << k << ", frame " << i << ": before the music";
      } else if (!first || i >= fadeFrames) {
        // To the frame, give or take the rounding of the clock readings.
        const int64_t wanted = std::llround((requests[k].Heard + static_cast<double>(i) / Rate - MusicStart) * Rate);
        ASSERT_LE(std::abs(value - wanted % Period), 1) << "buffer " << k << ", frame " << i;
      }
    }
  }
  EXPECT_TRUE(joined);
}

// A fast device clock (or a slow one) makes the output drift steadily: it is
// moved back into line again and again, never further off than the
// tolerance and a buffer's drift.
TEST(PlaybackTest, ADeviceClockThatDriftsIsHeldInLine) {
  const TNumberedMusic music(60);
  for (double speed : {1.005, 0.995}) {
    const std::vector<TRequest> requests = Steady(MusicStart, 500, [speed](int k, TRequest& r) {
      r.Asked = MusicStart + k * Buffer / speed;
      r.Heard = r.Asked + Latency;
    });
    const TPlayed played = Play(music.Decoded, requests);
    EXPECT_GE(played.Realignments, 10) << speed;
    for (size_t k = 0; k < requests.size(); ++k)
      ASSERT_LE(std::abs(Error(played, requests, k)), Tolerance + 2 * Buffer * 0.005) << speed << ", buffer " << k;
  }
}

// At every jump the outgoing and the incoming music cross-fade: a sine
// heard across the jumps changes from one frame to the next no faster than
// the sine itself does, give or take the fade's own step.
TEST(PlaybackTest, JumpsCrossFadeWithoutAClick) {
  std::vector<int16_t> sine(static_cast<size_t>(20 * Rate) * 2);
  for (size_t f = 0; f < sine.size() / 2; ++f)
    sine[2 * f] = sine[2 * f + 1] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * 440 * f / Rate)));
  TDecodedMusic music;
  music.Samples = sine.data();
  music.Channels = 2;
  music.SampleRate = Rate;
  music.DecodedFrames = sine.size() / 2;
  const TPlayed played = Play(music, Steady(MusicStart, 150, [](int k, TRequest& r) {
                                const double gap = (k >= 30 ? 0.0123 : 0) + (k >= 60 ? 0.3 : 0);
                                r.Asked += gap, r.Heard += gap;
                                if (k >= 90) r.Asked -= 0.02, r.Heard -= 0.02;  // and back, ahead of the clock
                              }));
  ASSERT_EQ(played.Realignments, 3);
  const double sineStep = 10000 * 2 * M_PI * 440 / Rate;
  const double fadeStep = 20000.0 / (TClockedPlayback::FadeSeconds * Rate);
  int previous = 0;
  bool first = true;
  for (const auto& buffer : played.Buffers) {
    for (size_t i = 0; i < BufferFrames; ++i) {
      if (!first) {
        ASSERT_LE(std::abs(buffer[2 * i] - previous), sineStep + fadeStep + 2);
      }
      previous = buffer[2 * i];
      first = previous == 0 && first;
    }
  }
}

// Frames the decoder has not reached yet are silence, and the music stays
// in time: once they are decoded they are heard where they belong.
TEST(PlaybackTest, AMusicNotYetDecodedIsSilenceThatKeepsTime) {
  TNumberedMusic music(5);
  music.Decoded.DecodedFrames = static_cast<size_t>(Rate);
  music.Decoded.Finished = false;
  TClockedPlayback playback(music.Decoded, Latency);
  playback.Start(MusicStart);
  std::vector<int16_t> buffer(BufferFrames * 2);
  double asked = MusicStart - Latency;
  for (int k = 0; k < 20; ++k, asked += Buffer) playback.Fill(buffer.data(), BufferFrames, asked);
  const int64_t reached = std::llround((asked - MusicStart + Latency) * Rate);
  ASSERT_GT(reached, Rate);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](int16_t s) { return s == 0; }));
  music.Decoded.DecodedFrames = music.Samples.size() / 2;
  playback.Fill(buffer.data(), BufferFrames, asked);
  EXPECT_EQ(buffer[0], reached % Period);
  EXPECT_EQ(playback.Realignments(), 0);
}

}  // namespace
