// What becomes of one input byte.
#pragma once

#include "exceptions.h"
#include "stream.h"

#include <bit>
#include <cstdint>
#include <cstring>

inline constexpr unsigned char Space = 32;

inline constexpr unsigned char FirstPrintable = 32;

inline constexpr bool IsPrintable(unsigned char value) { return value >= FirstPrintable; }

// Marks the bytes of word that are not printable: a byte below FirstPrintable
// borrows when it is subtracted, which sets its top bit unless that bit was
// set already (and such a byte is 128 or more, so printable). A borrow can
// also mark bytes after the first marked one, never before it.
inline constexpr std::uint64_t UnprintableMarks(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  return (word - ones * FirstPrintable) & ~word & ones * 0x80;
}

inline constexpr bool IsLineEnd(unsigned char value) { return value == 10 || value == 13; }

// Whether a sound was made changes nothing, so the answer is not looked at.
inline void DefaultBeep() { MessageBeep(MB_OK); }

// Does at once what passes of the main loop would do one by one for bytes
// that need nothing but copying: printable bytes already in the input buffer,
// into room already free in an output that is not pushed out at every write.
// Such a pass reads nothing, writes nothing out, beeps not and cannot fail,
// so the bytes, the calls and the checks that can fire stay as they were.
inline void CopyPrintableRun(TTextStream& input, TTextStream& output) {
  if (output.Mode != TStreamMode::Output || output.FlushEveryWrite) {
    return;
  }
  const unsigned char* from = input.Buffer + input.Position;
  unsigned char* to = output.Buffer + output.Position;
  std::uint32_t inputLeft = input.End - input.Position;
  std::uint32_t room = StreamBufferSize - output.Position;
  std::uint32_t limit = inputLeft < room ? inputLeft : room;
  std::uint32_t count = 0;
  // Eight bytes at a time, up to the first that needs the loop. In memory
  // order the first byte is the lowest one only on a little-endian machine.
  if constexpr (std::endian::native == std::endian::little) {
    while (limit - count >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      std::memcpy(&word, from + count, sizeof word);
      // Bytes past the first unprintable one land in free room after the
      // waiting bytes, where they count for nothing.
      std::memcpy(to + count, &word, sizeof word);
      std::uint64_t marks = UnprintableMarks(word);
      if (marks != 0) {
        input.Position += count + std::countr_zero(marks) / 8;
        output.Position += count + std::countr_zero(marks) / 8;
        return;
      }
      count += sizeof word;
    }
  }
  while (count < limit && IsPrintable(from[count])) {
    to[count] = from[count];
    ++count;
  }
  input.Position += count;
  output.Position += count;
}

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
