#include "main_loop.h"

#include "char_filter.h"
#include "exceptions.h"
#include "stream.h"
#include "winapi.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// MAX_PATH and its terminator.
constexpr DWORD ModulePathSize = 261;

std::uintptr_t ImageOffset(const void* address, HMODULE* module) {
  *module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), module)) {
    return reinterpret_cast<std::uintptr_t>(address);
  }
  return reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(*module);
}

void ReportFailure(const Exception& failure) {
  HMODULE module;
  std::uintptr_t offset = ImageOffset(failure.Address, &module);
  char path[ModulePathSize] = "";
  DWORD length = GetModuleFileNameA(module, path, ModulePathSize);
  path[length < ModulePathSize ? length : ModulePathSize - 1] = '\0';
  const char* separator = std::strrchr(path, PathSeparator);
  const char* name = separator ? separator + 1 : path;

  const char* message = failure.Message;
  std::size_t messageLength = std::strlen(message);
  const char* stop = messageLength > 0 && message[messageLength - 1] != '.' ? "." : "";
  // Fixed room: the report must not need memory, it may be telling of the lack of it.
  char text[ModulePathSize + 256];
  std::snprintf(text, sizeof text, "Exception %s in module %s at %08llX.\n%s%s",
                failure.ClassName(), name, static_cast<unsigned long long>(offset), message, stop);
  std::jmp_buf* outer = FailureHandler;
  std::jmp_buf handler;
  FailureHandler = &handler;
  if (setjmp(handler) == 0) {
    WriteText(StdOutput, text, std::strlen(text));
    WriteLineBreak(StdOutput);
    // Standard output would not open as the input file: the report goes to
    // standard error, the one thing that ever does. Looked at before it is
    // raised: with no memory left, a raised failure keeps no code.
    if (PendingIoError == ErrorSameFile) {
      PendingIoError = 0;
      WriteText(StdError, text, std::strlen(text));
      WriteLineBreak(StdError);
    }
    CheckIo();
  } else {
    // The report had nowhere to go; reporting that would fail the same way.
    ReleaseFailure(RaisedFailure);
  }
  FailureHandler = outer;
}

void FilterInput() {
  for (;;) {
    if (FilterBufferedRun(StdInput, StdOutput)) {
      bool ended = AtEnd(StdInput);
      CheckIo();
      if (ended) {
        return;
      }
      unsigned char value = ReadByte(StdInput);
      CheckIo();
      unsigned char replacement = FilterChar(value);
      WriteByte(StdOutput, replacement);
      FlushAfterWrite(StdOutput);
    }
    // A pass's write, or a write-out the bulk pass made in a pass's stead.
    CheckIo();
  }
}

} // namespace

int RunFilter() {
  PrepareProcess();
  StdInput = TTextStream(STD_INPUT_HANDLE);
  StdOutput = TTextStream(STD_OUTPUT_HANDLE);
  StdError = TTextStream(STD_ERROR_HANDLE);
  PendingIoError = 0;
  PrepareOutOfMemory();

  int exitCode = 0;
  std::jmp_buf handler;
  FailureHandler = &handler;
  if (setjmp(handler) != 0) {
    Exception* failure = RaisedFailure;
    OfferFailureToSystem(failure->Address);
    ReportFailure(*failure);
    ReleaseFailure(failure);
    exitCode = 1;
  } else {
    FilterInput();
  }
  FailureHandler = nullptr;

  CloseStream(StdInput);
  CloseStream(StdOutput);
  CloseStream(StdError);
  // The last write decides the exit code too; there is nowhere left to report it.
  if (PendingIoError != 0) {
    PendingIoError = 0;
    exitCode = 1;
  }
  return exitCode;
}
