// An output file that appears under its own name only once it is complete:
// the bytes go to a temporary file beside it, renamed over it on success and
// removed otherwise.
#pragma once

#include <string>

class TPendingFile {
 public:
  // Creates the temporary file now, so an unwritable target fails early.
  explicit TPendingFile(const std::string& target);
  ~TPendingFile();
  TPendingFile(const TPendingFile&) = delete;
  TPendingFile& operator=(const TPendingFile&) = delete;

  const std::string& Path() const { return TemporaryPath; }
  const std::string& Target() const { return TargetPath; }
  // Gives the file the usual permissions and moves it to the target name.
  void Commit();
  void Discard();

 private:
  std::string TargetPath, TemporaryPath;
  bool Pending = true;
};
