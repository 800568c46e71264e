// Resource limits (ulimit -n, ulimit -v) that leave too little for a
// library to set itself up, named in words for a failure message.
#pragma once

#include <string>

// The limit that a failure just now most likely ran into, as in "too few
// file descriptors are allowed (ulimit -n 6)", or the empty text.
std::string ExhaustedLimit();
// Whether the address space is limited and nearly used up. Safe in a
// signal handler.
bool AddressSpaceRanOut();
// "memory ran out", with the limit when there is one.
std::string MemoryRanOutWords();
