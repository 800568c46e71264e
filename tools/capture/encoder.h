// The video encoder as a child process: raw frames go to its standard input
// through a pipe, and its exit status tells whether the file is complete.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

class TEncoderPipe {
 public:
  // Starts the program (searched on PATH when it names no folder) with these
  // arguments. It runs in a process group of its own, so a Ctrl-C on the
  // terminal reaches only this process, which then ends the input itself.
  TEncoderPipe(const std::string& program, const std::vector<std::string>& arguments);
  // Kills an encoder that was not finished.
  ~TEncoderPipe();
  TEncoderPipe(const TEncoderPipe&) = delete;
  TEncoderPipe& operator=(const TEncoderPipe&) = delete;

  // False when the encoder has stopped reading (its pipe broke). Raises
  // TAbandoned when a second interrupt comes while the pipe is full.
  bool Write(const std::vector<uint8_t>& bytes);
  // Ends the input and waits for the encoder to finish its file; raises when
  // it failed. A true giveUp(), polled while it waits, kills the encoder's
  // process group and raises TAbandoned.
  void Finish(const std::function<bool()>& giveUp);
  // The last line the encoder wrote to its standard error, or the empty text.
  std::string LastLogLine() const;

 private:
  std::string Program;
  pid_t Child = -1;
  int Input = -1;
  std::FILE* Log = nullptr;  // the encoder's standard error, for the failure message
};
