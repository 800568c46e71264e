// A temporary folder holding a copy of the demo and its data files, so that
// each end-to-end case can change or remove them freely.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

class TDemoFolder {
 public:
  // The built shaders, and a short test tone as the music.
  TDemoFolder();
  std::string Executable() const { return Folder / "zembrane-lurvo"; }
  std::string operator/(const std::string& name) const { return Folder / name; }
  const std::string& Path() const { return Folder.Path(); }
  // Runs the demo from this folder with SDL's dummy audio output.
  TProgramExit Run(double timeoutSeconds, const std::vector<std::string>& extraEnvironment = {}) const;
  std::unique_ptr<TChildProcess> Start(const std::vector<std::string>& extraEnvironment = {}) const;
  std::unique_ptr<TChildProcess> Start(TChildSetup setup) const;

 private:
  TTempFolder Folder;
};

constexpr const char* DemoCaption = "Zembrane Lurvo";
