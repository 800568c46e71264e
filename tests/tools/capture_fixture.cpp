/*
 * TCaptureFolder builds two temporary folders: a data folder with a copy of the capture tool, the
 * built shaders and a generated test tone, each of the latter two optional, and a work folder that
 * the tool runs in. Start hands back a running TRunningTool, and Run starts one and waits for it.
 * The free functions read PNG files as packed RGB, compare byte buffers, split standard error into
 * lines, and poll for moments in a running capture by reading files under /proc for the tool's
 * pid.
 */
#include "tests/tools/capture_fixture.h"

#include <png.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "demo/driver.h"
#include "tests/support/ogg_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string& TestMusic() {
  // A function-local static makes the tone once on first use and shares it across every folder in
  // the test process.
  static const std::string music = MakeTestMusic(TestMusicSeconds);
  return music;
}

}  // namespace

TCaptureFolder::TCaptureFolder(TContents contents) {
  // The tool finds its data beside its own executable, so it runs as a copy.
  fs::copy_file(fs::path(BinFolder()) / "zembrane-capture", Data / "zembrane-capture");
  if (contents.Shaders)
    for (const char* name : {VertexShaderFile, FragmentShaderFile})
      fs::copy_file(fs::path(BinFolder()) / name, Data / name);
  // The temporary stream is flushed and closed at the end of the statement, so the file is whole
  // before the tool starts.
  if (contents.Music) std::ofstream(Data / MusicFile, std::ios::binary) << TestMusic();
}

TToolExit TCaptureFolder::Run(const std::vector<std::string>& arguments, double timeoutSeconds,
                              const TChildSetup& setup) const {
  // The TRunningTool made by Start lives until Wait returns and is destroyed at the end of the
  // statement.
  return Start(arguments, setup).Wait(timeoutSeconds);
}

TRunningTool TCaptureFolder::Start(const std::vector<std::string>& arguments, const TChildSetup& setup) const {
  return TRunningTool(Data / "zembrane-capture", arguments, WorkFolder.Path(), setup);
}

TRgbImage ReadPng(const std::string& path) {
  png_image image;
  // The simplified libpng API needs a zeroed structure with its version set before the header is
  // read.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  TRgbImage result;
  if (!png_image_begin_read_from_file(&image, path.c_str())) throw std::runtime_error(path + ": " + image.message);
  // The format is set after the header is read, so finish_read converts any PNG to 8-bit RGB, 3
  // bytes a pixel; PNG_IMAGE_SIZE then gives width times height times 3, e.g. 64x36 gives 6912
  // bytes, and the stride of 0 means packed rows.
  image.format = PNG_FORMAT_RGB;
  result.Width = static_cast<int>(image.width);
  result.Height = static_cast<int>(image.height);
  result.Pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, result.Pixels.data(), 0, nullptr))
    throw std::runtime_error(path + ": " + image.message);
  return result;
}

double MeanAbsoluteDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Mismatched or empty buffers give 255, the largest mean difference bytes can have, so they
  // never pass a closeness check.
  if (a.size() != b.size() || a.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  return sum / static_cast<double>(a.size());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> FailureLines(const std::string& stderrText) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(stderrText))
    if (line.find(" frames, ") == std::string::npos || line.find(" left") == std::string::npos) lines.push_back(line);
  return lines;
}

bool AwaitThat(const std::function<bool()>& happened) {
  // A steady clock keeps the deadline from moving with changes to the wall time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!happened() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The condition is tested once more after the deadline, so a success at the last moment still
  // counts.
  return happened();
}

namespace {

std::string ProcessFile(const TRunningTool& tool, const std::string& name) {
  // Only the tool's own process is read, not the encoder or other children it starts.
  return ReadFileBytes("/proc/" + std::to_string(tool.Pid()) + "/" + name);
}

}  // namespace

bool Drawing(const TRunningTool& tool) {
  // Mesa's drivers, as one file per driver or as one library for them all.
  const std::string maps = ProcessFile(tool, "maps");
  return maps.find("_dri.so") != std::string::npos || maps.find("libgallium") != std::string::npos;
}

bool BlockedOnFullPipe(const TRunningTool& tool) {
  // wchan names the kernel function the process sleeps in, and pipe_write means it waits for room
  // in a pipe.
  return ProcessFile(tool, "wchan").find("pipe_write") != std::string::npos;
}

bool SignalsTaken(const TRunningTool& tool) {
  std::istringstream status(ProcessFile(tool, "status"));
  bool read = false;
  for (std::string line; std::getline(status, line);) {
    // rfind with position 0 is a prefix test; SigPnd holds the signals pending for the thread and
    // ShdPnd those pending for the whole process, both as hexadecimal masks.
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    if (std::stoull(line.substr(line.find(':') + 1), nullptr, 16) != 0) return false;
    read = true;
  }
  // read stays false when neither line was found, so a missing or unreadable status file counts as
  // not taken.
  return read;
}
