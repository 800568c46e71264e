// Spawning the encoder, feeding its pipe and judging its exit.
#include "tools/capture/encoder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/capture/interrupt.h"
#include "tools/capture/leftovers.h"

extern char** environ;

namespace {

constexpr int PipeSize = 1 << 20;
constexpr size_t LongestReportedLine = 300;
constexpr long FinishPollNanoseconds = 20000000;

std::string Quoted(const std::string& program) { return "'" + program + "'"; }

// The encoder inherits a limit on the address space, and its words for
// running into it seldom say so.
std::string MemoryLimitNote() {
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return "";
  return "; memory may have run out (ulimit -v " + std::to_string(space.rlim_cur / 1024) + ")";
}

}  // namespace

TEncoderPipe::TEncoderPipe(const std::string& program, const std::vector<std::string>& arguments) : Program(program) {
  Log = std::tmpfile();
  if (!Log)
    throw std::runtime_error(std::string("cannot make a file for the encoder's messages (") + std::strerror(errno) +
                             ")");
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot make a pipe to the encoder (") + std::strerror(errno) + ")");
  fcntl(ends[1], F_SETPIPE_SZ, PipeSize);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(Log), STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int failed = posix_spawnp(&Child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(ends[0]);
  if (failed != 0) {
    close(ends[1]);
    std::fclose(Log);
    Child = -1;
    throw std::runtime_error("cannot start the encoder " + Quoted(program) + " (" + std::strerror(failed) + ")" +
                             (program.find('/') == std::string::npos ? "; install it or name it with --ffmpeg" : ""));
  }
  Input = ends[1];
  SetEncoderGroup(Child);
}

TEncoderPipe::~TEncoderPipe() {
  if (Input >= 0) close(Input);
  if (Child > 0) {
    // The whole group: an encoder may be a script with children of its own.
    kill(-Child, SIGKILL);
    while (waitpid(Child, nullptr, 0) < 0 && errno == EINTR) {
    }
    SetEncoderGroup(0);
  }
  if (Log) std::fclose(Log);
}

bool TEncoderPipe::Write(const std::vector<uint8_t>& bytes) {
  // A broken pipe must come back as EPIPE from write, not as a SIGPIPE that
  // counts as a request to stop: the signal is held back meanwhile and a
  // SIGPIPE the write raised is taken off again.
  sigset_t pipeSignal, previous, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  bool broken = false;
  size_t done = 0;
  int error = 0;
  while (done < bytes.size() && error == 0) {
    const ssize_t wrote = write(Input, bytes.data() + done, bytes.size() - done);
    if (wrote >= 0) {
      done += static_cast<size_t>(wrote);
    } else if (errno == EPIPE) {
      broken = true;
      break;
    } else if (errno != EINTR) {
      error = errno;
    } else if (AbandonRequested()) {
      // A first interrupt lets the frame finish, since half a frame would
      // corrupt the file; an encoder that stopped reading never lets it.
      error = EINTR;
    }
  }
  if (broken && !pendingBefore) {
    const timespec now = {0, 0};
    sigtimedwait(&pipeSignal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error == EINTR) throw TAbandoned();
  if (error != 0)
    throw std::runtime_error("cannot write to the encoder " + Quoted(Program) + " (" + std::strerror(error) + ")");
  return !broken;
}

void TEncoderPipe::Finish(const std::function<bool()>& giveUp) {
  close(Input);
  Input = -1;
  int status = 0;
  bool givenUp = false;
  // Polled rather than blocked on: a signal that lands between a look at
  // giveUp and a blocking wait would not wake that wait.
  for (;;) {
    const pid_t ended = waitpid(Child, &status, WNOHANG);
    if (ended == Child) break;
    if (ended < 0 && errno != EINTR)
      throw std::runtime_error(std::string("cannot wait for the encoder (") + std::strerror(errno) + ")");
    if (!givenUp && giveUp && giveUp()) {
      kill(-Child, SIGKILL);
      givenUp = true;
    }
    const timespec step = {0, FinishPollNanoseconds};
    nanosleep(&step, nullptr);
  }
  Child = -1;
  SetEncoderGroup(0);
  if (givenUp) throw TAbandoned();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "ended by signal " + std::to_string(WTERMSIG(status));
  const std::string said = LastLogLine();
  throw std::runtime_error("the encoder " + Quoted(Program) + " failed (" + how + ")" +
                           (said.empty() ? "" : ": " + said) + MemoryLimitNote());
}

std::string TEncoderPipe::LastLogLine() const {
  std::string text;
  std::rewind(Log);
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, Log)) > 0) text.append(buffer, got);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  const size_t start = text.find_last_of("\r\n");
  std::string line = start == std::string::npos ? text : text.substr(start + 1);
  if (line.size() > LongestReportedLine) line = line.substr(0, LongestReportedLine) + "...";
  return line;
}
