// Every body of the block filter that this target can run, for the tests and
// the fuzz target that hold each against the plain byte loop. A new body is
// one line here.
#pragma once

#include "block_filter.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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

// What a call did: how far it went on each side, what it put there and the
// beeps it counted; and how far before its room it stored, which it must not.
struct TTaken {
  std::ptrdiff_t From;
  std::ptrdiff_t To;
  std::string Output;
  unsigned Beeps;
  std::ptrdiff_t StoredBefore;

  bool operator==(const TTaken&) const = default;
};

// Buffers laid out as a stream's: the data and the room end where a block
// does, with the slack after them and nothing more, so that a load or a store
// past the slack is one past the buffer, which the sanitizer build reports.
struct TBlockBuffers {
  unsigned char Input[StreamBufferSize + StreamBufferSlack];
  unsigned char Output[StreamBufferSize + StreamBufferSlack];
};

// One call over the bytes at offset of a block's input, with room bytes left
// before the end of the output's block; offset + size of bytes and room are
// at most a block.
inline TTaken RunBlockBody(BlockBody filter, const std::string& bytes, std::size_t offset,
                           std::size_t room) {
  constexpr unsigned char Untouched = 0xA5;
  TBlockBuffers buffers;
  // Stops and control bytes around the data, as a used buffer may hold
  // them, so that a body that takes a byte outside the data shows.
  for (std::size_t i = 0; i < sizeof buffers.Input; ++i) {
    buffers.Input[i] = "\n\x1a\r\t"[i % 4];
  }
  std::memset(buffers.Output, Untouched, sizeof buffers.Output);
  std::memcpy(buffers.Input + offset, bytes.data(), bytes.size());
  const unsigned char* from = buffers.Input + offset;
  unsigned char* const toEnd = buffers.Output + StreamBufferSize;
  unsigned char* const start = toEnd - room;
  unsigned char* to = start;
  unsigned beeps = 0;
  filter(from, from + bytes.size(), to, toEnd, beeps);
  const auto stored =
      std::find_if(buffers.Output, start, [](unsigned char value) { return value != Untouched; });
  return {from - (buffers.Input + offset), to - start,
          std::string(reinterpret_cast<const char*>(start),
                      static_cast<std::size_t>(std::max<std::ptrdiff_t>(to - start, 0))),
          beeps, start - stored};
}
