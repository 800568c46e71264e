// Starting programs for the tests, all through one spawn: the built ones in
// a folder of their own, and the system's tools; temporary folders and
// whole-file helpers.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct TProgramExit {
  int ExitCode = -1;  // exit status, when it exited
  int Signal = 0;     // the signal that ended it, when one did
  bool TimedOut = false;
  double Seconds = 0;
  std::string StdErr;
};

// What a child gets besides its arguments: environment entries "NAME=value"
// (set) or "NAME" (removed), standard descriptors left closed, and resource
// limits (resource, soft and hard value); and, for a child of root, no power
// to write where permissions forbid, so that an unwritable folder is one for
// root as well.
struct TChildSetup {
  std::vector<std::string> Environment;
  std::vector<int> ClosedDescriptors;
  std::vector<std::pair<int, rlim_t>> Limits;
  bool WithoutPermissionOverride = false;
};

// Starts argv[0] in workFolder with these descriptors as its standard input,
// output and error; no other descriptor goes through.
pid_t SpawnProgram(const std::vector<std::string>& argv, const std::string& workFolder, const TChildSetup& setup,
                   const int (&streams)[3]);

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

// A program's standard error as one line that begins with Start and holds
// Within further on.
struct TLine {
  std::string Start, Within;
};
bool IsLine(const std::string& text, const TLine& line);

TProgramExit RunProgram(const std::vector<std::string>& argv, const std::string& workFolder, double timeoutSeconds,
                        const std::vector<std::string>& extraEnvironment = {});

// A fresh temporary folder, removed with everything in it at destruction.
class TTempFolder {
 public:
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::string& Path() const { return FolderPath; }
  std::string operator/(const std::string& name) const { return FolderPath + "/" + name; }
  // The names of the files in it, sorted.
  std::vector<std::string> Files() const;

 private:
  std::string FolderPath;
};

struct TToolExit {
  int ExitCode = -1;  // exit status, when it exited
  int Signal = 0;     // the signal that ended it, when one did
  std::string StdOut, StdErr;
};

// A program whose standard output and error go to files, readable while it
// runs: the capture tool, the system's tools, the demo under a compositor.
class TRunningTool {
 public:
  TRunningTool(const std::string& program, const std::vector<std::string>& arguments, const std::string& workFolder,
               const TChildSetup& setup = {});
  ~TRunningTool();
  TRunningTool(const TRunningTool&) = delete;
  TRunningTool& operator=(const TRunningTool&) = delete;
  std::string StdErrSoFar() const;
  void Signal(int signal) const;
  pid_t Pid() const { return Child; }
  // Waits for the end, killing the program (and failing the test) past the timeout.
  TToolExit Wait(double timeoutSeconds);

 private:
  std::string Program;
  pid_t Child = -1;
  TTempFolder Streams;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
void CopyFile(const std::string& from, const std::string& to);
// The folder where the build put the executables and their data files.
std::string BinFolder();
std::string SourceFolder();
double MonotonicSeconds();
