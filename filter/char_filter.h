// What becomes of one input byte.
#pragma once

#include "exceptions.h"
#include "stream.h"

#include <cstdint>

inline constexpr unsigned char Space = 32;

inline constexpr unsigned char FirstPrintable = 32;

inline constexpr bool IsPrintable(unsigned char value) { return value >= FirstPrintable; }

inline constexpr bool IsLineEnd(unsigned char value) { return value == 10 || value == 13; }

// What a byte of the input is to the code that takes many at once: there,
// unlike in FilterChar, the end marker is no ordinary control byte, since
// the input ends at it.
enum class TByteKind : std::uint8_t { Printable, LineEnd, EndMarker, Control };

inline constexpr TByteKind KindOf(unsigned char value) {
  return IsPrintable(value)   ? TByteKind::Printable
         : IsLineEnd(value)   ? TByteKind::LineEnd
         : value == EndMarker ? TByteKind::EndMarker
                              : TByteKind::Control;
}

// What a line end becomes in the output: the line break, then the space that
// stands for the byte, as every control byte's does. A string, as LineBreak.
inline constexpr char LineEndBytes[] = "\r\n ";
inline constexpr std::size_t LineEndSize = sizeof LineEndBytes - 1;
static_assert(LineEndSize == LineBreakSize + 1 && LineEndBytes[0] == LineBreak[0] &&
              LineEndBytes[1] == LineBreak[1] && LineEndBytes[LineBreakSize] == Space);

// Whether a sound was made changes nothing, so the answer is not looked at.
inline void DefaultBeep() { MessageBeep(MB_OK); }

// Beeps for a control byte and writes the line break of a line end itself;
// then puts the byte to write in its place into value. False when the line
// break's write failed, with the failure raised.
[[nodiscard]] inline bool FilterChar(unsigned char& value) {
  if (IsPrintable(value)) [[likely]] {
    return true;
  }
  DefaultBeep();
  if (IsLineEnd(value)) {
    WriteLineBreak(StdOutput);
    if (!CheckIo()) {
      return false;
    }
  }
  value = Space;
  return true;
}
