// The block filter over words of a general register, for the CPUs whose
// baseline has no vector unit: a word of 8 or 4 bytes is a chunk, and the
// arithmetic on it works on every lane at once, with no carry or borrow that
// crosses from one lane into the next.
//
// A Mask holds the high bit of each lane. The lanes lie in the word in the
// order of the CPU's loads: on a little-endian CPU the first byte in memory is
// the word's least significant, on a big-endian one its most significant.
// The tricks that find a zero byte by a borrow give false hits in the lanes
// above a true one, which on a big-endian CPU come earlier in memory; so every
// test here is exact in each lane.
//
// On 32-bit Arm the SIMD32 instructions do a lane's compare and select in one
// instruction each (TSimd32Lanes, at the end).
//
// Included by block_filter.h, which states what a body takes and leaves.
#pragma once

#include "attributes.h"
#include "block_body_chunks.h"
#include "char_filter.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__ARM_FEATURE_SIMD32)
#include <arm_acle.h>
#endif

// Order is the byte order the lanes are taken in: the CPU's own, but for the
// test of the other order's logic, which loads and stores byte-swapped words.
template <class Word, std::endian Order> struct TWordLanes {
  using Bytes = Word;
  using Mask = Word;
  static constexpr std::ptrdiff_t Size = sizeof(Word);
  static constexpr bool TestsControlFirst = true;

  // Every lane holding the same byte.
  static constexpr Word Lanes(unsigned char value) { return Word(~Word{0} / 0xFF * value); }
  static constexpr Word High = Lanes(0x80);

  static CTRLFILTER_ALWAYS_INLINE Word InOrder(Word word) {
    if constexpr (Order == std::endian::native) {
      return word;
    } else if constexpr (sizeof(Word) == 8) {
      return __builtin_bswap64(word);
    } else {
      return __builtin_bswap32(word);
    }
  }
  static CTRLFILTER_ALWAYS_INLINE Word Load(const unsigned char* from) {
    Word word;
    std::memcpy(&word, from, sizeof word);
    return InOrder(word);
  }
  static CTRLFILTER_ALWAYS_INLINE void Store(unsigned char* to, Word word) {
    word = InOrder(word);
    std::memcpy(to, &word, sizeof word);
  }

  // With the high bit set, (b | 0x80) - 0x20 keeps it where b's low seven
  // bits reach 0x20, and borrows nothing from the next lane.
  static CTRLFILTER_ALWAYS_INLINE Word ControlBits(Word word) {
    return Word(~(word | ((word | High) - Lanes(FirstPrintable))) & High);
  }

  struct Chunk {
    Word Spaced;
    Word Control;
    Word Stops;
  };

  // The stops among the lanes of control, the high bits of control bytes.
  static CTRLFILTER_ALWAYS_INLINE Word StopsOf(Word word, Word control) {
    // In a control lane, below 0x20: clearing bit 4 makes the end marker an
    // LF. Adding 0x7F to a lane's low seven bits sets its high bit unless
    // they are 0, and carries nothing into the next lane.
    const Word notLineFeedOrMarker = Word(((word & Lanes(0x6F)) ^ Lanes('\n')) + Lanes(0x7F));
    const Word notReturn = Word(((word & Lanes(0x7F)) ^ Lanes('\r')) + Lanes(0x7F));
    return Word(control & ~(notLineFeedOrMarker & notReturn));
  }

  static CTRLFILTER_ALWAYS_INLINE Chunk Filter(Word word) {
    const Word control = ControlBits(word);
    // 0x7F in each control lane clears its byte, below 0x80; then the space.
    const Word spaced = Word((word & ~Word(control - (control >> 7))) | (control >> 2));
    return {spaced, control, StopsOf(word, control)};
  }

  // Where lanes lie, for counts below Size.
  static CTRLFILTER_ALWAYS_INLINE Word FirstLanes(std::ptrdiff_t count) {
    if constexpr (Order == std::endian::little) {
      return Word((Word{1} << (8 * count)) - 1);
    } else {
      return Word(~(~Word{0} >> (8 * count)));
    }
  }
  static CTRLFILTER_ALWAYS_INLINE unsigned FirstStop(Word stops) {
    if constexpr (Order == std::endian::little) {
      return static_cast<unsigned>(std::countr_zero(stops)) / 8;
    } else {
      return static_cast<unsigned>(std::countl_zero(stops)) / 8;
    }
  }
  static CTRLFILTER_ALWAYS_INLINE bool SeveralStops(Word stops) {
    return (stops & (stops - 1)) != 0;
  }
  // The spaced lanes from lane at on, moved to the first lanes; at is below
  // Size. The stop's lane is a space already.
  static CTRLFILTER_ALWAYS_INLINE Word AfterStop(const Chunk& chunk, const unsigned char*,
                                                 unsigned at) {
    if constexpr (Order == std::endian::little) {
      return Word(chunk.Spaced >> (8 * at));
    } else {
      return Word(chunk.Spaced << (8 * at));
    }
  }

  // Each lane counts up from 0 by one for every control byte taken, which
  // beeps; the line end that TakeUntilStop takes past the lanes counted
  // counts in the first lane. Printable bytes need no count.
  static CTRLFILTER_ALWAYS_INLINE Word NoneCounted() { return 0; }
  static CTRLFILTER_ALWAYS_INLINE Word Count(Word counts, const Chunk& chunk) {
    return Word(counts + (chunk.Control >> 7));
  }
  static CTRLFILTER_ALWAYS_INLINE Word CountFirst(Word counts, const Chunk& chunk,
                                                  std::ptrdiff_t count) {
    return Word(counts + ((chunk.Control & FirstLanes(count)) >> 7));
  }
  static CTRLFILTER_ALWAYS_INLINE Word CountPrintable(Word counts) { return counts; }
  static CTRLFILTER_ALWAYS_INLINE Word CountPrintableFirst(Word counts, std::ptrdiff_t) {
    return counts;
  }
  static CTRLFILTER_ALWAYS_INLINE Word CountLineEnd(Word counts) { return Word(counts + 1); }
  static CTRLFILTER_ALWAYS_INLINE unsigned Beeps(Word counts, std::ptrdiff_t) {
    return SumOf(counts);
  }
  // The sum of all lanes gathers in the top lane: it is below 256.
  static CTRLFILTER_ALWAYS_INLINE unsigned SumOf(Word counts) {
    return static_cast<unsigned>(Word(counts * Lanes(1)) >> (8 * (Size - 1)));
  }
};

// The word the CPU's registers hold.
using TNativeWordLanes = TWordLanes<std::uintptr_t, std::endian::native>;

#if defined(__ARM_FEATURE_SIMD32)
// UQSUB8 from 0x20 leaves a lane non-zero where its byte is a control byte;
// USUB8 of 0x20 sets a lane's flag where its byte is not, for SEL to choose
// by; USAD8 sums the lanes.
struct TSimd32Lanes : TWordLanes<std::uint32_t, std::endian::little> {
  static CTRLFILTER_ALWAYS_INLINE std::uint32_t ControlBits(std::uint32_t word) {
    return __uqsub8(Lanes(FirstPrintable), word);
  }
  static CTRLFILTER_ALWAYS_INLINE Chunk Filter(std::uint32_t word) {
    __usub8(word, Lanes(FirstPrintable));
    const std::uint32_t spaced = __sel(word, Lanes(Space));
    const std::uint32_t control = __sel(0, High);
    return {spaced, control, StopsOf(word, control)};
  }
  static CTRLFILTER_ALWAYS_INLINE unsigned Beeps(std::uint32_t counts, std::ptrdiff_t) {
    return __usad8(counts, 0);
  }
};
using TBestWordLanes = TSimd32Lanes;
#else
using TBestWordLanes = TNativeWordLanes;
#endif

CTRLFILTER_ALWAYS_INLINE void FilterBlockWord(const unsigned char*& from,
                                              const unsigned char* fromEnd, unsigned char*& to,
                                              const unsigned char* toEnd, unsigned& beeps) {
  FilterBlockByChunks<TBestWordLanes>(from, fromEnd, to, toEnd, beeps);
}
