// The demo's normal end, taken many times over: a frame drawn and not
// presented, then EndProgram. Once in a few dozen runs the end used to wait
// forever on the GL driver's threads while the display was closed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

constexpr int Runs = 300;
constexpr int RunsAtOnce = 4;
// A run takes a fraction of a second; this leaves room for a loaded machine.
constexpr double EndTimeout = 30;

TEST(EndTest, EveryRunEndsByItselfWithStatusZero) {
  const std::string program = BinFolder() + "/frame_then_end";
  int hung = 0, signalled = 0, failed = 0;
  std::string firstFailure;
  for (int started = 0; started < Runs; started += RunsAtOnce) {
    std::vector<std::unique_ptr<TChildProcess>> batch;
    for (int i = 0; i < RunsAtOnce && started + i < Runs; ++i)
      batch.push_back(std::make_unique<TChildProcess>(std::vector<std::string>{program}, "/"));
    for (auto& child : batch) {
      const TProgramExit exit = child->Wait(EndTimeout);
      if (exit.TimedOut)
        ++hung;
      else if (exit.Signal != 0)
        ++signalled;
      else if (exit.ExitCode != 0 || !exit.StdErr.empty())
        ++failed;
      else
        continue;
      if (firstFailure.empty())
        firstFailure = "status " + std::to_string(exit.ExitCode) + ", signal " + std::to_string(exit.Signal) +
                       ", standard error: " + exit.StdErr;
    }
  }
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(signalled, 0);
  EXPECT_EQ(failed, 0) << firstFailure;
}

}  // namespace
