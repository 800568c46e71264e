/*
 * Fills a temporary folder with a runnable copy of the demo: the executable and both shader files
 * copied from the build folder, plus a four-second test tone as music. It then starts the copy
 * with SDL's dummy audio driver.
 */
#include "tests/support/demo_folder.h"

#include "demo/driver.h"
#include "tests/support/ogg_fixture.h"

namespace {

const std::string& TestMusic() {
  // Encoded on first use and kept for the whole process, so every folder gets the same bytes.
  static const std::string bytes = MakeTestMusic(4.0);
  return bytes;
}

std::vector<std::string> WithDummyAudio(std::vector<std::string> environment) {
  // Put first, so that when the child's environment is built, a later SDL_AUDIODRIVER given by the
  // test replaces it.
  environment.insert(environment.begin(), "SDL_AUDIODRIVER=dummy");
  return environment;
}

}  // namespace

TDemoFolder::TDemoFolder() {
  for (const char* name : {"zembrane-lurvo", VertexShaderFile, FragmentShaderFile})
    CopyFile(BinFolder() + "/" + name, Folder / name);
  WriteFileBytes(Folder / MusicFile, TestMusic());
}

TProgramExit TDemoFolder::Run(double timeoutSeconds, const std::vector<std::string>& extraEnvironment) const {
  return RunProgram({Executable()}, "/", timeoutSeconds, WithDummyAudio(extraEnvironment));
}

std::unique_ptr<TChildProcess> TDemoFolder::Start(const std::vector<std::string>& extraEnvironment) const {
  return std::make_unique<TChildProcess>(std::vector<std::string>{Executable()}, "/", WithDummyAudio(extraEnvironment));
}

std::unique_ptr<TChildProcess> TDemoFolder::Start(TChildSetup setup) const {
  setup.Environment = WithDummyAudio(setup.Environment);
  return std::make_unique<TChildProcess>(std::vector<std::string>{Executable()}, "/", setup);
}
