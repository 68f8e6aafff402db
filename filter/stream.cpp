#include "stream.h"

#include <cstring>

constinit TTextStream StdInput(STD_INPUT_HANDLE);
constinit TTextStream StdOutput(STD_OUTPUT_HANDLE);
constinit TTextStream StdError(STD_ERROR_HANDLE);

namespace {

bool OpenInput(TTextStream& stream) {
  HANDLE handle = GetStdHandle(stream.HandleId);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  stream.Handle = handle;
  stream.Mode = TStreamMode::Input;
  stream.Position = 0;
  stream.End = 0;
  return true;
}

// One file seen through two handles shows the same volume and file id; the
// identity alone decides, each handle asked once. A size or a last write
// would decide nothing more, and another process writing the file between
// two questions could make them differ. A failure to learn either answer is
// no proof of one file, so the output is then taken as another.
// FileIdInfo, not GetFileInformationByHandle: Wine cannot give the volume of
// a handle it made from a Unix descriptor, as a redirected standard handle
// is, so that call fails there.
bool IsSameFileAsInput(HANDLE handle) {
  FILE_ID_INFO ids[2];
  return GetFileInformationByHandleEx(handle, FileIdInfo, &ids[0], sizeof ids[0]) &&
         GetFileInformationByHandleEx(StdInput.Handle, FileIdInfo, &ids[1], sizeof ids[1]) &&
         ids[0].VolumeSerialNumber == ids[1].VolumeSerialNumber &&
         std::memcmp(ids[0].FileId.Identifier, ids[1].FileId.Identifier,
                     sizeof ids[0].FileId.Identifier) == 0;
}

// False when the output could not be opened; a refusal as the input file is
// recorded in the stream, for good.
bool OpenOutput(TTextStream& stream) {
  if (stream.IsInputFile) {
    return false;
  }
  HANDLE handle = GetStdHandle(stream.HandleId);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD type = GetFileType(handle);
  // A handle of no known type is no output, and is given back: the next
  // write asks for the handle afresh, as a failed open always leaves it.
  if (type == FILE_TYPE_UNKNOWN) {
    CloseHandle(handle);
    return false;
  }
  // The input's position is not asked: an output opens only after a read
  // delivered bytes, so an input that is this file was not at its end, or
  // for a report, which has no place in the input file either. The handle
  // stays open; it is the user's file. A pipe is asked too, since one FIFO
  // at both ends reads back all that is written to it; a console at both
  // ends is an interactive run.
  if (type != FILE_TYPE_CHAR && StdInput.Mode == TStreamMode::Input && IsSameFileAsInput(handle)) {
    stream.IsInputFile = true;
    return false;
  }
  stream.Handle = handle;
  stream.Mode = TStreamMode::Output;
  stream.FlushEveryWrite = type == FILE_TYPE_CHAR;
  stream.Position = 0;
  return true;
}

bool EnsureOutputOpen(TTextStream& stream) {
  if (stream.Mode == TStreamMode::Output) {
    return true;
  }
  if (!OpenOutput(stream)) {
    // Never checked as it is: the flush after every write replaces it.
    PendingIoError = ErrorOutputOpenFailed;
    return false;
  }
  return true;
}

} // namespace

bool Refill(TTextStream& stream) {
  stream.Position = 0;
  // The count goes straight into the stream: a local whose address the call
  // is given would cost every refill a stack guard. The call zeroes it first.
  if (!ReadFile(stream.Handle, stream.Buffer, StreamBufferSize, &stream.End, nullptr)) {
    stream.End = 0;
    DWORD code = GetLastError();
    // The writer closing its end of a pipe is the end of the input.
    if (code != ERROR_BROKEN_PIPE) {
      PendingIoError = static_cast<std::int32_t>(code);
    }
  }
  if (stream.End != 0) [[likely]] {
    return true;
  }
  stream.Buffer[0] = EndMarker;
  stream.End = 1;
  return false;
}

unsigned char RefillAndReadByte(TTextStream& stream) {
  if (stream.Mode != TStreamMode::Input && !OpenInput(stream)) {
    PendingIoError = ErrorInputOpenFailed;
    return EndMarker;
  }
  // Called only once the buffer is used up, or the stream just opened.
  Refill(stream);
  unsigned char value = stream.Buffer[0];
  stream.Position = value != EndMarker;
  return value;
}

namespace {

// The loop that hands the device what the first attempt left. A short write
// goes on from where the device stopped; a device that accepts nothing
// without an error is a failure, or the bytes would be lost unnoticed.
CTRLFILTER_NOINLINE bool WriteOn(TTextStream& stream, DWORD size) {
  DWORD done = 0;
  for (;;) {
    if (stream.Written == 0) {
      PendingIoError = ERROR_WRITE_FAULT;
      return false;
    }
    done += stream.Written;
    if (done >= size) {
      return true;
    }
    if (!WriteFile(stream.Handle, stream.Buffer + done, size - done, &stream.Written, nullptr)) {
      PendingIoError = static_cast<std::int32_t>(GetLastError());
      return false;
    }
  }
}

} // namespace

// The one place that hands the buffer to the device: a first attempt, which
// nearly always takes every byte, and out of line the rest. Called only with
// bytes waiting.
bool WriteOut(TTextStream& stream) {
  DWORD size = stream.Position;
  // The bytes of a failed write are not kept for another try.
  stream.Position = 0;
  // WriteFile zeroes the count before anything else.
  if (!WriteFile(stream.Handle, stream.Buffer, size, &stream.Written, nullptr)) {
    PendingIoError = static_cast<std::int32_t>(GetLastError());
    return false;
  }
  return stream.Written >= size || WriteOn(stream, size);
}

// The one place that names the code of an output that is not open. Any
// failed open shows as 103, in place of the 105 its write left, as scripts
// have always seen it; one refused as the input file as 107, so that the
// report can say why, and goes to standard error.
void RecordNotOpen(const TTextStream& stream) {
  PendingIoError = stream.IsInputFile ? ErrorSameFile : ErrorNotOpenAtFlush;
}

void StoreByteSlow(TTextStream& stream, unsigned char value) {
  if (!EnsureOutputOpen(stream)) {
    return;
  }
  if (stream.Position == StreamBufferSize && !WriteOut(stream)) {
    return;
  }
  stream.Buffer[stream.Position++] = value;
}

void WriteText(TTextStream& stream, const char* text, std::size_t length) {
  if (!EnsureOutputOpen(stream)) {
    return;
  }
  // Unlike a single byte, text sends the buffer out the moment it is full.
  while (StreamBufferSize - stream.Position <= length) {
    std::size_t room = StreamBufferSize - stream.Position;
    std::memcpy(stream.Buffer + stream.Position, text, room);
    stream.Position = StreamBufferSize;
    text += room;
    length -= room;
    if (!WriteOut(stream)) {
      return;
    }
  }
  std::memcpy(stream.Buffer + stream.Position, text, length);
  stream.Position += static_cast<std::uint32_t>(length);
}

void CloseStream(TTextStream& stream) {
  if (stream.Mode == TStreamMode::Output && stream.Position > 0) {
    WriteOut(stream);
  }
}
