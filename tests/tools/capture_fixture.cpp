#include "tests/tools/capture_fixture.h"

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "demo/driver.h"
#include "tests/support/ogg_fixture.h"

#include <linux/capability.h>

namespace fs = std::filesystem;

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

std::string BinFolder() {
  const char* folder = std::getenv("ZEMBRANE_BIN_DIR");
  if (!folder) throw std::runtime_error("ZEMBRANE_BIN_DIR names no folder");
  return folder;
}

const std::string& TestMusic() {
  static const std::string music = MakeTestMusic(TestMusicSeconds);
  return music;
}

}  // namespace

TScratchFolder::TScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "capture-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  Folder = pattern;
}

TScratchFolder::~TScratchFolder() {
  std::error_code ignored;
  fs::remove_all(Folder, ignored);
}

std::vector<std::string> TScratchFolder::Files() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TRunningTool::TRunningTool(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& workFolder, const TToolSetting& setting) {
  const std::string out = Streams / "stdout", err = Streams / "stderr";
  // Built before the fork: the child of a threaded process must not allocate.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    bool kept = true;
    for (const std::string& name : setting.Unset) kept = kept && text.rfind(name + "=", 0) != 0;
    if (kept) environment.push_back(text);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  Child = fork();
  if (Child < 0) throw std::runtime_error("fork failed");
  if (Child == 0) {
    const int input = open("/dev/null", O_RDONLY);
    const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int error = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (input < 0 || output < 0 || error < 0 || chdir(workFolder.c_str()) != 0) _exit(120);
    dup2(input, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(error, STDERR_FILENO);
    if (setting.StandardErrorClosed) close(STDERR_FILENO);
    if (setting.FileSizeLimit >= 0) {
      const rlimit limit = {static_cast<rlim_t>(setting.FileSizeLimit), static_cast<rlim_t>(setting.FileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(122);
    }
    // Taken from the bounding set, the powers stay away after exec as root.
    if (setting.WithoutPermissionOverride && geteuid() == 0)
      for (const int power : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        if (prctl(PR_CAPBSET_DROP, power, 0, 0, 0) != 0) _exit(123);
    execve(argv[0], argv.data(), envp.data());
    _exit(121);
  }
}

TRunningTool::~TRunningTool() {
  if (Child > 0) {
    kill(Child, SIGKILL);
    waitpid(Child, nullptr, 0);
  }
}

std::string TRunningTool::StdErrSoFar() const { return ReadWhole(Streams / "stderr"); }

void TRunningTool::Signal(int signal) const { kill(Child, signal); }

TToolExit TRunningTool::Wait(double timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  int status = 0;
  while (waitpid(Child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "zembrane-capture still runs after " << timeoutSeconds << " s";
      kill(Child, SIGKILL);
      waitpid(Child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Child = -1;
  TToolExit result;
  if (WIFEXITED(status)) result.Status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  result.StdOut = ReadWhole(Streams / "stdout");
  result.StdErr = ReadWhole(Streams / "stderr");
  return result;
}

TCaptureFolder::TCaptureFolder(TContents contents) {
  // The tool finds its data beside its own executable, so it runs as a copy.
  fs::copy_file(fs::path(BinFolder()) / "zembrane-capture", Data / "zembrane-capture");
  if (contents.Shaders)
    for (const char* name : {VertexShaderFile, FragmentShaderFile})
      fs::copy_file(fs::path(BinFolder()) / name, Data / name);
  if (contents.Music) std::ofstream(Data / MusicFile, std::ios::binary) << TestMusic();
}

TToolExit TCaptureFolder::Run(const std::vector<std::string>& arguments, double timeoutSeconds,
                              const TToolSetting& setting) const {
  return Start(arguments, setting).Wait(timeoutSeconds);
}

TRunningTool TCaptureFolder::Start(const std::vector<std::string>& arguments, const TToolSetting& setting) const {
  return TRunningTool(Data / "zembrane-capture", arguments, WorkFolder.Path(), setting);
}

TRgbImage ReadPng(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  TRgbImage result;
  if (!png_image_begin_read_from_file(&image, path.c_str())) throw std::runtime_error(path + ": " + image.message);
  image.format = PNG_FORMAT_RGB;
  result.Width = static_cast<int>(image.width);
  result.Height = static_cast<int>(image.height);
  result.Pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, result.Pixels.data(), 0, nullptr))
    throw std::runtime_error(path + ": " + image.message);
  return result;
}

double MeanAbsoluteDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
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
