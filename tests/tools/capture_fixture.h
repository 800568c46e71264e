// zembrane-capture run as a program from a folder of its own: a copy of the
// tool beside the built shaders and a test tone standing in for the
// soundtrack, writing into a separate work folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"

class TCaptureFolder {
 public:
  struct TContents {
    bool Shaders = true;
    bool Music = true;
  };
  TCaptureFolder() : TCaptureFolder(TContents{}) {}
  explicit TCaptureFolder(TContents contents);
  std::string DataFolder() const { return Data.Path(); }
  // Where the tool runs; relative output paths land here.
  const TTempFolder& Work() const { return WorkFolder; }
  TToolExit Run(const std::vector<std::string>& arguments, double timeoutSeconds = 120,
                const TChildSetup& setup = {}) const;
  TRunningTool Start(const std::vector<std::string>& arguments, const TChildSetup& setup = {}) const;

 private:
  TTempFolder Data, WorkFolder;
};

// The length of the test tone: past the stretch of the demo the videos take.
constexpr double TestMusicSeconds = 62;

struct TRgbImage {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Pixels;
};
TRgbImage ReadPng(const std::string& path);
double MeanAbsoluteDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// Lines of standard error, without their line breaks.
std::vector<std::string> Lines(const std::string& text);
// Standard error less the progress lines a run may have shown.
std::vector<std::string> FailureLines(const std::string& stderrText);

// What a test waits for before it acts on a running capture, instead of a
// fixed time that a loaded machine may not keep. Each waits for at most a
// minute and says whether the moment came.
bool AwaitThat(const std::function<bool()>& happened);
// The capture has its GL driver loaded: it draws, and holds no file of its
// own on disk until the picture is done.
bool Drawing(const TRunningTool& tool);
// The capture waits to write into a pipe that its reader leaves full.
bool BlockedOnFullPipe(const TRunningTool& tool);
// The capture has taken every signal sent to it: none is still pending.
bool SignalsTaken(const TRunningTool& tool);
