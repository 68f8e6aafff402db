#include "report.h"

#include "char_filter.h"
#include "process.h"
#include "stream.h"
#include "winapi.h"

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

} // namespace

void ReportFailure(const Exception& failure) {
  HMODULE module = nullptr;
  std::uintptr_t offset = ImageOffset(failure.Address, &module);
  char path[ModulePathSize] = "";
  DWORD length = GetModuleFileNameA(module, path, ModulePathSize);
  path[length < ModulePathSize ? length : ModulePathSize - 1] = '\0';
  char* separator = std::strrchr(path, PathSeparator);
  char* name = separator ? separator + 1 : path;
  // The report is as safe to show as the filtered bytes before it: a file
  // name can hold any byte, and one holding ESC would drive the terminal.
  for (char* at = name; *at != '\0'; ++at) {
    if (!IsPrintable(static_cast<unsigned char>(*at))) {
      *at = static_cast<char>(Space);
    }
  }

  const char* message = failure.Message;
  std::size_t messageLength = std::strlen(message);
  const char* stop = messageLength > 0 && message[messageLength - 1] != '.' ? "." : "";
  // Fixed room: the report must not need memory, it may be telling of the lack of it.
  char text[ModulePathSize + 256];
  std::snprintf(text, sizeof text, "Exception %s in module %s at %08llX.\n%s%s",
                failure.ClassName(), name, static_cast<unsigned long long>(offset), message, stop);
  WriteText(StdOutput, text, std::strlen(text));
  WriteLineBreak(StdOutput);
  // Standard output was refused as the input file, now or before: the report
  // goes to standard error, the one thing that ever does. The refusal is
  // the one taken at the first open, never a new answer.
  if (StdOutput.IsInputFile) {
    PendingIoError = 0;
    WriteText(StdError, text, std::strlen(text));
    WriteLineBreak(StdError);
  }
  // A report that had nowhere to go is not reported: that would fail the
  // same way, and the run has failed already.
}
