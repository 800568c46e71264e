// The real executable facing what a stranger's machine may hand it: damaged
// or missing data files and missing capabilities. Each case either ends at
// once with its one message on standard error and status 255, or runs (and
// ends cleanly on Escape, saying nothing); never a signal, never a hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "demo/driver.h"
#include "shader/shader.h"
#include "tests/support/demo_folder.h"
#include "tests/support/gl_context.h"
#include "tests/support/ogg_pages.h"
#include "tests/support/x_server.h"
#include "tests/support/x_window.h"

// Last: its macros (None, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

constexpr const char* Music = MusicFile;
constexpr const char* VertexShader = VertexShaderFile;
constexpr const char* FragmentShader = FragmentShaderFile;

// A failing start-up takes a fraction of a second; these leave room for a
// loaded machine and a sanitizer build.
constexpr double FailTimeout = 15;
constexpr double WindowTimeout = 20;
constexpr double EndTimeout = 15;
constexpr useconds_t RunningTime = 1000000;

using TPrepare = std::function<void(const TDemoFolder&)>;

enum class TOutcome { Fails, Runs };

using TMessage = std::function<std::string(const TDemoFolder&)>;

struct TBadInputCase {
  std::string Name;
  TPrepare Prepare;
  std::vector<std::string> Environment;
  TOutcome Outcome;
  // For a failure: the exact message, or (when Line is set) the form of a
  // message that carries the platform's own words.
  TMessage Message;
  std::optional<TLine> Line;
  bool NeedsNonRoot = false;
};

std::ostream& operator<<(std::ostream& out, const TBadInputCase& c) { return out << c.Name; }

std::string Bytes(const TDemoFolder& demo, const char* name) { return ReadFileBytes(demo / name); }

void Remove(const TDemoFolder& demo, const char* name) {
  if (std::remove((demo / name).c_str()) != 0) throw std::runtime_error(std::string("cannot remove ") + name);
}

void Replace(const TDemoFolder& demo, const char* name, const std::string& bytes) {
  WriteFileBytes(demo / name, bytes);
}

void MakeDirectory(const TDemoFolder& demo, const char* name) {
  Remove(demo, name);
  if (mkdir((demo / name).c_str(), 0755) != 0) throw std::runtime_error("mkdir failed");
}

void MakeFifo(const TDemoFolder& demo, const char* name) {
  Remove(demo, name);
  if (mkfifo((demo / name).c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

void MakeSymlink(const TDemoFolder& demo, const char* name, const char* target) {
  Remove(demo, name);
  if (symlink(target, (demo / name).c_str()) != 0) throw std::runtime_error("symlink failed");
}

// Runs ffmpeg on a short sine tone and puts its output in the music's place.
void EncodeToneAsMusic(const TDemoFolder& demo, const std::vector<std::string>& codec) {
  std::vector<std::string> argv = {
      "/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.25"};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.insert(argv.end(), {"-y", demo / Music});
  const TProgramExit exit = RunProgram(argv, demo.Path(), 60);
  if (exit.ExitCode != 0) throw std::runtime_error("ffmpeg failed: " + exit.StdErr);
}

std::string WavFile() {
  constexpr uint32_t Rate = 44100, Frames = 4410;
  auto word = [](uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
  };
  std::string data;
  for (uint32_t i = 0; i < Frames; ++i) data += word((i * 600) & 0xFFFF, 2);
  return "RIFF" + word(36 + static_cast<uint32_t>(data.size()), 4) + "WAVEfmt " + word(16, 4) + word(1, 2) +
         word(1, 2) + word(Rate, 4) + word(Rate * 2, 4) + word(2, 2) + word(16, 2) + "data" +
         word(static_cast<uint32_t>(data.size()), 4) + data;
}

// The music's pages, changed by edit and sealed again so that libogg takes
// them: the damage reaches the Vorbis decoder.
TPrepare EditMusicPages(std::function<void(std::vector<std::string>&)> edit) {
  return [edit](const TDemoFolder& demo) {
    std::vector<std::string> pages = SplitOggPages(Bytes(demo, Music));
    if (pages.size() < 4) throw std::runtime_error("the test music has too few pages");
    edit(pages);
    Replace(demo, Music, JoinOggPages(pages));
  };
}

// Byte offset within the first packet of a page (the identification header
// lies alone on the first page).
void Poke(std::string& page, size_t offset, const std::string& bytes) {
  page.replace(OggPageBodyOffset(page) + offset, bytes.size(), bytes);
}

void Scramble(std::string& bytes, size_t from, size_t to) {
  for (size_t i = from; i < to && i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ (0x5A + i * 7));
}

std::string Utf16(const std::string& ascii, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(bigEndian ? '\0' : c);
    out.push_back(bigEndian ? c : '\0');
  }
  return out;
}

TPrepare RewriteBothShaders(std::function<std::string(const std::string&)> rewrite) {
  return [rewrite](const TDemoFolder& demo) {
    for (const char* name : {VertexShader, FragmentShader}) Replace(demo, name, rewrite(Bytes(demo, name)));
  };
}

TMessage Says(const std::string& message) {
  return [message](const TDemoFolder&) { return message; };
}

// What building the folder's two shaders says in the test's own context:
// the driver's info log, which the demo must print unchanged.
std::string BuildLog(const TDemoFolder& demo) {
  OpenTestContext();
  auto source = [&demo](const char* name) {
    const std::string path = demo / name;
    return ReadTextFile(Text(path.begin(), path.end()));
  };
  TShader reference;
  try {
    reference.Create(source(VertexShader), source(FragmentShader));
  } catch (const std::runtime_error& failure) {
    return failure.what();
  }
  throw std::runtime_error("the reference build succeeded");
}

TBadInputCase Fails(std::string name, TPrepare prepare, TMessage message) {
  TBadInputCase c;
  c.Name = std::move(name);
  c.Prepare = std::move(prepare);
  c.Outcome = TOutcome::Fails;
  c.Message = std::move(message);
  return c;
}

// A missing capability, made by the environment; the message carries the
// platform's own words, so only its form is fixed.
TBadInputCase FailsSaying(std::string name, std::vector<std::string> environment, TLine line) {
  TBadInputCase c;
  c.Name = std::move(name);
  c.Environment = std::move(environment);
  c.Outcome = TOutcome::Fails;
  c.Line = std::move(line);
  return c;
}

TBadInputCase Runs(std::string name, TPrepare prepare, std::vector<std::string> environment = {}) {
  TBadInputCase c;
  c.Name = std::move(name);
  c.Prepare = std::move(prepare);
  c.Environment = std::move(environment);
  c.Outcome = TOutcome::Runs;
  return c;
}

// Damage that the demo may outlive or refuse: either it runs cleanly, or
// it ends at once with one line of the given form.
TBadInputCase RunsOrRefuses(std::string name, TPrepare prepare, TLine line) {
  TBadInputCase c = Runs(std::move(name), std::move(prepare));
  c.Line = std::move(line);
  return c;
}

TBadInputCase AsNonRoot(TBadInputCase c) {
  c.NeedsNonRoot = true;
  return c;
}

std::vector<TBadInputCase> Cases() {
  const std::string music = Music;
  const TMessage notVorbis = Says(music + ": is not an Ogg Vorbis file\n");
  const TMessage corruptHeader = Says(music + ": has a corrupt Vorbis header\n");
  const TLine musicRefusal = {music + ": ", ""};
  // The cases are laid out by hand, as tables.
  // clang-format off
  std::vector<TBadInputCase> cases = {
      Fails("MusicMissing", [](const TDemoFolder& d) { Remove(d, Music); },
            Says(music + ": cannot be opened (No such file or directory)\n")),
      Fails("MusicEmpty", [](const TDemoFolder& d) { Replace(d, Music, ""); }, Says(music + ": is empty\n")),
      Fails("MusicIsADirectory", [](const TDemoFolder& d) { MakeDirectory(d, Music); },
            Says(music + ": is a directory, not an Ogg Vorbis file\n")),
      AsNonRoot(Fails("MusicUnreadable", [](const TDemoFolder& d) { chmod((d / Music).c_str(), 0); },
                      Says(music + ": cannot be opened (Permission denied)\n"))),
      Fails("MusicIsAFifo", [](const TDemoFolder& d) { MakeFifo(d, Music); },
            Says(music + ": is not a regular file\n")),
      Fails("MusicIsADevice", [](const TDemoFolder& d) { MakeSymlink(d, Music, "/dev/zero"); },
            Says(music + ": is not a regular file\n")),
      Fails("MusicIsARenamedWav", [](const TDemoFolder& d) { Replace(d, Music, WavFile()); }, notVorbis),
      Fails("MusicIsOggOpus", [](const TDemoFolder& d) { EncodeToneAsMusic(d, {"-c:a", "libopus", "-f", "ogg"}); },
            notVorbis),
      Fails("MusicIsOggFlac", [](const TDemoFolder& d) { EncodeToneAsMusic(d, {"-c:a", "flac", "-f", "ogg"}); },
            notVorbis),
      Fails("MusicWithoutItsFirstCapturePattern",
            [](const TDemoFolder& d) {
              std::string bytes = Bytes(d, Music);
              bytes.replace(0, 4, "XXXX");
              Replace(d, Music, bytes);
            },
            notVorbis),
      Fails("MusicWithAForeignIdentificationHeader",
            EditMusicPages([](std::vector<std::string>& pages) { Poke(pages[0], 1, "vorbiz"); }), notVorbis),
      Fails("MusicWithZeroChannels",
            EditMusicPages([](std::vector<std::string>& pages) { Poke(pages[0], 11, std::string(1, '\0')); }),
            corruptHeader),
      Fails("MusicWithAnUnknownVorbisVersion",
            EditMusicPages([](std::vector<std::string>& pages) { Poke(pages[0], 7, std::string("\1\0\0\0", 4)); }),
            corruptHeader),
      Fails("MusicWithAScrambledSetupHeader", EditMusicPages([](std::vector<std::string>& pages) {
              Scramble(pages[1], OggPageBodyOffset(pages[1]) + 200, pages[1].size());
            }),
            corruptHeader),
      Fails("MusicWithADamagedHeaderPage",
            [](const TDemoFolder& d) {
              // The checksum no longer fits: libogg drops the page, and with
              // it the comment and setup headers.
              std::string bytes = Bytes(d, Music);
              const size_t second = SplitOggPages(bytes)[0].size();
              Scramble(bytes, second + 100, second + 101);
              Replace(d, Music, bytes);
            },
            corruptHeader),
      Runs("MusicTruncatedInTheMiddle",
           [](const TDemoFolder& d) {
             const std::string bytes = Bytes(d, Music);
             Replace(d, Music, bytes.substr(0, bytes.size() * 6 / 10));
           }),
      Runs("MusicWithGarbageInTheMiddle",
           [](const TDemoFolder& d) {
             std::string bytes = Bytes(d, Music);
             Scramble(bytes, bytes.size() / 2, bytes.size() / 2 + 3000);
             Replace(d, Music, bytes);
           }),
      Runs("MusicWithScrambledAudioPackets", EditMusicPages([](std::vector<std::string>& pages) {
             for (size_t i = 2; i + 1 < pages.size(); i += 2)
               Scramble(pages[i], OggPageBodyOffset(pages[i]), pages[i].size());
           })),
      Runs("MusicWithHeadersOnly", EditMusicPages([](std::vector<std::string>& pages) { pages.resize(2); })),
      // The length that the last page claims is only a claim: taken on
      // trust it costs gigabytes, or ends in std::bad_alloc.
      RunsOrRefuses("MusicClaimingTwoBillionFrames", EditMusicPages([](std::vector<std::string>& pages) {
                      SetOggGranule(pages.back(), int64_t{1} << 31);
                    }),
                    musicRefusal),
      RunsOrRefuses("MusicClaimingAnEndlessLength", EditMusicPages([](std::vector<std::string>& pages) {
                      SetOggGranule(pages.back(), INT64_MAX);
                    }),
                    musicRefusal),
  };

  const std::pair<const char*, std::string> shaders[] = {{VertexShader, "VertexShader"},
                                                          {FragmentShader, "FragmentShader"}};
  for (const auto& [file, stage] : shaders) {
    const std::string name = file;
    const char* f = file;
    cases.push_back(Fails(stage + "Missing", [f](const TDemoFolder& d) { Remove(d, f); },
                          Says(name + ": cannot be opened (No such file or directory)\n")));
    cases.push_back(Fails(stage + "Empty", [f](const TDemoFolder& d) { Replace(d, f, ""); }, BuildLog));
    cases.push_back(AsNonRoot(Fails(stage + "Unreadable", [f](const TDemoFolder& d) { chmod((d / f).c_str(), 0); },
                                    Says(name + ": cannot be opened (Permission denied)\n"))));
    // It opens, but every read fails, even for root.
    cases.push_back(Fails(stage + "FailingToRead", [f](const TDemoFolder& d) { MakeSymlink(d, f, "/proc/self/mem"); },
                          Says(name + ": cannot be read (Input/output error)\n")));
    cases.push_back(Fails(stage + "IsADirectory", [f](const TDemoFolder& d) { MakeDirectory(d, f); },
                          Says(name + ": cannot be read (Is a directory)\n")));
    cases.push_back(Fails(stage + "IsAFifo", [f](const TDemoFolder& d) { MakeFifo(d, f); },
                          Says(name + ": is not a regular file\n")));
    cases.push_back(Fails(stage + "IsADevice", [f](const TDemoFolder& d) { MakeSymlink(d, f, "/dev/zero"); },
                          Says(name + ": is not a regular file\n")));
    cases.push_back(Fails(stage + "DoesNotCompile",
                          [f](const TDemoFolder& d) { Replace(d, f, "void main() { undeclaredThing = 1.0; }\n"); },
                          BuildLog));
  }

  const TBadInputCase more[] = {
      Fails("ShadersThatDoNotLink",
            [](const TDemoFolder& d) {
              Replace(d, VertexShader, "void main() { gl_Position = ftransform(); }\n");
              Replace(d, FragmentShader, "varying vec3 Unwritten;\nvoid main() { gl_FragColor = vec4(Unwritten, 1.0); }\n");
            },
            BuildLog),
      Runs("ShadersWithUtf8Marks", RewriteBothShaders([](const std::string& s) { return "\xEF\xBB\xBF" + s; })),
      Runs("ShadersInUtf16LittleEndian", RewriteBothShaders([](const std::string& s) { return Utf16(s, false); })),
      Runs("ShadersInUtf16BigEndian", RewriteBothShaders([](const std::string& s) { return Utf16(s, true); })),
      FailsSaying("NoDisplay", {"DISPLAY", "WAYLAND_DISPLAY"},
                  {"Zembrane Lurvo: cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY is set): ", ""}),
      FailsSaying("DisplayWithoutAServer", {"DISPLAY=:4711", "WAYLAND_DISPLAY"},
                  {"Zembrane Lurvo: cannot open the display :4711: ", ""}),
      // Without XDG_RUNTIME_DIR the Wayland client library has its own say
      // on standard error, which must not reach the user.
      FailsSaying("WaylandDisplayWithoutACompositor",
                  {"DISPLAY", "WAYLAND_DISPLAY=zembrane-no-compositor", "XDG_RUNTIME_DIR"},
                  {"Zembrane Lurvo: cannot open the Wayland display zembrane-no-compositor: ", ""}),
      // SDL's own variable outranks the default, even with an X server there.
      FailsSaying("VideoDriverNamedWithoutItsDisplay",
                  {"SDL_VIDEODRIVER=wayland", "WAYLAND_DISPLAY=zembrane-no-compositor"},
                  {"Zembrane Lurvo: cannot open a display through SDL_VIDEODRIVER=wayland: ", ""}),
      FailsSaying("ContextWithoutShaders",
                  {"MESA_GL_VERSION_OVERRIDE=1.5",
                   "MESA_EXTENSION_OVERRIDE=-GL_ARB_vertex_shader -GL_ARB_fragment_shader"},
                  {"Zembrane Lurvo: this OpenGL context (1.5 ", ") offers no vertex and fragment shaders\n"}),
      FailsSaying("ContextWithoutOpenGL20", {"MESA_GL_VERSION_OVERRIDE=1.5"},
                  {"Zembrane Lurvo: this OpenGL context (1.5 ", ") lacks gl"}),
      // Mesa finds no driver for this side of GLX; the X server, asked for an
      // indirect context instead, refuses it.
      FailsSaying("NoOpenGLDriver", {"LIBGL_DRIVERS_PATH=/nonexistent"}, {"Zembrane Lurvo: ", ""}),
      // No sound card here: each back end finds no device and the demo plays
      // to nowhere, without a word from the audio libraries.
      Runs("NoAudioDriverNamed", nullptr, {"SDL_AUDIODRIVER"}),
      Runs("AlsaWithoutADevice", nullptr, {"SDL_AUDIODRIVER=alsa"}),
      Runs("PulseAudioWithoutAServer", nullptr, {"SDL_AUDIODRIVER=pulseaudio"}),
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  // clang-format on
  return cases;
}

class BadInputTest : public testing::TestWithParam<TBadInputCase> {};

void ExpectFailure(const TBadInputCase& c, const TDemoFolder& demo) {
  const TProgramExit exit = demo.Run(FailTimeout, c.Environment);
  EXPECT_FALSE(exit.TimedOut) << "still running after " << FailTimeout << " s";
  EXPECT_EQ(exit.Signal, 0);
  EXPECT_EQ(exit.ExitCode, 255);
  if (c.Line)
    EXPECT_TRUE(IsLine(exit.StdErr, *c.Line)) << "standard error: " << exit.StdErr;
  else
    EXPECT_EQ(exit.StdErr, c.Message(demo));
}

void ExpectRun(const TBadInputCase& c, const TDemoFolder& demo) {
  auto child = demo.Start(c.Environment);
  // A demo that ended at start-up opens no window to wait for.
  TWindowInfo window;
  const double deadline = MonotonicSeconds() + WindowTimeout;
  while (window.Id == 0 && !child->HasExited() && MonotonicSeconds() < deadline) window = FindWindow(DemoCaption, 0.2);
  if (window.Id != 0) {
    usleep(RunningTime);
    if (!child->HasExited()) SendEscape(window.Id);
  }
  const TProgramExit exit = child->Wait(EndTimeout);
  EXPECT_FALSE(exit.TimedOut) << "no end within " << EndTimeout << " s of Escape";
  EXPECT_EQ(exit.Signal, 0);
  if (c.Line && exit.ExitCode == 255) {
    EXPECT_TRUE(IsLine(exit.StdErr, *c.Line)) << "standard error: " << exit.StdErr;
    return;
  }
  EXPECT_NE(window.Id, 0u) << "no window";
  EXPECT_EQ(exit.ExitCode, 0);
  EXPECT_EQ(exit.StdErr, "");
}

// The demo's window may be gone by the time Escape reaches it; the X error
// that follows must not end the test.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

TEST_P(BadInputTest, EndsWithItsMessageOrRunsCleanly) {
  const TBadInputCase& c = GetParam();
  if (c.NeedsNonRoot && geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its permissions";
  XSetErrorHandler(IgnoreXError);
  TDemoFolder demo;
  if (c.Prepare) c.Prepare(demo);
  if (c.Outcome == TOutcome::Fails)
    ExpectFailure(c, demo);
  else
    ExpectRun(c, demo);
}

TEST(BadInputXServerTest, RefusesAServerWithoutGlx) {
  const TXServer server({"-extension", "GLX"});
  ASSERT_FALSE(server.DisplayName().empty()) << "no Xvfb could be started";
  TDemoFolder demo;
  const TProgramExit exit = demo.Run(FailTimeout, {"DISPLAY=" + server.DisplayName()});
  EXPECT_FALSE(exit.TimedOut);
  EXPECT_EQ(exit.Signal, 0);
  EXPECT_EQ(exit.ExitCode, 255);
  EXPECT_TRUE(IsLine(exit.StdErr, {"Zembrane Lurvo: cannot open a 1280 x 720 OpenGL window: ", "GLX"}))
      << "standard error: " << exit.StdErr;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<TBadInputCase>& tested) { return tested.param.Name; });

}  // namespace
