#include "platform/sound/music.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demo/driver.h"
#include "platform/platform.h"
#include "tests/support/ogg_fixture.h"
#include "tests/support/ogg_pages.h"
#include "tests/support/process.h"
#include "tools/soundtrack/vorbis_writer.h"

// Kept in a variable of the program, as the demo keeps its music, so that
// it stays reachable until the process ends.
TSound* PlayedSound = nullptr;

namespace {

const std::string& Soundtrack() {
  static const std::string bytes = ReadFileBytes(BinFolder() + "/" + MusicFile);
  return bytes;
}

const std::string& Tone() {
  static const std::string bytes = MakeTestMusic(20.0);
  return bytes;
}

std::vector<uint8_t> Bytes(const std::string& bytes) { return std::vector<uint8_t>(bytes.begin(), bytes.end()); }

TMusic Decode(const std::string& bytes) { return DecodeMusic(Bytes(bytes), "music.ogg"); }

struct TPage {
  size_t Offset;
  size_t Size;
  int64_t Granule;  // -1 when no packet ends on the page
};

// The pages of an undamaged stream, in order.
std::vector<TPage> Pages(const std::string& bytes) {
  std::vector<TPage> pages;
  size_t offset = 0;
  while (offset + 27 <= bytes.size() && bytes.compare(offset, 4, "OggS") == 0) {
    const auto* header = reinterpret_cast<const uint8_t*>(bytes.data() + offset);
    int64_t granule = 0;
    for (int i = 7; i >= 0; --i) granule = granule * 256 + header[6 + i];
    const size_t segments = header[26];
    size_t size = 27 + segments;
    for (size_t i = 0; i < segments; ++i) size += header[27 + i];
    pages.push_back({offset, size, granule});
    offset += size;
  }
  return pages;
}

// The sample index of a frame in a stereo stream.
size_t At(int64_t frame) { return static_cast<size_t>(frame) * 2; }

bool SameRange(const TMusic& a, const TMusic& b, size_t from, size_t to) {
  return std::equal(a.Samples.begin() + from, a.Samples.begin() + to, b.Samples.begin() + from);
}

struct TStream {
  const char* Name;
  const std::string& Bytes;
};

TEST(MusicTest, DecodesTheLengthTheLastPageDeclares) {
  for (const TStream& stream : {TStream{"soundtrack", Soundtrack()}, TStream{"20 s tone", Tone()}}) {
    const TMusic music = Decode(stream.Bytes);
    EXPECT_EQ(music.Samples.size(), At(Pages(stream.Bytes).back().Granule)) << stream.Name;
    EXPECT_EQ(music.Channels, 2);
    EXPECT_EQ(music.SampleRate, 44100);
  }
}

// libvorbisfile reading the file itself is the reference for the decode,
// which reads the bytes from memory and gives back the pages it has read.
TEST(MusicTest, DecodesWhatLibvorbisfileReadsFromTheFile) {
  OggVorbis_File file;
  ASSERT_EQ(ov_fopen((BinFolder() + "/" + MusicFile).c_str(), &file), 0);
  std::vector<int16_t> reference;
  std::vector<char> chunk(1 << 16);
  int section = 0;
  for (long got; (got = ov_read(&file, chunk.data(), static_cast<int>(chunk.size()), 0, 2, 1, &section)) > 0;) {
    const auto* samples = reinterpret_cast<const int16_t*>(chunk.data());
    reference.insert(reference.end(), samples, samples + got / 2);
  }
  ov_clear(&file);
  const TMusic music = Decode(Soundtrack());
  ASSERT_EQ(music.Samples.size(), reference.size());
  EXPECT_TRUE(std::equal(reference.begin(), reference.end(), music.Samples.begin()));
}

TEST(MusicTest, ATruncatedStreamDecodesUpToItsLastWholePage) {
  for (const TStream& stream : {TStream{"soundtrack", Soundtrack()}, TStream{"20 s tone", Tone()}}) {
    const TMusic whole = Decode(stream.Bytes);
    const std::vector<TPage> pages = Pages(stream.Bytes);
    const size_t cut = pages[pages.size() / 2].Offset + pages[pages.size() / 2].Size / 2;
    int64_t lastWhole = 0;
    for (const TPage& page : pages)
      if (page.Offset + page.Size <= cut && page.Granule >= 0) lastWhole = page.Granule;
    const std::string truncated = stream.Bytes.substr(0, cut);
    const TMusic music = Decode(truncated);
    ASSERT_EQ(music.Samples.size(), At(lastWhole)) << stream.Name;
    EXPECT_TRUE(SameRange(music, whole, 0, music.Samples.size())) << stream.Name;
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

TDamagedStream Damage(const std::string& bytes, double where) {
  const std::vector<TPage> pages = Pages(bytes);
  size_t i = 3;
  while (i + 2 < pages.size() && (pages[i].Offset < bytes.size() * where || pages[i - 1].Granule < 0 ||
                                  pages[i].Granule < 0 || pages[i + 1].Granule < 0))
    ++i;
  TDamagedStream damaged{bytes, pages[i - 1].Granule, pages[i].Granule, pages[i + 1].Granule};
  for (size_t k = 0; k < 4; ++k) damaged.Bytes[pages[i].Offset + pages[i].Size / 2 + k] ^= 0x5A;
  return damaged;
}

TEST(MusicTest, AHoleBecomesSilenceOfItsOwnLengthAndTheRestStaysInTime) {
  const TDamage cases[] = {
      {"soundtrack, a quarter in", Soundtrack(), 0.25},
      {"soundtrack, half way", Soundtrack(), 0.5},
      {"soundtrack, three quarters in", Soundtrack(), 0.75},
      {"20 s tone, half way", Tone(), 0.5},
  };
  for (const TDamage& c : cases) {
    const TMusic whole = Decode(c.Bytes);
    const TDamagedStream damaged = Damage(c.Bytes, c.Where);
    ASSERT_GT(damaged.PageEnd - damaged.HoleStart, 4096) << c.Name << ": the lost page must be long enough to see";
    const TMusic music = Decode(damaged.Bytes);
    ASSERT_EQ(music.Samples.size(), whole.Samples.size()) << c.Name;
    EXPECT_TRUE(SameRange(music, whole, 0, At(damaged.HoleStart))) << c.Name << ": before the hole";
    EXPECT_TRUE(SameRange(music, whole, At(damaged.NextPageEnd), whole.Samples.size()))
        << c.Name << ": after the hole, in time";
    EXPECT_TRUE(std::all_of(music.Samples.begin() + At(damaged.HoleStart),
                            music.Samples.begin() + At(damaged.PageEnd - 2048), [](int16_t s) { return s == 0; }))
        << c.Name << ": the lost page is silent";
  }
}

// 40 s of mono at 8 kHz: a tone, with noise over every other half second
// so that short and long blocks alternate. Its pages are small, and a
// decode takes milliseconds.
const std::string& Mono() {
  static const std::string bytes = [] {
    constexpr int Rate = 8000;
    std::vector<int16_t> samples(40 * Rate);
    uint32_t noise = 1;
    for (size_t i = 0; i < samples.size(); ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double tone = 6000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / Rate);
      samples[i] = static_cast<int16_t>(tone + ((i / (Rate / 2)) % 2 ? static_cast<int>(noise >> 20) - 2048 : 0));
    }
    TVorbisSettings settings;
    settings.Channels = 1;
    settings.SampleRate = Rate;
    settings.Quality = 0.0f;
    return EncodeOggVorbis(samples, settings);
  }();
  return bytes;
}

// A stream's pages, to be damaged and put together again.
struct TPieces {
  std::vector<std::string> Pages;

  explicit TPieces(const std::string& bytes = Mono()) : Pages(SplitOggPages(bytes)) {}
  // The first page at or past that fraction of the bytes.
  size_t At(double where) const {
    size_t offset = 0, i = 0;
    while (offset < Join().size() * where) offset += Pages[i++].size();
    return i;
  }
  int64_t Granule(size_t page) const {
    int64_t granule = 0;
    for (int k = 7; k >= 0; --k) granule = granule * 256 + static_cast<uint8_t>(Pages[page][OggGranuleOffset + k]);
    return granule;
  }
  void SetGranule(size_t page, int64_t granule) {
    SetOggGranule(Pages[page], granule);
    Seal(page);
  }
  // Makes the page's first packet a header packet, which the audio decoder
  // refuses.
  void BreakFirstPacket(size_t page) {
    Pages[page][OggPageBodyOffset(Pages[page])] |= 1;
    Seal(page);
  }
  // The last headers' page and the first audio page made one, numbered on
  // from there: audio packets share a page with a header.
  void JoinHeadersToAudio() {
    const std::string& headers = Pages[1];
    const std::string& audio = Pages[2];
    const size_t headerSegments = static_cast<uint8_t>(headers[OggSegmentCountOffset]);
    const size_t audioSegments = static_cast<uint8_t>(audio[OggSegmentCountOffset]);
    std::string page = audio.substr(0, OggSegmentCountOffset) + static_cast<char>(headerSegments + audioSegments) +
                       headers.substr(OggPageHeaderSize, headerSegments) +
                       audio.substr(OggPageHeaderSize, audioSegments) + headers.substr(OggPageBodyOffset(headers)) +
                       audio.substr(OggPageBodyOffset(audio));
    Pages[1] = page;
    Pages.erase(Pages.begin() + 2);
    for (size_t i = 0; i < Pages.size(); ++i) {
      for (int k = 0; k < 4; ++k) Pages[i][18 + k] = static_cast<char>(i >> (8 * k));  // the page's number
      Seal(i);
    }
  }
  // Gives the first three codewords of the setup header's first codebook
  // one bit each: a code tree that cannot be, which libvorbis reads but
  // then builds no decoder from.
  void OverfillFirstCodebook() {
    std::string& page = Pages[1];            // the comment and setup headers
    size_t setup = OggPageBodyOffset(page);  // then past the comment header's segments
    for (size_t i = OggPageHeaderSize;; ++i) {
      setup += static_cast<uint8_t>(page[i]);
      if (static_cast<uint8_t>(page[i]) < 255) break;
    }
    ASSERT_EQ(page.compare(setup, 7, "\x05vorbis"), 0);
    // Bits, least significant first, from after the count of codebooks and
    // the first one's sync pattern, dimensions and entries.
    size_t bit = (setup + 16) * 8;
    const auto read = [&page, &bit] {
      const int value = (page[bit / 8] >> (bit % 8)) & 1;
      ++bit;
      return value;
    };
    ASSERT_EQ(read(), 0) << "an ordered codebook";
    const bool sparse = read();
    for (int lengths = 0; lengths < 3;) {
      if (sparse && !read()) continue;                                                           // an unused entry
      for (int k = 0; k < 5; ++k, ++bit) page[bit / 8] &= static_cast<char>(~(1 << (bit % 8)));  // length 1
      ++lengths;
    }
    Seal(1);
  }
  void Seal(size_t page) { SealOggPage(reinterpret_cast<uint8_t*>(Pages[page].data()), Pages[page].size()); }
  std::string Join() const {
    std::string bytes;
    for (const std::string& page : Pages) bytes += page;
    return bytes;
  }
};

// Bytes in which libogg finds no page.
const std::string Junk(744, '\x17');

// The first packet on page i does not decode, and the three pages after it
// are lost to junk. libvorbisfile skips the packet, and its position runs
// ahead of the frames decoded; the hole's re-timing took that for the
// granule position after the hole (fuzz finding).
TPieces BrokenPacketThenJunk(size_t i) {
  TPieces pieces;
  pieces.BreakFirstPacket(i);
  pieces.Pages.erase(pieces.Pages.begin() + static_cast<long>(i) + 1, pieces.Pages.begin() + static_cast<long>(i) + 4);
  pieces.Pages.insert(pieces.Pages.begin() + static_cast<long>(i) + 1, Junk);
  return pieces;
}

struct TDamagedMono {
  std::string Name;
  std::string Bytes;
  int64_t Unchanged;  // frames before the damage, which decode as in the intact stream
};

// Damage of each kind, early, half way and late in the stream.
std::vector<TDamagedMono> DamagedMono() {
  std::vector<TDamagedMono> cases;
  for (double where : {0.2, 0.5, 0.7}) {
    const std::string at = " at " + std::to_string(static_cast<int>(where * 100)) + "%";
    TPieces intact;
    const size_t i = intact.At(where);
    const auto add = [&](const char* name, const TPieces& pieces) {
      cases.push_back({name + at, pieces.Join(), intact.Granule(i - 2)});
    };
    add("a packet that does not decode, then three pages lost to junk", BrokenPacketThenJunk(i));
    {
      // Its packets take in the start of the next page, whose rest is junk
      // (fuzz finding).
      TPieces pieces;
      std::string& page = pieces.Pages[i];
      std::string& next = pieces.Pages[i + 1];
      const size_t segments = static_cast<uint8_t>(page[OggSegmentCountOffset]);
      size_t grown = 0;
      for (size_t k = segments / 2; k < segments / 2 + 7; ++k) {
        auto& value = reinterpret_cast<uint8_t&>(page[OggPageHeaderSize + k]);
        const uint8_t larger = value < 128 ? value + 100 : value;
        grown += larger - value;
        value = larger;
      }
      page += next.substr(0, grown);
      next.erase(0, grown);
      pieces.Seal(i);
      add("a page whose segment table runs into the next page", pieces);
    }
    {
      TPieces pieces;
      pieces.BreakFirstPacket(i);
      add("a packet that does not decode", pieces);
    }
    {
      TPieces pieces;
      pieces.Pages.erase(pieces.Pages.begin() + static_cast<long>(i));
      add("a page lost", pieces);
    }
    {
      TPieces pieces;
      pieces.Pages[i][pieces.Pages[i].size() / 2] ^= 0x5A;
      add("a page that fails its checksum", pieces);
    }
    {
      TPieces pieces;
      pieces.Pages.insert(pieces.Pages.begin() + static_cast<long>(i), Junk);
      add("junk between two pages", pieces);
    }
    {
      TPieces pieces;
      std::swap(pieces.Pages[i], pieces.Pages[i + 1]);
      add("two pages swapped", pieces);
    }
    {
      TPieces pieces;
      pieces.SetGranule(i, pieces.Granule(i - 2));
      add("a granule position that goes back", pieces);
    }
    {
      TPieces pieces;
      pieces.SetGranule(i, pieces.Granule(i) + 20000);
      add("a granule position ahead of its packets", pieces);
    }
    {
      TPieces pieces;
      pieces.SetGranule(i, -1);
      add("a page without a granule position", pieces);
    }
    {
      TPieces pieces;
      std::string other = pieces.Pages[i];
      other[14] ^= 0x01;  // the serial number
      pieces.Pages.insert(pieces.Pages.begin() + static_cast<long>(i), other);
      pieces.Seal(i);
      add("a page of another stream between two pages", pieces);
    }
    {
      TPieces pieces;
      pieces.Pages[i][5] |= 0x04;
      pieces.Seal(i);
      add("an end of stream in the middle", pieces);
    }
    {
      TPieces pieces;
      pieces.Pages.resize(i + 1);
      pieces.Pages.back().resize(pieces.Pages.back().size() / 2);
      add("cut short inside a page", pieces);
    }
  }
  {
    TPieces pieces;
    pieces.JoinHeadersToAudio();
    cases.push_back({"audio packets on the headers' page", pieces.Join(), 0});
  }
  // The second stream's serial number differs from the first's.
  TVorbisSettings second;
  second.Channels = 1;
  second.SampleRate = 8000;
  second.SerialNumber = 0x1234;
  cases.push_back({"a second stream chained after the first",
                   Mono() + EncodeOggVorbis(std::vector<int16_t>(8000, 1000), second), Pages(Mono()).back().Granule});
  return cases;
}

TEST(MusicTest, DamagedStreamsKeepWhatCameBeforeTheDamage) {
  const TMusic whole = Decode(Mono());
  for (const TDamagedMono& c : DamagedMono()) {
    const TMusic music = Decode(c.Bytes);
    ASSERT_GE(music.Samples.size(), static_cast<size_t>(c.Unchanged)) << c.Name;
    EXPECT_TRUE(SameRange(music, whole, 0, static_cast<size_t>(c.Unchanged))) << c.Name;
    EXPECT_LE(music.Samples.size(), whole.Samples.size() + 3 * 8000) << c.Name << ": a length out of all measure";
  }
}

TEST(MusicTest, AHoleAfterAPacketThatDoesNotDecodeIsStillSilenceOfItsOwnLength) {
  const TMusic whole = Decode(Mono());
  const TPieces intact;
  for (double where : {0.2, 0.5}) {
    const size_t i = intact.At(where);
    const TMusic music = Decode(BrokenPacketThenJunk(i).Join());
    ASSERT_EQ(music.Samples.size(), whole.Samples.size()) << where;
    EXPECT_TRUE(SameRange(music, whole, 0, static_cast<size_t>(intact.Granule(i - 1)))) << where << ": before";
    EXPECT_TRUE(std::all_of(music.Samples.begin() + intact.Granule(i), music.Samples.begin() + intact.Granule(i + 3),
                            [](int16_t s) { return s == 0; }))
        << where << ": the lost pages are silent";
    EXPECT_TRUE(SameRange(music, whole, static_cast<size_t>(intact.Granule(i + 4)), whole.Samples.size()))
        << where << ": after the hole, in time";
  }
}

// libvorbis sets its decoder up only at the first audio packet, and when
// that fails it leaves the stream's vorbis_info half made: a second set-up
// from it would decode with empty codebooks (a division by zero, on the
// fuzzer's stream). The decode must not try it.
TEST(MusicTest, CodebooksThatLibvorbisCannotBuildGiveNoMusic) {
  TPieces pieces;
  pieces.OverfillFirstCodebook();
  EXPECT_TRUE(Decode(pieces.Join()).Samples.empty());
}

// Reads the music as a player does, as soon as each stretch is reported
// decoded, and checks that nothing reported changes afterwards.
TEST(MusicTest, SamplesReportedDecodedWhileTheDecodeRunsAreFinal) {
  const TDamagedStream damaged = Damage(Soundtrack(), 0.3);
  for (const TStream& stream : {TStream{"soundtrack", Soundtrack()}, TStream{"damaged soundtrack", damaged.Bytes}}) {
    TMusicDecode decode(Bytes(stream.Bytes), "music.ogg");
    const TDecodedMusic& decoded = decode.Decoded();
    std::vector<int16_t> heard;
    for (;;) {
      const bool finished = decoded.Finished.load();
      const size_t count = decoded.DecodedFrames.load() * 2;
      heard.insert(heard.end(), decoded.Samples + heard.size(), decoded.Samples + count);
      if (finished) break;
      std::this_thread::yield();
    }
    const TMusic music = decode.Finish();
    ASSERT_EQ(heard.size(), music.Samples.size()) << stream.Name;
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), music.Samples.begin())) << stream.Name;
  }
}

// The stream with another sample rate in its identification header.
std::string SampleRate(const std::string& bytes, uint32_t rate) {
  TPieces pieces(bytes);
  std::string& page = pieces.Pages[0];
  const size_t field = OggPageBodyOffset(page) + 12;  // after the packet type, "vorbis", version and channels
  for (int k = 0; k < 4; ++k) page[field + k] = static_cast<char>(rate >> (8 * k));
  pieces.Seal(0);
  return pieces.Join();
}

TEST(MusicTest, WhatCannotBePlayedIsRefusedWithTheFileNamed) {
  const struct {
    const char* Name;
    std::string Bytes;
    const char* Message;
  } cases[] = {
      {"empty", "", "music.ogg: is empty\n"},
      {"text", "not a sound at all, just words\n", "music.ogg: is not an Ogg Vorbis file\n"},
      {"headers cut short", Soundtrack().substr(0, 200), "music.ogg: is not an Ogg Vorbis file\n"},
      {"a sample rate beyond an int", SampleRate(Mono(), 0xCC000000u), "music.ogg: has a sample rate out of range\n"},
      {"nine channels", MakeTone(440, 0.5, 9, 8000), "music.ogg: has 9 channels; at most 8 can be played\n"},
      {"a second part of nine channels", MakeTone(440, 0.5, 2, 8000) + MakeTone(440, 0.5, 9, 8000, 2),
       "music.ogg: has 9 channels; at most 8 can be played\n"},
  };
  for (const auto& c : cases) {
    try {
      Decode(c.Bytes);
      ADD_FAILURE() << c.Name << " was decoded";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()), c.Message) << c.Name;
    }
  }
  TTempFolder folder;
  ASSERT_EQ(mkfifo((folder / "fifo.ogg").c_str(), 0600), 0);
  const struct {
    std::string Path;
    const char* Reason;
  } files[] = {
      {folder / "missing.ogg", "cannot be opened (No such file or directory)"},
      {folder.Path(), "is a directory, not an Ogg Vorbis file"},
      {folder / "fifo.ogg", "is not a regular file"},
  };
  for (const auto& file : files) {
    try {
      DecodeMusicFile(file.Path);
      ADD_FAILURE() << file.Path << " was decoded";
    } catch (const std::runtime_error& failure) {
      EXPECT_EQ(std::string(failure.what()), file.Path + ": " + file.Reason + "\n");
    }
  }
}

double Pitch(const TMusic& music, size_t from, size_t to) {
  return TonePitch(music.Samples.data(), music.Channels, music.SampleRate, from, to);
}

// Every part of a chained file keeps its own pitch and length in the first
// part's rate and channel count.
TEST(MusicTest, ChainedPartsInOtherFormatsKeepTheirPitchAndLength) {
  const struct {
    const char* Name;
    std::string Second;
  } cases[] = {
      {"22.05 kHz mono", MakeTone(880, 1.0, 1, 22050, 2)},
      {"48 kHz stereo", MakeTone(880, 1.0, 2, 48000, 2)},
      {"8 kHz six channels", MakeTone(880, 1.0, 6, 8000, 2)},
  };
  for (const auto& c : cases) {
    const TMusic music = Decode(MakeTone(440, 1.0, 2, 44100) + c.Second);
    ASSERT_EQ(music.Channels, 2) << c.Name;
    ASSERT_EQ(music.SampleRate, 44100) << c.Name;
    const size_t frames = music.Samples.size() / 2;
    EXPECT_NEAR(static_cast<double>(frames), 2 * 44100.0, 0.01 * 44100) << c.Name;
    EXPECT_NEAR(Pitch(music, 4410, 39690), 440, 5) << c.Name;
    EXPECT_NEAR(Pitch(music, 48510, frames - 4410), 880, 10) << c.Name;
  }
}

// A file rewritten in place while it is read gives what one version of it
// held at one moment (a whole file or the start of one being written), or a
// clear failure; never a mixture. Its bytes are read once, never mapped.
// The loudest sample of one channel over frames [from, to).
int Peak(const TMusic& music, int channel, size_t from, size_t to) {
  int peak = 0;
  for (size_t i = from; i < to; ++i)
    peak = std::max(peak, std::abs(static_cast<int>(music.Samples[i * music.Channels + channel])));
  return peak;
}

// Each Vorbis channel carries a pitch of its own; each speaker SDL plays
// must carry the pitch of the Vorbis channel of the same place, or silence.
TEST(MusicTest, EveryChannelReachesItsSpeakerInEachLayout) {
  // The speakers in the order of the Vorbis I channel mapping, and in the
  // order SDL documents for its layouts (3 and 5 channels come out as 5.1).
  const struct {
    std::vector<std::string> Vorbis, Sdl;
  } layouts[] = {
      {{"M"}, {"M"}},
      {{"L", "R"}, {"L", "R"}},
      {{"L", "C", "R"}, {"L", "R", "C", "LFE", "RL", "RR"}},
      {{"L", "R", "RL", "RR"}, {"L", "R", "RL", "RR"}},
      {{"L", "C", "R", "RL", "RR"}, {"L", "R", "C", "LFE", "RL", "RR"}},
      {{"L", "C", "R", "RL", "RR", "LFE"}, {"L", "R", "C", "LFE", "RL", "RR"}},
      {{"L", "C", "R", "SL", "SR", "RC", "LFE"}, {"L", "R", "C", "LFE", "RC", "SL", "SR"}},
      {{"L", "C", "R", "SL", "SR", "RL", "RR", "LFE"}, {"L", "R", "C", "LFE", "RL", "RR", "SL", "SR"}},
  };
  for (const auto& layout : layouts) {
    std::vector<double> hertz;
    // The encoder keeps only the lowest frequencies of an LFE channel.
    for (size_t c = 0; c < layout.Vorbis.size(); ++c)
      hertz.push_back(layout.Vorbis[c] == "LFE" ? 90.0 : 300.0 + 150.0 * static_cast<double>(c));
    // A chain: the second part at another rate goes through the conversion.
    const std::string first = MakeChannelTones(hertz, 1.0, 44100);
    const std::string second = MakeChannelTones(hertz, 1.0, 22050, 2);
    const TMusic music = Decode(first + second);
    const size_t count = layout.Vorbis.size();
    ASSERT_EQ(music.Channels, static_cast<int>(layout.Sdl.size())) << count << " channels";
    const size_t frames = music.Samples.size() / static_cast<size_t>(music.Channels);
    for (size_t speaker = 0; speaker < layout.Sdl.size(); ++speaker) {
      const auto source = std::find(layout.Vorbis.begin(), layout.Vorbis.end(), layout.Sdl[speaker]);
      for (const auto& [from, to] : {std::pair<size_t, size_t>{4410, 39690}, {48510, frames - 4410}}) {
        const int channel = static_cast<int>(speaker);
        if (source == layout.Vorbis.end()) {
          EXPECT_LT(Peak(music, channel, from, to), 50) << count << " channels: " << layout.Sdl[speaker];
          continue;
        }
        const double expected = hertz[static_cast<size_t>(source - layout.Vorbis.begin())];
        EXPECT_NEAR(TonePitch(music.Samples.data() + channel, music.Channels, 44100, from, to), expected, 10)
            << count << " channels: " << layout.Sdl[speaker] << " from frame " << from;
      }
    }
  }
}

// A 5.1 part after a stereo one is mixed down in its own speakers' places:
// the centre is heard from both sides alike, not from the right alone.
TEST(MusicTest, ASurroundPartAfterAStereoOneKeepsItsCentreInTheMiddle) {
  const TMusic music = Decode(MakeTone(440, 1.0, 2, 44100) + MakeChannelTones({0, 660, 0, 0, 0, 0}, 1.0, 44100, 2));
  ASSERT_EQ(music.Channels, 2);
  const size_t frames = music.Samples.size() / 2;
  const int left = Peak(music, 0, 48510, frames - 4410), right = Peak(music, 1, 48510, frames - 4410);
  EXPECT_GT(left, 1000);
  EXPECT_NEAR(left, right, right / 10);
  EXPECT_NEAR(TonePitch(music.Samples.data(), 2, 44100, 48510, frames - 4410), 660, 10);
}

TEST(MusicTest, AFileRewrittenWhileItIsReadGivesOneVersionOrAFailure) {
  TTempFolder folder;
  const std::string path = folder / "music.ogg";
  const std::string versions[] = {MakeTone(440, 3.0, 2, 44100), MakeTone(660, 2.0, 2, 44100)};
  WriteFileBytes(path, versions[0]);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; !done; ++round) {
      std::FILE* file = std::fopen(path.c_str(), "r+b");
      if (!file) continue;
      const std::string& bytes = versions[round % 2];
      ftruncate(fileno(file), 0);
      for (size_t at = 0; at < bytes.size(); at += 4096) {
        std::fwrite(bytes.data() + at, 1, std::min<size_t>(4096, bytes.size() - at), file);
        std::fflush(file);
      }
      std::fclose(file);
    }
  });
  int whole = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    try {
      const std::vector<uint8_t> bytes = ReadMusicFile(path);
      const std::string read(bytes.begin(), bytes.end());
      const auto startsOf = [&read](const std::string& version) { return version.compare(0, read.size(), read) == 0; };
      EXPECT_TRUE(startsOf(versions[0]) || startsOf(versions[1])) << "a mixture of " << read.size() << " bytes";
      ++whole;
    } catch (const std::runtime_error& failure) {
      const std::string message = failure.what();
      EXPECT_TRUE(message == path + ": changed while it was being read\n" || message == path + ": is empty\n")
          << message;
      ++refused;
    }
  }
  done = true;
  writer.join();
  EXPECT_EQ(whole + refused, 300);
}

// Plays a chained file through SDL's disk audio driver, at its real pace:
// a second of 440 Hz in 44.1 kHz stereo, then a second of 880 Hz in
// 22.05 kHz mono, each heard at its own pitch and length, then silence.
// The output joins the music where the clock is when it starts, so the
// first part may be heard a little short.
TEST(MusicTest, PlaysAChainedFileThroughARealOutputAtEachPartsPitch) {
  TTempFolder folder;
  WriteFileBytes(folder / "chained.ogg", MakeTone(440, 1.0, 2, 44100) + MakeTone(880, 1.0, 1, 22050, 2));
  const std::string played = folder / "played.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
  // A sound lives as long as the process, as in the demo.
  PlayedSound = LoadSound((folder / "chained.ogg").c_str(), 0);
  // The output opens on a thread of its own while the demo builds its
  // shaders: it is given that time here, so that what is measured is the
  // decode, not how soon SDL opens a device on a loaded machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  PlaySound(PlayedSound);
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  SDL_QuitSubSystem(SDL_INIT_AUDIO);

  const std::string bytes = ReadFileBytes(played);
  TMusic heard;
  heard.Channels = 2;
  heard.SampleRate = 44100;
  heard.Samples.resize(bytes.size() / 2);
  std::copy_n(bytes.data(), heard.Samples.size() * 2, reinterpret_cast<char*>(heard.Samples.data()));
  // The pitch of each 50 ms: 440, 880 or silence (0), or a window across
  // a boundary.
  constexpr size_t Window = 2205;
  int at440 = 0, at880 = 0, across = 0;
  for (size_t from = 0; from + Window <= heard.Samples.size() / 2; from += Window) {
    const double pitch = Pitch(heard, from, from + Window);
    int& count = std::abs(pitch - 440) <= 30 ? at440 : std::abs(pitch - 880) <= 30 ? at880 : across;
    ++count;
    if (pitch == 0) --count;
  }
  EXPECT_GE(at440, 15) << "at least 0.75 s of the first part";
  EXPECT_LE(at440, 20);
  EXPECT_GE(at880, 17) << "a second of the second part, less the windows across its ends";
  EXPECT_LE(at880, 21);
  EXPECT_LE(across, 4);
}

}  // namespace
