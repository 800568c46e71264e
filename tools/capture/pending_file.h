// An output file that appears under its own name only once it is complete:
// the bytes go to a temporary file beside it, which is flushed to disk and
// renamed over it on success and removed otherwise. Only a regular file, or
// nothing, is ever replaced; a symbolic link is written through to the file
// it names.
#pragma once

#include <string>

class TPendingFile {
 public:
  // Checks what is at the target and creates the temporary file now, so an
  // unusable target fails before any work is done.
  explicit TPendingFile(const std::string& target);
  ~TPendingFile();
  TPendingFile(const TPendingFile&) = delete;
  TPendingFile& operator=(const TPendingFile&) = delete;

  const std::string& Path() const { return TemporaryPath; }
  // The name the user gave, for messages.
  const std::string& Target() const { return TargetPath; }
  // Flushes the file to disk (unless the caller flushes a whole folder
  // later), gives it the usual permissions and moves it to the target name
  // (through a symbolic link, to the file it names).
  void Commit(bool flushToDisk = true);
  void Discard();

 private:
  std::string TargetPath, FinalPath, TemporaryPath;
  bool Pending = true;
};

// The path a write to this target lands on: the target itself, or the file
// a chain of symbolic links ends at. Raises, naming the target, when that is
// anything but a regular file or nothing.
std::string ReplaceablePath(const std::string& target);
// The folder a path's last name is in: "." for a bare name.
std::string FolderOf(const std::string& path);
// "cannot write PATH (the system's reason)", from errno.
std::string WriteFailure(const std::string& path);

// What reaches the disk: the file or folder itself, or everything on its
// file system.
enum class TFlush { Itself, FileSystem };
// Flushes what is at path to disk; false, with errno saying why, when that
// fails.
bool FlushToDisk(const std::string& path, TFlush what);
