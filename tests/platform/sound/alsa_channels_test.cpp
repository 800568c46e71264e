// The music's channels as ALSA's layouts order them: each channel of a
// frame in SDL's order lands where ALSA expects the same speaker.
#include "platform/sound/alsa_channels.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(AlsaChannelsTest, EachSpeakerLandsWhereAlsaPutsIt) {
  // Speakers: FL FR FC LFE RL RR SL SR, numbered 0-7 in SDL's order.
  const struct {
    int Channels;
    std::vector<int16_t> Alsa;  // the speaker in each of ALSA's positions
  } cases[] = {
      {1, {0}}, {2, {0, 1}}, {4, {0, 1, 2, 3}}, {6, {0, 1, 4, 5, 2, 3}}, {8, {0, 1, 4, 5, 2, 3, 6, 7}},
  };
  for (const auto& c : cases) {
    // Two frames, so that the second one is reordered too.
    std::vector<int16_t> frames;
    for (int frame = 0; frame < 2; ++frame)
      for (int speaker = 0; speaker < c.Channels; ++speaker) frames.push_back(static_cast<int16_t>(speaker));
    ToAlsaChannelOrder(frames.data(), 2, c.Channels);
    std::vector<int16_t> expected = c.Alsa;
    expected.insert(expected.end(), c.Alsa.begin(), c.Alsa.end());
    EXPECT_EQ(frames, expected) << c.Channels << " channels";
  }
}

}  // namespace
