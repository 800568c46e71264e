#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

double MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

TChildProcess::TChildProcess(const std::vector<std::string>& argv, const std::string& workFolder,
                             const std::vector<std::string>& extraEnvironment)
    : TChildProcess(argv, workFolder, TChildSetup{extraEnvironment, {}, {}}) {}

TChildProcess::TChildProcess(const std::vector<std::string>& argv, const std::string& workFolder,
                             const TChildSetup& setup) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  StartSeconds = MonotonicSeconds();
  ChildPid = fork();
  if (ChildPid < 0) throw std::runtime_error("fork failed");
  if (ChildPid == 0) {
    dup2(pipeEnds[1], STDERR_FILENO);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (chdir(workFolder.c_str()) != 0) _exit(120);
    // Only the standard streams go through, whatever the test runner left
    // open: a descriptor limit then means what it says.
    close_range(STDERR_FILENO + 1, ~0U, 0);
    for (const int descriptor : setup.ClosedDescriptors) close(descriptor);
    for (const auto& [resource, value] : setup.Limits) {
      const rlimit limit{value, value};
      if (setrlimit(resource, &limit) != 0) _exit(122);
    }
    for (const std::string& entry : setup.Environment) {
      const size_t equals = entry.find('=');
      if (equals == std::string::npos)
        unsetenv(entry.c_str());
      else
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(121);
  }
  close(pipeEnds[1]);
  StdErrPipe = pipeEnds[0];
}

TChildProcess::~TChildProcess() {
  if (!Reaped && ChildPid > 0) {
    kill(ChildPid, SIGKILL);
    waitpid(ChildPid, nullptr, 0);
  }
  if (StdErrPipe >= 0) close(StdErrPipe);
}

void TChildProcess::DrainStdErr() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(StdErrPipe, buffer, sizeof buffer);
    if (got <= 0) return;
    StdErr.append(buffer, static_cast<size_t>(got));
  }
}

bool TChildProcess::HasExited() {
  if (Reaped) return true;
  if (waitpid(ChildPid, &RawStatus, WNOHANG) == ChildPid) Reaped = true;
  return Reaped;
}

TProgramExit TChildProcess::Wait(double timeoutSeconds) {
  TProgramExit result;
  const double deadline = MonotonicSeconds() + timeoutSeconds;
  bool open = true;
  while (open) {
    const double left = deadline - MonotonicSeconds();
    if (left <= 0) {
      result.TimedOut = true;
      kill(ChildPid, SIGKILL);
      break;
    }
    pollfd entry{StdErrPipe, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left * 1000) + 1) > 0) {
      char buffer[4096];
      const ssize_t got = read(StdErrPipe, buffer, sizeof buffer);
      if (got > 0)
        StdErr.append(buffer, static_cast<size_t>(got));
      else if (got == 0)
        open = false;
    }
  }
  if (!Reaped) {
    // The stream ends before the process does; give it a moment to exit.
    while (!HasExited()) {
      if (MonotonicSeconds() > deadline + 5) {
        kill(ChildPid, SIGKILL);
        result.TimedOut = true;
      }
      usleep(2000);
    }
  }
  result.Seconds = MonotonicSeconds() - StartSeconds;
  if (WIFEXITED(RawStatus)) result.ExitCode = WEXITSTATUS(RawStatus);
  if (WIFSIGNALED(RawStatus)) result.Signal = WTERMSIG(RawStatus);
  if (!result.TimedOut) DrainStdErr();
  result.StdErr = StdErr;
  return result;
}

TProgramExit RunProgram(const std::vector<std::string>& argv, const std::string& workFolder,
                        double timeoutSeconds, const std::vector<std::string>& extraEnvironment) {
  TChildProcess child(argv, workFolder, extraEnvironment);
  return child.Wait(timeoutSeconds);
}

TTempFolder::TTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zembrane-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FolderPath = pattern;
}

TTempFolder::~TTempFolder() {
  std::error_code ignored;
  // Tests may take permissions away; give them back so removal works.
  for (auto& entry : std::filesystem::recursive_directory_iterator(FolderPath, ignored))
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(FolderPath, ignored);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
}

void CopyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

static std::string FolderFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) throw std::runtime_error(std::string(name) + " is not set: run the tests through ctest");
  return value;
}

std::string BinFolder() { return FolderFromEnvironment("ZEMBRANE_BIN_DIR"); }
std::string SourceFolder() { return FolderFromEnvironment("ZEMBRANE_SOURCE_DIR"); }
