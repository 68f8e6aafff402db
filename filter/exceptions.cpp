#include "exceptions.h"

#include "process.h"
#include "winapi.h"

#include <cstdio>
#include <new>

constinit thread_local std::int32_t PendingIoError = 0;

Exception* RaisedFailure = nullptr;

namespace {

// Never destroyed: the object outlives every report, and its storage is no
// heap's.
alignas(EOutOfMemory) unsigned char OutOfMemoryStorage[sizeof(EOutOfMemory)];
EOutOfMemory* OutOfMemory = nullptr;

// Rows 3, 100, 101 and 106 come only from Windows' own codes, never from the
// POSIX layer's: the Windows program reports them, and scripts match the
// texts.
const char* KnownIoErrorMessage(std::int32_t code) {
  switch (code) {
  case 2:
    return "File not found";
  case 3:
    return "Invalid filename";
  case 4:
    return "Too many open files";
  case 5:
    return "File access denied";
  case 100:
    return "Read beyond end of file";
  case 101:
    return "Disk full";
  case 106:
    return "Invalid numeric input";
  case 107:
    return "Input and output are the same file";
  default:
    return nullptr;
  }
}

static_assert(sizeof "Input and output are the same file" <= MessageSize);
static_assert(sizeof "I/O error -2147483648" <= MessageSize);

} // namespace

Exception::Exception(const char* message, const void* address) : Message{}, Address(address) {
  std::snprintf(Message, sizeof Message, "%s", message);
}

EInOutError::EInOutError(std::int32_t code, const void* address)
    : Exception("", address), ErrorCode(code) {
  if (const char* known = KnownIoErrorMessage(code)) {
    std::snprintf(Message, sizeof Message, "%s", known);
  } else {
    std::snprintf(Message, sizeof Message, "I/O error %d", static_cast<int>(code));
  }
}

void PrepareOutOfMemory() {
  if (!OutOfMemory) {
    OutOfMemory = new (OutOfMemoryStorage) EOutOfMemory();
  }
}

void ReleaseFailure(Exception* failure) {
  if (failure != OutOfMemory) {
    failure->~Exception();
    HeapFree(GetProcessHeap(), 0, failure);
  }
}

// The failure is made on the heap, the one allocation of a run, and only of
// one that fails; where memory has run out, the one prepared at start-up
// stands in for it.
void RaiseIoError() {
  const void* address = InstructionAt(__builtin_return_address(0));
  std::int32_t code = PendingIoError;
  PendingIoError = 0;
  void* block = HeapAlloc(GetProcessHeap(), 0, sizeof(EInOutError));
  if (block) {
    RaisedFailure = new (block) EInOutError(code, address);
  } else {
    OutOfMemory->Address = address;
    RaisedFailure = OutOfMemory;
  }
}
