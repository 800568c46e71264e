// What zembrane-capture does to the place it writes, whatever is there and
// however the run ends: the kinds of file at the output path, a full disk
// and a file-size limit, a closed standard error, and an encoder that stops
// reading while the user presses Ctrl-C twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/capture_fixture.h"

namespace {

namespace fs = std::filesystem;

bool IsRoot() { return geteuid() == 0; }

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

bool IsPng(const std::string& path) { return ReadWhole(path).rfind("\x89PNG", 0) == 0; }

// Every file below the folder, with what it is: "name" for a regular file,
// "name -> target" for a link, "name/" for a folder, "name|" for the rest.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = entry.path().lexically_relative(folder).string();
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status))
      name += " -> " + fs::read_symlink(entry.path()).string();
    else if (fs::is_directory(status))
      name += "/";
    else if (!fs::is_regular_file(status))
      name += "|";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TChildSetup WithoutRootPowers() {
  TChildSetup setup;
  setup.WithoutPermissionOverride = true;
  return setup;
}

const std::string LongName = std::string(246, 'n') + ".png";  // 250 characters, 5 short of the limit

TEST(CaptureOutputPathTest, ReplacesOnlyARegularFileAndWritesThroughLinks) {
  const struct {
    const char* Case;
    std::function<bool(const TTempFolder&)> Prepare;  // false: cannot be made here
    std::string Output;
    int ExitCode;
    std::string Message;  // in the one line of a refusal
    std::vector<std::string> After;
    std::string Png;  // the file that must now hold the still
    TChildSetup Setting;
  } cases[] = {
      // clang-format off
      {"nothing there", [](auto&) { return true; }, "new.png", 0, "", {"new.png"}, "new.png", {}},
      {"a regular file", [](auto& f) { std::ofstream(f / "old.png") << "old"; return true; },
       "old.png", 0, "", {"old.png"}, "old.png", {}},
      {"a link to a file",
       [](auto& f) { std::ofstream(f / "real.png") << "old"; fs::create_symlink("real.png", f / "link.png"); return true; },
       "link.png", 0, "", {"link.png -> real.png", "real.png"}, "real.png", {}},
      {"a link to a file in another folder",
       [](auto& f) {
         fs::create_directory(f / "keep");
         std::ofstream(f / "keep/real.png") << "old";
         fs::create_symlink("keep/real.png", f / "link.png");
         return true;
       },
       "link.png", 0, "", {"keep/", "keep/real.png", "link.png -> keep/real.png"}, "keep/real.png", {}},
      {"a link to nothing yet", [](auto& f) { fs::create_symlink("made.png", f / "link.png"); return true; },
       "link.png", 0, "", {"link.png -> made.png", "made.png"}, "made.png", {}},
      {"a name of 250 characters", [](auto&) { return true; }, LongName, 0, "", {LongName}, LongName, {}},
      {"a folder", [](auto& f) { fs::create_directory(f / "folder"); return true; },
       "folder", 1, "cannot write folder (it is a folder)", {"folder/"}, "", {}},
      {"a named pipe", [](auto& f) { return mkfifo((f / "fifo").c_str(), 0644) == 0; },
       "fifo", 1, "cannot write fifo (it is a named pipe; only a regular file is replaced)", {"fifo|"}, "", {}},
      {"a link to a named pipe",
       [](auto& f) { fs::create_symlink("fifo", f / "link"); return mkfifo((f / "fifo").c_str(), 0644) == 0; },
       "link", 1, "cannot write link (it is a named pipe; only a regular file is replaced)", {"fifo|", "link -> fifo"}, "", {}},
      {"a character device", [](auto& f) { return mknod((f / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
       "null", 1, "cannot write null (it is a character device; only a regular file is replaced)", {"null|"}, "", {}},
      {"an unwritable folder",
       [](auto& f) { fs::create_directory(f / "locked"); return chmod((f / "locked").c_str(), 0555) == 0; },
       "locked/x.png", 1, "cannot write locked/x.png (Permission denied)", {"locked/"}, "", WithoutRootPowers()},
      // clang-format on
  };
  for (const auto& c : cases) {
    TCaptureFolder folder;
    if (!c.Prepare(folder.Work())) {
      std::printf("skipped the case of %s: it cannot be made here (%s)\n", c.Case, std::strerror(errno));
      continue;
    }
    const TToolExit exit = folder.Run({"still", "5", c.Output, "--size", "64x36"}, 60, c.Setting);
    EXPECT_EQ(exit.ExitCode, c.ExitCode) << c.Case << "\n" << exit.StdErr;
    if (c.ExitCode == 0) {
      EXPECT_EQ(exit.StdErr, "") << c.Case;
      EXPECT_TRUE(IsPng(folder.Work() / c.Png)) << c.Case;
    } else {
      EXPECT_EQ(exit.StdErr, "zembrane-capture: " + c.Message + "\n") << c.Case;
    }
    EXPECT_EQ(Listing(folder.Work().Path()), c.After) << c.Case;
    chmod((folder.Work() / "locked").c_str(), 0755);
  }
}

TEST(CaptureOutputPathTest, AVideoRefusesWhatIsNotARegularFile) {
  TCaptureFolder folder;
  ASSERT_EQ(mkfifo((folder.Work() / "fifo.mp4").c_str(), 0644), 0);
  const TToolExit exit = folder.Run({"video", "fifo.mp4", "--size", "64x36", "--to", "1"}, 60);
  EXPECT_EQ(exit.ExitCode, 1);
  EXPECT_EQ(exit.StdErr,
            "zembrane-capture: cannot write fifo.mp4 (it is a named pipe; only a regular file is replaced)\n");
  EXPECT_EQ(Listing(folder.Work().Path()), std::vector<std::string>{"fifo.mp4|"});
}

// A 100 KB file system of its own, for as long as the test runs.
class TSmallDisk {
 public:
  explicit TSmallDisk(const std::string& folder) : Folder(folder) {
    Mounted = mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=100k") == 0;
    if (!Mounted) Reason = std::strerror(errno);
  }
  ~TSmallDisk() {
    if (Mounted) umount2(Folder.c_str(), MNT_DETACH);
  }
  bool Mounted = false;
  std::string Reason;

 private:
  std::string Folder;
};

// Standard error less the progress lines a run may have shown.
std::vector<std::string> FailureLines(const std::string& stderrText) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(stderrText))
    if (line.find(" frames, ") == std::string::npos || line.find(" left") == std::string::npos) lines.push_back(line);
  return lines;
}

void ExpectWriteFailure(const TCaptureFolder& folder, const std::vector<std::string>& arguments,
                        const TChildSetup& setup, const std::string& output, const std::string& reason) {
  const TToolExit exit = folder.Run(arguments, 120, setup);
  EXPECT_EQ(exit.ExitCode, 1) << exit.StdErr;
  EXPECT_EQ(FailureLines(exit.StdErr),
            std::vector<std::string>{"zembrane-capture: cannot write " + output + " (" + reason + ")"})
      << exit.StdErr;
}

TEST(CaptureFullDiskTest, AFullDiskFailsWithItsReasonAndLeavesNothing) {
  if (!IsRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TCaptureFolder folder;
  fs::create_directory(folder.Work() / "small");
  TSmallDisk disk(folder.Work() / "small");
  if (!disk.Mounted) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.Reason;
  ExpectWriteFailure(folder, {"video", "small/v.mp4", "--size", "320x180", "--to", "5"}, {}, "small/v.mp4",
                     "No space left on device");
  ExpectWriteFailure(folder, {"still", "60", "small/s.png", "--size", "1920x1080"}, {}, "small/s.png",
                     "No space left on device");
  EXPECT_TRUE(Listing(folder.Work() / "small").empty());
}

TEST(CaptureFullDiskTest, AFileSizeLimitFailsWithItsReasonAndLeavesNothing) {
  TCaptureFolder folder;
  TChildSetup limited;
  limited.Limits = {{RLIMIT_FSIZE, 20 * 1024}};
  ExpectWriteFailure(folder, {"video", "v.mp4", "--size", "320x180", "--to", "5"}, limited, "v.mp4", "File too large");
  ExpectWriteFailure(folder, {"still", "60", "s.png", "--size", "1920x1080"}, limited, "s.png", "File too large");
  // A PNG sequence takes back the frames it wrote and the folder it made.
  // Small frames fit; the soundtrack after them does not.
  ExpectWriteFailure(folder, {"video", "frames/", "--size", "64x36", "--from", "10", "--to", "11"}, limited,
                     "frames/soundtrack.flac", "File too large");
  EXPECT_TRUE(Listing(folder.Work().Path()).empty());
}

TEST(CaptureStreamsTest, AClosedStandardErrorStillGivesTheFilesAndNothingElse) {
  TCaptureFolder folder;
  TChildSetup closed;
  closed.ClosedDescriptors = {STDERR_FILENO};
  EXPECT_EQ(folder.Run({"still", "5", "s.png", "--size", "64x36"}, 60, closed).ExitCode, 0);
  EXPECT_EQ(folder.Run({"video", "v.mp4", "--size", "64x36", "--to", "1"}, 60, closed).ExitCode, 0);
  EXPECT_EQ(Listing(folder.Work().Path()), (std::vector<std::string>{"s.png", "v.mp4"}));
  EXPECT_TRUE(IsPng(folder.Work() / "s.png"));
}

bool Gone(pid_t process) {
  if (kill(process, 0) != 0) return true;
  // An orphan nobody has reaped yet has ended all the same.
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string pid, name, state;
  stat >> pid >> name >> state;
  return state == "Z";
}

TEST(CaptureInterruptTest, ASecondInterruptEndsAStuckEncoderAtOnce) {
  for (const int second : {SIGINT, SIGTERM}) {
    TCaptureFolder folder;
    // An encoder that never reads, with a child of its own.
    const std::string encoder = folder.DataFolder() + "/stuck-encoder";
    const std::string pids = folder.DataFolder() + "/pids";
    std::ofstream(encoder) << "#!/bin/sh\necho $$ >" << pids << "\nsleep 1000 &\necho $! >>" << pids << "\nwait\n";
    chmod(encoder.c_str(), 0755);
    TRunningTool tool = folder.Start({"video", "v.mp4", "--size", "320x180", "--ffmpeg", encoder});
    // The pipe is full once the progress stops moving; two seconds of
    // 320x180 frames fill it many times over.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    tool.Signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tool.Signal(second);
    const TToolExit exit = tool.Wait(2.0);
    EXPECT_EQ(exit.ExitCode, 130) << exit.StdErr;
    EXPECT_EQ(Lines(exit.StdErr).back(), "zembrane-capture: interrupted twice; stopped at once, no file written");
    EXPECT_TRUE(folder.Work().Files().empty());
    std::ifstream list(pids);
    int count = 0;
    for (pid_t process; list >> process; ++count) EXPECT_TRUE(Gone(process)) << process;
    EXPECT_EQ(count, 2);
  }
}

}  // namespace
