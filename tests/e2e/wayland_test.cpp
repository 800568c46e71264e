// The demo on a real Wayland compositor: weston, showing its output in a
// window on the test's X server, with no X display left to the demo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/demo_folder.h"
#include "tests/tools/capture_fixture.h"

namespace {

constexpr double StartTimeout = 30;
constexpr double EndTimeout = 20;
constexpr int FramesToSee = 3;
const std::string Socket = "zembrane-test";

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Sets the variables for the programs this test starts, and restores them.
class TEnvironment {
 public:
  ~TEnvironment() {
    for (const auto& [name, value] : Saved)
      value.first ? setenv(name.c_str(), value.second.c_str(), 1) : unsetenv(name.c_str());
  }
  void Set(const std::string& name, const char* value) {
    if (!Saved.count(name)) {
      const char* old = std::getenv(name.c_str());
      Saved[name] = {old != nullptr, old ? old : ""};
    }
    value ? setenv(name.c_str(), value, 1) : unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::pair<bool, std::string>> Saved;
};

// The frames the demo presented, as the client's protocol log shows them:
// each swap of the GL surface damages the whole of it (the decorations that
// SDL draws damage their own sizes).
int FramesPresented(const std::string& protocolLog) {
  const std::regex swap(R"(-> wl_surface@\d+\.damage\(0, 0, 2147483647, 2147483647\))");
  return static_cast<int>(
      std::distance(std::sregex_iterator(protocolLog.begin(), protocolLog.end(), swap), std::sregex_iterator()));
}

// weston with its X11 back end, in a runtime folder of its own (mkdtemp
// makes it private, as Wayland wants).
class TWeston {
 public:
  TWeston()
      : Compositor({"/usr/bin/weston", "--backend=x11-backend.so", "--socket=" + Socket, "--width=1280", "--height=720",
                    "--idle-time=0", "--no-config", "--log=" + (Runtime / "weston.log")},
                   Runtime.Path(), {"XDG_RUNTIME_DIR=" + Runtime.Path()}) {
    const double deadline = MonotonicSeconds() + StartTimeout;
    while (!Started() && !Compositor.HasExited() && MonotonicSeconds() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool Started() const { return access((Runtime / Socket).c_str(), F_OK) == 0; }
  std::string Log() const { return ReadFileBytes(Runtime / "weston.log"); }

  // The environment of a Wayland client of this compositor with no X display.
  void Join(TEnvironment& environment) const {
    environment.Set("DISPLAY", nullptr);
    environment.Set("WAYLAND_DISPLAY", Socket.c_str());
    environment.Set("XDG_RUNTIME_DIR", Runtime.Path().c_str());
    environment.Set("SDL_AUDIODRIVER", "dummy");
  }

 private:
  TTempFolder Runtime;
  TChildProcess Compositor;
};

TEST(WaylandTest, PresentsFramesOnACompositorWithoutXAndEndsCleanlyOnTermination) {
  if (!OnPath("weston")) GTEST_SKIP() << "weston is not installed";
  TWeston weston;
  ASSERT_TRUE(weston.Started()) << "weston did not start:\n" << weston.Log();

  TDemoFolder demo;
  TEnvironment environment;
  weston.Join(environment);
  environment.Set("WAYLAND_DEBUG", "client");
  TRunningTool running(demo.Executable(), {}, "/");
  const double deadline = MonotonicSeconds() + StartTimeout;
  while (FramesPresented(running.StdErrSoFar()) < FramesToSee && MonotonicSeconds() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string log = running.StdErrSoFar();
  EXPECT_GE(FramesPresented(log), FramesToSee) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);

  // SDL turns the termination request into a close request.
  running.Signal(SIGTERM);
  const TToolExit exit = running.Wait(EndTimeout);
  EXPECT_EQ(exit.ExitCode, 0);
  EXPECT_EQ(exit.Signal, 0);
  EXPECT_EQ(exit.StdErr.find("Zembrane Lurvo:"), std::string::npos) << "the demo failed";
}

// GLEW finds no GLX on Wayland but loads the entry points all the same: the
// demo's own check of what it calls still refuses a context without them.
TEST(WaylandTest, AContextWithoutShadersIsRefusedInOneLine) {
  if (!OnPath("weston")) GTEST_SKIP() << "weston is not installed";
  TWeston weston;
  ASSERT_TRUE(weston.Started()) << "weston did not start:\n" << weston.Log();
  const struct {
    const char* Extensions;  // MESA_EXTENSION_OVERRIDE, or null
    const char* Says;
  } cases[] = {
      {nullptr, ") lacks gl"},
      {"-GL_ARB_vertex_shader -GL_ARB_fragment_shader", ") offers no vertex and fragment shaders\n"},
  };
  for (const auto& c : cases) {
    TDemoFolder demo;
    TEnvironment environment;
    weston.Join(environment);
    environment.Set("MESA_GL_VERSION_OVERRIDE", "1.5");
    environment.Set("MESA_EXTENSION_OVERRIDE", c.Extensions);
    const TToolExit exit = TRunningTool(demo.Executable(), {}, "/").Wait(EndTimeout);
    EXPECT_EQ(exit.ExitCode, 255) << c.Says;
    EXPECT_EQ(exit.StdErr.rfind("Zembrane Lurvo: this OpenGL context (1.5 ", 0), 0u) << exit.StdErr;
    EXPECT_NE(exit.StdErr.find(c.Says), std::string::npos) << exit.StdErr;
    EXPECT_EQ(exit.StdErr.find('\n'), exit.StdErr.size() - 1) << "more than one line:\n" << exit.StdErr;
  }
}

}  // namespace
