// Every body of the block filter against the plain byte loop, the reference:
// at every input offset within a chunk, every output room up to a few
// chunks, with each kind of control byte at each lane, and on random data.
#include "block_bodies.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

// Beside TTaken, where GoogleTest looks for it.
void PrintTo(const TTaken& taken, std::ostream* out) {
  *out << "from +" << taken.From << ", to +" << taken.To << ", " << taken.Beeps << " beeps, "
       << ::testing::PrintToString(taken.Output);
}

namespace {

::testing::AssertionResult Run(BlockBody filter, const std::string& bytes, std::size_t offset,
                               std::size_t room, TTaken* taken) {
  *taken = RunBlockBody(filter, bytes, offset, room);
  if (taken->StoredBefore != 0) {
    return ::testing::AssertionFailure()
           << "stored " << taken->StoredBefore << " bytes before its room";
  }
  return ::testing::AssertionSuccess();
}

// Runs every body and the plain loop over the same call and compares them.
void ExpectSameAsPlainLoop(const std::string& bytes, std::size_t offset, std::size_t room,
                           const std::string& what) {
  TTaken expected;
  ASSERT_TRUE(Run(FilterBlockPlain, bytes, offset, room, &expected));
  for (const TBlockBody& body : BlockBodies) {
    TTaken taken;
    ASSERT_TRUE(Run(body.Filter, bytes, offset, room, &taken))
        << body.Name << ", " << what << ", offset " << offset << ", room " << room;
    ASSERT_EQ(taken, expected) << body.Name << ", " << what << ", offset " << offset << ", room "
                               << room << ", input " << ::testing::PrintToString(bytes);
  }
}

// Printable bytes that differ from each other, 128 to 255 among them, so
// that a byte from the wrong place shows.
std::string Printable(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += static_cast<char>(33 + (i * 7) % 223);
  }
  return text;
}

TEST(BlockFilterTest, EveryBodyTakesEachKindOfControlByteAtEachLaneAsThePlainLoopDoes) {
  const struct {
    const char* Name;
    std::string Bytes;
  } kinds[] = {
      {"lone LF", "\n"},   {"CR LF", "\r\n"},
      {"lone CR", "\r"},   {"end marker", "\x1a"},
      {"tab", "\t"},       {"byte 0", std::string(1, '\0')},
      {"byte 31", "\x1f"}, {"LF then end marker", "\n\x1a"},
  };
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length :
         {StreamBufferSize - offset, std::size_t{33}, std::size_t{17}, std::size_t{5}}) {
      for (const auto& kind : kinds) {
        // Every lane of the first two chunks, and the last bytes of the input.
        for (std::size_t at = 0; at + kind.Bytes.size() <= length && at < 40; ++at) {
          std::string bytes = Printable(length);
          bytes.replace(at, kind.Bytes.size(), kind.Bytes);
          for (std::size_t room = 0; room <= 40; ++room) {
            ExpectSameAsPlainLoop(bytes, offset, room,
                                  std::string(kind.Name) + " at " + std::to_string(at));
            if (HasFatalFailure()) {
              return;
            }
          }
        }
      }
    }
  }
}

TEST(BlockFilterTest, EveryBodyTakesRandomBytesAsThePlainLoopDoes) {
  std::mt19937 random(18);
  // Line ends, end markers and other control bytes far denser than in text,
  // so that chunks with several stops, and stops at the room's end, are many.
  std::string alphabet = "ab\n\r\x1a\t\x01\x1f \xff\x80~";
  alphabet += '\0';
  for (int round = 0; round < 20000; ++round) {
    const std::size_t offset = random() % 16;
    const std::size_t length = random() % (StreamBufferSize - offset + 1);
    const std::size_t room = random() % (StreamBufferSize + 1);
    const bool anyByte = round % 2 == 0;
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) {
      bytes += anyByte ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
    }
    ExpectSameAsPlainLoop(bytes, offset, room, "random round " + std::to_string(round));
    if (HasFatalFailure()) {
      return;
    }
  }
}

} // namespace
