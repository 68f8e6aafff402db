// What becomes of one input byte.
#pragma once

#include "exceptions.h"
#include "stream.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

inline constexpr unsigned char Space = 32;

inline constexpr unsigned char FirstPrintable = 32;

inline constexpr bool IsPrintable(unsigned char value) { return value >= FirstPrintable; }

inline constexpr bool IsLineEnd(unsigned char value) { return value == 10 || value == 13; }

// Whether a sound was made changes nothing, so the answer is not looked at.
inline void DefaultBeep() { MessageBeep(MB_OK); }

// Puts the line break and the space of a line end into room of a buffered
// output, as a pass of the main loop would. False, with nothing done, for the
// end marker, which the loop must see, and for a line end whose bytes would
// not all fit without a write.
CTRLFILTER_ALWAYS_INLINE bool PutStop(unsigned char value, unsigned char*& to,
                                      const unsigned char* toEnd) {
  // WriteLineBreak writes the buffer out when the break leaves it full.
  if (value == EndMarker || toEnd - to < 3) {
    return false;
  }
  std::memcpy(to, "\r\n ", 3);
  to += 3;
  return true;
}

// Takes one byte that is not printable into room of a buffered output, with
// its beep: a line end as PutStop puts it, any other but the end marker as a
// space. False, with nothing done, where PutStop would be.
CTRLFILTER_ALWAYS_INLINE bool TakeControlByte(unsigned char value, unsigned char*& to,
                                              const unsigned char* toEnd) {
  if (IsLineEnd(value) || value == EndMarker) {
    if (!PutStop(value, to, toEnd)) {
      return false;
    }
  } else {
    *to++ = Space;
  }
  DefaultBeep();
  return true;
}

#if defined(__SSE2__)
inline constexpr std::ptrdiff_t ChunkSize = sizeof(__m128i);
static_assert(StreamBufferSlack >= ChunkSize);

// Aligned to its size, so that no load from it crosses a cache line.
alignas(2 * ChunkSize) inline constexpr unsigned char FirstLanes[2 * ChunkSize] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The first count lanes set, the others clear, for count up to ChunkSize.
CTRLFILTER_ALWAYS_INLINE __m128i FirstLanesOf(std::ptrdiff_t count) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(FirstLanes + ChunkSize - count));
}

// The bits of a chunk's control bytes.
CTRLFILTER_ALWAYS_INLINE unsigned ControlBits(__m128i bytes) {
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(FirstPrintable - 1)), bytes)));
}

// Every control byte as a space: no byte below a space is printable.
CTRLFILTER_ALWAYS_INLINE __m128i Spaced(__m128i bytes) {
  return _mm_max_epu8(bytes, _mm_set1_epi8(Space));
}

// A chunk of input, filtered but for its line ends and end markers.
struct TChunk {
  __m128i Spaced;
  // The lanes of printable bytes: the bytes that Spaced left as they were.
  __m128i Printable;
  // The bits of line ends and end markers.
  unsigned Stops;
};

CTRLFILTER_ALWAYS_INLINE TChunk FilterChunk(__m128i bytes) {
  // LF and the end marker differ only in bit 4.
  const __m128i lineFeedOrMarker = _mm_cmpeq_epi8(
      _mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(~0x10))), _mm_set1_epi8('\n'));
  const __m128i stop = _mm_or_si128(lineFeedOrMarker, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')));
  const __m128i spaced = Spaced(bytes);
  return {spaced, _mm_cmpeq_epi8(spaced, bytes), static_cast<unsigned>(_mm_movemask_epi8(stop))};
}

// The count of printable bytes in lanes. No lane passes 255: one pass of the
// chunks takes at most the 128 bytes of a buffer.
CTRLFILTER_ALWAYS_INLINE unsigned SumOfLanes(__m128i counts) {
  const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
  return static_cast<unsigned>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
}

// Takes a chunk's bytes up to its first line end or end marker, whose bit is
// the lowest of stops, counting their printable bytes in printables; then
// takes a line end there with its line break and space. False, with that
// byte not taken, where the loop must see it: an end marker, or a line end
// without room. The bytes stored past it are in free room.
CTRLFILTER_ALWAYS_INLINE bool TakeUntilStop(const TChunk& chunk, unsigned stops,
                                            const unsigned char*& from, unsigned char*& to,
                                            const unsigned char* toEnd, __m128i& printables) {
  const auto count = static_cast<std::ptrdiff_t>(std::countr_zero(stops));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), chunk.Spaced);
  printables = _mm_sub_epi8(printables, _mm_and_si128(chunk.Printable, FirstLanesOf(count)));
  from += count;
  to += count;
  if (!PutStop(*from, to, toEnd)) {
    return false;
  }
  ++from;
  return true;
}

// Whole chunks while the data and the room allow, then the part of one that
// they allow, until the pass must stop. Adds the beeps of the control bytes
// taken to beeps, for the caller to make before its next call to the system:
// one for each byte taken that is not printable.
//
// Which bytes of text are control bytes, and which of those are line ends,
// follows no pattern, so every guess on it fails often. A control byte that
// is no line end needs none: every chunk goes out with spaces in their place
// and its printable bytes counted. A fifth of the chunks hold a line end;
// most hold one alone with room for its break, which costs two more stores.
// Only the rest go to their stop and start the next chunk after it.
CTRLFILTER_ALWAYS_INLINE void FilterChunks(const unsigned char*& from, const unsigned char* fromEnd,
                                           unsigned char*& to, const unsigned char* toEnd,
                                           unsigned& beeps) {
  const unsigned char* const start = from;
  // Where the last whole chunk could start on each side, taken once. As
  // addresses, since that may lie before the start of a buffer.
  const std::uintptr_t lastFrom = reinterpret_cast<std::uintptr_t>(fromEnd) - ChunkSize;
  const std::uintptr_t lastTo = reinterpret_cast<std::uintptr_t>(toEnd) - ChunkSize;
  __m128i printables = _mm_setzero_si128();
  for (;;) {
    while (reinterpret_cast<std::uintptr_t>(from) <= lastFrom &&
           reinterpret_cast<std::uintptr_t>(to) <= lastTo) {
      const TChunk chunk = FilterChunk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), chunk.Spaced);
      if (chunk.Stops != 0) {
        // One line end, with room for its break: the break goes in its place,
        // and the bytes from the line end on, spaced, after it. That second
        // load goes on into the next chunk's bytes, and its store into room
        // that the next chunk's bytes take.
        const unsigned at = static_cast<unsigned>(std::countr_zero(chunk.Stops));
        if ((chunk.Stops & (chunk.Stops - 1)) != 0 || from[at] == EndMarker ||
            toEnd - to < ChunkSize + 2) [[unlikely]] {
          if (!TakeUntilStop(chunk, chunk.Stops, from, to, toEnd, printables)) {
            beeps += static_cast<unsigned>(from - start) - SumOfLanes(printables);
            return;
          }
          continue;
        }
        std::memcpy(to + at, "\r\n", 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at + 2),
                         Spaced(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at))));
        to += 2;
      }
      printables = _mm_sub_epi8(printables, chunk.Printable);
      from += ChunkSize;
      to += ChunkSize;
    }
    std::ptrdiff_t limit = std::min(fromEnd - from, toEnd - to);
    if (limit <= 0) {
      break;
    }
    // Bytes past the limit are loaded from and stored into the buffers'
    // slack or free room, where they count for nothing.
    const unsigned beyond = ~0u << limit;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    // Most parts hold no control byte, and need less work.
    if ((ControlBits(bytes) & ~beyond) == 0) [[likely]] {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
      printables = _mm_sub_epi8(printables, FirstLanesOf(limit));
      from += limit;
      to += limit;
      break;
    }
    const TChunk chunk = FilterChunk(bytes);
    const unsigned stops = chunk.Stops & ~beyond;
    if (stops == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), chunk.Spaced);
      printables = _mm_sub_epi8(printables, _mm_and_si128(chunk.Printable, FirstLanesOf(limit)));
      from += limit;
      to += limit;
      break;
    }
    if (!TakeUntilStop(chunk, stops, from, to, toEnd, printables)) {
      break;
    }
  }
  beeps += static_cast<unsigned>(from - start) - SumOfLanes(printables);
}
#endif

// The beeps of control bytes already taken, one call each.
CTRLFILTER_ALWAYS_INLINE void BeepFor(unsigned& count) {
  for (; count != 0; --count) {
    DefaultBeep();
  }
}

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
  // Beeps owed for bytes taken. No call to the system comes between taking
  // a byte and making these, so the calls come in the passes' order.
  unsigned beeps = 0;
  bool written = true;
  for (;;) {
#if defined(__SSE2__)
    FilterChunks(from, fromEnd, to, toEnd, beeps);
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
      BeepFor(beeps);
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
      ++beeps;
      value = Space;
    }
    BeepFor(beeps);
    output.Position = StreamBufferSize;
    written = WriteOut(output);
    to = output.Buffer;
    if (!written) {
      break;
    }
    *to++ = value;
  }
  BeepFor(beeps);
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
