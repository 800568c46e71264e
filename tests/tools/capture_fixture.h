// zembrane-capture run as a program from a folder of its own: a copy of the
// tool beside the built shaders and a test tone standing in for the
// soundtrack, writing into a separate work folder.
#pragma once

#include <cstdint>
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
