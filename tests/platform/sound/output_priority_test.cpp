// An output's thread is raised as far as the system allows, and only it:
// RaiseOutputThread tells real-time exactly where the kernel then says the
// thread runs real-time, and the thread that asked for nothing stays as it
// was. Where nothing can be granted (no root, no rtkit to ask) it says so:
// an output that took a refusal for a grant would keep too short a queue.
// The ALSA output tells the threads its device started by the process's
// threads before and after: exactly those.
#include "platform/sound/output_priority.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct TThreadState {
  int Policy;
  int Nice;
  bool RealTime() const { return Policy == SCHED_RR || Policy == SCHED_FIFO; }
};

TThreadState CallingThread() {
  return {sched_getscheduler(0) & ~SCHED_RESET_ON_FORK,
          getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)))};
}

struct TRaised {
  bool Told;
  TThreadState After;
};

TRaised RaiseNewThread() {
  TRaised raised{};
  std::thread([&raised] {
    raised.Told = RaiseOutputThread();
    raised.After = CallingThread();
  }).join();
  return raised;
}

TEST(OutputPriorityTest, TellsWhatTheThreadRunsAtAndLeavesTheOthers) {
  const TThreadState before = CallingThread();
  const TRaised raised = RaiseNewThread();
  EXPECT_EQ(raised.Told, raised.After.RealTime());
  const TThreadState after = CallingThread();
  EXPECT_EQ(after.Policy, before.Policy);
  EXPECT_EQ(after.Nice, before.Nice);
  // Root is granted real-time directly, with no desktop to ask.
  if (geteuid() == 0) {
    EXPECT_TRUE(raised.Told);
  }
}

TEST(OutputPriorityTest, NothingGrantedIsToldAsNothing) {
  rlimit realTime{};
  getrlimit(RLIMIT_RTPRIO, &realTime);
  if (geteuid() != 0 && realTime.rlim_cur > 0) GTEST_SKIP() << "this user may make its threads real-time";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No bus to reach rtkit through, and root given up for nobody.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const int programNice = CallingThread().Nice;
    const TRaised raised = RaiseNewThread();
    if (raised.Told) _exit(3);
    if (raised.After.RealTime() || raised.After.Nice < programNice) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 2: root could not be given up; 3: real-time was told, not granted;
  // 4: the thread was raised after all.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OutputPriorityTest, ThreadsStartedMeanwhileAreTheNewOnes) {
  const std::vector<pid_t> before = ProcessThreads();
  std::mutex mutex;
  std::condition_variable changed;
  pid_t started = 0;
  bool done = false;
  std::thread thread([&] {
    std::unique_lock<std::mutex> lock(mutex);
    started = static_cast<pid_t>(syscall(SYS_gettid));
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  std::vector<pid_t> after;
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return started != 0; });
    after = ProcessThreads();
    done = true;
    changed.notify_all();
  }
  thread.join();
  std::vector<pid_t> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  EXPECT_EQ(added, std::vector<pid_t>{started});
  EXPECT_TRUE(std::binary_search(before.begin(), before.end(), static_cast<pid_t>(syscall(SYS_gettid))));
}

}  // namespace
