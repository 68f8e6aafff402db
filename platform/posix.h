// The bells of the POSIX layer (posix_bells.cpp), as its calls (posix.cpp)
// ring them: those that a read or a write rings first, and those owed at
// exit. What a descriptor is, which both ask, is posix_descriptors.h's.
#pragma once

#include "attributes.h"
#include "winapi.h"

#include <cstdint>

// Bells made and not yet taken by the terminal.
extern std::uint64_t OwedBells;
CTRLFILTER_NOINLINE void GiveBellsUnlessRegularFile(int fd);

// Rings the bells owed before a read or a write of fd, where the program
// might wait or its bytes be seen. Out of line past the first test, so that
// a read or write with no bell owed costs one test more and no more room on
// the stack.
inline void GiveBellsBefore(int fd) {
  if (OwedBells != 0) [[unlikely]] {
    GiveBellsUnlessRegularFile(fd);
  }
}

// At exit, the bells still owed, for as long as the terminal takes them.
void GiveOwedBellsAtExit();
