// Parsing and checking the capture tool's command line; nothing here opens
// a display or a file.
#include "tools/capture/arguments.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "demo/driver.h"

namespace {

// The largest width or height accepted, in pixels.
constexpr int LargestSide = 16384;
constexpr int HighestRate = 240;
// The most samples per pixel; only square counts are allowed.
constexpr int MostSamples = 64;  // 8 x 8
// Longer numbers are refused unread: every bound here has five digits at
// most, and six never overflow an int.
constexpr size_t LongestWholeNumber = 6;

// The DemoTime the live demo computes when its millisecond clock reads the
// whole millisecond nearest to this many.
float DemoTimeAtClock(double milliseconds) {
  return DemoTimeFromClock(static_cast<int32_t>(std::llround(milliseconds)), 0);
}

// The demo's last frame starts before this, in whole seconds.
std::string DemoEnd() { return std::to_string(static_cast<int>(DemoLength)); }

// The whole text must parse as a number. Empty text, trailing characters ("10s"), range errors,
// inf, nan, negative values and values past DemoLength are refused. DemoLength itself passes, so a
// --to of 110 is allowed.
double ParseSeconds(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0 || value > DemoLength)
    throw TUsageError(option + " wants seconds from 0 to " + DemoEnd() + ", not '" + text + "'");
  return value;
}

// Only digits are accepted, so signs and spaces fail, and leading zeros ("007") read as 7. Callers
// treat -1 as failure, which works because every lowest is at least 1.
int ParseWhole(const std::string& text, int lowest, int highest) {
  if (text.empty() || text.size() > LongestWholeNumber || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  const int value = std::atoi(text.c_str());
  return value >= lowest && value <= highest ? value : -1;
}

// The text is split at the first lowercase 'x'. "320x180" gives 320 by 180, while "320X180" and
// "1x2x3" are refused.
TFrameSize ParseSize(const std::string& text) {
  const size_t cross = text.find('x');
  const int width = cross == std::string::npos ? -1 : ParseWhole(text.substr(0, cross), 1, LargestSide);
  const int height = cross == std::string::npos ? -1 : ParseWhole(text.substr(cross + 1), 1, LargestSide);
  if (width < 0 || height < 0)
    throw TUsageError("--size wants WIDTHxHEIGHT in pixels (1 to 16384 each), not '" + text + "'");
  return {width, height};
}

// grid becomes the smallest root whose square reaches samples. For example, 8 gives grid 3, and 3
// x 3 ≠ 8, so 8 is refused, while 9 passes.
int ParseSamples(const std::string& text) {
  const int samples = ParseWhole(text, 1, MostSamples);
  int grid = 1;
  while (grid * grid < samples) ++grid;
  if (samples < 0 || grid * grid != samples)
    throw TUsageError("--samples wants a square number of samples a pixel (1, 4, 9, 16 ... 64), not '" + text + "'");
  return samples;
}

// ffmpeg's check of every picture it handles, raw frames on a pipe included.
bool EncoderTakesSize(TFrameSize size) {
  constexpr int64_t Margin = 128, LargestArea = 268435456;  // 2 GiB at 8 bytes a pixel
  // A 1920x1080 frame gives 2048 x 1208 = 2,473,984 and passes. A 16384x16384 frame gives 16512² =
  // 272,646,144 and is refused.
  return (size.Width + Margin) * (size.Height + Margin) < LargestArea;
}

// Gives 1 for 0 through 9, 2 for 10, and 4 for 6599.
int DigitsOf(int64_t number) {
  int digits = 1;
  for (; number >= 10; number /= 10) ++digits;
  return digits;
}

void ChooseFormat(TVideoRequest& request) {
  std::string& name = request.Output;
  struct stat status;
  // A name counts as a folder if it ends in '/' or names an existing directory. For example,
  // "frames" where that directory exists becomes "frames/%05d.png".
  const bool folder =
      !name.empty() && (name.back() == '/' || (stat(name.c_str(), &status) == 0 && S_ISDIR(status.st_mode)));
  if (folder || name.find('%') != std::string::npos) {
    if (folder) name += std::string(name.back() == '/' ? "" : "/") + "%05d.png";
    // request.Output is rewritten in place, so after this it holds the full pattern. The parser
    // fills request.Frames, whose Digits is checked in ParseVideo.
    if (!TFramePattern::Parse(name, request.Frames))
      throw TUsageError("a PNG sequence wants one frame number, %d or %0Nd with N from 1 to " +
                        std::to_string(MostDigits) + ", in a name ending in .png, as in frames/%05d.png, not '" + name +
                        "'");
    request.Format = TVideoFormat::PngSequence;
    return;
  }
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // Only a dot after the last slash starts an extension, so "a.b/clip" has none and is refused.
  const std::string extension =
      dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : name.substr(dot);
  const TVideoFormatRow* row = RowOfExtension(extension);
  if (!row) throw TUsageError("cannot tell what to write as '" + name + "': name it " + KnownFormatsText());
  request.Format = row->Format;
}

// Splits "--name value" and "--name=value" pairs from the positional words.
struct TWords {
  std::vector<std::string> Positional;
  std::vector<std::pair<std::string, std::string>> Options;
};

TWords SplitWords(int argc, const char* const* argv, const std::vector<std::string>& optionNames) {
  TWords words;
  // Words are read from argv[2] on, after the program name and the command. A word that is "-",
  // does not start with '-', or starts with '-' followed by a digit or '.' is positional, so "-5"
  // reaches ParseSeconds and fails there.
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.size() < 2 || word[0] != '-' || (word[1] >= '0' && word[1] <= '9') || word[1] == '.') {
      words.Positional.push_back(word);
      continue;
    }
    const size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    bool known = false;
    for (const std::string& option : optionNames) known = known || option == name;
    if (!known) throw TUsageError("unknown option '" + name + "'");
    if (equals != std::string::npos) {
      words.Options.emplace_back(name, word.substr(equals + 1));
    } else {
      if (i + 1 >= argc) throw TUsageError(name + " wants a value");
      // The next word is taken as the value as it stands, even if it begins with '-'.
      words.Options.emplace_back(name, argv[++i]);
    }
  }
  return words;
}

TStillRequest ParseStill(int argc, const char* const* argv) {
  const TWords words = SplitWords(argc, argv, {"--size", "--samples"});
  if (words.Positional.size() != 2) throw TUsageError("still wants a TIME and an output file");
  TStillRequest request;
  request.Time = ParseSeconds("TIME", words.Positional[0]);
  // ParseSeconds accepts DemoLength itself, but no frame is shown at that time, so a still must be
  // strictly earlier.
  if (request.Time >= DemoLength) throw TUsageError("TIME must be before " + DemoEnd() + ", where the demo ends");
  request.Output = words.Positional[1];
  // Only --size and --samples can reach here, since SplitWords refuses any other name, so the else
  // branch is --samples.
  for (const auto& [name, value] : words.Options) {
    if (name == "--size")
      request.Size = ParseSize(value);
    else
      request.Samples = ParseSamples(value);
  }
  return request;
}

TVideoRequest ParseVideo(int argc, const char* const* argv) {
  const TWords words = SplitWords(argc, argv, {"--size", "--samples", "--fps", "--from", "--to", "--ffmpeg"});
  if (words.Positional.size() != 1) throw TUsageError("video wants one output file");
  TVideoRequest request;
  request.Output = words.Positional[0];
  for (const auto& [name, value] : words.Options) {
    if (name == "--size") {
      request.Size = ParseSize(value);
    } else if (name == "--samples") {
      request.Samples = ParseSamples(value);
    } else if (name == "--fps") {
      request.Rate = ParseWhole(value, 1, HighestRate);
      if (request.Rate < 0)
        throw TUsageError("--fps wants a whole number of frames per second from 1 to 240, not '" + value + "'");
    } else if (name == "--from") {
      request.From = ParseSeconds(name, value);
    } else if (name == "--to") {
      request.To = ParseSeconds(name, value);
    } else if (value.empty()) {
      throw TUsageError("--ffmpeg wants a program");
    } else {
      request.Encoder = value;
    }
  }
  // The format is chosen after the options are read, so the size checks below use the final
  // --size.
  ChooseFormat(request);
  const TVideoFormatRow& format = RowOf(request.Format);
  if (format.EvenSize && (request.Size.Width % 2 != 0 || request.Size.Height % 2 != 0))
    throw TUsageError("an " + EvenSizeExtensions() + " video wants an even width and height, not " +
                      std::to_string(request.Size.Width) + "x" + std::to_string(request.Size.Height));
  // Frames written as PNGs never pass through ffmpeg's size limit.
  if (request.Format != TVideoFormat::PngSequence && !EncoderTakesSize(request.Size))
    throw TUsageError("ffmpeg takes no video frame as large as " + std::to_string(request.Size.Width) + "x" +
                      std::to_string(request.Size.Height) +
                      " ((width + 128) x (height + 128) must stay under 268435456); a PNG sequence takes any size");
  // From 60 to 60.5 s at 60 fps gives 3630 - 3600 = 30 frames. A --to at or before --from gives
  // zero or fewer and is refused.
  const int64_t frames = request.Range().Count;
  if (frames < 1) throw TUsageError("--from must come before --to by at least one frame");
  const int digits = request.Frames.Digits;
  // Only a fixed width (Digits above zero) is checked. The frames run from 0 to frames - 1, so
  // 6600 frames need four digits and %03d is refused.
  if (request.Format == TVideoFormat::PngSequence && digits > 0 && digits < DigitsOf(frames - 1))
    throw TUsageError(request.Output + " numbers " + std::to_string(frames) + " frames with " + std::to_string(digits) +
                      " digits, so their names would not sort in order: use %0" + std::to_string(DigitsOf(frames - 1)) +
                      "d or wider");
  return request;
}

}  // namespace

const char* const UsageText =
    "usage: zembrane-capture still TIME OUT.png [--size WxH] [--samples N]\n"
    "       zembrane-capture video OUT [--size WxH] [--samples N] [--fps N] [--from S] [--to S] [--ffmpeg PATH]\n";

// The help text below states "110 s", so the build fails if DemoLength changes.
static_assert(DemoLength == 110, "the help text gives the demo's length");
std::string HelpText() {
  return "\n"
         "still  draws the frame the demo shows at TIME seconds of music into a PNG\n"
         "       (1280x720 unless --size says otherwise).\n"
         "video  draws every frame from --from to --to (0 to 110 s) at --fps frames a\n"
         "       second (60) and --size (1920x1080), and has ffmpeg (from PATH, or\n"
         "       --ffmpeg) encode them with the soundtrack. OUT's name says how:\n" +
         FormatsHelpText() +
         "       A video's (width + 128) x (height + 128) must stay under 268435456.\n"
         "       Ctrl-C stops after the frame in hand and keeps what was drawn; a\n"
         "       second Ctrl-C stops at once and keeps nothing, also while the\n"
         "       encoder finishes after the last frame. A still stops at once.\n"
         "\n"
         "--size WxH   any shape: the whole 1280x720 picture stays at the centre at\n"
         "             the largest scale that fits, and the plane of the roots goes\n"
         "             on around it; 16:9 sizes show exactly the window.\n"
         "--samples N  each pixel the average of N samples on a square grid (1, 4, 9,\n"
         "             16 ... 64); 1 draws as the demo does.\n"
         "\n"
         "No display is needed: the frames are always drawn through EGL.\n"
         "A file at OUT is replaced only when it is a regular file; a symbolic link\n"
         "is written through. The shaders and the soundtrack are read from this\n"
         "program's folder.\n"
         "--help shows this text, --version the version.\n";
}

// ZEMBRANE_VERSION is joined to the text at compile time as adjacent string literals.
const char* const VersionText = "zembrane-capture (Zembrane Lurvo) " ZEMBRANE_VERSION
                                "\n"
                                "Copyright (c) 2026 The Zembrane Lurvo authors, under the MIT licence.\n";

// Seconds become milliseconds, rounded to a whole millisecond as the demo's clock would read them.
float TStillRequest::DemoTime() const { return DemoTimeAtClock(Time * 1000.0); }

TFrameRange TVideoRequest::Range() const {
  // Frames are numbered from time zero, so the range starts at From x Rate rounded. For 10 to 10.4
  // s at 25 fps, first is 250 and the count is 260 - 250 = 10.
  const int64_t first = std::llround(From * Rate);
  return {first, std::llround(To * Rate) - first};
}

float TVideoRequest::FrameTime(int64_t frame) const {
  // frame counts from time zero, as Range's first does. Frame 3601 at 60 fps is 60016.67 ms, which
  // rounds to 60017.
  return DemoTimeAtClock(static_cast<double>(frame) * 1000.0 / Rate);
}

TCommand ParseArguments(int argc, const char* const* argv) {
  TCommand command;
  // A help or version word anywhere on the line wins over everything else, even an invalid
  // command; whichever comes first decides.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // For help, the command is returned with its Kind left at its default.
    if (word == "-h" || word == "--help") return command;
    if (word == "--version") {
      command.Kind = TCommand::ShowVersion;
      return command;
    }
  }
  // A lone program name is refused only after no help or version word was found.
  if (argc < 2) throw TUsageError("no command given");
  const std::string name = argv[1];
  if (name == "still") {
    command.Kind = TCommand::TakeStill;
    command.Still = ParseStill(argc, argv);
  } else if (name == "video") {
    command.Kind = TCommand::TakeVideo;
    command.Video = ParseVideo(argc, argv);
  } else {
    throw TUsageError("unknown command '" + name + "'");
  }
  return command;
}
