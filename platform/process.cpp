// Process start and end: the working directory, SDL's lifetime and the
// two ways out (a normal end and an uncaught failure).
#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/platform.h"

void StartProcess(const char*) {
  // The data files are given by bare names and live beside the executable.
  if (char* base = SDL_GetBasePath()) {
    const int changed = chdir(base);
    SDL_free(base);
    if (changed != 0) throw std::runtime_error("Zembrane Lurvo: cannot enter the folder of the executable\n");
  }
  SDL_SetMainReady();
  if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0)
    throw std::runtime_error(std::string("Zembrane Lurvo: SDL cannot start: ") + SDL_GetError() + "\n");
  std::atexit(SDL_Quit);
}

void EndProgram() { std::exit(0); }

void FailProgram(const char* message) {
  std::fputs(message, stderr);
  std::fflush(stderr);
  std::exit(255);
}
