// The exceptions of the program and the check that turns a stream failure
// into one.
#pragma once

#include <cstdint>
#include <string>

#define CTRLFILTER_NOINLINE __attribute__((noinline))
// Keeps an optimiser from joining the raising calls of several checks into
// one, after which they could only show one place.
#if defined(__has_attribute) && __has_attribute(nomerge)
#define CTRLFILTER_NOMERGE __attribute__((nomerge))
#else
#define CTRLFILTER_NOMERGE
#endif
#define CTRLFILTER_ALWAYS_INLINE inline __attribute__((always_inline))

class TObject {
public:
  virtual ~TObject() = default;
  virtual const char* ClassName() const = 0;
};

class Exception : public TObject {
public:
  Exception(std::string message, const void* address)
      : Message(std::move(message)), Address(address) {}
  const char* ClassName() const override { return "Exception"; }

  std::string Message;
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
// last check.
extern constinit thread_local std::int32_t PendingIoError;

// The text that a report shows for a stream failure code.
std::string IoErrorMessage(std::int32_t code);

// Made once at start-up, so that a failure can still be reported when there
// is no memory left to describe it.
void PrepareOutOfMemory();

// Out of line, so that the return address it captures is that of the check
// site the failure came from.
[[noreturn]] CTRLFILTER_NOINLINE CTRLFILTER_NOMERGE void RaiseIoError();

// Inlined even in unoptimised builds: the place a report shows is where
// the call to RaiseIoError returns, and that must be at the check site.
CTRLFILTER_ALWAYS_INLINE void CheckIo() {
  if (PendingIoError != 0) [[unlikely]] {
    RaiseIoError();
  }
}
