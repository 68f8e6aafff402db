// The byte mapping of char_filter.h over a whole block of input at once, into
// an output that is not pushed out at every write. This header holds what
// every body of the block filter meets and the one choice of body for the build;
// the bodies sit beside it, one file each:
//
//   block_body_plain.h   the byte loop, the reference for every other body
//   block_body_chunks.h  the plan that the bodies below share, over chunks
//   block_body_sse2.h    x86 with SSE2 (x86-64, and 32-bit Windows)
//   block_body_neon.h    aarch64
//   block_body_word.h    64- or 32-bit words of general registers, in either
//                        byte order, for CPUs with no vector unit that the
//                        build may count on; on 32-bit Arm with the SIMD32
//                        instructions
//
// Words used here:
//   stop   a line end or an end marker: a byte that becomes more than a byte
//          or ends the input. A body takes a line end with room for all of
//          its output bytes, and ends at one without, whose line break needs
//          a write-out first, and at an end marker, which the main loop must
//          see.
//   chunk  the bytes one register holds, taken at once.
//   lane   the place of one byte in a chunk.
//   slack  room past the end of a stream's buffer, which the loads and
//          stores of whole chunks may reach; nothing there is stream data.
//
// What every body does: it takes the bytes from from up to fromEnd into the
// room from to up to toEnd, as passes of the main loop would, until the
// input is used up, the room is full or a stop ends it; it leaves from and
// to after what it took and adds to beeps one for each byte taken that is
// not printable, for the caller to make before its next call to the system.
// It takes at most one block: from and fromEnd lie in one stream's buffer,
// and to and toEnd in another's. It may load up to WidestChunk - 1 bytes
// past fromEnd and store as far past toEnd; the stores past to are in free
// room and mean nothing.
#pragma once

#include "attributes.h"
#include "char_filter.h"
#include "stream.h"

#include <cstddef>

// A vector register's 16 bytes, the widest chunk of any body.
inline constexpr std::ptrdiff_t WidestChunk = 16;
// A chunk loaded or stored at the last byte of a buffer ends in its slack.
static_assert(StreamBufferSlack >= WidestChunk);
// The bodies count printable bytes in lane counters of 8 bits, one at most
// for each byte a call takes, and a call takes at most one block.
static_assert(StreamBufferSize <= 255);

#include "block_body_plain.h"
#include "block_body_word.h"
#if defined(__SSE2__)
#include "block_body_sse2.h"
#endif
#if defined(__aarch64__) && defined(__ARM_NEON)
#include "block_body_neon.h"
#endif

// The body the program uses, chosen here once. The build names one in
// CTRLFILTER_BLOCK_BODY_NAMED (CMake's CTRLFILTER_BLOCK_BODY); left to
// itself it takes the vector unit that every CPU of the target has, and
// words elsewhere. The plain loop is the body of no build unless named.
#if defined(CTRLFILTER_BLOCK_BODY_NAMED)
#define CTRLFILTER_BLOCK_BODY CTRLFILTER_BLOCK_BODY_NAMED
#elif defined(__SSE2__)
#define CTRLFILTER_BLOCK_BODY FilterBlockSse2
#elif defined(__aarch64__) && defined(__ARM_NEON)
#define CTRLFILTER_BLOCK_BODY FilterBlockNeon
#else
#define CTRLFILTER_BLOCK_BODY FilterBlockWord
#endif

CTRLFILTER_ALWAYS_INLINE void FilterBlock(const unsigned char*& from, const unsigned char* fromEnd,
                                          unsigned char*& to, const unsigned char* toEnd,
                                          unsigned& beeps) {
  CTRLFILTER_BLOCK_BODY(from, fromEnd, to, toEnd, beeps);
}
