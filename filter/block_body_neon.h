// The block filter over chunks of 16 bytes in NEON registers, which every
// aarch64 CPU has. NEON has no instruction that gathers a bit from each lane,
// so a Mask keeps four bits of each: the 16-bit halves of a comparison's
// lanes, each shifted right by 4 and narrowed to a byte, fill a general
// register. Included by block_filter.h, which states what a body takes and
// leaves.
#pragma once

#include "attributes.h"
#include "block_body_chunks.h"
#include "char_filter.h"

#include <arm_neon.h>
#include <bit>
#include <cstddef>
#include <cstdint>

struct TNeonLanes : TPrintableCounts<TNeonLanes> {
  using Bytes = uint8x16_t;
  // Four bits for each lane, the first lane's lowest.
  using Mask = std::uint64_t;
  static constexpr std::ptrdiff_t Size = sizeof(uint8x16_t);
  static constexpr bool TestsControlFirst = false;
  static_assert(Size == WidestChunk);

  // The bytes 0 to 31 that are stops, for a table lookup that gives 0 for
  // every byte from 32 up.
  alignas(2 * Size) static constexpr unsigned char StopTable[2 * Size] = {
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0,    0, 0};
  static_assert(StopTable['\n'] != 0 && StopTable['\r'] != 0 && StopTable[EndMarker] != 0);

  static CTRLFILTER_ALWAYS_INLINE uint8x16_t FirstLanesOf(std::ptrdiff_t count) {
    return vld1q_u8(FirstLaneBytes + WidestChunk - count);
  }

  static CTRLFILTER_ALWAYS_INLINE uint8x16_t Load(const unsigned char* from) {
    return vld1q_u8(from);
  }
  static CTRLFILTER_ALWAYS_INLINE void Store(unsigned char* to, uint8x16_t bytes) {
    vst1q_u8(to, bytes);
  }

  static CTRLFILTER_ALWAYS_INLINE std::uint64_t MaskOf(uint8x16_t lanes) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(lanes), 4)), 0);
  }

  static CTRLFILTER_ALWAYS_INLINE std::uint64_t ControlBits(uint8x16_t bytes) {
    return MaskOf(vcltq_u8(bytes, vdupq_n_u8(FirstPrintable)));
  }

  // Every control byte as a space: no byte below a space is printable.
  static CTRLFILTER_ALWAYS_INLINE uint8x16_t Spaced(uint8x16_t bytes) {
    return vmaxq_u8(bytes, vdupq_n_u8(Space));
  }

  struct Chunk {
    uint8x16_t Spaced;
    uint8x16_t Printable;
    std::uint64_t Stops;
  };

  static CTRLFILTER_ALWAYS_INLINE Chunk Filter(uint8x16_t bytes) {
    const uint8x16x2_t table = vld1q_u8_x2(StopTable);
    return {Spaced(bytes), vcgeq_u8(bytes, vdupq_n_u8(FirstPrintable)),
            MaskOf(vqtbl2q_u8(table, bytes))};
  }

  static CTRLFILTER_ALWAYS_INLINE std::uint64_t FirstLanes(std::ptrdiff_t count) {
    return ~(~std::uint64_t{0} << (4 * count));
  }
  static CTRLFILTER_ALWAYS_INLINE unsigned FirstStop(std::uint64_t stops) {
    return static_cast<unsigned>(std::countr_zero(stops)) / 4;
  }
  static CTRLFILTER_ALWAYS_INLINE bool SeveralStops(std::uint64_t stops) {
    const std::uint64_t one = stops & 0x1111111111111111;
    return (one & (one - 1)) != 0;
  }
  // Loaded again from the input: that load goes on into the next chunk's
  // bytes, or into the input's slack.
  static CTRLFILTER_ALWAYS_INLINE uint8x16_t AfterStop(const Chunk&, const unsigned char* from,
                                                       unsigned at) {
    return Spaced(Load(from + at));
  }

  static CTRLFILTER_ALWAYS_INLINE uint8x16_t Minus(uint8x16_t a, uint8x16_t b) {
    return vsubq_u8(a, b);
  }
  static CTRLFILTER_ALWAYS_INLINE uint8x16_t Both(uint8x16_t a, uint8x16_t b) {
    return vandq_u8(a, b);
  }
  static CTRLFILTER_ALWAYS_INLINE uint8x16_t AllLanes() { return vdupq_n_u8(0xFF); }
  static CTRLFILTER_ALWAYS_INLINE uint8x16_t NoLanes() { return vdupq_n_u8(0); }
  static CTRLFILTER_ALWAYS_INLINE unsigned SumOf(uint8x16_t counts) { return vaddvq_u8(counts); }
};

CTRLFILTER_ALWAYS_INLINE void FilterBlockNeon(const unsigned char*& from,
                                              const unsigned char* fromEnd, unsigned char*& to,
                                              const unsigned char* toEnd, unsigned& beeps) {
  FilterBlockByChunks<TNeonLanes>(from, fromEnd, to, toEnd, beeps);
}
