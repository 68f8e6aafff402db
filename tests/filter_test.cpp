// The filter over the recording fake: what is read, written and beeped, in
// which calls and in which order.
#include "counting.h"
#include "fake_os.h"
#include "main_loop.h"
#include "mapping.h"
#include "stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;
using Sizes = std::vector<DWORD>;

class FilterTest : public ::testing::Test {
protected:
  void SetUp() override { ResetOs(); }
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// A fresh run of the filter over input, read in those sizes.
void RunOn(const std::string& input, const Sizes& readSizes) {
  ResetOs();
  Os().Input = input;
  Os().ReadSizes = readSizes;
  ASSERT_EQ(RunFilter(), 0);
}

// The reads, beeps and writes in their order, without the rest of the calls.
Strings Effects() {
  Strings effects;
  for (const std::string& call : Os().Trace()) {
    if (call == "read" || call == "beep" || call.rfind("write:", 0) == 0) {
      effects.push_back(call);
    }
  }
  return effects;
}

TEST_F(FilterTest, EveryByteValueMapsToItselfOrASpaceWithOneBeep) {
  for (int value = 0; value < 256; ++value) {
    if (value == 26) {
      continue;
    }
    SCOPED_TRACE(value);
    ResetOs();
    Os().Input = std::string(1, static_cast<char>(value));
    ASSERT_EQ(RunFilter(), 0);
    bool control = value < 32;
    EXPECT_EQ(Os().Output, Filtered(Os().Input));
    EXPECT_EQ(Os().Count(OsCall::MessageBeep), control ? 1 : 0);
  }
}

TEST_F(FilterTest, BytesMapTheSameInsideLongRunsAtEveryAlignment) {
  // Bytes are filtered a chunk at a time, so every value must also come out
  // right next to bytes 128 to 255 and at every place in a chunk.
  std::string input;
  int controls = 0;
  for (int shift = 0; shift < 9; ++shift) {
    input += std::string(shift, 'p');
    for (int step = 0; step < 256; ++step) {
      unsigned char value = static_cast<unsigned char>(step * 37 + shift);
      if (value == 26) {
        continue;
      }
      input += static_cast<char>(value);
      input += "\xff\x80";
      controls += value < 32;
    }
  }
  Os().Input = input;
  Os().ReadSizes = {5, 128, 77, 3};
  ASSERT_EQ(RunFilter(), 0);
  EXPECT_EQ(Os().Output, Filtered(input));
  EXPECT_EQ(Os().Count(OsCall::MessageBeep), controls);
  Sizes sizes = Os().WriteSizes();
  ASSERT_FALSE(sizes.empty());
  sizes.pop_back();
  EXPECT_EQ(sizes, Sizes(sizes.size(), 128));
}

TEST_F(FilterTest, LineEndAtConsoleBeepsBeforeTheBreakAndWritesTheSpaceSeparately) {
  Os().OutputType = FILE_TYPE_CHAR;
  Os().Input = "a\r\nb";
  ASSERT_EQ(RunFilter(), 0);
  EXPECT_EQ(Os().Trace(),
            (Strings{"stdin", "read", "stdout", "type", "write:a", "beep", "write:\r\n",
                     "write: ", "beep", "write:\r\n", "write: ", "write:b", "read", "end"}));
}

TEST_F(FilterTest, ConsoleGetsEveryByteInItsOwnWriteAndNothingAtShutdown) {
  Os().OutputType = FILE_TYPE_CHAR;
  Os().Input = Repeat('x', 300);
  ASSERT_EQ(RunFilter(), 0);
  EXPECT_EQ(Os().WriteSizes(), Sizes(300, 1));
  EXPECT_EQ(Os().Output, Os().Input);
}

TEST_F(FilterTest, FileAndPipeGetFullBlocksAndTheRestAtShutdown) {
  for (DWORD type : {FILE_TYPE_DISK, FILE_TYPE_PIPE}) {
    SCOPED_TRACE(type);
    ResetOs();
    Os().OutputType = type;
    Os().Input = Repeat('x', 300);
    ASSERT_EQ(RunFilter(), 0);
    EXPECT_EQ(Os().WriteSizes(), (Sizes{128, 128, 44}));
    EXPECT_EQ(Os().Output, Os().Input);
    EXPECT_EQ(Os().Count(OsCall::ReadFile), 4);
  }
}

TEST_F(FilterTest, LineBreakThatFillsTheBufferIsSplitAcrossTwoWrites) {
  Os().Input = Repeat('x', 127) + "\n";
  ASSERT_EQ(RunFilter(), 0);
  EXPECT_EQ(Os().WriteSizes(), (Sizes{128, 2}));
  EXPECT_EQ(Os().Output, Repeat('x', 127) + "\r\n ");
  // The last write, before the close of standard output that ends the run.
  ASSERT_GE(Os().Calls.size(), 2u);
  EXPECT_EQ(Os().Calls.back().Kind, OsCall::CloseStandardOutput);
  EXPECT_EQ(Os().Bytes(Os().Calls[Os().Calls.size() - 2]), "\n ");
}

TEST_F(FilterTest, LineBreakIntoAFullBufferWritesItOutFirst) {
  Os().Input = Repeat('x', 128) + "\r";
  ASSERT_EQ(RunFilter(), 0);
  EXPECT_EQ(Os().WriteSizes(), (Sizes{128, 3}));
  EXPECT_EQ(Os().Output, Repeat('x', 128) + "\r\n ");
}

// A control byte that comes when the buffer is full beeps before the buffer
// goes out, as its pass of the loop would, at a block's end or inside one.
TEST_F(FilterTest, ControlByteAtAFullBufferBeepsBeforeTheBufferGoesOut) {
  struct Case {
    const char* Name;
    std::string Input;
    Strings Expected;
  };
  const Case cases[] = {
      {"first byte of the next block",
       Repeat('x', 128) + "\ty",
       {"read", "read", "beep", "write:" + Repeat('x', 128), "read", "write: y"}},
      {"inside a block",
       "\n" + Repeat('x', 125) + "\x01y",
       {"read", "beep", "beep", "write:\r\n " + Repeat('x', 125), "read", "write: y"}},
  };
  for (DWORD type : {FILE_TYPE_DISK, FILE_TYPE_PIPE}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.Name << ", output type " << type);
      ResetOs();
      Os().OutputType = type;
      Os().Input = c.Input;
      ASSERT_EQ(RunFilter(), 0);
      EXPECT_EQ(Effects(), c.Expected);
    }
  }
}

TEST_F(FilterTest, ControlBytesBeepBeforeTheNextRead) {
  struct Case {
    const char* Name;
    std::string Input;
    Sizes ReadSizes;
    Strings Expected;
  };
  const Case cases[] = {
      {"tab in a short block",
       "ab\tcdefghi"
       "jk",
       {10},
       {"read", "beep", "read", "read", "write:ab cdefghijk"}},
      {"line end alone in a whole chunk",
       Repeat('x', 20) + "\n" + Repeat('w', 50) + "y",
       {71},
       {"read", "beep", "read", "read",
        "write:" + Repeat('x', 20) + "\r\n " + Repeat('w', 50) + "y"}},
      {"tab in a full block that fills the buffer",
       Repeat('x', 20) + "\t" + Repeat('w', 107) + "yz",
       {},
       {"read", "beep", "read", "write:" + Repeat('x', 20) + " " + Repeat('w', 107), "read",
        "write:yz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RunOn(c.Input, c.ReadSizes);
    EXPECT_EQ(Effects(), c.Expected);
  }
}

// Reads as a paced pipe gives them: DriveBlocks takes up a block where
// the last one left its output, with a line end near where the room runs out.
TEST_F(FilterTest, LineEndInAFullBlockThenAShortReadMapsAsEveryByteAlone) {
  std::string input = Counting(20) + "\n" + Counting(107);
  input += Counting(20) + "\r" + Counting(50);
  std::string expected = Filtered(input);
  for (const Sizes& sizes : {Sizes{128, 20}, Sizes{128, 20, 1}, Sizes{128, 21, 7}}) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    RunOn(input, sizes);
    EXPECT_EQ(Os().Output, expected);
    EXPECT_EQ(Os().Count(OsCall::MessageBeep), 2);
    Sizes writes = Os().WriteSizes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], 128u);
  }
}

TEST_F(FilterTest, ReadsAreOfOneBlockAndShortReadsAreNotTheEnd) {
  Os().Input = "abcdefgh";
  Os().ReadSizes = {3, 1, 4};
  ASSERT_EQ(RunFilter(), 0);
  EXPECT_EQ(Os().Output, "abcdefgh");
  for (const FakeCall& call : Os().Calls) {
    if (call.Kind == OsCall::ReadFile) {
      EXPECT_EQ(call.Argument, 128u);
    }
  }
  EXPECT_EQ(Os().Count(OsCall::ReadFile), 4);
}

TEST_F(FilterTest, EndMarkerStopsTheInputWithNoFurtherRead) {
  struct Case {
    const char* Name;
    std::string Input;
    std::vector<DWORD> ReadSizes;
    std::string Output;
    int Reads;
  };
  const Case cases[] = {
      {"at offset 0",
       "\x1a"
       "abc",
       {},
       "",
       1},
      {"inside a block",
       "ab\x1a"
       "cd",
       {},
       "ab",
       1},
      {"first byte of the third block",
       Repeat('y', 256) + "\x1a"
                          "zz",
       {},
       Repeat('y', 256),
       3},
      {"alone in a whole chunk of a full block",
       Repeat('y', 40) + "\x1a" + Repeat('z', 100),
       {},
       Repeat('y', 40),
       1},
      {"after a short read", "ab\x1a", {2}, "ab", 2},
      {"alone in its read", "a\x1a", {1, 1}, "a", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RunOn(c.Input, c.ReadSizes);
    EXPECT_EQ(Os().Output, c.Output);
    EXPECT_EQ(Os().Count(OsCall::ReadFile), c.Reads);
    EXPECT_EQ(Os().Count(OsCall::MessageBeep), 0);
  }
}

// ReadByte called where AtEnd has not put a byte in the buffer first: it
// opens and refills the stream itself, and it stands at the end for good.
TEST_F(FilterTest, ReadByteOpensAndRefillsByItselfAndNeverTakesTheEndMarker) {
  struct Case {
    const char* Name;
    FakeScript Script;
    std::string Read; // what eight calls return
    Strings Trace;
    std::int32_t Pending;
  };
  const Case cases[] = {
      {"two bytes, a read each, then the end",
       {.Input = "xy", .ReadSizes = {1, 1}},
       "xy\x1a\x1a\x1a\x1a\x1a\x1a",
       {"stdin", "read", "read", "read"},
       0},
      {"an end marker in the data",
       {.Input = "x\x1ay"},
       "x\x1a\x1a\x1a\x1a\x1a\x1a\x1a",
       {"stdin", "read"},
       0},
      {"standard input that cannot be opened",
       {.InputInvalid = true},
       "\x1a\x1a\x1a\x1a\x1a\x1a\x1a\x1a",
       {"stdin", "stdin", "stdin", "stdin", "stdin", "stdin", "stdin", "stdin"},
       ErrorInputOpenFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LoadScript(c.Script);
    StdInput = TTextStream(STD_INPUT_HANDLE);
    PendingIoError = 0;
    std::string read;
    for (int call = 0; call < 8; ++call) {
      read += static_cast<char>(ReadByte(StdInput));
    }
    EXPECT_EQ(read, c.Read);
    EXPECT_EQ(Os().Trace(), c.Trace);
    EXPECT_EQ(PendingIoError, c.Pending);
    PendingIoError = 0;
  }
}

TEST_F(FilterTest, EmptyInputNeverOpensStandardOutput) {
  for (const char* input : {"", "\x1a"}) {
    ResetOs();
    Os().Input = input;
    ASSERT_EQ(RunFilter(), 0);
    EXPECT_EQ(Os().Trace(), (Strings{"stdin", "read", "end"}));
  }
}

TEST_F(FilterTest, BrokenPipeOnReadIsTheEndOfInput) {
  Os().Input = "abc";
  Os().ReadSizes = {3};
  Os().ReadFailures[2] = ERROR_BROKEN_PIPE;
  ASSERT_EQ(RunFilter(), 0);
  EXPECT_EQ(Os().Output, "abc");
}

TEST_F(FilterTest, CarriageReturnLineFeedIsTwoLineEnds) {
  Os().Input = "\r\n\t";
  ASSERT_EQ(RunFilter(), 0);
  EXPECT_EQ(Os().Output, "\r\n \r\n  ");
  EXPECT_EQ(Os().Count(OsCall::MessageBeep), 3);
}

// The main loop's DriveBlocks writes a full buffer out itself, so the stream
// layer's own guard is reached only from outside it.
TEST_F(FilterTest, ByteIntoAFullBufferWritesItOutBeforeItGoesIn) {
  StdInput = TTextStream(STD_INPUT_HANDLE);
  StdOutput = TTextStream(STD_OUTPUT_HANDLE);
  const std::string bytes = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (std::size_t i = 0; i <= StreamBufferSize; ++i) {
    WriteByte(StdOutput, static_cast<unsigned char>(bytes[i % bytes.size()]));
  }
  EXPECT_EQ(Os().WriteSizes(), Sizes{StreamBufferSize});
  std::string first;
  for (std::size_t i = 0; i < StreamBufferSize; ++i) {
    first += bytes[i % bytes.size()];
  }
  EXPECT_EQ(Os().Output, first);
  ASSERT_EQ(StdOutput.Position, 1u);
  EXPECT_EQ(StdOutput.Buffer[0], bytes[StreamBufferSize % bytes.size()]);
}

// The same full buffer whose write-out fails: the byte is not stored, and
// the bytes of the failed write are not kept for another try.
TEST_F(FilterTest, ByteIntoAFullBufferWhoseWriteFailsIsNotStored) {
  StdInput = TTextStream(STD_INPUT_HANDLE);
  StdOutput = TTextStream(STD_OUTPUT_HANDLE);
  PendingIoError = 0;
  Os().WriteFailures[1] = ERROR_DISK_FULL;
  for (std::size_t i = 0; i <= StreamBufferSize; ++i) {
    WriteByte(StdOutput, 'w');
  }
  EXPECT_EQ(PendingIoError, static_cast<std::int32_t>(ERROR_DISK_FULL));
  EXPECT_EQ(StdOutput.Position, 0u);
  EXPECT_EQ(Os().Output, "");
  PendingIoError = 0;
}

// FlushAfterWrite on a stream open for input does nothing, and sets no code:
// only a stream that is not open at all is a failure there.
TEST_F(FilterTest, FlushAfterWriteOnTheInputDoesNothing) {
  StdInput = TTextStream(STD_INPUT_HANDLE);
  PendingIoError = 0;
  Os().Input = "ab";
  ASSERT_FALSE(AtEnd(StdInput));
  const std::size_t calls = Os().Calls.size();
  FlushAfterWrite(StdInput);
  EXPECT_EQ(PendingIoError, 0);
  EXPECT_EQ(Os().Calls.size(), calls);
}

} // namespace
