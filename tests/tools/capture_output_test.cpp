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
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/x_server.h"
#include "tests/tools/capture_fixture.h"

namespace {

namespace fs = std::filesystem;

// Only the effective user id is checked.
bool IsRoot() { return geteuid() == 0; }

// The tool is built with the tests, sanitizers and all.
constexpr bool AddressSanitized() {
#if defined(__SANITIZE_ADDRESS__)
  // GCC defines __SANITIZE_ADDRESS__ when building with -fsanitize=address.
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Clang reports the same through __has_feature instead.
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// A file that cannot be opened gives an empty string.
std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// A prefix test for the start of the PNG signature; an empty or missing file is not a PNG.
bool IsPng(const std::string& path) { return ReadWhole(path).rfind("\x89PNG", 0) == 0; }

// Every file below the folder, with what it is: "name" for a regular file,
// "name -> target" for a link, "name/" for a folder, "name|" for the rest.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  // The iterator does not follow links to folders, and symlink_status describes the link itself,
  // so a link is listed as a link and its target is not entered.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Names are relative to the folder, e.g. "keep/real.png".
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
  // Sorting makes the listing independent of directory order, so it compares equal to the expected
  // lists.
  std::sort(names.begin(), names.end());
  return names;
}

TChildSetup WithoutRootPowers() {
  TChildSetup setup;
  // This makes a child of root obey the locked folder's mode, so the unwritable case fails for
  // root too.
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
  // Each case gets fresh folders, so no file of one case is seen by the next.
  for (const auto& c : cases) {
    TCaptureFolder folder;
    // Prepare fails where the system forbids what it makes, e.g. mknod without privilege; errno
    // from the failed call is printed and the case is skipped instead of failed.
    if (!c.Prepare(folder.Work())) {
      std::printf("skipped the case of %s: it cannot be made here (%s)\n", c.Case, std::strerror(errno));
      continue;
    }
    // Every case renders the same small 64x36 still with a 60 s timeout and the case's own child
    // setup.
    const TToolExit exit = folder.Run({"still", "5", c.Output, "--size", "64x36"}, 60, c.Setting);
    EXPECT_EQ(exit.ExitCode, c.ExitCode) << c.Case << "\n" << exit.StdErr;
    // Success means silent standard error and a PNG at the file the case names; for links this is
    // the target, so the link itself must still be there.
    if (c.ExitCode == 0) {
      EXPECT_EQ(exit.StdErr, "") << c.Case;
      EXPECT_TRUE(IsPng(folder.Work() / c.Png)) << c.Case;
    } else {
      // A refusal is exactly one line, prefixed with the tool's name.
      EXPECT_EQ(exit.StdErr, "zembrane-capture: " + c.Message + "\n") << c.Case;
    }
    // The listing proves nothing else appeared, such as a leftover temporary file, and that what
    // was there is unchanged.
    EXPECT_EQ(Listing(folder.Work().Path()), c.After) << c.Case;
    // Restores write permission so the work folder can be removed; in the cases without a locked
    // folder the call just fails.
    chmod((folder.Work() / "locked").c_str(), 0755);
  }
}

TEST(CaptureOutputPathTest, AVideoRefusesWhatIsNotARegularFile) {
  TCaptureFolder folder;
  // The fifo must exist before the run, so a failed mkfifo ends the test.
  ASSERT_EQ(mkfifo((folder.Work() / "fifo.mp4").c_str(), 0644), 0);
  const TToolExit exit = folder.Run({"video", "fifo.mp4", "--size", "64x36", "--to", "1"}, 60);
  EXPECT_EQ(exit.ExitCode, 1);
  EXPECT_EQ(exit.StdErr,
            "zembrane-capture: cannot write fifo.mp4 (it is a named pipe; only a regular file is replaced)\n");
  // The fifo is left as it was, and no file was made beside it.
  EXPECT_EQ(Listing(folder.Work().Path()), std::vector<std::string>{"fifo.mp4|"});
}

// A small file system of its own (100 KB unless said), for as long as the
// test runs.
class TSmallDisk {
 public:
  explicit TSmallDisk(const std::string& folder, const std::string& size = "100k") : Folder(folder) {
    // Mounting a tmpfs over the folder needs privilege; on failure errno's text is kept in Reason
    // for the skip message.
    Mounted = mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    if (!Mounted) Reason = std::strerror(errno);
  }
  ~TSmallDisk() {
    // MNT_DETACH unmounts even while files there are still open. Declared after the
    // TCaptureFolder, the disk is unmounted before the folder is removed.
    if (Mounted) umount2(Folder.c_str(), MNT_DETACH);
  }
  bool Mounted = false;
  std::string Reason;

 private:
  std::string Folder;
};

// The run must end with status 1 and, progress lines aside, exactly one line naming the output and
// the system's text for the error.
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
  // Both outputs are expected to outgrow the 100 KB disk.
  ExpectWriteFailure(folder, {"video", "small/v.mp4", "--size", "320x180", "--to", "5"}, {}, "small/v.mp4",
                     "No space left on device");
  ExpectWriteFailure(folder, {"still", "60", "small/s.png", "--size", "1920x1080"}, {}, "small/s.png",
                     "No space left on device");
  // Both failures must have removed what they had written.
  EXPECT_TRUE(Listing(folder.Work() / "small").empty());
}

TEST(CaptureFullDiskTest, AFileSizeLimitFailsWithItsReasonAndLeavesNothing) {
  TCaptureFolder folder;
  TChildSetup limited;
  // The limit is 20 * 1024 = 20480 bytes; a write past it fails with EFBIG, whose text is "File
  // too large".
  limited.Limits = {{RLIMIT_FSIZE, 20 * 1024}};
  ExpectWriteFailure(folder, {"video", "v.mp4", "--size", "320x180", "--to", "5"}, limited, "v.mp4", "File too large");
  ExpectWriteFailure(folder, {"still", "60", "s.png", "--size", "1920x1080"}, limited, "s.png", "File too large");
  // A PNG sequence takes back the frames it wrote and the folder it made.
  // Small frames fit; the soundtrack after them does not.
  ExpectWriteFailure(folder, {"video", "frames/", "--size", "64x36", "--from", "10", "--to", "11"}, limited,
                     "frames/soundtrack.flac", "File too large");
  // All three failures leave the work folder empty, including the frames/ folder the sequence
  // made.
  EXPECT_TRUE(Listing(folder.Work().Path()).empty());
}

TEST(CaptureStreamsTest, AClosedStandardErrorStillGivesTheFilesAndNothingElse) {
  TCaptureFolder folder;
  TChildSetup closed;
  // The tool starts with descriptor 2 closed, so any write to standard error fails.
  closed.ClosedDescriptors = {STDERR_FILENO};
  EXPECT_EQ(folder.Run({"still", "5", "s.png", "--size", "64x36"}, 60, closed).ExitCode, 0);
  EXPECT_EQ(folder.Run({"video", "v.mp4", "--size", "64x36", "--to", "1"}, 60, closed).ExitCode, 0);
  // Exactly the two outputs exist, and nothing else was written in place of standard error.
  EXPECT_EQ(Listing(folder.Work().Path()), (std::vector<std::string>{"s.png", "v.mp4"}));
  EXPECT_TRUE(IsPng(folder.Work() / "s.png"));
}

bool Gone(pid_t process) {
  // Signal 0 only checks that the process exists; a failure means it is gone.
  if (kill(process, 0) != 0) return true;
  // An orphan nobody has reaped yet has ended all the same.
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string pid, name, state;
  // The state is the third field of the stat line, and "Z" is a zombie.
  stat >> pid >> name >> state;
  return state == "Z";
}

TEST(CaptureInterruptTest, ASecondInterruptEndsAStuckEncoderAtOnce) {
  // The second signal is SIGINT in one round and SIGTERM in the other, each with fresh folders.
  for (const int second : {SIGINT, SIGTERM}) {
    TCaptureFolder folder;
    // An encoder that never reads, with a child of its own.
    const std::string encoder = folder.DataFolder() + "/stuck-encoder";
    const std::string pids = folder.DataFolder() + "/pids";
    // The script writes its own pid and then the background sleep's pid, so the file holds two;
    // wait keeps the shell alive without ever reading its input.
    std::ofstream(encoder) << "#!/bin/sh\necho $$ >" << pids << "\nsleep 1000 &\necho $! >>" << pids << "\nwait\n";
    chmod(encoder.c_str(), 0755);
    // Without --to the tool keeps producing frames, and the encoder never reads them, so the pipe
    // fills.
    TRunningTool tool = folder.Start({"video", "v.mp4", "--size", "320x180", "--ffmpeg", encoder});
    // The first interrupt must arrive while the tool is stuck writing.
    ASSERT_TRUE(AwaitThat([&] { return BlockedOnFullPipe(tool); }));
    tool.Signal(SIGINT);
    // A standard signal does not queue: one sent while the same one is still pending is lost, so
    // the second waits until the first has been taken.
    ASSERT_TRUE(AwaitThat([&] { return SignalsTaken(tool); }));
    tool.Signal(second);
    // The short timeout checks that the second signal ends the tool at once.
    const TToolExit exit = tool.Wait(2.0);
    // 130 is 128 plus the number of SIGINT, the status a shell gives a command ended by it.
    EXPECT_EQ(exit.ExitCode, 130) << exit.StdErr;
    EXPECT_EQ(Lines(exit.StdErr).back(), "zembrane-capture: interrupted twice; stopped at once, no file written");
    EXPECT_TRUE(folder.Work().Files().empty());
    std::ifstream list(pids);
    int count = 0;
    // Both the shell and its background sleep must have ended; counting 2 checks both pids were
    // written.
    for (pid_t process; list >> process; ++count) EXPECT_TRUE(Gone(process)) << process;
    EXPECT_EQ(count, 2);
  }
}

// Every file below the folder and its bytes.
std::map<std::string, std::string> Contents(const std::string& folder) {
  std::map<std::string, std::string> files;
  // Only regular files are kept, keyed by relative path, so folders and links play no part in the
  // comparison.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = ReadWhole(entry.path());
  return files;
}

bool AwaitFile(const std::string& path) {
  // Polls for up to a minute for the path to exist.
  return AwaitThat([&] { return fs::exists(path); });
}

std::string Script(const TCaptureFolder& folder, const std::string& name, const std::string& body) {
  const std::string path = folder.DataFolder() + "/" + name;
  // The script goes into the data folder, never the work folder, so it does not show up among the
  // outputs.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
  return path;
}

// A sequence written where an earlier one is: once it is whole the folder
// holds exactly its frames, and until then, or when it fails or is given
// up, exactly the earlier ones.
TEST(CaptureSequenceTest, ASequenceOverAnEarlierOneLeavesExactlyOneOfThem) {
  const struct {
    const char* Case;
    std::vector<std::string> Extra;  // after the output, the size and the rate
    int ExitCode;
    bool Earlier;  // the earlier sequence must be there unchanged
    std::function<void(TRunningTool&, const TCaptureFolder&)> Meanwhile;
  } cases[] = {
      {"a shorter one", {"--to", "1"}, 0, false, nullptr},
      {"one whose soundtrack fails", {"--to", "3", "--ffmpeg", "/bin/false"}, 1, true, nullptr},
      {"one given up while its soundtrack is made",
       {"--to", "3", "--ffmpeg", "HANGING"},
       130,
       true,
       [](TRunningTool& tool, const TCaptureFolder& folder) {
         // The marker file means the encoder started on the soundtrack, after the frames were
         // written.
         ASSERT_TRUE(AwaitFile(folder.DataFolder() + "/hanging"));
         tool.Signal(SIGINT);
         // Waiting for the first SIGINT to be taken keeps the second from being merged into it.
         ASSERT_TRUE(AwaitThat([&] { return SignalsTaken(tool); }));
         tool.Signal(SIGINT);
       }},
      {"one interrupted while it draws",
       {"--fps", "60", "--to", "100"},
       130,
       false,
       [](TRunningTool& tool, const TCaptureFolder&) {
         // A progress line means frames are being drawn; the one interrupt keeps the frames done
         // so far.
         ASSERT_TRUE(AwaitThat([&] { return tool.StdErrSoFar().find(" frames, ") != std::string::npos; }));
         tool.Signal(SIGINT);
       }},
  };
  for (const auto& c : cases) {
    TCaptureFolder folder;
    // The earlier sequence is 16x16 at 10 fps over two seconds: 20 frames.
    ASSERT_EQ(folder.Run({"video", "frames/", "--size", "16x16", "--fps", "10", "--from", "10", "--to", "12"}).ExitCode,
              0);
    const std::map<std::string, std::string> earlier = Contents(folder.Work() / "frames");
    // 20 frames plus soundtrack.flac make 21 files.
    ASSERT_EQ(earlier.size(), 21u);
    std::vector<std::string> arguments = {"video", "frames/", "--size", "24x24", "--fps", "10"};
    arguments.insert(arguments.end(), c.Extra.begin(), c.Extra.end());
    // The HANGING placeholder becomes a script that leaves the marker file and then sleeps without
    // reading.
    for (std::string& argument : arguments)
      if (argument == "HANGING")
        argument = Script(folder, "hanging-encoder", "touch " + folder.DataFolder() + "/hanging\nexec sleep 1000\n");
    TRunningTool tool = folder.Start(arguments);
    if (c.Meanwhile) c.Meanwhile(tool, folder);
    const TToolExit exit = tool.Wait(120);
    EXPECT_EQ(exit.ExitCode, c.ExitCode) << c.Case << "\n" << exit.StdErr;
    const std::map<std::string, std::string> after = Contents(folder.Work() / "frames");
    if (c.Earlier) {
      EXPECT_TRUE(after == earlier) << c.Case << ": " << Listing(folder.Work() / "frames").size() << " files";
      continue;
    }
    // Frames 0 to n - 1 of the new size, and the soundtrack.
    const int frames = static_cast<int>(after.size()) - 1;
    ASSERT_GT(frames, 0) << c.Case;
    char name[16];
    // Frames are numbered from 00000 without gaps; a width of 24 shows each is of the new
    // sequence, not a 16-pixel earlier one.
    for (int frame = 0; frame < frames; ++frame) {
      std::snprintf(name, sizeof name, "%05d.png", frame);
      ASSERT_EQ(after.count(name), 1u) << c.Case << ": no " << name;
      EXPECT_EQ(ReadPng(folder.Work() / "frames/" + name).Width, 24) << c.Case << ": " << name;
    }
    EXPECT_EQ(after.count("soundtrack.flac"), 1u) << c.Case;
    const std::vector<std::string> lines = Lines(exit.StdErr);
    // When the new sequence is shorter, the earlier frames past its end must be reported as
    // removed, e.g. 10 new frames give "removed 10 frames".
    if (frames < 20) {
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "zembrane-capture: removed " + std::to_string(20 - frames) +
                              " frames of an earlier sequence from frames"),
                lines.end())
          << c.Case << "\n"
          << exit.StdErr;
    }
    // An interrupted run must name the frame it stopped at, which equals the number of frames
    // kept.
    if (c.ExitCode == 130) {
      EXPECT_TRUE(std::regex_match(lines.back(), std::regex("zembrane-capture: interrupted at frame " +
                                                            std::to_string(frames) + "; frames holds the first .* s")))
          << lines.back();
    }
  }
}

TEST(CaptureFullDiskTest, ASequenceThatFillsTheDiskLeavesTheEarlierOneWhole) {
  if (!IsRoot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TCaptureFolder folder;
  fs::create_directory(folder.Work() / "small");
  // At 1500 KB the earlier 10 frames of 64x36 fit, but the second run's 100 frames of 320x180 are
  // expected not to.
  TSmallDisk disk(folder.Work() / "small", "1500k");
  if (!disk.Mounted) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.Reason;
  ASSERT_EQ(folder.Run({"video", "small/", "--size", "64x36", "--fps", "10", "--from", "60", "--to", "61"}).ExitCode,
            0);
  const std::map<std::string, std::string> earlier = Contents(folder.Work() / "small");
  const TToolExit exit =
      folder.Run({"video", "small/", "--size", "320x180", "--fps", "10", "--from", "60", "--to", "70"});
  EXPECT_EQ(exit.ExitCode, 1);
  const std::vector<std::string> lines = FailureLines(exit.StdErr);
  ASSERT_EQ(lines.size(), 1u) << exit.StdErr;
  // Which frame fails varies, so only the form of its five-digit name is matched.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(zembrane-capture: cannot write small/\d{5}\.png \(No space left on device\))")))
      << lines[0];
  // The earlier frames and soundtrack must be there byte for byte.
  EXPECT_TRUE(Contents(folder.Work() / "small") == earlier) << Listing(folder.Work() / "small").size() << " files";
}

// After the last frame the encoder may take long to finish, or never end:
// a first interrupt is answered, and a second stops at once, the encoder's
// whole process group included, keeping nothing.
TEST(CaptureInterruptTest, WhileTheEncoderFinishesInterruptsAreAnswered) {
  const struct {
    const char* Case;
    std::string AfterReading;  // what the encoder does once its input ends
    int Second;
  } cases[] = {
      {"an encoder that never ends", "exec sleep 1000\n", SIGINT},
      {"an encoder that takes long", "sleep 8\nexit 0\n", SIGTERM},
  };
  for (const auto& c : cases) {
    TCaptureFolder folder;
    const std::string read = folder.DataFolder() + "/read";
    const std::string encoder =
        Script(folder, "encoder",
               "echo $$ >" + folder.DataFolder() + "/pids\ncat >/dev/null\ntouch " + read + "\n" + c.AfterReading);
    TRunningTool tool = folder.Start({"video", "v.mkv", "--size", "64x36", "--to", "1", "--ffmpeg", encoder});
    // The marker means the encoder's input has ended, so the tool is finishing.
    ASSERT_TRUE(AwaitFile(read)) << c.Case;
    tool.Signal(SIGINT);
    // A first interrupt at this stage must be answered with a message, not end the run.
    EXPECT_TRUE(AwaitThat([&] {
      return tool.StdErrSoFar().find(
                 "zembrane-capture: finishing v.mkv; interrupt again to stop at once and keep nothing\n") !=
             std::string::npos;
    })) << c.Case
        << ": " << tool.StdErrSoFar();
    tool.Signal(c.Second);
    // Two seconds is less than the slower encoder's eight, so it cannot finish on its own before
    // the wait ends.
    const TToolExit exit = tool.Wait(2.0);
    EXPECT_EQ(exit.ExitCode, 130) << c.Case << "\n" << exit.StdErr;
    EXPECT_EQ(Lines(exit.StdErr).back(), "zembrane-capture: interrupted twice; stopped at once, no file written");
    EXPECT_TRUE(folder.Work().Files().empty()) << c.Case;
    std::ifstream pids(folder.DataFolder() + "/pids");
    pid_t process = 0;
    // Only the shell's pid is recorded, which in the first case is the exec'd sleep itself.
    ASSERT_TRUE(pids >> process);
    EXPECT_TRUE(Gone(process)) << c.Case;
  }
}

// A still of 256 tiles takes minutes; one interrupt ends it at the next
// tile, and nothing is left, nor after a kill.
TEST(CaptureInterruptTest, OneInterruptStopsALargeStillBetweenTiles) {
  for (const int signal : {SIGINT, SIGTERM}) {
    TCaptureFolder folder;
    TRunningTool tool = folder.Start({"still", "60", "large.png", "--size", "8192x8192", "--samples", "16"});
    // The signal is sent only once the GL driver is loaded, so it lands while drawing.
    ASSERT_TRUE(AwaitThat([&] { return Drawing(tool); }));
    tool.Signal(signal);
    const TToolExit exit = tool.Wait(5.0);
    EXPECT_EQ(exit.ExitCode, 130) << exit.StdErr;
    // The whole of standard error must be this one line.
    EXPECT_EQ(exit.StdErr, "zembrane-capture: interrupted; no file written\n");
    EXPECT_TRUE(folder.Work().Files().empty());
  }
  // Killed outright while it draws (timeout -k): no temporary file exists
  // until the picture is written.
  TCaptureFolder folder;
  TRunningTool tool = folder.Start({"still", "60", "large.png", "--size", "8192x8192", "--samples", "16"});
  ASSERT_TRUE(AwaitThat([&] { return Drawing(tool); }));
  // SIGKILL cannot be caught, so no cleanup runs; an empty folder afterwards shows nothing was on
  // disk while drawing.
  tool.Signal(SIGKILL);
  EXPECT_EQ(tool.Wait(5.0).Signal, SIGKILL);
  EXPECT_TRUE(folder.Work().Files().empty());
}

TEST(CaptureStreamsTest, ALargeStillShowsItsProgressOnATerminal) {
  TCaptureFolder folder;
  // script(1) gives the tool a terminal of its own.
  const std::string command = folder.DataFolder() + "/zembrane-capture still 60 large.png --size 2048x2048 --samples 4";
  const TToolExit exit =
      TRunningTool("/usr/bin/script", {"-qec", command, "/dev/null"}, folder.Work().Path()).Wait(120);
  EXPECT_EQ(exit.ExitCode, 0) << exit.StdOut;
  // The progress line written to the terminal must reach the count of all four tiles.
  EXPECT_NE(exit.StdOut.find("] 4/4 tiles "), std::string::npos) << exit.StdOut;
  EXPECT_EQ(folder.Work().Files(), std::vector<std::string>{"large.png"});
  EXPECT_EQ(ReadPng(folder.Work() / "large.png").Width, 2048);
}

// The frames need no window: a display that goes away while they are drawn
// changes nothing.
TEST(CaptureDisplayLossTest, ACaptureGoesOnWhenItsDisplayIsLost) {
  const struct {
    std::vector<std::string> Arguments;
    std::vector<std::string> Names;  // the first files the folder holds
  } cases[] = {
      {{"video", "v.mkv", "--size", "320x180", "--to", "6"}, {"v.mkv"}},
      {{"video", "frames/", "--size", "160x90", "--fps", "30", "--to", "8"}, {"frames/", "frames/00000.png"}},
      {{"still", "60", "s.png", "--size", "4096x2304", "--samples", "4"}, {"s.png"}},
  };
  for (const auto& c : cases) {
    TCaptureFolder folder;
    // Each case gets an X server of its own, and only the tool's DISPLAY points at it.
    TXServer server;
    ASSERT_FALSE(server.DisplayName().empty()) << "no Xvfb could be started";
    TChildSetup setup;
    setup.Environment = {"DISPLAY=" + server.DisplayName()};
    TRunningTool tool = folder.Start(c.Arguments, setup);
    // The display is killed only once drawing has begun.
    ASSERT_TRUE(AwaitThat([&] { return Drawing(tool); }));
    server.Kill();
    const TToolExit exit = tool.Wait(120);
    EXPECT_EQ(exit.ExitCode, 0) << c.Arguments[1] << "\n" << exit.StdErr;
    EXPECT_EQ(exit.StdErr.find("Zembrane Lurvo"), std::string::npos) << exit.StdErr;
    const std::vector<std::string> listing = Listing(folder.Work().Path());
    // The listing is sorted, so Names is checked as its leading part; "frames/" sorts before
    // "frames/00000.png".
    ASSERT_GE(listing.size(), c.Names.size());
    EXPECT_TRUE(std::equal(c.Names.begin(), c.Names.end(), listing.begin())) << c.Arguments[1];
    // No file with "partial" in its name may be left over.
    EXPECT_EQ(std::count_if(listing.begin(), listing.end(),
                            [](const std::string& name) { return name.find("partial") != std::string::npos; }),
              0);
  }
}

// Under a small address space: the capture either runs, or ends in one line
// saying that memory ran out, with status 1 and nothing left; never a crash.
TEST(CaptureMemoryTest, RunningOutOfMemoryEndsInOneLineAndLeavesNothing) {
  // The sanitizer's shadow memory needs far more address space than these limits allow.
  if (AddressSanitized()) GTEST_SKIP() << "an address-sanitized tool needs terabytes of address space for its shadow";
  const std::vector<std::string> commands[] = {
      {"still", "60", "s.png", "--size", "320x180"},
      {"video", "frames/", "--size", "320x180", "--to", "1"},
      {"video", "v.mkv", "--size", "320x180", "--to", "1"},
  };
  // Where the GL driver, the encoder or the capture itself runs out first
  // varies with the machine's load; together these reach each of them.
  for (const rlim_t kibibytes : {150000, 250000, 350000, 450000, 550000})
    for (const auto& command : commands) {
      TCaptureFolder folder;
      TChildSetup limited;
      limited.Limits = {{RLIMIT_AS, kibibytes * 1024}};
      const TToolExit exit = folder.Run(command, 120, limited);
      const std::string shown = command[1] + " under ulimit -v " + std::to_string(kibibytes);
      // No signal may end the tool at any limit.
      EXPECT_EQ(exit.Signal, 0) << shown;
      if (exit.ExitCode == 0) {
        // A success must have produced some output.
        EXPECT_FALSE(folder.Work().Files().empty()) << shown;
        continue;
      }
      EXPECT_EQ(exit.ExitCode, 1) << shown << "\n" << exit.StdErr;
      const std::vector<std::string> lines = FailureLines(exit.StdErr);
      ASSERT_EQ(lines.size(), 1u) << shown << "\n" << exit.StdErr;
      EXPECT_EQ(lines[0].rfind("zembrane-capture: ", 0), 0u) << lines[0];
      const std::string limit = "(ulimit -v " + std::to_string(kibibytes) + ")";
      // Either wording passes, followed by the limit in KiB.
      EXPECT_TRUE(lines[0].find("memory ran out " + limit) != std::string::npos ||
                  lines[0].find("memory may have run out " + limit) != std::string::npos)
          << shown << ": " << lines[0];
      // A failure must leave the work folder empty.
      EXPECT_TRUE(folder.Work().Files().empty()) << shown;
    }
}

}  // namespace
