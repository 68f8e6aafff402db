// What becomes of one input byte.
#pragma once

#include "exceptions.h"
#include "stream.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline constexpr unsigned char Space = 32;

inline constexpr unsigned char FirstPrintable = 32;

inline constexpr bool IsPrintable(unsigned char value) { return value >= FirstPrintable; }

inline constexpr bool IsLineEnd(unsigned char value) { return value == 10 || value == 13; }

// Whether a sound was made changes nothing, so the answer is not looked at.
inline void DefaultBeep() { MessageBeep(MB_OK); }

// Takes a line end or the end marker into room of a buffered output, as a
// pass of the main loop would: the beep, the line break and the space of a
// line end. False, with nothing done, for the end marker, which the loop
// must see, and for a line end whose bytes would not all fit without a write.
CTRLFILTER_ALWAYS_INLINE bool TakeStop(unsigned char value, unsigned char*& to,
                                       const unsigned char* toEnd) {
  // WriteLineBreak writes the buffer out when the break leaves it full.
  if (value == EndMarker || toEnd - to < 3) {
    return false;
  }
  DefaultBeep();
  to[0] = '\r';
  to[1] = '\n';
  to[2] = Space;
  to += 3;
  return true;
}

// Takes one byte that is not printable into room of a buffered output: a
// line end or the end marker as TakeStop does, any other with its beep as
// a space.
CTRLFILTER_ALWAYS_INLINE bool TakeControlByte(unsigned char value, unsigned char*& to,
                                              const unsigned char* toEnd) {
  if (IsLineEnd(value) || value == EndMarker) {
    return TakeStop(value, to, toEnd);
  }
  DefaultBeep();
  *to++ = Space;
  return true;
}

#if defined(__SSE2__)
inline constexpr std::ptrdiff_t ChunkSize = sizeof(__m128i);
static_assert(StreamBufferSlack >= ChunkSize);

// The chunk with a space in place of each byte that control marks.
CTRLFILTER_ALWAYS_INLINE __m128i Spaced(__m128i chunk, __m128i control) {
  return _mm_or_si128(_mm_andnot_si128(control, chunk),
                      _mm_and_si128(control, _mm_set1_epi8(Space)));
}

// Beeps for the control bytes of a chunk, given by their bits, up to the
// first line end or end marker among them, and returns the bits from that
// one on: none when there is none. A chunk holds few control bytes, so each
// is looked at on its own.
CTRLFILTER_ALWAYS_INLINE unsigned BeepUntilStop(const unsigned char* chunk, unsigned controls) {
  for (; controls != 0; controls &= controls - 1) {
    unsigned char value = chunk[std::countr_zero(controls)];
    if (IsLineEnd(value) || value == EndMarker) {
      break;
    }
    DefaultBeep();
  }
  return controls;
}

// Filters the part of one chunk that the data and the room allow, fewer
// than ChunkSize bytes, of which the bits of beyond mark those past it:
// printable bytes as they are and other control bytes as spaces in their
// place, up to the first line end or end marker, which is then taken if it
// can be. Bytes past the limit or that byte are loaded from and stored into
// the buffers' slack or free room, where they count for nothing. True only
// where a line end was taken, as then data and room may be left; otherwise
// the limit was reached or the pass must stop.
CTRLFILTER_ALWAYS_INLINE bool FilterPartChunk(const unsigned char*& from, unsigned char*& to,
                                              const unsigned char* toEnd, unsigned beyond) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const __m128i control =
      _mm_cmpeq_epi8(_mm_min_epu8(chunk, _mm_set1_epi8(FirstPrintable - 1)), chunk);
  unsigned controls = static_cast<unsigned>(_mm_movemask_epi8(control)) & ~beyond;
  if (controls == 0) [[likely]] {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), chunk);
    auto count = static_cast<std::ptrdiff_t>(std::countr_zero(beyond));
    from += count;
    to += count;
    return false;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), Spaced(chunk, control));
  unsigned stop = BeepUntilStop(from, controls);
  auto count = static_cast<std::ptrdiff_t>(std::countr_zero(stop | beyond));
  from += count;
  to += count;
  if (stop == 0 || !TakeStop(*from, to, toEnd)) {
    return false;
  }
  ++from;
  return true;
}

// Whole chunks while the data and the room allow, then the part of one that
// they allow, until the pass must stop.
CTRLFILTER_ALWAYS_INLINE void FilterChunks(const unsigned char*& from, const unsigned char* fromEnd,
                                           unsigned char*& to, const unsigned char* toEnd) {
  const __m128i lastControl = _mm_set1_epi8(FirstPrintable - 1);
  // Where the last whole chunk could start on each side, taken once. As
  // addresses, since that may lie before the start of a buffer.
  const std::uintptr_t lastFrom = reinterpret_cast<std::uintptr_t>(fromEnd) - ChunkSize;
  const std::uintptr_t lastTo = reinterpret_cast<std::uintptr_t>(toEnd) - ChunkSize;
  for (;;) {
    while (reinterpret_cast<std::uintptr_t>(from) <= lastFrom &&
           reinterpret_cast<std::uintptr_t>(to) <= lastTo) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, lastControl), chunk);
      unsigned controls = static_cast<unsigned>(_mm_movemask_epi8(control));
      if (controls == 0) [[likely]] {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), chunk);
        from += ChunkSize;
        to += ChunkSize;
        continue;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), Spaced(chunk, control));
      unsigned stop = BeepUntilStop(from, controls);
      auto count = static_cast<std::ptrdiff_t>(stop == 0 ? ChunkSize : std::countr_zero(stop));
      from += count;
      to += count;
      if (stop != 0) {
        if (!TakeStop(*from, to, toEnd)) {
          return;
        }
        ++from;
      }
    }
    std::ptrdiff_t limit = std::min(fromEnd - from, toEnd - to);
    if (limit <= 0 || !FilterPartChunk(from, to, toEnd, ~0u << limit)) {
      return;
    }
  }
}
#endif

// Does at once what passes of the main loop would do one by one, for an
// output that is not pushed out at every write: the bytes, the beeps, the
// reads and the writes-out come in the order the passes would make them,
// with the same sizes. It hands back to the loop wherever a pass could fail
// at a check of its own or must see the byte: at the end of the input or a
// failed read, whose end marker the loop then finds; at the end marker; at
// a line end whose line break would need a write-out. False only when a
// write-out of its own failed: the check of a pass's write is then due.
CTRLFILTER_ALWAYS_INLINE bool FilterBufferedRun(TTextStream& input, TTextStream& output) {
  if (output.Mode != TStreamMode::Output || output.FlushEveryWrite) {
    return true;
  }
  const unsigned char* from = input.Buffer + input.Position;
  const unsigned char* fromEnd = input.Buffer + input.End;
  unsigned char* to = output.Buffer + output.Position;
  unsigned char* const toEnd = output.Buffer + StreamBufferSize;
  bool written = true;
  for (;;) {
#if defined(__SSE2__)
    FilterChunks(from, fromEnd, to, toEnd);
#else
    while (from < fromEnd && to < toEnd) {
      unsigned char value = *from;
      if (IsPrintable(value)) {
        *to++ = value;
      } else if (!TakeControlByte(value, to, toEnd)) {
        break;
      }
      ++from;
    }
#endif
    // A pass looks for the end of the input before anything else. A refill
    // that brings nothing leaves an end marker for the loop to find.
    if (from == fromEnd) {
      bool more = Refill(input);
      from = input.Buffer;
      fromEnd = input.Buffer + input.End;
      if (!more) {
        break;
      }
      continue;
    }
    unsigned char value = *from;
    if (to != toEnd || IsLineEnd(value) || value == EndMarker) {
      break;
    }
    // A full buffer goes out when the next byte comes, after its beep.
    ++from;
    if (!IsPrintable(value)) {
      DefaultBeep();
      value = Space;
    }
    output.Position = StreamBufferSize;
    written = WriteOut(output);
    to = output.Buffer;
    if (!written) {
      break;
    }
    *to++ = value;
  }
  input.Position = static_cast<std::uint32_t>(from - input.Buffer);
  output.Position = static_cast<std::uint32_t>(to - output.Buffer);
  return written;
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
