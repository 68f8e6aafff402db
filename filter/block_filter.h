// The byte mapping of char_filter.h over a whole block of input at once, into
// an output that is not pushed out at every write.
//
// Words used here:
//   stop   a line end or an end marker: a byte that becomes more than a byte
//          or ends the input. A pass takes a line end with room for all of
//          its output bytes, and ends at one without, whose line break needs
//          a write-out first, and at an end marker, which the main loop must
//          see.
//   chunk  the bytes one vector register holds, taken at once.
//   lane   the place of one byte in a chunk.
//   slack  room past the end of a stream's buffer, which the loads and
//          stores of whole chunks may reach; nothing there is stream data.
#pragma once

#include "attributes.h"
#include "char_filter.h"
#include "stream.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The body the program uses, chosen here once: SSE2 wherever the compiler may
// use it, the plain byte loop on every other CPU.
#if defined(__SSE2__)
#include <emmintrin.h>
#define CTRLFILTER_BLOCK_BODY FilterBlockSse2
#else
#define CTRLFILTER_BLOCK_BODY FilterBlockPlain
#endif

// Every body takes the bytes from from up to fromEnd into the room from to up
// to toEnd, as passes of the main loop would, until the input is used up, the
// room is full or a stop ends it; it leaves from and to after what it took and
// adds to beeps one for each byte taken that is not printable, for the caller
// to make before its next call to the system. The stores past to are in free
// room and mean nothing.

// The reference for every other body.
CTRLFILTER_ALWAYS_INLINE void FilterBlockPlain(const unsigned char*& from,
                                               const unsigned char* fromEnd, unsigned char*& to,
                                               const unsigned char* toEnd, unsigned& beeps) {
  while (from < fromEnd && to < toEnd) {
    const unsigned char value = *from;
    if (IsPrintable(value)) {
      *to++ = value;
    } else if (value == EndMarker) {
      return;
    } else if (IsLineEnd(value)) {
      // WriteLineBreak writes the buffer out when the break leaves it full.
      if (toEnd - to < static_cast<std::ptrdiff_t>(LineEndSize)) {
        return;
      }
      std::memcpy(to, LineEndBytes, LineEndSize);
      to += LineEndSize;
      ++beeps;
    } else {
      *to++ = Space;
      ++beeps;
    }
    ++from;
  }
}

#if defined(__SSE2__)
inline constexpr std::ptrdiff_t ChunkSize = sizeof(__m128i);
// A chunk loaded or stored at the last byte of a buffer ends in its slack.
static_assert(StreamBufferSlack >= ChunkSize);
// The lanes count printable bytes in 8 bits, one at most for each byte a call
// takes; a call takes at most one block.
static_assert(StreamBufferSize <= 255);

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

CTRLFILTER_ALWAYS_INLINE unsigned SumOfLanes(__m128i counts) {
  const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
  return static_cast<unsigned>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
}

// Takes a chunk's bytes up to its first line end or end marker, whose bit is
// the lowest of stops, counting their printable bytes in printables; then
// takes a line end there with its line break and space. False, with that
// byte not taken, where it is a stop.
CTRLFILTER_ALWAYS_INLINE bool TakeUntilStop(const TChunk& chunk, unsigned stops,
                                            const unsigned char*& from, unsigned char*& to,
                                            const unsigned char* toEnd, __m128i& printables) {
  const auto count = static_cast<std::ptrdiff_t>(std::countr_zero(stops));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), chunk.Spaced);
  printables = _mm_sub_epi8(printables, _mm_and_si128(chunk.Printable, FirstLanesOf(count)));
  from += count;
  to += count;
  if (*from == EndMarker || toEnd - to < static_cast<std::ptrdiff_t>(LineEndSize)) {
    return false;
  }
  std::memcpy(to, LineEndBytes, LineEndSize);
  to += LineEndSize;
  ++from;
  return true;
}

// Whole chunks while the data and the room allow, then the part of one that
// they allow, until a stop.
//
// Which bytes of text are control bytes, and which of those are line ends,
// follows no pattern, so every guess on it fails often. A control byte that
// is no line end needs none: every chunk goes out with spaces in their place
// and its printable bytes counted. A fifth of the chunks hold a line end;
// most hold one alone with room for its break, which costs two more stores.
// Only the rest go to their stop and start the next chunk after it.
CTRLFILTER_ALWAYS_INLINE void FilterBlockSse2(const unsigned char*& from,
                                              const unsigned char* fromEnd, unsigned char*& to,
                                              const unsigned char* toEnd, unsigned& beeps) {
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
        // load goes on into the next chunk's bytes, or into the input's
        // slack, and its store into room that the next chunk's bytes take,
        // or into the output's slack.
        const unsigned at = static_cast<unsigned>(std::countr_zero(chunk.Stops));
        if ((chunk.Stops & (chunk.Stops - 1)) != 0 || from[at] == EndMarker ||
            toEnd - to < ChunkSize + static_cast<std::ptrdiff_t>(LineBreakSize)) [[unlikely]] {
          if (!TakeUntilStop(chunk, chunk.Stops, from, to, toEnd, printables)) {
            beeps += static_cast<unsigned>(from - start) - SumOfLanes(printables);
            return;
          }
          continue;
        }
        std::memcpy(to + at, LineBreak, LineBreakSize);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at + LineBreakSize),
                         Spaced(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at))));
        to += LineBreakSize;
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
    const unsigned beyond = ~0U << limit;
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

// Takes at most one block: from and fromEnd lie in one stream's buffer, and
// to and toEnd in another's, so that a body may read and write up to
// StreamBufferSlack bytes past their ends.
CTRLFILTER_ALWAYS_INLINE void FilterBlock(const unsigned char*& from, const unsigned char* fromEnd,
                                          unsigned char*& to, const unsigned char* toEnd,
                                          unsigned& beeps) {
  CTRLFILTER_BLOCK_BODY(from, fromEnd, to, toEnd, beeps);
}
