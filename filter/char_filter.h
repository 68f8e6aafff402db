// What becomes of one input byte.
#pragma once

#include "exceptions.h"
#include "stream.h"

inline constexpr unsigned char Space = 32;

inline constexpr bool IsPrintable(unsigned char value) {
  return value >= 32;
}

inline constexpr bool IsLineEnd(unsigned char value) {
  return value == 10 || value == 13;
}

void DefaultBeep();

// Beeps for a control byte and writes the line break of a line end itself;
// returns the byte to write in the input byte's place.
inline unsigned char FilterChar(unsigned char value) {
  if (IsPrintable(value)) [[likely]] {
    return value;
  }
  DefaultBeep();
  if (IsLineEnd(value)) {
    WriteLineBreak(StdOutput);
    CheckIo();
  }
  return Space;
}
