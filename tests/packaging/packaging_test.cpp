// The installed program as a user gets it: the build installed into a
// staging folder, its launchers run from elsewhere, its desktop files and
// manual pages checked, and the Debian package built and examined.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/x_window.h"
#include "tests/tools/capture_fixture.h"

namespace fs = std::filesystem;

namespace {

// Seconds that RunToolIn waits for every external command, from the staged install and cpack to
// lintian.
constexpr double CommandTimeout = 300;
// Seconds FindWindow waits for the demo's window; EndTimeout is how long the demo then gets to
// exit after Escape.
constexpr double WindowTimeout = 20;
constexpr double EndTimeout = 20;

std::string FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so a variable that ctest left blank fails here with a clear
  // message instead of giving a bad path later.
  if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set: run the tests through ctest");
  return value;
}

// The full path of a program on PATH, or "" when there is none.
std::string FindProgram(const std::string& name) {
  // A name with a slash is taken as a path and only checked for execute permission, not searched
  // for on PATH.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  // With no PATH at all, the search falls back to /usr/bin and /bin.
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The <= lets the folder after the last colon be tried: for "/a:/b", start 0 gives "/a", start 3
  // gives "/b" (npos clamped to 5), then start 6 ends the loop.
  while (start <= folders.size()) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, end - start) + "/" + name;
    // end > start skips empty PATH entries such as the middle one of "/a::/b", instead of trying
    // "/name".
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Resolving first makes a missing tool throw "is not installed" rather than fail to launch; folder
// becomes the tool's working directory.
TToolExit RunToolIn(const std::string& folder, const std::string& program, const std::vector<std::string>& arguments) {
  const std::string found = FindProgram(program);
  if (found.empty()) throw std::runtime_error(program + " is not installed");
  return TRunningTool(found, arguments, folder).Wait(CommandTimeout);
}

TToolExit RunTool(const std::string& program, const std::vector<std::string>& arguments) {
  // Running from "/" keeps relative paths from resolving against the test's own working folder.
  return RunToolIn("/", program, arguments);
}

// The build installed for the prefix /usr into a staging folder, as a
// packager does: once for all the tests of this program.
class TStagedInstall {
 public:
  TStagedInstall() {
    // cmake -E env sets DESTDIR for the nested cmake --install only, so files for prefix /usr land
    // under Stage/usr; the result is kept in Exit rather than thrown here.
    Exit = RunTool(FromEnvironment("ZEMBRANE_CMAKE"),
                   {"-E", "env", "DESTDIR=" + Stage.Path(), FromEnvironment("ZEMBRANE_CMAKE"), "--install",
                    FromEnvironment("ZEMBRANE_BUILD_DIR"), "--prefix", "/usr"});
  }
  std::string operator/(const std::string& path) const { return Stage / path; }
  std::string Root() const { return Stage.Path(); }
  TToolExit Exit;

 private:
  TTempFolder Stage;
};

// The function-local static installs once, on the first call from any test, and every later call
// reuses it.
const TStagedInstall& Installed() {
  static const TStagedInstall install;
  // A failed install throws on every call, so each test that needs the files fails with cmake's
  // error output.
  if (install.Exit.ExitCode != 0) throw std::runtime_error("cmake --install failed:\n" + install.Exit.StdErr);
  return install;
}

// Each file below the root as "path" (regular), "path*" (executable) or
// "path -> target" (symbolic link), sorted.
std::vector<std::string> Listing(const std::string& root) {
  std::vector<std::string> entries;
  // Folders and other non-regular entries are not listed, so an empty folder leaves no trace in
  // the listing.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().lexically_relative(root).string();
    // The link test comes first because is_regular_file follows links: a link to a program would
    // otherwise be listed as the program itself.
    if (entry.is_symlink())
      entries.push_back(path + " -> " + fs::read_symlink(entry.path()).string());
    else if (entry.is_regular_file())
      entries.push_back(
          path + ((fs::status(entry.path()).permissions() & fs::perms::owner_exec) != fs::perms::none ? "*" : ""));
  }
  // The sort makes the listing independent of the order the directory iterator yields entries in.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string Gunzipped(const std::string& path) {
  const TToolExit exit = RunTool("gzip", {"-dc", path});
  if (exit.ExitCode != 0) throw std::runtime_error("gzip cannot read " + path);
  return exit.StdOut;
}

std::string DesktopEntryValue(const std::string& entry, const std::string& key) {
  std::smatch match;
  // The key must start a line, so asking for "Exec" does not match "TryExec="; the first match
  // wins, and a missing key and an empty value both give "".
  if (!std::regex_search(entry, match, std::regex("(^|\n)" + key + "=([^\n]*)"))) return "";
  return match[2];
}

TEST(InstallTest, PutsEveryFileWhereItBelongs) {
  // Compared whole and in sorted order: a file added, missing, renamed or with a changed execute
  // bit or link target fails the test.
  const std::vector<std::string> expected = {
      "usr/bin/zembrane-capture -> ../lib/games/zembrane-lurvo/zembrane-capture",
      "usr/games/zembrane-lurvo -> ../lib/games/zembrane-lurvo/zembrane-lurvo",
      "usr/lib/games/zembrane-lurvo/8-Bit-Lurvo.ogg",
      "usr/lib/games/zembrane-lurvo/OstrikFragment.txt",
      "usr/lib/games/zembrane-lurvo/OstrikVertex.txt",
      "usr/lib/games/zembrane-lurvo/zembrane-capture*",
      "usr/lib/games/zembrane-lurvo/zembrane-lurvo*",
      "usr/share/applications/zembrane-lurvo.desktop",
      "usr/share/doc/zembrane-lurvo/changelog.gz",
      "usr/share/doc/zembrane-lurvo/copyright",
      "usr/share/icons/hicolor/128x128/apps/zembrane-lurvo.png",
      "usr/share/icons/hicolor/256x256/apps/zembrane-lurvo.png",
      "usr/share/icons/hicolor/64x64/apps/zembrane-lurvo.png",
      "usr/share/man/man1/zembrane-capture.1.gz",
      "usr/share/man/man6/zembrane-lurvo.6.gz",
      "usr/share/metainfo/io.github.zembrane_lurvo.ZembraneLurvo.metainfo.xml",
  };
  EXPECT_EQ(Listing(Installed().Root()), expected);

  // Each icon is the size its folder names.
  for (int side : {64, 128, 256}) {
    // For side 64 this makes "64x64", the folder name the icon's width and height must match.
    const std::string size = std::to_string(side) + "x" + std::to_string(side);
    const TRgbImage icon = ReadPng(Installed() / ("usr/share/icons/hicolor/" + size + "/apps/zembrane-lurvo.png"));
    EXPECT_EQ(icon.Width, side) << size;
    EXPECT_EQ(icon.Height, side) << size;
  }
}

// What the task bar shows: the 64 px icon, width and height first, then
// one ARGB value a pixel.
std::vector<unsigned long> ExpectedWindowIcon() {
  const TRgbImage icon = ReadPng(Installed() / "usr/share/icons/hicolor/64x64/apps/zembrane-lurvo.png");
  std::vector<unsigned long> values = {static_cast<unsigned long>(icon.Width), static_cast<unsigned long>(icon.Height)};
  // Pixels come three bytes a pixel (RGB); i + 2 < size stops before an incomplete triple.
  for (size_t i = 0; i + 2 < icon.Pixels.size(); i += 3)
    values.push_back(0xFF000000ul | (static_cast<unsigned long>(icon.Pixels[i]) << 16) |
                     (static_cast<unsigned long>(icon.Pixels[i + 1]) << 8) | icon.Pixels[i + 2]);
  return values;
}

TEST(InstallTest, TheDemoLauncherRunsTheDemoFromAnotherFolderWithItsIcon) {
  TTempFolder elsewhere;
  // Starting in an empty temporary folder shows the launcher finds its shaders and music without
  // help from the working directory.
  TChildProcess demo({Installed() / "usr/games/zembrane-lurvo"}, elsewhere.Path(), {"SDL_AUDIODRIVER=dummy"});
  const TWindowInfo window = FindWindow("Zembrane Lurvo", WindowTimeout);
  // With no window, a one-second Wait collects whatever the demo wrote to stderr for the failure
  // message.
  ASSERT_NE(window.Id, 0u) << "no window: " << demo.Wait(1).StdErr;
  EXPECT_EQ(ReadCardinalProperty(window.Id, "_NET_WM_ICON"), ExpectedWindowIcon());
  // Escape must end the demo normally: exit code 0, no signal and nothing on stderr.
  SendEscape(window.Id);
  const TProgramExit exit = demo.Wait(EndTimeout);
  EXPECT_EQ(exit.ExitCode, 0);
  EXPECT_EQ(exit.Signal, 0);
  EXPECT_EQ(exit.StdErr, "");
}

TEST(InstallTest, TheCaptureLauncherFindsItsDataFromAnotherFolder) {
  TTempFolder work;
  // Run through the /usr/bin link from an empty folder; the still must be the only file the tool
  // leaves there.
  const TToolExit exit = RunToolIn(work.Path(), Installed() / "usr/bin/zembrane-capture",
                                   {"still", "64.4", "frame.png", "--size", "64x36"});
  EXPECT_EQ(exit.ExitCode, 0) << exit.StdErr;
  EXPECT_EQ(work.Files(), std::vector<std::string>{"frame.png"});
}

TEST(DesktopIntegrationTest, TheEntryStartsTheInstalledLauncher) {
  const std::string entry = ReadFileBytes(Installed() / "usr/share/applications/zembrane-lurvo.desktop");
  EXPECT_EQ(DesktopEntryValue(entry, "Exec"), "/usr/games/zembrane-lurvo");
  EXPECT_EQ(DesktopEntryValue(entry, "TryExec"), "/usr/games/zembrane-lurvo");
  EXPECT_EQ(DesktopEntryValue(entry, "Icon"), "zembrane-lurvo");
  // The window manager matches the window to the entry by its class.
  EXPECT_EQ(DesktopEntryValue(entry, "StartupWMClass"), "zembrane-lurvo");
}

TEST(DesktopIntegrationTest, EntryAndMetainfoPassTheirValidators) {
  const struct {
    const char* Program;
    std::vector<std::string> Options;
    const char* File;
  } validators[] = {
      {"desktop-file-validate", {}, "usr/share/applications/zembrane-lurvo.desktop"},
      {"appstreamcli",
       {"validate", "--no-net"},
       "usr/share/metainfo/io.github.zembrane_lurvo.ZembraneLurvo.metainfo.xml"},
  };
  // Counts the validators actually run, so the test is skipped only when neither is installed.
  int ran = 0;
  for (const auto& v : validators) {
    // An absent validator is passed over; the other still runs.
    if (FindProgram(v.Program).empty()) continue;
    std::vector<std::string> arguments = v.Options;
    arguments.push_back(Installed() / v.File);
    const TToolExit exit = RunTool(v.Program, arguments);
    EXPECT_EQ(exit.ExitCode, 0) << v.Program << ":\n" << exit.StdOut << exit.StdErr;
    ++ran;
  }
  if (ran == 0) GTEST_SKIP() << "neither desktop-file-validate nor appstreamcli is installed";
}

// The options a text names, with groff's escaped hyphens read as hyphens.
std::set<std::string> OptionsNamed(std::string text) {
  // groff pages write hyphens as "\-", so "\-\-size" becomes "--size" before the search.
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  std::set<std::string> options;
  // An option must start the text or follow a character that is neither a hyphen nor a word
  // character, so "zembrane-capture" yields no "-capture"; digits cannot start one.
  const std::regex option(R"((^|[^-\w])(--?[a-z][a-z-]*))");
  for (std::sregex_iterator i(text.begin(), text.end(), option), end; i != end; ++i) options.insert((*i)[2]);
  return options;
}

TEST(ManualPageTest, PagesNameTheToolsOptionsAndVersion) {
  const std::string version = FromEnvironment("ZEMBRANE_VERSION");
  const std::string capture = Installed() / "usr/bin/zembrane-capture";
  const TToolExit help = RunTool(capture, {"--help"});
  const TToolExit shown = RunTool(capture, {"--version"});
  ASSERT_EQ(help.ExitCode, 0);
  ASSERT_EQ(shown.ExitCode, 0);
  // Only the first line of the --version output is compared.
  EXPECT_EQ(shown.StdOut.substr(0, shown.StdOut.find('\n')), "zembrane-capture (Zembrane Lurvo) " + version);

  const std::string capturePage = Gunzipped(Installed() / "usr/share/man/man1/zembrane-capture.1.gz");
  const std::string demoPage = Gunzipped(Installed() / "usr/share/man/man6/zembrane-lurvo.6.gz");
  std::set<std::string> helpOptions = OptionsNamed(help.StdOut);
  helpOptions.insert("-h");  // the short form, which the help leaves to the page
  // The page must name exactly the help's options plus "-h", no more and no fewer.
  EXPECT_EQ(OptionsNamed(capturePage), helpOptions);
  // The demo takes no options, and its page offers none.
  EXPECT_EQ(OptionsNamed(demoPage), std::set<std::string>{});

  // Multiline lets ^ match at any line start, so the .TH line need not come first; the version
  // goes into the pattern unescaped.
  const std::regex header("^\\.TH [^\n]*\"Zembrane Lurvo " + version + "\"", std::regex::multiline);
  EXPECT_TRUE(std::regex_search(capturePage, header)) << capturePage.substr(0, 300);
  EXPECT_TRUE(std::regex_search(demoPage, header)) << demoPage.substr(0, 300);
}

TEST(ManualPageTest, PagesFormatWithoutWarnings) {
  if (FindProgram("groff").empty()) GTEST_SKIP() << "groff is not installed";
  for (const char* page : {"usr/share/man/man1/zembrane-capture.1.gz", "usr/share/man/man6/zembrane-lurvo.6.gz"}) {
    TTempFolder folder;
    // groff reads the decompressed page from a temporary file, one folder a page.
    WriteFileBytes(folder / "page", Gunzipped(Installed() / page));
    // -ww turns on all warnings and -z discards the formatted output, so stderr holds only
    // warnings.
    const TToolExit exit = RunTool("groff", {"-man", "-ww", "-z", "-Tutf8", folder / "page"});
    EXPECT_EQ(exit.ExitCode, 0) << page;
    EXPECT_EQ(exit.StdErr, "") << page;
  }
}

std::string ControlField(const std::string& package, const std::string& field) {
  const TToolExit exit = RunTool("dpkg-deb", {"--field", package, field});
  // On failure the field reads as ""; on success the value keeps dpkg-deb's trailing newline,
  // hence "games\n" below.
  return exit.ExitCode == 0 ? exit.StdOut : "";
}

TEST(DebianPackageTest, BuildsWithComputedDependenciesAndLintianFindsNoError) {
  // Any one of the three tools missing skips the whole test.
  for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "lintian"})
    if (FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  TTempFolder output;
  const TToolExit built = RunTool(
      FromEnvironment("ZEMBRANE_CPACK"),
      {"-G", "DEB", "--config", FromEnvironment("ZEMBRANE_BUILD_DIR") + "/CPackConfig.cmake", "-B", output.Path()});
  ASSERT_EQ(built.ExitCode, 0) << built.StdOut << built.StdErr;
  // The file name is predicted from the version and the amd64 architecture; a different name fails
  // the next assertion.
  const std::string package = output / ("zembrane-lurvo_" + FromEnvironment("ZEMBRANE_VERSION") + "_amd64.deb");
  ASSERT_TRUE(fs::exists(package)) << built.StdOut;

  // The libraries the programs link, found by dpkg-shlibdeps, not listed by hand.
  const std::string depends = ControlField(package, "Depends");
  // Each name is a substring search in the Depends field, not a match of whole entries.
  for (const char* library :
       {"libsdl2-2.0-0", "libglew2.2", "libvorbisfile3", "libpulse0", "libasound2", "libpng16-16", "libc6"})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " missing from " << depends;
  EXPECT_EQ(ControlField(package, "Section"), "games\n");

  // The package holds the same files as the staged installation.
  const TToolExit contents = RunTool("dpkg-deb", {"--contents", package});
  for (const std::string& entry : Listing(Installed().Root())) {
    // Cuts the " -> target" or "*" mark: "usr/games/zembrane-lurvo -> ..." gives
    // "usr/games/zembrane-lurvo".
    const std::string path = entry.substr(0, entry.find_first_of(" *"));
    // dpkg-deb lists paths starting with "./".
    EXPECT_NE(contents.StdOut.find("./" + path), std::string::npos) << path;
  }

  // --fail-on error makes the exit code reflect errors only; the "E: " search also catches error
  // tags printed without changing it.
  const TToolExit lintian = RunTool("lintian", {"--fail-on", "error", package});
  EXPECT_EQ(lintian.ExitCode, 0) << lintian.StdOut << lintian.StdErr;
  EXPECT_EQ(lintian.StdOut.find("E: "), std::string::npos) << lintian.StdOut;
}

}  // namespace
