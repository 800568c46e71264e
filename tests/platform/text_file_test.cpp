/*
 * Checks how DecodeText picks an encoding from a leading byte order mark, and how ReadTextFile
 * reads a whole file or raises. Each case pairs raw bytes with the expected UTF-16 Text, so each
 * pins one rule. With no mark, each byte is one character. A UTF-8 mark is dropped, and malformed
 * or cut-off sequences become U+FFFD. A UTF-16 mark selects the byte order, and an odd last byte
 * becomes U+FFFD.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "tests/support/process.h"

namespace {

// Name is streamed into the failure message so a broken case can be told apart from the others.
struct TDecodeCase {
  const char* Name;
  std::string Bytes;
  Text Expected;
};

TEST(TextFileTest, DecodesByByteOrderMark) {
  using namespace std::string_literals;
  const TDecodeCase cases[] = {
      {"empty file", ""s, u""},
      {"plain ASCII", "void main(){}"s, u"void main(){}"},
      {"Latin-1 high bytes, one character each", "\xE9\xFF\x80"s, u"\u00E9\u00FF\u0080"},
      {"UTF-8 mark dropped",
       "\xEF\xBB\xBF"
       "ab"s,
       u"ab"},
      {"UTF-8 mark only", "\xEF\xBB\xBF"s, u""},
      {"UTF-8 two-byte", "\xEF\xBB\xBF\xC3\xA9"s, u"\u00E9"},
      {"UTF-8 three-byte", "\xEF\xBB\xBF\xE2\x82\xAC"s, u"\u20AC"},
      {"UTF-8 four-byte as a surrogate pair", "\xEF\xBB\xBF\xF0\x9F\x8E\xB5"s, u"\U0001F3B5"},
      {"UTF-8 malformed byte replaced",
       "\xEF\xBB\xBF"
       "a\xFFz"s,
       u"a\uFFFDz"},
      {"UTF-8 cut short at the end",
       "\xEF\xBB\xBF"
       "a\xE2\x82"s,
       u"a\uFFFD\uFFFD"},
      {"EF BB without BF is Latin-1",
       "\xEF\xBB"
       "A"s,
       u"\u00EF\u00BBA"},
      {"UTF-16 little-endian",
       "\xFF\xFE"
       "a\0\xAC\x20"s,
       u"a\u20AC"},
      {"UTF-16 big-endian", "\xFE\xFF\0a\x20\xAC"s, u"a\u20AC"},
      {"UTF-16 odd trailing byte",
       "\xFF\xFE"
       "a\0b"s,
       u"a\uFFFD"},
  };
  for (const TDecodeCase& c : cases) EXPECT_EQ(DecodeText(c.Bytes), c.Expected) << c.Name;
}

TEST(TextFileTest, ReadsWholeFileAndRaisesNamingAMissingOne) {
  TTempFolder folder;
  const std::string path = folder / "source.txt";
  std::string big(200000, 'x');
  // The mark sits at the end, not the start, so it must stay as three Latin-1 characters: the size
  // equals the byte count and the last character is U+00BF.
  big += "\xEF\xBB\xBF";
  WriteFileBytes(path, big);
  const Text text = ReadTextFile(Text(path.begin(), path.end()));
  ASSERT_EQ(text.size(), big.size());
  EXPECT_EQ(text.back(), u'\u00BF');

  const std::string missing = folder / "missing.txt";
  try {
    ReadTextFile(Text(missing.begin(), missing.end()));
    FAIL() << "a missing file must raise";
  } catch (const std::runtime_error& failure) {
    EXPECT_NE(std::string(failure.what()).find("missing.txt"), std::string::npos) << failure.what();
  }
  EXPECT_THROW(ReadTextFile(Text(folder.Path().begin(), folder.Path().end())), std::runtime_error)
      << "a directory is no text file";
}

}  // namespace
