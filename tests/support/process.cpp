/*
 * Runs programs as child processes for end-to-end tests, and manages temporary folders and raw
 * file bytes. SpawnProgram is the shared core: it builds the argument and environment arrays
 * before forking. The child then moves the three given descriptors onto its standard streams,
 * changes folder, closes every other descriptor, applies limits and capability drops, and execs.
 * TChildProcess reads the child's standard error through a pipe while waiting against a deadline.
 * TRunningTool sends stdout and stderr to files in its own folder and polls for exit. Both kill
 * and reap a child they have not reaped when destroyed.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// A child that fails before exec exits with a code naming the step: 124 for wiring the streams,
// 120 for the folder, 122 for a limit, 123 for a capability, 121 for exec itself.
pid_t SpawnProgram(const std::vector<std::string>& argv, const std::string& workFolder, const TChildSetup& setup,
                   const int (&streams)[3]) {
  // Everything is made before the fork: the child of a threaded process
  // must not allocate.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  // Each change first removes every entry of the same name and is then appended only if it has an
  // '='. So "NAME=value" sets a variable, a bare "NAME" unsets it, and later changes win.
  for (const std::string& change : setup.Environment) {
    const std::string prefix = change.substr(0, change.find('=')) + "=";
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; }),
                      environment.end());
    if (change.find('=') != std::string::npos) environment.push_back(change);
  }
  std::vector<char*> envp;
  // These point into the strings of environment, which is left unchanged until exec.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child > 0) return child;
  // streams is indexed by target descriptor: {null, null, pipe} makes stdin and stdout /dev/null
  // and stderr the pipe.
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor)
    if (dup2(streams[descriptor], descriptor) < 0) _exit(124);
  if (chdir(workFolder.c_str()) != 0) _exit(120);
  // Only the standard streams go through, whatever the test runner left
  // open: a descriptor limit then means what it says.
  close_range(STDERR_FILENO + 1, ~0U, 0);
  // Only descriptors 0 to 2 are still open here, so this list matters only for closing a standard
  // stream.
  for (const int descriptor : setup.ClosedDescriptors) close(descriptor);
  for (const auto& [resource, value] : setup.Limits) {
    // Soft and hard limits alike get the value.
    const rlimit limit{value, value};
    if (setrlimit(resource, &limit) != 0) _exit(122);
  }
  // Taken from the bounding set, the powers stay away after exec as root.
  if (setup.WithoutPermissionOverride && geteuid() == 0)
    for (const int power : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      if (prctl(PR_CAPBSET_DROP, power, 0, 0, 0) != 0) _exit(123);
  // argv[0] is taken as the path itself, since execve does no PATH search.
  execve(args[0], args.data(), envp.data());
  _exit(121);
}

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
  // Both ends are close-on-exec. The write end reaches the child only through dup2 onto stderr,
  // which clears the flag there. Once the parent drops its copy, the read end sees end of file
  // when the last holder of that stderr closes it.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) throw std::runtime_error("cannot open /dev/null");
  // Taken before the fork, so a result's Seconds counts from launch.
  StartSeconds = MonotonicSeconds();
  try {
    ChildPid = SpawnProgram(argv, workFolder, setup, {null, null, pipeEnds[1]});
  } catch (...) {
    close(null);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    throw;
  }
  close(null);
  close(pipeEnds[1]);
  StdErrPipe = pipeEnds[0];
}

TChildProcess::~TChildProcess() {
  // A child never reaped through HasExited is killed and then waited for, so no zombie is left.
  if (!Reaped && ChildPid > 0) {
    kill(ChildPid, SIGKILL);
    waitpid(ChildPid, nullptr, 0);
  }
  if (StdErrPipe >= 0) close(StdErrPipe);
}

// Blocks until the pipe reaches end of file or a read fails.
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
  // RawStatus is filled only when waitpid reports this child; Reaped stops a second waitpid on a
  // pid already collected.
  if (waitpid(ChildPid, &RawStatus, WNOHANG) == ChildPid) Reaped = true;
  return Reaped;
}

// Reads stderr until end of file or the deadline; at the deadline the child gets SIGKILL and
// TimedOut is set. It then polls for exit and allows five seconds past the deadline before
// killing.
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
    // One millisecond is added so a remainder under a millisecond still waits instead of polling
    // with 0: a left of 0.0004 s gives 0 + 1 = 1 ms.
    if (poll(&entry, 1, static_cast<int>(left * 1000) + 1) > 0) {
      char buffer[4096];
      const ssize_t got = read(StdErrPipe, buffer, sizeof buffer);
      // A read error leaves open set, and the loop tries again until end of file or the deadline.
      if (got > 0)
        StdErr.append(buffer, static_cast<size_t>(got));
      else if (got == 0)
        open = false;
    }
  }
  if (!Reaped) {
    // The stream ends before the process does; give it a moment to exit.
    while (!HasExited()) {
      // The kill is repeated on each pass until waitpid reports the exit.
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
  // Skipped after a timeout, because the read loop ended without end of file and a blocking read
  // might not return.
  if (!result.TimedOut) DrainStdErr();
  result.StdErr = StdErr;
  return result;
}

// Wait always ends with the child reaped, so the destructor here only closes the pipe.
TProgramExit RunProgram(const std::vector<std::string>& argv, const std::string& workFolder, double timeoutSeconds,
                        const std::vector<std::string>& extraEnvironment) {
  TChildProcess child(argv, workFolder, extraEnvironment);
  return child.Wait(timeoutSeconds);
}

TTempFolder::TTempFolder() {
  // mkdtemp fills in the trailing XXXXXX in place and creates the folder with owner-only access.
  std::string pattern = (std::filesystem::temp_directory_path() / "zembrane-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FolderPath = pattern;
}

TTempFolder::~TTempFolder() {
  std::error_code ignored;
  // Tests may take permissions away; give them back so removal works.
  for (auto& entry : std::filesystem::recursive_directory_iterator(FolderPath, ignored))
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
  std::filesystem::remove_all(FolderPath, ignored);
}

std::vector<std::string> TTempFolder::Files() const {
  std::vector<std::string> names;
  // Only the top level is listed, by name, and sorted so listings compare regardless of directory
  // order.
  for (const auto& entry : std::filesystem::directory_iterator(FolderPath))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TRunningTool::TRunningTool(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& workFolder, const TChildSetup& setup)
    : Program(program) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // A stream that fails to open is -1; all opened ones are closed once spawning is done, because
  // the child holds its own copies by then.
  const int streams[3] = {open("/dev/null", O_RDONLY | O_CLOEXEC),
                          open((Streams / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
                          open((Streams / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  const bool opened = streams[0] >= 0 && streams[1] >= 0 && streams[2] >= 0;
  if (opened) Child = SpawnProgram(argv, workFolder, setup, streams);
  for (const int descriptor : streams)
    if (descriptor >= 0) close(descriptor);
  // Thrown only after every opened descriptor is closed.
  if (!opened) throw std::runtime_error("cannot open the streams for " + program);
}

TRunningTool::~TRunningTool() {
  if (Child > 0) {
    kill(Child, SIGKILL);
    waitpid(Child, nullptr, 0);
  }
}

std::string TRunningTool::StdErrSoFar() const { return ReadFileBytes(Streams / "stderr"); }

void TRunningTool::Signal(int signal) const { kill(Child, signal); }

TToolExit TRunningTool::Wait(double timeoutSeconds) {
  const double deadline = MonotonicSeconds() + timeoutSeconds;
  int status = 0;
  // Polls every 20 ms. At the deadline the test is marked failed, and the tool is killed and
  // reaped with a blocking wait.
  while (waitpid(Child, &status, WNOHANG) == 0) {
    if (MonotonicSeconds() > deadline) {
      ADD_FAILURE() << Program << " still runs after " << timeoutSeconds << " s";
      kill(Child, SIGKILL);
      waitpid(Child, &status, 0);
      break;
    }
    usleep(20000);
  }
  // Set to -1 so the destructor sends no signal to a pid already reaped.
  Child = -1;
  TToolExit result;
  if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  result.StdOut = ReadFileBytes(Streams / "stdout");
  result.StdErr = ReadFileBytes(Streams / "stderr");
  return result;
}

// True only for exactly one line: the text's only newline is its last character, it begins with
// line.Start, and line.Within appears after that start. For example, "error: bad file\n" with
// Start "error:" and Within "file" passes; two lines or a missing final newline fail.
bool IsLine(const std::string& text, const TLine& line) {
  return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1 &&
         text.compare(0, line.Start.size(), line.Start) == 0 &&
         text.find(line.Within, line.Start.size()) != std::string::npos;
}

// A file that cannot be opened yields an empty string; no error is raised.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so a failure to open and a failure to write both throw.
  if (!file) throw std::runtime_error("cannot write " + path);
}

void CopyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Throws naming the variable when it is unset.
static std::string FolderFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) throw std::runtime_error(std::string(name) + " is not set: run the tests through ctest");
  return value;
}

std::string BinFolder() { return FolderFromEnvironment("ZEMBRANE_BIN_DIR"); }
std::string SourceFolder() { return FolderFromEnvironment("ZEMBRANE_SOURCE_DIR"); }
