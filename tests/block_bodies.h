// Every body of the block pass that this target can run, for the tests and
// the fuzz target that hold each against the plain byte loop. A new body is
// one line here.
#pragma once

#include "block_filter.h"

#include <bit>
#include <cstdint>

using BlockBody = void (*)(const unsigned char*&, const unsigned char*, unsigned char*&,
                           const unsigned char*, unsigned&);

struct TBlockBody {
  const char* Name;
  BlockBody Filter;
};

// The byte order this CPU does not load in: the word body's logic for it
// runs over byte-swapped loads and stores, so that a fault of that order
// shows on every CPU.
inline constexpr std::endian OtherOrder =
    std::endian::native == std::endian::little ? std::endian::big : std::endian::little;

inline constexpr TBlockBody BlockBodies[] = {
#if defined(__SSE2__)
    {"SSE2", FilterBlockSse2},
#endif
#if defined(__aarch64__) && defined(__ARM_NEON)
    {"NEON", FilterBlockNeon},
#endif
#if defined(__ARM_FEATURE_SIMD32)
    {"SIMD32 words", FilterBlockByChunks<TSimd32Lanes>},
#endif
    {"64-bit words", FilterBlockByChunks<TWordLanes<std::uint64_t, std::endian::native>>},
    {"32-bit words", FilterBlockByChunks<TWordLanes<std::uint32_t, std::endian::native>>},
    {"64-bit words, other order", FilterBlockByChunks<TWordLanes<std::uint64_t, OtherOrder>>},
    {"32-bit words, other order", FilterBlockByChunks<TWordLanes<std::uint32_t, OtherOrder>>},
};
