// The exceptions of the program and the check that turns a stream failure
// into one.
#pragma once

#include "attributes.h"

#include <cstddef>
#include <cstdint>

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
  virtual const char* ClassName() const = 0;
};

// Room for the longest message, "Input and output are the same file".
inline constexpr std::size_t MessageSize = 36;

class Exception : public TObject {
public:
  Exception(const char* message, const void* address);
  const char* ClassName() const override { return "Exception"; }

  // Held in the object, so that making one takes a single allocation, or none.
  char Message[MessageSize];
  // The return point of the check that raised it.
  const void* Address;
};

class EInOutError : public Exception {
public:
  EInOutError(std::int32_t code, const void* address);
  const char* ClassName() const override { return "EInOutError"; }

  std::int32_t ErrorCode;
};

class EHeapException : public Exception {
public:
  using Exception::Exception;
  const char* ClassName() const override { return "EHeapException"; }
};

class EOutOfMemory : public EHeapException {
public:
  explicit EOutOfMemory(const void* address = nullptr) : EHeapException("Out of memory", address) {}
  const char* ClassName() const override { return "EOutOfMemory"; }
};

// The code of the last failed stream operation, 0 when none failed since the
// last check. One per thread, as a failure is the thread's whose operation
// failed; the program has one thread, so there is one.
extern constinit thread_local std::int32_t PendingIoError;

// Made once at start-up, in storage of its own, so that a failure can still
// be reported when there is no memory left to describe it.
void PrepareOutOfMemory();

// The failure the last check raised, until it is released.
extern Exception* RaisedFailure;

// Gives back the memory of a handled failure, the one RaisedFailure held.
void ReleaseFailure(Exception* failure);

// Makes the failure of the pending code and leaves it in RaisedFailure. Out
// of line, so that the return address it captures is that of the check site
// the failure came from.
CTRLFILTER_NOINLINE CTRLFILTER_NOMERGE void RaiseIoError();

// False once a failure is raised: the caller returns it until the main loop
// reports it. Inlined even in unoptimised builds: the place a report shows is
// where the call to RaiseIoError returns, and that must be at the check site.
[[nodiscard]] CTRLFILTER_ALWAYS_INLINE bool CheckIo() {
  if (PendingIoError != 0) [[unlikely]] {
    RaiseIoError();
    return false;
  }
  return true;
}
