// Preloaded (LD_PRELOAD) into the demo or the bare window program, so that
// both are measured from outside with the same clock. It stamps with
// CLOCK_MONOTONIC every presented frame (SDL_GL_SwapWindow, after it
// returns), every frame timer tick (the callback given to SDL_AddTimer) and
// every clock reading of the main thread (SDL_GetTicks, which the demo reads
// once at the top of each frame), and at exit writes them with the peak
// resident memory to the file named by SWAP_STAMP_FILE.
//   SWAP_STAMP_FRAMES=n   ends the program after its n-th presented frame
//   SWAP_STAMP_SECONDS=s  ends it at the first frame s seconds after the first
// Ending goes through SIGTERM, which SDL turns into a close request, so the
// program leaves by its own normal exit path.
#define _GNU_SOURCE
#include <SDL.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { Capacity = 1 << 15 };

typedef struct {
  atomic_int Count;
  int64_t Stamps[Capacity];
} TStampList;

static TStampList Swaps, Ticks, ClockReads;
static int64_t LoadedAt;
static long FrameLimit;
static double SecondLimit;
static int QuitSent;

static int64_t Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

static void Stamp(TStampList* list, int64_t when) {
  const int index = atomic_fetch_add(&list->Count, 1);
  if (index < Capacity) list->Stamps[index] = when;
}

static void* Real(const char* name) {
  void* function = dlsym(RTLD_NEXT, name);
  if (!function) {
    fprintf(stderr, "swap_stamp: %s not found\n", name);
    abort();
  }
  return function;
}

__attribute__((constructor)) static void Load(void) {
  LoadedAt = Now();
  const char* frames = getenv("SWAP_STAMP_FRAMES");
  const char* seconds = getenv("SWAP_STAMP_SECONDS");
  FrameLimit = frames ? atol(frames) : 0;
  SecondLimit = seconds ? atof(seconds) : 0;
}

void SDL_GL_SwapWindow(SDL_Window* window) {
  static void (*real)(SDL_Window*);
  if (!real) real = (void (*)(SDL_Window*))Real("SDL_GL_SwapWindow");
  real(window);
  const int64_t now = Now();
  Stamp(&Swaps, now);
  const int presented = atomic_load(&Swaps.Count);
  const int enough = (FrameLimit > 0 && presented >= FrameLimit) ||
                     (SecondLimit > 0 && now - Swaps.Stamps[0] >= (int64_t)(SecondLimit * 1e9));
  if (enough && !QuitSent) {
    QuitSent = 1;
    kill(getpid(), SIGTERM);
  }
}

Uint32 SDL_GetTicks(void) {
  static Uint32 (*real)(void);
  if (!real) real = (Uint32(*)(void))Real("SDL_GetTicks");
  if (syscall(SYS_gettid) == getpid()) Stamp(&ClockReads, Now());
  return real();
}

typedef struct {
  SDL_TimerCallback Callback;
  void* Param;
} TTimer;

static Uint32 StampTick(Uint32 interval, void* param) {
  Stamp(&Ticks, Now());
  const TTimer* timer = param;
  return timer->Callback(interval, timer->Param);
}

SDL_TimerID SDL_AddTimer(Uint32 interval, SDL_TimerCallback callback, void* param) {
  static SDL_TimerID (*real)(Uint32, SDL_TimerCallback, void*);
  if (!real) real = (SDL_TimerID(*)(Uint32, SDL_TimerCallback, void*))Real("SDL_AddTimer");
  TTimer* timer = malloc(sizeof *timer);
  if (!timer) return 0;
  timer->Callback = callback;
  timer->Param = param;
  return real(interval, StampTick, timer);
}

static long PeakResidentKb(void) {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long peak = -1;
  while (fgets(line, sizeof line, status))
    if (strncmp(line, "VmHWM:", 6) == 0) peak = atol(line + 6);
  fclose(status);
  return peak;
}

static void Write(FILE* out, const char* name, TStampList* list) {
  int count = atomic_load(&list->Count);
  if (count > Capacity) count = Capacity;
  for (int i = 0; i < count; ++i) fprintf(out, "%s %lld\n", name, (long long)list->Stamps[i]);
}

static void WriteStamps(void) {
  static atomic_int written;
  if (atomic_exchange(&written, 1)) return;
  const char* path = getenv("SWAP_STAMP_FILE");
  if (!path) return;
  FILE* out = fopen(path, "w");
  if (!out) return;
  fprintf(out, "loaded %lld\n", (long long)LoadedAt);
  fprintf(out, "peak_rss_kb %ld\n", PeakResidentKb());
  Write(out, "swap", &Swaps);
  Write(out, "tick", &Ticks);
  Write(out, "clock", &ClockReads);
  fclose(out);
}

__attribute__((destructor)) static void Unload(void) { WriteStamps(); }

// The demo ends through _exit, which runs no destructors.
void _exit(int status) {
  WriteStamps();
  void (*real)(int) = (void (*)(int))Real("_exit");
  real(status);
  __builtin_unreachable();
}
