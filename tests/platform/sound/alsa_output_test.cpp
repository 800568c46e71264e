// Where no ALSA device opens, the ALSA output says so by returning nothing,
// at once and without a word on standard error: the caller falls back to
// another output. Run through the probe, in a private HOME whose .asoundrc
// names the default device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

struct TNoDevice {
  const char* Name;
  const char* Asoundrc;
  bool NoServer;  // PULSE_SERVER names a socket that nothing listens on
};

// clang-format off
const TNoDevice NoDevices[] = {
    {"no such sound card", "pcm.!default { type hw card 31 }\nctl.!default { type hw card 31 }\n", false},
    {"no sound server",    "pcm.!default { type pulse }\nctl.!default { type pulse }\n",          true},
};
// clang-format on

TEST(AlsaOutputTest, NoDeviceGivesNoOutputAndNoWord) {
  for (const TNoDevice& device : NoDevices) {
    SCOPED_TRACE(device.Name);
    TTempFolder home;
    WriteFileBytes(home / ".asoundrc", device.Asoundrc);
    std::vector<std::string> environment = {"HOME=" + home.Path(), "XDG_RUNTIME_DIR=" + home.Path()};
    environment.push_back(device.NoServer ? "PULSE_SERVER=unix:" + (home / "nothing") : "PULSE_SERVER");
    const TProgramExit exit = RunProgram({BinFolder() + "/output_probe", "alsa", "2"}, home.Path(), 30, environment);
    ASSERT_FALSE(exit.TimedOut);
    EXPECT_EQ(exit.ExitCode, 1);
    EXPECT_EQ(exit.StdErr, "output_probe: the alsa output did not open\n");
  }
}

}  // namespace
