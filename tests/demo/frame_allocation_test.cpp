// The frame loop allocates nothing. This binary replaces the global
// operator new and the C allocation calls with counting ones, runs the
// driver's frame body many times in a real GL context, and counts what the
// main thread allocates meanwhile: operator new from anywhere, and malloc,
// calloc and realloc called from this executable, which holds the demo's
// code. What the GL driver mallocs for itself is reported, not judged.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "demo/driver.h"
#include "platform/platform.h"
#include "shader/shader.h"
#include "tests/support/gl_context.h"
#include "tests/support/process.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEMBRANE_COUNTING_HOOKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEMBRANE_COUNTING_HOOKS 0
#endif
#endif
#ifndef ZEMBRANE_COUNTING_HOOKS
#define ZEMBRANE_COUNTING_HOOKS 1
#endif

extern "C" char __executable_start;
extern "C" char etext;

namespace {

thread_local bool Counting = false;
struct {
  long New = 0;
  long OwnMalloc = 0;      // malloc, calloc, realloc called from this executable
  long ForeignMalloc = 0;  // the same, called from a shared library
} Allocations;

[[maybe_unused]] void CountMalloc(const void* caller) {
  if (!Counting) return;
  const auto* address = static_cast<const char*>(caller);
  if (address >= &__executable_start && address < &etext)
    ++Allocations.OwnMalloc;
  else
    ++Allocations.ForeignMalloc;
}

}  // namespace

#if ZEMBRANE_COUNTING_HOOKS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t size) {
  CountMalloc(__builtin_return_address(0));
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  CountMalloc(__builtin_return_address(0));
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  CountMalloc(__builtin_return_address(0));
  return __libc_realloc(block, size);
}
}

void* operator new(size_t size) {
  if (Counting) ++Allocations.New;
  if (void* block = __libc_malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
#endif

namespace {

constexpr int EscapeKey = 27;

TEST(FrameAllocationTest, TheFrameLoopAllocatesNothing) {
  if (!ZEMBRANE_COUNTING_HOOKS) GTEST_SKIP() << "the sanitizer's allocator stands in for the counting hooks";
  OpenTestContext();
  PrepareContext();
  TShader shader;
  TShader* program = shader.Load(FileNameText(BinFolder() + "/" + VertexShaderFile),
                                 FileNameText(BinFolder() + "/" + FragmentShaderFile));
  ASSERT_NE(program, nullptr);
  TFrameTimer* timer = CreateTimer(60.0f);
  const int32_t start = ReadMillisecondClock();

  // The loop body of RunDemo. Each frame starts 0.367 s further into the
  // timeline than the clock says, so that the frames sweep all 44 bars.
  const auto runFrames = [&](int first, int count) {
    for (int frame = first; frame < first + count; ++frame) {
      if (KeyHit(EscapeKey) != 0 || CloseRequested() != 0) break;
      const float demoTime = DemoTimeFromClock(ReadMillisecondClock(), start - frame * 367 % 110000);
      DrawFrame(demoTime, *program);
      if (IsDemoOver(demoTime)) continue;
      PresentFrame(0);
      WaitTimer(timer);
    }
  };
  // The first frames settle what the driver makes once: the texture's
  // storage, the compiled variants of the program.
  runFrames(0, 30);
  Counting = true;
  runFrames(30, 300);
  Counting = false;

  std::printf("per 300 frames: operator new %ld, malloc from the demo %ld, malloc from the GL driver and SDL %ld\n",
              Allocations.New, Allocations.OwnMalloc, Allocations.ForeignMalloc);
  EXPECT_EQ(Allocations.New, 0);
  EXPECT_EQ(Allocations.OwnMalloc, 0);
}

}  // namespace
