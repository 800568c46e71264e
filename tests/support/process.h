// Running a built program in a folder of its own, for end-to-end tests.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct TProgramExit {
  int ExitCode = -1;  // exit status, when it exited
  int Signal = 0;    // the signal that ended it, when one did
  bool TimedOut = false;
  double Seconds = 0;
  std::string StdErr;
};

// What a child gets besides its arguments: environment entries "NAME=value"
// (set) or "NAME" (removed), standard descriptors left closed, and resource
// limits (resource, soft and hard value).
struct TChildSetup {
  std::vector<std::string> Environment;
  std::vector<int> ClosedDescriptors;
  std::vector<std::pair<int, rlim_t>> Limits;
};

class TChildProcess {
 public:
  // Starts argv[0] with the given working folder. Standard error goes to a
  // pipe that Wait reads, unless it is one of the closed descriptors.
  TChildProcess(const std::vector<std::string>& argv, const std::string& workFolder, const TChildSetup& setup);
  TChildProcess(const std::vector<std::string>& argv, const std::string& workFolder,
                const std::vector<std::string>& extraEnvironment = {});
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Waits for the end, killing the program after timeoutSeconds.
  TProgramExit Wait(double timeoutSeconds);
  pid_t Pid() const { return ChildPid; }
  bool HasExited();

 private:
  pid_t ChildPid = -1;
  int StdErrPipe = -1;
  std::string StdErr;
  double StartSeconds = 0;
  bool Reaped = false;
  int RawStatus = 0;
  void DrainStdErr();
};

TProgramExit RunProgram(const std::vector<std::string>& argv, const std::string& workFolder,
                        double timeoutSeconds, const std::vector<std::string>& extraEnvironment = {});

// A fresh temporary folder, removed with everything in it at destruction.
class TTempFolder {
 public:
  TTempFolder();
  ~TTempFolder();
  const std::string& Path() const { return FolderPath; }
  std::string operator/(const std::string& name) const { return FolderPath + "/" + name; }

 private:
  std::string FolderPath;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
void CopyFile(const std::string& from, const std::string& to);
// The folder where the build put the executables and their data files.
std::string BinFolder();
std::string SourceFolder();
double MonotonicSeconds();
