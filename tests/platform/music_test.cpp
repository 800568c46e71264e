/*
 * Tests the Ogg Vorbis decode against itself and against playback. A decode split into parts must
 * match the one-part decode sample for sample, and a truncated or damaged stream must keep its
 * length and timing. Samples reported ready while the decode runs must never change, bad input
 * must be refused with the file named, and SDL's disk driver must play the decoded samples and
 * then silence. Expected lengths and hole positions come from walking the stream's own Ogg page
 * headers. The streams are cached in function statics and referenced by TStream and TDamage.
 */
#include "platform/music.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/ogg_fixture.h"
#include "tests/support/process.h"

namespace {

// Read on the first call and kept for the process, so the references that TStream and TDamage hold
// to it stay valid.
const std::string& Soundtrack() {
  static const std::string bytes = ReadFileBytes(BinFolder() + "/8-Bit-Lurvo.ogg");
  return bytes;
}

const std::string& Tone() {
  static const std::string bytes = MakeTestMusic(20.0);
  return bytes;
}

// With parts set to 1, this gives the reference decode that the split and damaged decodes are
// compared with.
TMusic Decode(const std::string& bytes, int parts) {
  TDecodeSettings settings;
  settings.Parts = parts;
  return DecodeMusic(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "music.ogg", settings);
}

struct TPage {
  size_t Offset;
  size_t Size;
  int64_t Granule;  // -1 when no packet ends on the page
};

// The pages of an undamaged stream, in order.
std::vector<TPage> Pages(const std::string& bytes) {
  // Pages are walked back to back from offset 0. The walk stops at the first offset with fewer
  // than 27 header bytes left or without the "OggS" capture pattern, so a cut or damaged page ends
  // it.
  std::vector<TPage> pages;
  size_t offset = 0;
  while (offset + 27 <= bytes.size() && bytes.compare(offset, 4, "OggS") == 0) {
    const auto* header = reinterpret_cast<const uint8_t*>(bytes.data() + offset);
    int64_t granule = 0;
    // The granule position is 8 bytes at header offset 6, least significant byte first. It is read
    // from the high byte down, so bytes 00 10 00 00 00 00 00 00 give 0x1000 = 4096.
    for (int i = 7; i >= 0; --i) granule = granule * 256 + header[6 + i];
    const size_t segments = header[26];
    size_t size = 27 + segments;
    // A page's size is the 27-byte header, plus one byte per segment, plus the sum of the lacing
    // values. Segments 255, 255 and 10 give 27 + 3 + 520 = 550.
    for (size_t i = 0; i < segments; ++i) size += header[27 + i];
    pages.push_back({offset, size, granule});
    offset += size;
  }
  return pages;
}

// The sample index of a frame in a stereo stream.
size_t At(int64_t frame) { return static_cast<size_t>(frame) * 2; }

// Compares sample indices [from, to) of a with the same indices of b, so both must hold at least
// `to` samples.
bool SameRange(const TMusic& a, const TMusic& b, size_t from, size_t to) {
  return std::equal(a.Samples.begin() + from, a.Samples.begin() + to, b.Samples.begin() + from);
}

struct TStream {
  const char* Name;
  const std::string& Bytes;
};

TEST(MusicTest, ParallelDecodeIsSampleForSampleTheDecodeFromTheStart) {
  const struct {
    TStream Stream;
    std::vector<int> Parts;
  } cases[] = {
      {{"soundtrack", Soundtrack()}, {2, 3, 5}},
      // Its pages are few and long: it cannot be cut into more.
      {{"20 s tone", Tone()}, {2}},
  };
  for (const auto& c : cases) {
    const TStream& stream = c.Stream;
    const TMusic whole = Decode(stream.Bytes, 1);
    // The last page's granule position is the total frame count, and there are two samples per
    // frame.
    const auto frames = Pages(stream.Bytes).back().Granule;
    ASSERT_EQ(whole.Samples.size(), At(frames)) << stream.Name << ": the length the last page declares";
    EXPECT_EQ(whole.Channels, 2);
    EXPECT_EQ(whole.SampleRate, 44100);
    for (int parts : c.Parts) {
      const auto* data = reinterpret_cast<const uint8_t*>(stream.Bytes.data());
      TDecodeSettings settings;
      settings.Parts = parts;
      TMusicDecode decode(data, stream.Bytes.size(), "music.ogg", settings);
      // The decode must make exactly as many parts as were asked for.
      EXPECT_EQ(decode.PartCount(), static_cast<size_t>(parts)) << stream.Name;
      const TMusic split = decode.Finish();
      ASSERT_EQ(split.Samples.size(), whole.Samples.size()) << stream.Name << ", " << parts << " parts";
      // std::mismatch finds the first differing sample, and its index is reported on failure.
      const auto first = std::mismatch(split.Samples.begin(), split.Samples.end(), whole.Samples.begin());
      EXPECT_TRUE(first.first == split.Samples.end())
          << stream.Name << ", " << parts << " parts: first difference at sample "
          << (first.first - split.Samples.begin());
    }
  }
}

TEST(MusicTest, ATruncatedStreamDecodesUpToItsLastWholePage) {
  for (const TStream& stream : {TStream{"soundtrack", Soundtrack()}, TStream{"20 s tone", Tone()}}) {
    const TMusic whole = Decode(stream.Bytes, 1);
    const std::vector<TPage> pages = Pages(stream.Bytes);
    // The cut falls halfway into the middle page, so that page and every page after it are
    // incomplete.
    const size_t cut = pages[pages.size() / 2].Offset + pages[pages.size() / 2].Size / 2;
    int64_t lastWhole = 0;
    for (const TPage& page : pages)
      if (page.Offset + page.Size <= cut && page.Granule >= 0) lastWhole = page.Granule;
    const std::string truncated = stream.Bytes.substr(0, cut);
    for (int parts : {1, 2, 3}) {
      const TMusic music = Decode(truncated, parts);
      ASSERT_EQ(music.Samples.size(), At(lastWhole)) << stream.Name << ", " << parts << " parts";
      EXPECT_TRUE(SameRange(music, whole, 0, music.Samples.size())) << stream.Name << ", " << parts << " parts";
    }
  }
}

struct TDamage {
  const char* Name;
  const std::string& Bytes;
  double Where;  // fraction of the bytes; the page found there is damaged
};

// A few bytes in the middle of one page are changed, so that its checksum
// fails and the page is lost: the stream has a hole.
struct TDamagedStream {
  std::string Bytes;
  int64_t HoleStart, PageEnd, NextPageEnd;  // granule positions
};

// Starting at page 3, picks the first page at or past the fraction `where` whose own granule and
// both neighbours' granules are ≥ 0. It stops with two pages left if no such page is found.
TDamagedStream Damage(const std::string& bytes, double where) {
  const std::vector<TPage> pages = Pages(bytes);
  size_t i = 3;
  while (i + 2 < pages.size() &&
         (pages[i].Offset < bytes.size() * where || pages[i - 1].Granule < 0 || pages[i].Granule < 0 ||
          pages[i + 1].Granule < 0))
    ++i;
  // The previous page's granule is where the lost page's audio begins, and the page's own granule
  // is where it ends.
  TDamagedStream damaged{bytes, pages[i - 1].Granule, pages[i].Granule, pages[i + 1].Granule};
  // XOR-ing four bytes at the page's middle leaves its capture pattern intact but breaks its
  // checksum.
  for (size_t k = 0; k < 4; ++k) damaged.Bytes[pages[i].Offset + pages[i].Size / 2 + k] ^= 0x5A;
  return damaged;
}

TEST(MusicTest, AHoleBecomesSilenceOfItsOwnLengthAndTheRestStaysInTime) {
  const TDamage cases[] = {
      {"soundtrack, a quarter in", Soundtrack(), 0.25},
      {"soundtrack, half way, where two parts meet", Soundtrack(), 0.5},
      {"soundtrack, three quarters in", Soundtrack(), 0.75},
      {"20 s tone, half way", Tone(), 0.5},
  };
  for (const TDamage& c : cases) {
    const TMusic whole = Decode(c.Bytes, 1);
    const TDamagedStream damaged = Damage(c.Bytes, c.Where);
    // The hole must exceed 4096 frames so that the silence checks below cover a real stretch.
    ASSERT_GT(damaged.PageEnd - damaged.HoleStart, 4096) << c.Name << ": the lost page must be long enough to see";
    const TMusic music = Decode(damaged.Bytes, 1);
    ASSERT_EQ(music.Samples.size(), whole.Samples.size()) << c.Name;
    EXPECT_TRUE(SameRange(music, whole, 0, At(damaged.HoleStart))) << c.Name << ": before the hole";
    // Agreement is required only from the end of the page after the hole, not from the hole's end.
    EXPECT_TRUE(SameRange(music, whole, At(damaged.NextPageEnd), whole.Samples.size()))
        << c.Name << ": after the hole, in time";
    // Silence is required from the hole's start up to 2048 frames before the lost page's end.
    EXPECT_TRUE(std::all_of(music.Samples.begin() + At(damaged.HoleStart),
                            music.Samples.begin() + At(damaged.PageEnd - 2048), [](int16_t s) { return s == 0; }))
        << c.Name << ": the lost page is silent";
    // Decodes in 2, 3 or 4 parts must equal the one-part decode of the damaged bytes exactly.
    for (int parts : {2, 3, 4})
      EXPECT_TRUE(Decode(damaged.Bytes, parts).Samples == music.Samples) << c.Name << ", " << parts << " parts";
  }
}

// Reads the music as a player does, as soon as each stretch is reported
// decoded, and checks that nothing reported changes afterwards.
TEST(MusicTest, SamplesReportedDecodedWhileTheWorkersRunAreFinal) {
  const TDamagedStream damaged = Damage(Soundtrack(), 0.3);
  for (const TStream& stream : {TStream{"soundtrack", Soundtrack()}, TStream{"damaged soundtrack", damaged.Bytes}}) {
    for (int parts : {1, 2, 4}) {
      TDecodeSettings settings;
      settings.Parts = parts;
      TMusicDecode decode(reinterpret_cast<const uint8_t*>(stream.Bytes.data()), stream.Bytes.size(), "music.ogg",
                          settings);
      std::vector<int16_t> heard;
      for (;;) {
        // Ready(n) tells how many samples past the first n may be read now, and whether the decode
        // has ended.
        const TMusicDecode::TReady ready = decode.Ready(heard.size());
        if (ready.End) break;
        heard.insert(heard.end(), decode.Samples() + heard.size(), decode.Samples() + heard.size() + ready.Count);
        // Nothing new is ready yet, so the loop yields to the decoding threads instead of
        // spinning.
        if (ready.Count == 0) std::this_thread::yield();
      }
      const TMusic music = decode.Finish();
      ASSERT_EQ(heard.size(), music.Samples.size()) << stream.Name << ", " << parts << " parts";
      EXPECT_TRUE(std::equal(heard.begin(), heard.end(), music.Samples.begin())) << stream.Name << ", " << parts << " parts";
    }
  }
}

TEST(MusicTest, WhatIsNoOggVorbisIsRefusedWithTheFileNamed) {
  const struct {
    const char* Name;
    std::string Bytes;
    const char* Message;
  } cases[] = {
      {"empty", "", "music.ogg: is empty\n"},
      {"text", "not a sound at all, just words\n", "music.ogg: is not an Ogg Vorbis file\n"},
      {"headers cut short", Soundtrack().substr(0, 200), "music.ogg: is not an Ogg Vorbis file\n"},
  };
  for (const auto& c : cases) {
    try {
      DecodeMusic(reinterpret_cast<const uint8_t*>(c.Bytes.data()), c.Bytes.size(), "music.ogg");
      ADD_FAILURE() << c.Name << " was decoded";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()), c.Message) << c.Name;
    }
  }
  TTempFolder folder;
  // A missing file and a directory. Only the "path: " prefix of each message is checked.
  for (const std::string& path : {folder / "missing.ogg", folder.Path()}) {
    try {
      DecodeMusicFile(path);
      ADD_FAILURE() << path << " was decoded";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()).rfind(path + ": ", 0), 0u) << failure.what();
    }
  }
}

// Plays the first seconds of the soundtrack through SDL's disk audio
// driver, at its real pace: the playback starts before the decode has
// finished, crosses from one part to the next, and ends in silence.
TEST(MusicTest, PlaysTheDecodedSamplesFromTheStartAndThenSilence) {
  const std::vector<TPage> pages = Pages(Soundtrack());
  size_t cut = 0;
  while (pages[cut].Granule < 32 * 44100 / 10) ++cut;
  const std::string opening = Soundtrack().substr(0, pages[cut].Offset);
  TTempFolder folder;
  WriteFileBytes(folder / "opening.ogg", opening);
  const TMusic music = Decode(opening, 1);
  const auto* data = reinterpret_cast<const uint8_t*>(opening.data());
  // The opening must be split into more than one part exactly when the machine reports more than
  // one hardware thread.
  ASSERT_EQ(TMusicDecode(data, opening.size(), "opening.ogg").PartCount() > 1, std::thread::hardware_concurrency() > 1);

  const std::string played = folder / "played.raw";
  // Set before LoadSound so that SDL opens its disk driver and writes to `played`.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
  // A sound lives as long as the process, as in the demo.
  static TSound* const sound = LoadSound((folder / "opening.ogg").c_str(), 0);
  PlaySound(sound);
  // 4.5 s is longer than the 3.2 s opening, so the recording must end in silence.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  SDL_QuitSubSystem(SDL_INIT_AUDIO);

  const std::string bytes = ReadFileBytes(played);
  // The recording is read as 16-bit samples, and an odd trailing byte is dropped.
  std::vector<int16_t> heard(bytes.size() / 2);
  std::copy_n(bytes.data(), heard.size() * 2, reinterpret_cast<char*>(heard.data()));
  const auto nonZero = [](int16_t s) { return s != 0; };
  // Leading zeros are skipped in both the decode and the recording, since the output may start
  // before the first sound.
  const auto start = std::find_if(music.Samples.begin(), music.Samples.end(), nonZero);
  const auto heardStart = std::find_if(heard.begin(), heard.end(), nonZero);
  const auto length = static_cast<size_t>(music.Samples.end() - start);
  ASSERT_GT(length, At(44100)) << "the opening is not silent";
  // The recording must hold the whole opening and at least half a second (22050 stereo frames)
  // after it.
  ASSERT_GE(static_cast<size_t>(heard.end() - heardStart), length + At(22050)) << "the opening and silence after it";
  EXPECT_TRUE(std::equal(start, music.Samples.end(), heardStart));
  EXPECT_TRUE(std::none_of(heardStart + static_cast<long>(length), heard.end(), nonZero));
}

}  // namespace
