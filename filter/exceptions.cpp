#include "exceptions.h"

#include <cstdio>
#include <memory>
#include <new>

constinit thread_local std::int32_t PendingIoError = 0;

namespace {
std::unique_ptr<EOutOfMemory> OutOfMemory;
}

std::string IoErrorMessage(std::int32_t code) {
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
  default: {
    char text[32];
    std::snprintf(text, sizeof text, "I/O error %d", static_cast<int>(code));
    return text;
  }
  }
}

EInOutError::EInOutError(std::int32_t code, const void* address)
    : Exception(IoErrorMessage(code), address), ErrorCode(code) {}

void PrepareOutOfMemory() {
  if (!OutOfMemory) {
    OutOfMemory = std::make_unique<EOutOfMemory>();
  }
}

void RaiseIoError() {
  const void* address = __builtin_return_address(0);
  std::int32_t code = PendingIoError;
  PendingIoError = 0;
  try {
    throw EInOutError(code, address);
  } catch (const std::bad_alloc&) {
    // The prepared object's message fits the string's own storage, so this
    // copy needs no memory.
    EOutOfMemory failure = *OutOfMemory;
    failure.Address = address;
    throw failure;
  }
}
