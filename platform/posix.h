// What the parts of the POSIX layer share: the descriptor behind a handle,
// what is learnt once about the standard ones, and the bells that a read or
// a write rings first.
#pragma once

#include "attributes.h"
#include "winapi.h"

#include <cerrno>
#include <cstdint>

// A handle is the descriptor number itself.
inline int Descriptor(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

// What the program learns once about a descriptor it reads or writes: the
// standard descriptors keep referring to the same file for the whole run.
struct TDescriptorFacts {
  bool Known = false;
  // A regular file never makes a read or a write wait for someone else.
  bool RegularFile = false;
  // A datagram or sequenced-packet socket hands out one message per read and
  // discards what does not fit, where a Windows message pipe says so.
  bool KeepsMessages = false;
  // The terminal the bells ring on, whose output they must precede.
  bool ControllingTerminal = false;
};

// Whether error says that a descriptor would block. Where the system gives
// that two codes, either may come; where they are one, one test.
inline bool WouldBlock(int error) {
  if constexpr (EWOULDBLOCK != EAGAIN) {
    return error == EAGAIN || error == EWOULDBLOCK;
  }
  return error == EAGAIN;
}

// What is known of descriptor fd, learnt at the first question.
const TDescriptorFacts& FactsOf(int fd);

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
