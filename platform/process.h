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
