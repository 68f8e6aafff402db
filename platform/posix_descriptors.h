// What a descriptor is, learnt once for the standard ones: the part of the
// POSIX layer that both its calls (posix.cpp) and its bells
// (posix_bells.cpp) ask, and that asks neither of them.
#pragma once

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
  // The terminal the bells ring on, whose output they must precede: the one
  // /dev/tty opens for this process, never another session's terminal nor
  // the master side of a pseudo-terminal.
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
