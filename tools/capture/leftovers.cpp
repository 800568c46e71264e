// A fixed table of leftovers, written by the capture and read only by the
// crash handler, which uses nothing but calls safe in a signal handler.
#include "tools/capture/leftovers.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <iterator>
#include <limits>

#include "platform/limits.h"
#include "platform/standard_error.h"
#include "tools/capture/messages.h"

namespace {

constexpr int CrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE};
// Two pending files, a stage and its folders at most.
constexpr size_t MostLeftovers = 16;
constexpr size_t PathRoom = PATH_MAX;
// What StagedName puts after a stage's path at most: "/", the digits of
// the largest frame number and ".png" with its terminating zero.
constexpr size_t StagedNameTail = 1 + std::numeric_limits<int64_t>::digits10 + 1 + sizeof ".png";

enum class TKind { Free, File, Folder, Stage };

struct TLeftover {
  std::atomic<TKind> Kind{TKind::Free};
  std::atomic<int64_t> Count{0};
  char Path[PathRoom];
};

struct {
  TLeftover Table[MostLeftovers];
  std::atomic<pid_t> EncoderGroup{0};
  char MemoryLine[128] = {};
  struct sigaction Previous[std::size(CrashSignals)] = {};
} Leftovers;

void Add(const std::string& path, TKind kind) {
  if (path.size() + StagedNameTail > PathRoom) return;
  for (TLeftover& entry : Leftovers.Table)
    if (entry.Kind.load() == TKind::Free) {
      std::memcpy(entry.Path, path.c_str(), path.size() + 1);
      entry.Count = 0;
      entry.Kind = kind;
      return;
    }
}

// "PATH/N.png" into buffer, with no allocation.
void StagedName(const char* folder, int64_t number, char* buffer) {
  size_t at = std::strlen(folder);
  std::memcpy(buffer, folder, at);
  buffer[at++] = '/';
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count > 0) buffer[at++] = digits[--count];
  std::memcpy(buffer + at, ".png", 5);
}

void RemoveLeftovers() {
  const pid_t group = Leftovers.EncoderGroup.load();
  if (group > 0) kill(-group, SIGKILL);
  for (TLeftover& entry : Leftovers.Table) {
    const TKind kind = entry.Kind.load();
    if (kind == TKind::File) unlink(entry.Path);
    if (kind == TKind::Stage) {
      char name[PathRoom];
      for (int64_t number = 0; number < entry.Count.load(); ++number) {
        StagedName(entry.Path, number, name);
        unlink(name);
      }
      rmdir(entry.Path);
    }
  }
  // Folders last, the deepest (the latest added) first.
  for (size_t i = MostLeftovers; i-- > 0;)
    if (Leftovers.Table[i].Kind.load() == TKind::Folder) rmdir(Leftovers.Table[i].Path);
}

void EndOnCrashFromMemory(int signal, siginfo_t* info, void*) {
  if (AddressSpaceRanOut()) {
    RemoveLeftovers();
    const size_t length = std::strlen(Leftovers.MemoryLine);
    // Standard error may be held off while the driver is set up.
    WriteStandardError(Leftovers.MemoryLine, length);
    _exit(FailureStatus);
  }
  for (size_t i = 0; i < std::size(CrashSignals); ++i)
    if (CrashSignals[i] == signal) sigaction(signal, &Leftovers.Previous[i], nullptr);
  // A fault comes back when the instruction runs again; a sent signal
  // (abort's, say) has to be raised again.
  if (info->si_code <= 0) raise(signal);
}

}  // namespace

void CatchCrashesFromMemory() {
  const std::string line = ToolLine(MemoryRanOutWords());
  std::strncpy(Leftovers.MemoryLine, line.c_str(), sizeof Leftovers.MemoryLine - 1);
  struct sigaction action = {};
  action.sa_sigaction = EndOnCrashFromMemory;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(CrashSignals); ++i) sigaction(CrashSignals[i], &action, &Leftovers.Previous[i]);
}

void AddLeftoverFile(const std::string& path) { Add(path, TKind::File); }
void AddLeftoverFolder(const std::string& path) { Add(path, TKind::Folder); }
void AddLeftoverStage(const std::string& path) { Add(path, TKind::Stage); }

void SetStagedCount(const std::string& path, int64_t count) {
  for (TLeftover& entry : Leftovers.Table)
    if (entry.Kind.load() == TKind::Stage && path == entry.Path) entry.Count = count;
}

void ForgetLeftover(const std::string& path) {
  for (TLeftover& entry : Leftovers.Table)
    if (entry.Kind.load() != TKind::Free && path == entry.Path) entry.Kind = TKind::Free;
}

void SetEncoderGroup(pid_t group) { Leftovers.EncoderGroup = group; }
