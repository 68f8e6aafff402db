// Every body of the block filter that this machine can run against the plain
// byte loop, on data, offsets, lengths and output rooms chosen by the fuzzer.
//
// The fuzz input: byte 0 the input's offset in its buffer (modulo a chunk
// of 16), byte 1 the output's room (modulo a block and one), the rest the
// bytes of the input, as many as fit in the block after the offset.
#include "block_bodies.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t offset = data[0] % WidestChunk;
  const std::size_t room = data[1] % (StreamBufferSize + 1);
  const std::string bytes(reinterpret_cast<const char*>(data + 2),
                          std::min(size - 2, StreamBufferSize - offset));
  const TTaken expected = RunBlockBody(FilterBlockPlain, bytes, offset, room);
  for (const TBlockBody& body : BlockBodies) {
    const TTaken taken = RunBlockBody(body.Filter, bytes, offset, room);
    if (taken != expected) {
      std::fprintf(stderr,
                   "%s, offset %zu, room %zu: from +%td, to +%td, %u beeps, %td stored before; "
                   "the plain loop: from +%td, to +%td, %u beeps\n",
                   body.Name, offset, room, taken.From, taken.To, taken.Beeps, taken.StoredBefore,
                   expected.From, expected.To, expected.Beeps);
      std::abort();
    }
  }
  return 0;
}
