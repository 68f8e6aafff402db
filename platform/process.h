// What the program needs around the Windows calls that has no Windows name:
// each platform layer provides these beside its calls, and the tests' fake
// beside its own.
#pragma once

// A return address is only masked on 32-bit ARM.
#if defined(__thumb__)
#include <cstdint>
#endif

#ifdef _WIN32
inline constexpr char PathSeparator = '\\';
#else
inline constexpr char PathSeparator = '/';
#endif

// Process set-up before the streams are used: makes failed writes come back
// as error codes rather than signals or dialogs.
void PrepareProcess();

// Ends standard output once the program has written its last to it, and
// standard error with it when the two are one open file (2>&1), so that a
// reader downstream sees the end of its input at once, whatever the program
// does before it exits. False when a close failed, which a file system that
// defers its writes makes the news of data lost. A descriptor not open
// answers true. On Windows it does nothing: the system closes the handles at
// exit, and nothing of the program's comes after this.
bool CloseStandardOutput();

// Gives the system's crash handling its chance at a failure before the
// program reports it. Returns only when the program is to report it itself.
void OfferFailureToSystem(const void* address);

// The instruction a return address points at: on 32-bit ARM a return into
// Thumb code carries that state in bit 0, which is no part of the address.
inline const void* InstructionAt(const void* returnAddress) {
#if defined(__thumb__)
  return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(returnAddress) &
                                       ~std::uintptr_t{1});
#else
  return returnAddress;
#endif
}
