// Parsing and checking the capture tool's command line; nothing here opens
// a display or a file.
#include "tools/capture/arguments.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

constexpr double DemoLength = 110.0;  // seconds: the demo's last frame starts before this
constexpr int LargestSide = 16384;
constexpr int HighestRate = 240;
constexpr int MostSamples = 64;  // 8 x 8

double ParseSeconds(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0 || value > DemoLength)
    throw TUsageError(option + " wants seconds from 0 to 110, not '" + text + "'");
  return value;
}

int ParseWhole(const std::string& text, int lowest, int highest) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int value = std::atoi(text.c_str());
  return value >= lowest && value <= highest ? value : -1;
}

TFrameSize ParseSize(const std::string& text) {
  const size_t cross = text.find('x');
  const int width = cross == std::string::npos ? -1 : ParseWhole(text.substr(0, cross), 1, LargestSide);
  const int height = cross == std::string::npos ? -1 : ParseWhole(text.substr(cross + 1), 1, LargestSide);
  if (width < 0 || height < 0)
    throw TUsageError("--size wants WIDTHxHEIGHT in pixels (1 to 16384 each), not '" + text + "'");
  return {width, height};
}

int ParseSamples(const std::string& text) {
  const int samples = ParseWhole(text, 1, MostSamples);
  int grid = 1;
  while (grid * grid < samples) ++grid;
  if (samples < 0 || grid * grid != samples)
    throw TUsageError("--samples wants a square number of samples a pixel (1, 4, 9, 16 ... 64), not '" + text + "'");
  return samples;
}

// Splits "--name value" and "--name=value" pairs from the positional words.
struct TWords {
  std::vector<std::string> Positional;
  std::vector<std::pair<std::string, std::string>> Options;
};

TWords SplitWords(int argc, const char* const* argv, const std::vector<std::string>& optionNames) {
  TWords words;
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
  if (request.Time >= DemoLength) throw TUsageError("TIME must be before 110, where the demo ends");
  request.Output = words.Positional[1];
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
      // 4:2:0 colour halves both sides.
      if (request.Size.Width % 2 != 0 || request.Size.Height % 2 != 0)
        throw TUsageError("a video wants an even width and height, not " + value);
    } else if (name == "--samples") {
      request.Samples = ParseSamples(value);
    } else if (name == "--fps") {
      request.Rate = ParseWhole(value, 1, HighestRate);
      if (request.Rate < 0) throw TUsageError("--fps wants a whole number of frames per second from 1 to 240, not '" + value + "'");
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
  if (std::llround(request.From * request.Rate) >= std::llround(request.To * request.Rate))
    throw TUsageError("--from must come before --to by at least one frame");
  return request;
}

}  // namespace

const char* const UsageText =
    "usage: zembrane-capture still TIME OUT.png [--size WxH]\n"
    "       zembrane-capture video OUT.mp4 [--size WxH] [--fps N] [--from S] [--to S] [--ffmpeg PATH]\n";

const char* const HelpText =
    "\n"
    "still  draws the frame the demo shows at TIME seconds of music into a PNG\n"
    "       (1280x720 unless --size says otherwise).\n"
    "video  draws every frame from --from to --to (0 to 110 s) at --fps frames a\n"
    "       second (60) and --size (1920x1080), and has ffmpeg (from PATH, or\n"
    "       --ffmpeg) encode them with the soundtrack into an H.264/AAC MP4.\n"
    "       Ctrl-C stops early and keeps the frames drawn so far.\n"
    "The shaders and the soundtrack are read from this program's folder.\n";

TCommand ParseArguments(int argc, const char* const* argv) {
  TCommand command;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "-h" || word == "--help") return command;
  }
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
