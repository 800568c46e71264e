// What a capture has under way on disk and in its encoder, kept where a
// crash can reach it: the GL driver and the libraries it loads end the
// process with a signal when memory runs out, and no destructor runs then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// On a crash with the address space used up: removes every leftover, kills
// the encoder's process group, says that memory ran out in one line and
// exits with status 1. Any other crash goes on as it would have.
void CatchCrashesFromMemory();

// A file to remove, or a folder made for the capture to remove if empty.
void AddLeftoverFile(const std::string& path);
void AddLeftoverFolder(const std::string& path);
// A folder of numbered files 0.png, 1.png ... of which the first count exist.
void AddLeftoverStage(const std::string& path);
void SetStagedCount(const std::string& path, int64_t count);
void ForgetLeftover(const std::string& path);

void SetEncoderGroup(pid_t group);  // 0: none
