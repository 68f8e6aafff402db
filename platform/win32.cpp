// Windows has every call the program makes; this file holds only what the
// program needs around them.
#include "process.h"
#include "winapi.h"

namespace {
// Bit 29 marks the code as the application's own, not the system's.
constexpr DWORD FailureExceptionCode = 0xE0000001;
} // namespace

void PrepareProcess() {
  // A console filter must not stop at a dialog box when a device fails.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

// The handles stay the system's to close at exit: the Windows program owes
// no bells, so nothing of its own comes after its last write, and its relay
// traces stay as they are.
bool CloseStandardOutput() { return true; }

// Called for real, the filter starts the system's crash handling (a debugger
// or an error-reporting window), and a filter in a script must show none. A
// developer who attached a debugger gets the failure offered first.
void OfferFailureToSystem(const void* address) {
  if (!IsDebuggerPresent()) {
    return;
  }
  EXCEPTION_RECORD record{};
  record.ExceptionCode = FailureExceptionCode;
  // The record's field is writable by its type only; the system reads it.
  record.ExceptionAddress =
      const_cast<void*>(address); // NOLINT(cppcoreguidelines-pro-type-const-cast)
  CONTEXT context{};
  RtlCaptureContext(&context);
  EXCEPTION_POINTERS pointers{&record, &context};
  // Reached only with a debugger attached, which no test can attach: this
  // answer is checked by hand, in a debugger, not by the suite.
  if (UnhandledExceptionFilter(&pointers) == EXCEPTION_CONTINUE_SEARCH) {
    TerminateProcess(GetCurrentProcess(), FailureExceptionCode);
  }
}
