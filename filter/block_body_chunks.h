// The plan that every body of the block filter over chunks follows, whatever
// its registers: block_body_sse2.h, block_body_neon.h and block_body_word.h
// each give it their Lanes, the few operations on one chunk that differ from
// one instruction set to the next:
//
//   Bytes, Size        a chunk and its count of lanes
//   Load, Store        a chunk from and into memory, unaligned
//   Filter             the chunk with every control byte as a space, its
//                      Stops, and what counting its printable lanes needs
//   Mask               Stops and ControlBits: non-zero in the lanes of line
//                      ends and end markers, or of control bytes, and zero in
//                      every other lane
//   FirstLanes(n)      a Mask of the first n lanes, n below Size
//   FirstStop          the lane of the first stop in memory
//   SeveralStops       whether a Mask of stops has more than one
//   AfterStop          a chunk of the bytes from a lane on, spaced
//   NoneCounted        lane counters of the bytes taken, for Beeps: of their
//                      printable bytes or of their control bytes
//   TestsControlFirst  whether a chunk is first tested for control bytes,
//                      where filtering one costs more than that test
//
// Included by block_filter.h, which states what a body takes and leaves.
#pragma once

#include "attributes.h"
#include "char_filter.h"
#include "stream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The first lanes of a vector chunk set, the others clear, at the byte
// WidestChunk minus their count. Aligned to its size, so that no load from it
// crosses a cache line.
alignas(2 * WidestChunk) inline constexpr unsigned char FirstLaneBytes[2 * WidestChunk] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The counts of a vector body, whose Chunk's Printable has every lane of a
// printable byte set: each lane counts up from 0 by one for every printable
// byte taken, and the bytes taken that are not printable beep. Lanes gives
// Minus and Both (lane by lane), AllLanes, NoLanes, FirstLanesOf(count) for
// count up to Size, and SumOf.
template <class Lanes> struct TPrintableCounts {
  static CTRLFILTER_ALWAYS_INLINE auto NoneCounted() { return Lanes::NoLanes(); }
  template <class Vector, class Chunk>
  static CTRLFILTER_ALWAYS_INLINE Vector Count(Vector counts, const Chunk& chunk) {
    return Lanes::Minus(counts, chunk.Printable);
  }
  template <class Vector, class Chunk>
  static CTRLFILTER_ALWAYS_INLINE Vector CountFirst(Vector counts, const Chunk& chunk,
                                                    std::ptrdiff_t count) {
    return Lanes::Minus(counts, Lanes::Both(chunk.Printable, Lanes::FirstLanesOf(count)));
  }
  template <class Vector> static CTRLFILTER_ALWAYS_INLINE Vector CountPrintable(Vector counts) {
    return Lanes::Minus(counts, Lanes::AllLanes());
  }
  template <class Vector>
  static CTRLFILTER_ALWAYS_INLINE Vector CountPrintableFirst(Vector counts, std::ptrdiff_t count) {
    return Lanes::Minus(counts, Lanes::FirstLanesOf(count));
  }
  template <class Vector> static CTRLFILTER_ALWAYS_INLINE Vector CountLineEnd(Vector counts) {
    return counts;
  }
  template <class Vector>
  static CTRLFILTER_ALWAYS_INLINE unsigned Beeps(Vector counts, std::ptrdiff_t taken) {
    return static_cast<unsigned>(taken) - Lanes::SumOf(counts);
  }
};

// Takes a chunk's bytes up to its first line end or end marker, the first of
// stops, counting them in counts; then takes a line end there with its line
// break and space. False, with the stop not taken, where it is an end marker
// or a line end whose three bytes the room has no space for.
template <class Lanes, class Counter>
CTRLFILTER_ALWAYS_INLINE bool TakeUntilStop(const typename Lanes::Chunk& chunk,
                                            typename Lanes::Mask stops, const unsigned char*& from,
                                            unsigned char*& to, const unsigned char* toEnd,
                                            Counter& counts) {
  const auto count = static_cast<std::ptrdiff_t>(Lanes::FirstStop(stops));
  Lanes::Store(to, chunk.Spaced);
  counts = Lanes::CountFirst(counts, chunk, count);
  from += count;
  to += count;
  if (*from == EndMarker || toEnd - to < static_cast<std::ptrdiff_t>(LineEndSize)) {
    return false;
  }
  std::memcpy(to, LineEndBytes, LineEndSize);
  to += LineEndSize;
  ++from;
  counts = Lanes::CountLineEnd(counts);
  return true;
}

// For a body that tests a chunk for control bytes first: stores and counts
// a chunk that has none. False, with nothing done, for one that has.
template <class Lanes, class Counter>
CTRLFILTER_ALWAYS_INLINE bool TakePrintableChunk(typename Lanes::Bytes bytes, unsigned char* to,
                                                 Counter& counts) {
  if (Lanes::ControlBits(bytes) == 0) {
    Lanes::Store(to, bytes);
    counts = Lanes::CountPrintable(counts);
    return true;
  }
  return false;
}

// A chunk, stored spaced at to, whose first stop is its one line end, with
// room for the line break: the break goes in its place, and the bytes from
// the line end on, spaced, after it. That second store goes into room that
// the next chunk's bytes take, or into the output's slack. It leaves from at
// the chunk, and to and limit as if the chunk were as long as its output.
// False, with nothing done, for any other chunk that has stops.
template <class Lanes>
CTRLFILTER_ALWAYS_INLINE bool TakeLoneLineEnd(const typename Lanes::Chunk& chunk,
                                              const unsigned char* from, unsigned char*& to,
                                              const unsigned char* toEnd, std::ptrdiff_t& limit) {
  const unsigned at = Lanes::FirstStop(chunk.Stops);
  if (Lanes::SeveralStops(chunk.Stops) || from[at] == EndMarker ||
      toEnd - to < Lanes::Size + static_cast<std::ptrdiff_t>(LineBreakSize)) {
    return false;
  }
  std::memcpy(to + at, LineBreak, LineBreakSize);
  Lanes::Store(to + at + LineBreakSize, Lanes::AfterStop(chunk, from, at));
  // The room, now shorter than the data by the break, may be the nearer end.
  to += LineBreakSize;
  limit = std::min(limit, toEnd - to);
  return true;
}

// The bytes short of a whole chunk that the data and the room allow, limit
// of them. Bytes past the limit are loaded from and stored into the buffers'
// slack or free room, where they count for nothing. True when the call is
// done; false where a line end was taken and the next chunk starts after it.
template <class Lanes, class Counter>
CTRLFILTER_ALWAYS_INLINE bool TakePart(std::ptrdiff_t limit, const unsigned char*& from,
                                       unsigned char*& to, const unsigned char* toEnd,
                                       Counter& counts) {
  const typename Lanes::Mask within = Lanes::FirstLanes(limit);
  const typename Lanes::Bytes bytes = Lanes::Load(from);
  // Most parts hold no control byte, and need less work.
  if ((Lanes::ControlBits(bytes) & within) == 0) [[likely]] {
    Lanes::Store(to, bytes);
    counts = Lanes::CountPrintableFirst(counts, limit);
    from += limit;
    to += limit;
    return true;
  }
  const typename Lanes::Chunk chunk = Lanes::Filter(bytes);
  const typename Lanes::Mask stops = chunk.Stops & within;
  if (stops == 0) {
    Lanes::Store(to, chunk.Spaced);
    counts = Lanes::CountFirst(counts, chunk, limit);
    from += limit;
    to += limit;
    return true;
  }
  return !TakeUntilStop<Lanes>(chunk, stops, from, to, toEnd, counts);
}

// Whole chunks while the data and the room allow, then the part of one that
// they allow, until a stop.
//
// Which bytes of text are control bytes, and which of those are line ends,
// follows no pattern, so every guess on it fails often. A control byte that
// is no line end needs none: every chunk goes out with spaces in their place
// and its printable bytes counted. A fifth of the chunks of 16 bytes hold a
// line end; most hold one alone with room for its break, which costs two more
// stores. Only the rest go to their stop and start the next chunk after it.
template <class Lanes>
CTRLFILTER_ALWAYS_INLINE void FilterBlockByChunks(const unsigned char*& from,
                                                  const unsigned char* fromEnd, unsigned char*& to,
                                                  const unsigned char* toEnd, unsigned& beeps) {
  constexpr std::ptrdiff_t Size = Lanes::Size;
  static_assert(Size <= WidestChunk);
  const unsigned char* const start = from;
  auto counts = Lanes::NoneCounted();
  for (;;) {
    // The bytes that both the data and the room allow, counted down as the
    // chunks go, so that one test bounds each.
    std::ptrdiff_t limit = std::min(fromEnd - from, toEnd - to);
    while (limit >= Size) {
      const typename Lanes::Bytes bytes = Lanes::Load(from);
      if constexpr (Lanes::TestsControlFirst) {
        if (TakePrintableChunk<Lanes>(bytes, to, counts)) {
          limit -= Size;
          from += Size;
          to += Size;
          continue;
        }
      }
      const typename Lanes::Chunk chunk = Lanes::Filter(bytes);
      Lanes::Store(to, chunk.Spaced);
      if (chunk.Stops != 0 && !TakeLoneLineEnd<Lanes>(chunk, from, to, toEnd, limit)) [[unlikely]] {
        if (!TakeUntilStop<Lanes>(chunk, chunk.Stops, from, to, toEnd, counts)) {
          beeps += Lanes::Beeps(counts, from - start);
          return;
        }
        limit = std::min(fromEnd - from, toEnd - to);
        continue;
      }
      counts = Lanes::Count(counts, chunk);
      limit -= Size;
      from += Size;
      to += Size;
    }
    if (limit <= 0 || TakePart<Lanes>(limit, from, to, toEnd, counts)) {
      break;
    }
  }
  beeps += Lanes::Beeps(counts, from - start);
}
