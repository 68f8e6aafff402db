// Buffered byte streams over the standard handles. Operations never raise:
// a failure leaves its code in PendingIoError for the caller's CheckIo.
#pragma once

#include "exceptions.h"
#include "winapi.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

enum class TStreamMode : std::uint8_t { Closed, Input, Output };

inline constexpr std::uint32_t StreamBufferSize = 128;
inline constexpr unsigned char EndMarker = 26;
// Room past the end of a buffer, so that the filter can load and store whole
// chunks of bytes near its end; nothing there is stream data.
inline constexpr std::uint32_t StreamBufferSlack = 16;
// Written for every line end, whatever its byte was. Its bytes are a
// string's, which compilers store as constants rather than copy from memory.
inline constexpr char LineBreak[] = "\r\n";
inline constexpr std::size_t LineBreakSize = sizeof LineBreak - 1;

// Stream layer codes, beside the system's own. 105 is left by a write whose
// open failed and always replaced by 103 in the flush that follows it, before
// any check: 103 is what a report shows for an output that could not be
// opened.
inline constexpr std::int32_t ErrorNotOpenAtFlush = 103;
inline constexpr std::int32_t ErrorInputOpenFailed = 104;
inline constexpr std::int32_t ErrorOutputOpenFailed = 105;
// An output that is the very file the input comes from: every block written
// would be read back as input, or overwrite input not yet read.
inline constexpr std::int32_t ErrorSameFile = 107;

struct TTextStream {
  explicit constexpr TTextStream(DWORD handleId) : HandleId(handleId) {}

  // Which standard handle GetStdHandle is asked for: STD_INPUT_HANDLE and
  // the like, not a handle.
  DWORD HandleId;
  // Looked at only once the stream is open; a constant, unlike
  // INVALID_HANDLE_VALUE, so that the streams need no code to start.
  HANDLE Handle = nullptr;
  TStreamMode Mode = TStreamMode::Closed;
  // Set for a character device, where every byte is pushed out at once.
  bool FlushEveryWrite = false;
  // Output: refused at its first open as the very file of the input. Decided
  // once: asked again, a file another process is writing could answer
  // otherwise, and the program would then write into its own input.
  bool IsInputFile = false;
  // Input: next byte to take and the count in the buffer. Output: bytes waiting.
  std::uint32_t Position = 0;
  // A DWORD, as ReadFile puts its count straight here.
  DWORD End = 0;
  // Output: the count of the last write. A member, not a local, whose
  // address given to the call would cost every write a stack guard.
  DWORD Written = 0;
  // Zeroed, so that what a chunk loads past the data is never undefined.
  unsigned char Buffer[StreamBufferSize + StreamBufferSlack]{};
};

extern constinit TTextStream StdInput;
extern constinit TTextStream StdOutput;
// Only for the report of a failure that standard output cannot take because
// it is the input file.
extern constinit TTextStream StdError;

// Slow paths: opening, refilling and writing out.
unsigned char RefillAndReadByte(TTextStream& stream);
// Reads the next block into an open input whose buffer is used up. False at
// the end of the input or on a failure, whose code is left pending; the
// stream then stands at an end marker, so that nothing reads it again.
bool Refill(TTextStream& stream);
void StoreByteSlow(TTextStream& stream, unsigned char value);
// Writes out the bytes waiting, of which there are some.
bool WriteOut(TTextStream& stream);
// Out of line: with this store in sight, an optimiser can give the check that
// follows a write a raising call of its own for this case, and that check
// would then show two places.
CTRLFILTER_NOINLINE void RecordNotOpen(const TTextStream& stream);

inline unsigned char ReadByte(TTextStream& stream) {
  if (stream.Position < stream.End) [[likely]] {
    unsigned char value = stream.Buffer[stream.Position];
    // An end marker is never taken, so the end is seen again at every call.
    stream.Position += value != EndMarker;
    return value;
  }
  return RefillAndReadByte(stream);
}

inline bool AtEnd(TTextStream& stream) {
  if (stream.Position < stream.End) [[likely]] {
    return stream.Buffer[stream.Position] == EndMarker;
  }
  if (RefillAndReadByte(stream) == EndMarker) {
    return true;
  }
  --stream.Position;
  return false;
}

inline void WriteByte(TTextStream& stream, unsigned char value) {
  if (stream.Mode == TStreamMode::Output && stream.Position < StreamBufferSize) [[likely]] {
    stream.Buffer[stream.Position++] = value;
    return;
  }
  StoreByteSlow(stream, value);
}

inline void FlushAfterWrite(TTextStream& stream) {
  if (stream.Mode == TStreamMode::Output) [[likely]] {
    if (stream.FlushEveryWrite && stream.Position > 0) {
      WriteOut(stream);
    }
  } else if (stream.Mode == TStreamMode::Closed) {
    RecordNotOpen(stream);
  }
}

// Puts the bytes into the buffer, writing it out whenever it fills.
void WriteText(TTextStream& stream, const char* text, std::size_t length);

inline void WriteLineBreak(TTextStream& stream) {
  // A line break that leaves room in the buffer needs nothing written out.
  if (stream.Mode == TStreamMode::Output && StreamBufferSize - stream.Position > LineBreakSize)
      [[likely]] {
    std::memcpy(stream.Buffer + stream.Position, LineBreak, LineBreakSize);
    stream.Position += LineBreakSize;
  } else {
    WriteText(stream, LineBreak, LineBreakSize);
  }
  FlushAfterWrite(stream);
}
void CloseStream(TTextStream& stream);
