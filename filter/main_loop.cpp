#include "main_loop.h"

#include "block_filter.h"
#include "char_filter.h"
#include "exceptions.h"
#include "process.h"
#include "report.h"
#include "stream.h"
#include "winapi.h"

#include <cstdint>

namespace {

// The beeps of control bytes already taken, one call each.
CTRLFILTER_ALWAYS_INLINE void BeepFor(unsigned& count) {
  for (; count != 0; --count) {
    DefaultBeep();
  }
}

// Does at once what passes of the main loop would do one by one, for an
// output that is not pushed out at every write: the bytes, the beeps, the
// reads and the writes-out come in the order the passes would make them,
// with the same sizes. It hands back to the loop wherever a pass could fail
// at a check of its own or must see the byte: at the end of the input or a
// failed read, whose end marker the loop then finds; at a stop that ends the
// block body. False only when a write-out of its own failed: the check of a
// pass's write is then due.
CTRLFILTER_ALWAYS_INLINE bool DriveBlocks(TTextStream& input, TTextStream& output) {
  if (output.Mode != TStreamMode::Output || output.FlushEveryWrite) {
    return true;
  }
  const unsigned char* from = input.Buffer + input.Position;
  const unsigned char* fromEnd = input.Buffer + input.End;
  unsigned char* to = output.Buffer + output.Position;
  unsigned char* const toEnd = output.Buffer + StreamBufferSize;
  // Beeps owed for bytes taken. No call to the system comes between taking
  // a byte and making these, so the calls come in the passes' order.
  unsigned beeps = 0;
  bool written = true;
  for (;;) {
    FilterBlock(from, fromEnd, to, toEnd, beeps);
    // A pass looks for the end of the input before anything else. A refill
    // that brings nothing leaves an end marker for the loop to find.
    if (from == fromEnd) {
      BeepFor(beeps);
      bool more = Refill(input);
      from = input.Buffer;
      fromEnd = from + input.End;
      if (!more) {
        break;
      }
      continue;
    }
    unsigned char value = *from;
    const TByteKind kind = KindOf(value);
    if (to != toEnd || kind == TByteKind::LineEnd || kind == TByteKind::EndMarker) {
      break;
    }
    // A full buffer goes out when the next byte comes, after its beep.
    ++from;
    if (kind == TByteKind::Control) {
      ++beeps;
      value = Space;
    }
    BeepFor(beeps);
    output.Position = StreamBufferSize;
    written = WriteOut(output);
    to = output.Buffer;
    if (!written) {
      break;
    }
    *to++ = value;
  }
  BeepFor(beeps);
  input.Position = static_cast<std::uint32_t>(from - input.Buffer);
  output.Position = static_cast<std::uint32_t>(to - output.Buffer);
  return written;
}

// False when a check raised a failure, which RaisedFailure then holds.
[[nodiscard]] bool FilterInput() {
  for (;;) {
    if (DriveBlocks(StdInput, StdOutput)) {
      bool ended = AtEnd(StdInput);
      if (!CheckIo()) {
        return false;
      }
      if (ended) {
        return true;
      }
      // Right after AtEnd has answered false the byte is in the buffer, so
      // this read cannot fail and needs no check.
      unsigned char value = ReadByte(StdInput);
      if (!FilterChar(value)) {
        return false;
      }
      WriteByte(StdOutput, value);
      FlushAfterWrite(StdOutput);
    }
    // A pass's write, or a write-out DriveBlocks made in a pass's stead.
    if (!CheckIo()) {
      return false;
    }
  }
}

} // namespace

int RunFilter() {
  PrepareProcess();
  // Afresh at every call, though the program makes one: the tests, the
  // fuzzer and the benchmark's filter_only run the filter many times in one
  // process.
  StdInput = TTextStream(STD_INPUT_HANDLE);
  StdOutput = TTextStream(STD_OUTPUT_HANDLE);
  StdError = TTextStream(STD_ERROR_HANDLE);
  PendingIoError = 0;
  PrepareOutOfMemory();

  int exitCode = 0;
  if (!FilterInput()) {
    Exception* failure = RaisedFailure;
    RaisedFailure = nullptr;
    OfferFailureToSystem(failure->Address);
    ReportFailure(*failure);
    ReleaseFailure(failure);
    exitCode = 1;
  }

  CloseStream(StdInput);
  CloseStream(StdOutput);
  CloseStream(StdError);
  // The last write decides the exit code too, and so does the close of
  // standard output after it; there is nowhere left to report either.
  if (PendingIoError != 0) {
    PendingIoError = 0;
    exitCode = 1;
  }
  if (!CloseStandardOutput()) {
    exitCode = 1;
  }
  return exitCode;
}
