// Looks at the limits only after a failure: the libraries report running
// out of descriptors or address space in words of their own, if at all
// ("x11 not available", a refused X request).
#include "platform/limits.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>

namespace {

// Fewer than this left free, and the display's set-up (the X connection
// and its watch, the authority file, the GL driver's files) cannot finish.
constexpr rlim_t DescriptorsForTheDisplay = 8;
// Less address space than this left, and the GL driver cannot finish.
constexpr size_t AddressSpaceForTheDriver = size_t{256} << 20;
constexpr rlim_t KibiByte = 1024;

// Counted one by one, so only where the limit is small enough to matter.
bool TooFewDescriptors(rlim_t& limit) {
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) return false;
  limit = descriptors.rlim_cur;
  if (limit > 4 * DescriptorsForTheDisplay) return false;
  rlim_t free = 0;
  for (rlim_t descriptor = 0; descriptor < limit; ++descriptor)
    if (fcntl(static_cast<int>(descriptor), F_GETFD) < 0 && errno == EBADF) ++free;
  return free < DescriptorsForTheDisplay;
}

}  // namespace

bool AddressSpaceRanOut() {
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return false;
  // A reservation costs no memory, only address space.
  void* probe = mmap(nullptr, AddressSpaceForTheDriver, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return true;
  munmap(probe, AddressSpaceForTheDriver);
  return false;
}

std::string MemoryRanOutWords() {
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return "memory ran out";
  return "memory ran out (ulimit -v " + std::to_string(space.rlim_cur / KibiByte) + ")";
}

std::string ExhaustedLimit() {
  rlim_t limit = 0;
  if (TooFewDescriptors(limit)) return "too few file descriptors are allowed (ulimit -n " + std::to_string(limit) + ")";
  if (AddressSpaceRanOut()) return MemoryRanOutWords();
  return "";
}
