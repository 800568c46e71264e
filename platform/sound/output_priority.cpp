// Raising an output's thread: directly where the system allows it, else
// through SDL, which asks the desktop's real-time service (rtkit, or the
// desktop portal's front for it) over D-Bus (platform/sound/output_priority.h).
#include "platform/sound/output_priority.h"

#include <SDL.h>
#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

// What SDL asks rtkit for: the most rtkit grants as it comes (its
// MaxRealtimePriority). The thread stands the same whichever way it was
// granted.
constexpr int RealTimePriority = 20;

}  // namespace

bool RaiseOutputThread() {
  const auto thread = static_cast<pid_t>(syscall(SYS_gettid));
  // Root, or a user whose RLIMIT_RTPRIO allows it (an audio group's), is
  // granted it directly, and threads this one starts inherit it.
  sched_param realTime{};
  realTime.sched_priority = RealTimePriority;
  if (sched_setscheduler(thread, SCHED_RR, &realTime) == 0) return RunsRealTime(thread);
  // SDL 2.26 asks rtkit for real-time, having set RLIMIT_RTTIME (to rtkit's
  // limit) and SCHED_RESET_ON_FORK as rtkit requires: threads this one
  // starts then run at ordinary priority. Its D-Bus connection needs a
  // session bus. Else a nice level of -20, set directly, or the lowest rtkit
  // allows (-15 as it comes).
  if (SDL_LinuxSetThreadPriorityAndPolicy(thread, SDL_THREAD_PRIORITY_TIME_CRITICAL, SCHED_RR) != 0)
    SDL_LinuxSetThreadPriorityAndPolicy(thread, SDL_THREAD_PRIORITY_TIME_CRITICAL, SCHED_OTHER);
  return RunsRealTime(thread);
}

bool RunsRealTime(pid_t thread) {
  const int policy = sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK;
  return policy == SCHED_RR || policy == SCHED_FIFO;
}

std::vector<pid_t> ProcessThreads() {
  std::vector<pid_t> threads;
  DIR* folder = opendir("/proc/self/task");
  if (!folder) return threads;
  while (const dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.') threads.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  closedir(folder);
  std::sort(threads.begin(), threads.end());
  return threads;
}
