// The real executable in a hostile environment: its X server killed at any
// moment, its window destroyed by another client, its standard streams
// closed, tight resource limits, its music rewritten or in odd layouts, a
// sound server that never answers. Each case ends at once with one line and
// status 255, or runs and ends cleanly on Escape; never a signal, never a
// hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "demo/driver.h"
#include "tests/support/demo_folder.h"
#include "tests/support/ogg_fixture.h"
#include "tests/support/x_server.h"
#include "tests/support/x_window.h"

// Last: its macros (None, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

// Generous beside the two seconds the demo takes at most: a loaded machine
// must not pass for a hang.
constexpr double EndTimeout = 10;
constexpr double WindowTimeout = 20;
constexpr useconds_t RunningTime = 1000000;
// Each moment is tried on this many servers at once; over the table that
// is enough tries to catch a fault that shows once in thirty.
constexpr int TriesAtOnce = 5;
constexpr rlim_t KibiByte = 1024;

std::string Describe(const TProgramExit& exit) {
  return "status " + std::to_string(exit.ExitCode) + ", signal " + std::to_string(exit.Signal) +
         (exit.TimedOut ? ", no end" : "") + ", standard error: " + exit.StdErr;
}

// The demo's window may be gone by the time Escape reaches it; the X error
// that follows must not end the test.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// A run of digital silence inside a stretch: where a tone begins or ends
// in it. Its crossings count over the whole stretch then, so an 880 Hz tone
// that fills half of it reads as 440 Hz.
bool HasSilence(const int16_t* samples, int channels, size_t from, size_t to) {
  constexpr size_t SilentRun = 32;
  size_t run = 0;
  for (size_t i = from; i < to && run < SilentRun; ++i)
    run = samples[i * static_cast<size_t>(channels)] == 0 ? run + 1 : 0;
  return run >= SilentRun;
}

// Waits for the demo's window, unless the demo ends first.
TWindowInfo AwaitWindow(TChildProcess& child) {
  TWindowInfo window;
  const double deadline = MonotonicSeconds() + WindowTimeout;
  while (window.Id == 0 && !child.HasExited() && MonotonicSeconds() < deadline) window = FindWindow(DemoCaption, 0.2);
  return window;
}

// Demos on X servers of their own, whose servers end this long after the
// demos were started, as end does: each demo says in one line that the
// display was lost, or, where a loaded machine let the server go before the
// demo connected, that it could not open it.
void ExpectTheDisplayLost(double moment, void (TXServer::*end)(), const char* ended) {
  TDemoFolder demo;
  std::vector<std::unique_ptr<TXServer>> servers;
  std::vector<std::unique_ptr<TChildProcess>> demos;
  for (int i = 0; i < TriesAtOnce; ++i) {
    servers.push_back(std::make_unique<TXServer>());
    ASSERT_FALSE(servers.back()->DisplayName().empty()) << "no Xvfb could be started";
  }
  const double start = MonotonicSeconds();
  for (const auto& server : servers) demos.push_back(demo.Start({"DISPLAY=" + server->DisplayName()}));
  usleep(static_cast<useconds_t>(moment * 1e6));
  for (const auto& server : servers) ((*server).*end)();
  const double endedAt = MonotonicSeconds() - start;
  for (int i = 0; i < TriesAtOnce; ++i) {
    const std::string name = servers[i]->DisplayName();
    const TProgramExit exit = demos[i]->Wait(EndTimeout);
    const bool lost = exit.StdErr == "Zembrane Lurvo: the display " + name + " was lost\n";
    const bool notOpened = IsLine(exit.StdErr, {"Zembrane Lurvo: cannot open the display " + name + ": ", ""});
    EXPECT_TRUE(!exit.TimedOut && exit.Signal == 0 && exit.ExitCode == 255 && (lost || notOpened))
        << "server " << ended << " " << endedAt << " s after the start: " << Describe(exit);
  }
}

// The X server dies this long after the demo was started: before it
// connects, while it sets up OpenGL, builds the shaders, or draws.
class DisplayLossTest : public testing::TestWithParam<double> {};

TEST_P(DisplayLossTest, EndsWithOneLineWithinMoments) { ExpectTheDisplayLost(GetParam(), &TXServer::Kill, "killed"); }

INSTANTIATE_TEST_SUITE_P(Moments, DisplayLossTest,
                         testing::Values(0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7,
                                         0.75, 0.8, 0.9, 1.0, 1.5, 2.0),
                         [](const testing::TestParamInfo<double>& tested) {
                           return "After" + std::to_string(static_cast<int>(tested.param * 1000 + 0.5)) + "ms";
                         });

// The X server shuts down as asked to, this long after the demo started:
// it destroys the demo's window first, which is still the display lost, not
// a window destroyed by another program. Over the table, thirty runs.
class DisplayShutDownTest : public testing::TestWithParam<double> {};

TEST_P(DisplayShutDownTest, SaysTheDisplayWasLost) {
  ExpectTheDisplayLost(GetParam(), &TXServer::ShutDown, "shut down");
}

INSTANTIATE_TEST_SUITE_P(Moments, DisplayShutDownTest, testing::Values(2.0, 2.2, 2.4, 2.6, 2.8, 3.0),
                         [](const testing::TestParamInfo<double>& tested) {
                           return "After" + std::to_string(static_cast<int>(tested.param * 1000 + 0.5)) + "ms";
                         });

// Another client destroys the demo's window this long after it shows.
class WindowDestroyedTest : public testing::TestWithParam<useconds_t> {};

TEST_P(WindowDestroyedTest, EndsWithOneLine) {
  XSetErrorHandler(IgnoreXError);
  TDemoFolder demo;
  auto child = demo.Start();
  const TWindowInfo window = AwaitWindow(*child);
  ASSERT_NE(window.Id, 0u) << "no window";
  usleep(GetParam());
  DestroyWindow(window.Id);
  const TProgramExit exit = child->Wait(EndTimeout);
  EXPECT_FALSE(exit.TimedOut);
  EXPECT_EQ(exit.Signal, 0);
  EXPECT_EQ(exit.ExitCode, 255);
  EXPECT_EQ(exit.StdErr, "Zembrane Lurvo: another program destroyed the window\n");
}

INSTANTIATE_TEST_SUITE_P(Moments, WindowDestroyedTest, testing::Values(0u, 20000u, RunningTime),
                         [](const testing::TestParamInfo<useconds_t>& tested) {
                           return "After" + std::to_string(tested.param / 1000) + "ms";
                         });

// The demo started with some standard streams closed or under a limit.
struct TStartCase {
  std::string Name;
  TChildSetup Setup;
  // Set: the demo may refuse to start, with one line of this form.
  std::optional<TLine> Refusal;
  // Xlib writes a line of its own when it cannot read its authority file,
  // and standard error cannot be held off without a descriptor to spare.
  bool LibraryLineFirst = false;
};

std::ostream& operator<<(std::ostream& out, const TStartCase& c) { return out << c.Name; }

TStartCase Closed(std::string name, std::vector<int> descriptors) {
  return {std::move(name), {{}, std::move(descriptors), {}}, std::nullopt};
}

TStartCase Limited(std::string name, int resource, rlim_t value, std::optional<TLine> refusal = std::nullopt) {
  return {std::move(name), {{}, {}, {{resource, value}}}, std::move(refusal)};
}

TStartCase WithLibraryLineFirst(TStartCase c) {
  c.LibraryLineFirst = true;
  return c;
}

// The demo's own line: the last one.
std::string OwnLine(const std::string& text, bool libraryLineFirst) {
  if (!libraryLineFirst || text.size() < 2) return text;
  const size_t before = text.rfind('\n', text.size() - 2);
  return before == std::string::npos ? text : text.substr(before + 1);
}

std::vector<TStartCase> StartCases() {
  return {
      // With descriptor 2 closed, the X connection used to be opened as
      // standard error, and holding standard error off closed it.
      Closed("StandardErrorClosed", {STDERR_FILENO}),
      Closed("AllStandardStreamsClosed", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}),
      Limited("StackOf64KiB", RLIMIT_STACK, 64 * KibiByte),
      // Enough to start on some machines, not on others: a refusal must
      // name the limit.
      WithLibraryLineFirst(Limited(
          "FourDescriptors", RLIMIT_NOFILE, 4,
          TLine{"Zembrane Lurvo: cannot open the display ", ": too few file descriptors are allowed (ulimit -n 4)"})),
      WithLibraryLineFirst(Limited("SevenDescriptors", RLIMIT_NOFILE, 7,
                                   TLine{"Zembrane Lurvo: ", ": too few file descriptors are allowed (ulimit -n 7)"})),
      Limited("AddressSpaceOf200MB", RLIMIT_AS, 200000 * KibiByte,
              TLine{"Zembrane Lurvo: ", "memory ran out (ulimit -v 200000)"}),
      Limited("AddressSpaceOf400MB", RLIMIT_AS, 400000 * KibiByte,
              TLine{"Zembrane Lurvo: ", "memory ran out (ulimit -v 400000)"}),
  };
}

class HostileStartTest : public testing::TestWithParam<TStartCase> {};

TEST_P(HostileStartTest, RunsCleanlyOrRefusesInOneLine) {
  const TStartCase& c = GetParam();
  XSetErrorHandler(IgnoreXError);
  TDemoFolder demo;
  auto child = demo.Start(c.Setup);
  const TWindowInfo window = AwaitWindow(*child);
  if (window.Id != 0) {
    usleep(RunningTime);
    if (!child->HasExited()) SendEscape(window.Id);
  }
  const TProgramExit exit = child->Wait(EndTimeout);
  EXPECT_FALSE(exit.TimedOut);
  EXPECT_EQ(exit.Signal, 0);
  if (c.Refusal && exit.ExitCode == 255) {
    EXPECT_TRUE(IsLine(OwnLine(exit.StdErr, c.LibraryLineFirst), *c.Refusal)) << "standard error: " << exit.StdErr;
    return;
  }
  EXPECT_NE(window.Id, 0u) << "no window; " << Describe(exit);
  EXPECT_EQ(exit.ExitCode, 0);
  EXPECT_EQ(exit.StdErr, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileStartTest, testing::ValuesIn(StartCases()),
                         [](const testing::TestParamInfo<TStartCase>& tested) { return tested.param.Name; });

}  // namespace

namespace {

// Music that would play wrong or not at all refuses to start in one line
// naming the file, before anything is drawn.
TEST(HostileMusicTest, MusicThatCannotBePlayedIsRefusedInOneLine) {
  const struct {
    const char* Name;
    std::string Bytes;
    const char* Message;
  } cases[] = {
      {"nine channels", MakeTone(440, 1.0, 9, 44100), "8-Bit-Lurvo.ogg: has 9 channels; at most 8 can be played\n"},
      {"a second part of nine channels", MakeTone(440, 1.0, 2, 44100) + MakeTone(440, 1.0, 9, 44100, 2),
       "8-Bit-Lurvo.ogg: has 9 channels; at most 8 can be played\n"},
  };
  for (const auto& c : cases) {
    TDemoFolder demo;
    WriteFileBytes(demo / MusicFile, c.Bytes);
    const TProgramExit exit = demo.Run(EndTimeout);
    EXPECT_EQ(exit.ExitCode, 255) << c.Name << ": " << Describe(exit);
    EXPECT_EQ(exit.Signal, 0) << c.Name;
    EXPECT_EQ(exit.StdErr, c.Message) << c.Name;
  }
}

// A build that rewrites the music in place while the demo starts: the demo
// plays the file as it was read whole, or refuses it in one line naming it;
// the file is never read again, so it cannot fault.
TEST(HostileMusicTest, MusicRewrittenWhileTheDemoStartsPlaysOrIsRefused) {
  TDemoFolder demo;
  const std::string path = demo / MusicFile;
  const std::string versions[] = {MakeTone(440, 4.0, 2, 44100), MakeTone(660, 3.0, 2, 44100)};
  // Rewrites the file until the end of the test, however it ends.
  struct TRewriter {
    std::atomic<bool> Done{false};
    std::thread Thread;
    ~TRewriter() {
      Done = true;
      Thread.join();
    }
  } rewriter;
  rewriter.Thread = std::thread([&] {
    for (int round = 0; !rewriter.Done; ++round) {
      const int file = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (file < 0) continue;
      const std::string& bytes = versions[round % 2];
      for (size_t at = 0; at < bytes.size(); at += 4096)
        if (write(file, bytes.data() + at, std::min<size_t>(4096, bytes.size() - at)) < 0) break;
      close(file);
    }
  });
  for (int run = 0; run < 6; ++run) {
    auto child = demo.Start();
    // A close request, through the signal that SDL turns into one.
    usleep(RunningTime);
    if (!child->HasExited()) kill(child->Pid(), SIGTERM);
    const TProgramExit exit = child->Wait(EndTimeout);
    EXPECT_FALSE(exit.TimedOut) << run;
    EXPECT_EQ(exit.Signal, 0) << run << ": " << Describe(exit);
    if (exit.ExitCode == 255)
      EXPECT_TRUE(IsLine(exit.StdErr, TLine{"8-Bit-Lurvo.ogg: ", ""})) << run << ": " << Describe(exit);
    else
      EXPECT_EQ(exit.ExitCode, 0) << run << ": " << Describe(exit);
  }
}

// A chained file whose parts differ in rate and channels: through SDL's disk
// audio driver, each part is heard at its own pitch and length.
TEST(HostileMusicTest, AChainedFileOfTwoRatesPlaysEachPartAtItsPitch) {
  XSetErrorHandler(IgnoreXError);
  TDemoFolder demo;
  WriteFileBytes(demo / MusicFile, MakeTone(440, 1.5, 2, 44100) + MakeTone(880, 1.5, 1, 22050, 2));
  const std::string played = demo / "played.raw";
  TChildSetup setup;
  setup.Environment = {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + played};
  auto child = demo.Start(setup);
  const TWindowInfo window = AwaitWindow(*child);
  ASSERT_NE(window.Id, 0u);
  usleep(4000000);
  SendEscape(window.Id);
  ASSERT_EQ(child->Wait(EndTimeout).ExitCode, 0);

  const std::string bytes = ReadFileBytes(played);
  std::vector<int16_t> heard(bytes.size() / 2);
  std::copy_n(bytes.data(), heard.size() * 2, reinterpret_cast<char*>(heard.data()));
  // Pitch in windows of 50 ms: 440 Hz, then 880 Hz, each for most of its
  // part's length, and nothing else but the windows across the parts' ends;
  // windows with silence in them are not measured. (The disk driver's pace is only roughly the clock's, and
  // the output follows the clock: the lengths exactly are the decoder
  // test's to check.)
  constexpr size_t Window = 2205;
  int at440 = 0, at880 = 0, other = 0;
  for (size_t from = 0; from + Window <= heard.size() / 2; from += Window) {
    if (HasSilence(heard.data(), 2, from, from + Window)) continue;
    const double pitch = TonePitch(heard.data(), 2, 44100, from, from + Window);
    if (std::abs(pitch - 440) <= 30) {
      EXPECT_EQ(at880, 0) << "440 Hz after 880 Hz";
      ++at440;
    } else if (std::abs(pitch - 880) <= 30) {
      ++at880;
    } else if (pitch != 0) {
      ++other;
    }
  }
  EXPECT_GE(at440, 20);
  EXPECT_LE(at440, 31);
  EXPECT_GE(at880, 20);
  EXPECT_LE(at880, 31);
  EXPECT_LE(other, 4);
}

}  // namespace

namespace {

// A sound server that takes connections and never answers: a socket that
// listens and is never read. PulseAudio's clients find it by PULSE_SERVER,
// ALSA's default device is its plugin for it (an .asoundrc in the demo's
// home folder), and no PipeWire daemon is there.
class TSilentSoundServer {
 public:
  TSilentSoundServer() : SocketPath(Home / "native") {
    Socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, SocketPath.c_str(), sizeof address.sun_path - 1);
    if (Socket < 0 || bind(Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(Socket, 64) != 0)
      throw std::runtime_error("cannot make the silent sound server's socket");
    const std::string plugin = "{ type pulse server \"unix:" + SocketPath + "\" }\n";
    WriteFileBytes(Home / ".asoundrc", "pcm.!default " + plugin + "ctl.!default " + plugin);
  }
  ~TSilentSoundServer() { close(Socket); }
  TSilentSoundServer(const TSilentSoundServer&) = delete;
  TSilentSoundServer& operator=(const TSilentSoundServer&) = delete;

  std::vector<std::string> Environment(const std::string& driver) const {
    return {"SDL_AUDIODRIVER=" + driver, "PULSE_SERVER=unix:" + SocketPath, "HOME=" + Home.Path(),
            "XDG_RUNTIME_DIR=" + Home.Path(), "PIPEWIRE_REMOTE"};
  }

 private:
  TTempFolder Home;
  std::string SocketPath;
  int Socket = -1;
};

// The outputs wait for the server for 3 s (SoundServerTimeoutSeconds) from
// when the demo loads its sound, which is after the start: what the user
// does this long after the start comes while they wait.
constexpr double OutputsWait = 3.0;
constexpr double DuringTheWait = 1.0;
// Escape and a close request are handled at the next frame; on a machine
// loaded by other builds a frame drawn by software takes a few tenths.
constexpr double AnswerBound = 1.0;

// Escape and the close button, while the outputs wait for a server that
// does not answer, under names that reach it through each of our outputs:
// the demo ends at once, cleanly, without waiting for them.
TEST(SilentSoundServerTest, EscapeAndCloseAreAnsweredWhileTheOutputsWait) {
  XSetErrorHandler(IgnoreXError);
  const struct {
    const char* Name;
    void (*Act)(unsigned long window);
  } actions[] = {{"Escape", SendEscape}, {"a close request", SendCloseRequest}};
  TDemoFolder demo;
  TSilentSoundServer server;
  for (const auto& action : actions) {
    for (const char* driver : {"pulseaudio", "ALSA,pulseaudio"}) {
      const std::string what = std::string(action.Name) + ", SDL_AUDIODRIVER=" + driver;
      // A case that misses only the bound runs once more: a window held by
      // the outputs misses it every time, a loaded machine now and then.
      for (int attempt = 1; attempt <= 2; ++attempt) {
        const double start = MonotonicSeconds();
        auto child = demo.Start(server.Environment(driver));
        const TWindowInfo window = AwaitWindow(*child);
        ASSERT_NE(window.Id, 0u) << what << ": no window";
        const double wait = start + DuringTheWait - MonotonicSeconds();
        if (wait > 0) usleep(static_cast<useconds_t>(wait * 1e6));
        const double acted = MonotonicSeconds();
        action.Act(window.Id);
        const TProgramExit exit = child->Wait(EndTimeout);
        const double answered = MonotonicSeconds() - acted;
        EXPECT_EQ(exit.ExitCode, 0) << what << ": " << Describe(exit);
        EXPECT_EQ(exit.StdErr, "") << what;
        if (answered < AnswerBound || exit.TimedOut) break;
        if (attempt == 2) ADD_FAILURE() << what << ": ended " << answered << " s after it; " << Describe(exit);
      }
    }
  }
}

// A start-up that fails while the outputs wait, and hold standard error
// off to hide the sound libraries' words: the demo's one line still
// reaches standard error, at once.
TEST(SilentSoundServerTest, AFailedStartSaysItsLineWhileTheOutputsWait) {
  TDemoFolder demo;
  TSilentSoundServer server;
  ASSERT_EQ(std::remove((demo / VertexShaderFile).c_str()), 0);
  const double start = MonotonicSeconds();
  const TProgramExit exit = demo.Run(EndTimeout, server.Environment("pulseaudio"));
  EXPECT_EQ(exit.ExitCode, 255) << Describe(exit);
  EXPECT_EQ(exit.StdErr, std::string(VertexShaderFile) + ": cannot be opened (No such file or directory)\n");
  EXPECT_LT(MonotonicSeconds() - start, OutputsWait) << "the line waited for the outputs";
}

}  // namespace
