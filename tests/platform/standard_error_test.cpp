#include "platform/standard_error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace {

// The test's own standard error, pointed at a file for as long as it lives.
class TStandardErrorToFile {
 public:
  TStandardErrorToFile() : Path(Folder / "stderr"), Saved(dup(STDERR_FILENO)) {
    const int file = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, STDERR_FILENO);
    close(file);
  }
  ~TStandardErrorToFile() {
    dup2(Saved, STDERR_FILENO);
    close(Saved);
  }
  std::string Written() const { return ReadFileBytes(Path); }

 private:
  TTempFolder Folder;
  std::string Path;
  int Saved;
};

void Write(int descriptor, const std::string& text) {
  ASSERT_EQ(write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Two holds, as the window's set-up and an audio output's opening on
// another thread make them, let go of in each order: standard error is
// held off until both are, then points where it did, and the demo's own
// words reach it all along.
TEST(StandardErrorTest, OverlappingHoldsEndWithStandardErrorBack) {
  const struct {
    const char* Name;
    const char* Steps;  // A, B: a hold taken; a, b: let go of
  } orders[] = {{"nested", "ABba"}, {"crossed", "ABab"}, {"one after the other", "AaBb"}};
  for (const auto& order : orders) {
    TStandardErrorToFile captured;
    int holds[2] = {-1, -1};
    std::string expected;
    int on = 0;
    for (const char* step = order.Steps; *step; ++step) {
      const int which = *step == 'A' || *step == 'a' ? 0 : 1;
      if (*step == 'A' || *step == 'B') {
        holds[which] = HoldStandardErrorOff();
        ASSERT_GE(holds[which], 0) << order.Name;
        ++on;
      } else {
        RestoreStandardError(holds[which]);
        --on;
      }
      const std::string own = std::string("own after ") + *step + "\n";
      const std::string library = std::string("library after ") + *step + "\n";
      WriteStandardError(own.data(), own.size());
      Write(STDERR_FILENO, library);
      expected += own;
      if (on == 0) expected += library;
    }
    EXPECT_EQ(captured.Written(), expected) << order.Name;
  }
}

// Lines written on one thread while holds are taken and let go of on
// another all arrive: none meets /dev/null as a hold begins or ends, nor
// the saved descriptor closed under it.
TEST(StandardErrorTest, OwnLinesFromAnotherThreadAllArriveWhileHoldsComeAndGo) {
  constexpr int Lines = 100000;
  TStandardErrorToFile captured;
  std::atomic<bool> done{false};
  std::thread holder([&done] {
    while (!done) RestoreStandardError(HoldStandardErrorOff());
  });
  for (int i = 0; i < Lines; ++i) WriteStandardError("line\n", 5);
  done = true;
  holder.join();
  const std::string written = captured.Written();
  size_t lines = 0;
  for (size_t at = written.find("line\n"); at != std::string::npos; at = written.find("line\n", at + 1)) ++lines;
  EXPECT_EQ(lines, static_cast<size_t>(Lines));
}

}  // namespace
