// zembrane-capture run as a program from a folder of its own: a copy of the
// tool beside the built shaders and a test tone standing in for the
// soundtrack, writing into a separate work folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class TScratchFolder {
 public:
  TScratchFolder();
  ~TScratchFolder();
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;
  std::string operator/(const std::string& name) const { return (Folder / name).string(); }
  std::string Path() const { return Folder.string(); }
  // The names of the files in it, sorted.
  std::vector<std::string> Files() const;

 private:
  std::filesystem::path Folder;
};

struct TToolExit {
  int Status = -1;  // exit status, when it exited
  int Signal = 0;   // the signal that ended it, when one did
  std::string StdOut, StdErr;
};

// What the tool's process is given besides its arguments: hostile settings
// a user's shell may hand it.
struct TToolSetting {
  long FileSizeLimit = -1;          // bytes (ulimit -f); -1 for none
  bool StandardErrorClosed = false;  // 2>&-
  // Without root's power to write where permissions forbid, so that an
  // unwritable folder is one for root as well.
  bool WithoutPermissionOverride = false;
  // Names removed from the environment (DISPLAY, WAYLAND_DISPLAY).
  std::vector<std::string> Unset;
};

class TRunningTool {
 public:
  TRunningTool(const std::string& program, const std::vector<std::string>& arguments, const std::string& workFolder,
               const TToolSetting& setting = {});
  ~TRunningTool();
  TRunningTool(const TRunningTool&) = delete;
  TRunningTool& operator=(const TRunningTool&) = delete;
  std::string StdErrSoFar() const;
  void Signal(int signal) const;
  // Waits for the end, killing the tool (and failing the test) past the timeout.
  TToolExit Wait(double timeoutSeconds);

 private:
  pid_t Child = -1;
  TScratchFolder Streams;
};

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
  const TScratchFolder& Work() const { return WorkFolder; }
  TToolExit Run(const std::vector<std::string>& arguments, double timeoutSeconds = 120,
                const TToolSetting& setting = {}) const;
  TRunningTool Start(const std::vector<std::string>& arguments, const TToolSetting& setting = {}) const;

 private:
  TScratchFolder Data, WorkFolder;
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
