// Process start and end: the standard streams, the working directory, SDL's
// start, and the ways out (a normal end, an uncaught failure, and the
// platform's own EndProcessNow).
#include "platform/process.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/platform.h"
#include "platform/standard_error.h"

namespace {

constexpr const char* MessagePrefix = "Zembrane Lurvo: ";
constexpr int NormalEndStatus = 0;
constexpr int FailureStatus = 255;

std::atomic<bool> Ending{false};

}  // namespace

std::string FailureMessage(const std::string& what) { return MessagePrefix + what + "\n"; }

std::string FailureWords(std::string message) {
  const std::string name = MessagePrefix;
  if (message.compare(0, name.size(), name) == 0) message.erase(0, name.size());
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

void OpenClosedStandardStreams() {
  // A closed descriptor 0-2 would be handed to the next file opened (the X
  // connection, say), and words meant for standard error would land there.
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower ones are open by now, so this takes the closed number.
    const int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != descriptor) {
      dup2(opened, descriptor);
      close(opened);
    }
  }
}

std::string ExecutableFolder() {
  std::string path(PATH_MAX, '\0');
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) >= path.size())
    throw std::runtime_error(std::string("cannot find the folder of this executable (/proc/self/exe: ") +
                             std::strerror(errno) + ")");
  path.resize(static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

void StartProcess(const char*) {
  OpenClosedStandardStreams();
  // The data files are given by bare names and live beside the executable.
  if (char* base = SDL_GetBasePath()) {
    const int changed = chdir(base);
    SDL_free(base);
    if (changed != 0) throw std::runtime_error(FailureMessage("cannot enter the folder of the executable"));
  }
  SDL_SetMainReady();
  if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0)
    throw std::runtime_error(FailureMessage(std::string("SDL cannot start: ") + SDL_GetError()));
}

void EndProcessNow(const char* line, int status) {
  if (Ending.exchange(true)) {
    // Another way out is under way on another thread.
    for (;;) pause();
  }
  WriteStandardError(line, std::strlen(line));
  _exit(status);
}

// The end runs no exit handlers: closing the display from one has waited
// forever on the GL driver's worker threads and on a dead X connection.
// The system closes the window and the audio device with the process.
void EndProgram() {
  // The last frame's work ends here, while the driver's threads all run.
  if (SDL_GL_GetCurrentContext()) glFinish();
  std::fflush(nullptr);
  EndProcessNow("", NormalEndStatus);
}

void FailProgram(const char* message) {
  std::fflush(nullptr);
  EndProcessNow(message, FailureStatus);
}
