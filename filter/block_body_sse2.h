// The block filter over chunks of 16 bytes in SSE2 registers, which every
// x86-64 CPU has, and every x86 CPU since 2003. Included by block_filter.h,
// which states what a body takes and leaves.
#pragma once

#include "attributes.h"
#include "block_body_chunks.h"
#include "char_filter.h"

#include <bit>
#include <cstddef>
#include <emmintrin.h>

struct TSse2Lanes : TPrintableCounts<TSse2Lanes> {
  using Bytes = __m128i;
  // One bit for each lane, the first lane's lowest.
  using Mask = unsigned;
  static constexpr std::ptrdiff_t Size = sizeof(__m128i);
  static constexpr bool TestsControlFirst = false;

  // The first count lanes set, the others clear, for count up to Size.
  static CTRLFILTER_ALWAYS_INLINE __m128i FirstLanesOf(std::ptrdiff_t count) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(FirstLaneBytes + WidestChunk - count));
  }

  static CTRLFILTER_ALWAYS_INLINE __m128i Load(const unsigned char* from) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  }
  static CTRLFILTER_ALWAYS_INLINE void Store(unsigned char* to, __m128i bytes) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
  }

  static CTRLFILTER_ALWAYS_INLINE unsigned ControlBits(__m128i bytes) {
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(FirstPrintable - 1)), bytes)));
  }

  // Every control byte as a space: no byte below a space is printable.
  static CTRLFILTER_ALWAYS_INLINE __m128i Spaced(__m128i bytes) {
    return _mm_max_epu8(bytes, _mm_set1_epi8(Space));
  }

  struct Chunk {
    __m128i Spaced;
    // The lanes of printable bytes: the bytes that Spaced left as they were.
    __m128i Printable;
    unsigned Stops;
  };

  static CTRLFILTER_ALWAYS_INLINE Chunk Filter(__m128i bytes) {
    // LF and the end marker differ only in bit 4.
    const __m128i lineFeedOrMarker = _mm_cmpeq_epi8(
        _mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(~0x10))), _mm_set1_epi8('\n'));
    const __m128i stop = _mm_or_si128(lineFeedOrMarker, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')));
    const __m128i spaced = Spaced(bytes);
    return {spaced, _mm_cmpeq_epi8(spaced, bytes), static_cast<unsigned>(_mm_movemask_epi8(stop))};
  }

  static CTRLFILTER_ALWAYS_INLINE unsigned FirstLanes(std::ptrdiff_t count) {
    return ~(~0U << count);
  }
  static CTRLFILTER_ALWAYS_INLINE unsigned FirstStop(unsigned stops) {
    return static_cast<unsigned>(std::countr_zero(stops));
  }
  static CTRLFILTER_ALWAYS_INLINE bool SeveralStops(unsigned stops) {
    return (stops & (stops - 1)) != 0;
  }
  // Loaded again from the input: that load goes on into the next chunk's
  // bytes, or into the input's slack.
  static CTRLFILTER_ALWAYS_INLINE __m128i AfterStop(const Chunk&, const unsigned char* from,
                                                    unsigned at) {
    return Spaced(Load(from + at));
  }

  static CTRLFILTER_ALWAYS_INLINE __m128i Minus(__m128i a, __m128i b) { return _mm_sub_epi8(a, b); }
  static CTRLFILTER_ALWAYS_INLINE __m128i Both(__m128i a, __m128i b) { return _mm_and_si128(a, b); }
  static CTRLFILTER_ALWAYS_INLINE __m128i AllLanes() { return _mm_set1_epi8(-1); }
  static CTRLFILTER_ALWAYS_INLINE __m128i NoLanes() { return _mm_setzero_si128(); }
  static CTRLFILTER_ALWAYS_INLINE unsigned SumOf(__m128i counts) {
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    return static_cast<unsigned>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  }
};

CTRLFILTER_ALWAYS_INLINE void FilterBlockSse2(const unsigned char*& from,
                                              const unsigned char* fromEnd, unsigned char*& to,
                                              const unsigned char* toEnd, unsigned& beeps) {
  FilterBlockByChunks<TSse2Lanes>(from, fromEnd, to, toEnd, beeps);
}
