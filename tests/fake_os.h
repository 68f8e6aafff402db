// A recording, scriptable stand-in for the platform layer, linked into the
// unit tests in place of the real one.
#pragma once

#include "winapi.h"

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

enum class OsCall {
  GetStdHandle,
  GetFileType,
  GetFileInformationByHandleEx,
  ReadFile,
  WriteFile,
  CloseHandle,
  MessageBeep,
  OfferFailure,
  CloseStandardOutput,
};

struct FakeCall {
  OsCall Kind;
  // GetStdHandle: which handle; ReadFile: size asked; WriteFile: size asked.
  DWORD Argument;
  // WriteFile: the bytes it took, as a range of FakeOs::Output (or of
  // FakeOs::ErrorOutput for standard error), so that recording needs no
  // memory of its own while a test starves the program.
  std::size_t Offset = 0;
  std::size_t Length = 0;
  // The handle given: 0 standard input, 1 standard output, 2 standard error;
  // -1 for a call that takes none.
  int Handle = -1;
};

// What GetFileInformationByHandleEx tells of the file behind a handle.
struct FakeFile {
  ULONGLONG Volume = 0x5EED;
  std::array<BYTE, 16> Id{};
  bool operator==(const FakeFile&) const = default;
};

// What a test scripts: the input and every fault the calls are to make. The
// unit tests set it on Os() field by field or write one with designated
// initializers (every field has a default, so that -Wextra takes a partial
// list), the fuzzer decodes one from its input and its model reads the same
// one: a new fault is one field here and its behaviour in fake_os.cpp.
struct FakeScript {
  std::string Input{};
  // What the Nth read delivers at most; past the list, what was asked.
  std::vector<DWORD> ReadSizes{};
  bool InputInvalid = false;
  bool OutputInvalid = false;
  // How many of the first opens of standard output fail; OutputInvalid makes
  // every one of them fail.
  int OutputOpenFailures = 0;
  DWORD OutputType = FILE_TYPE_DISK;
  DWORD ErrorType = FILE_TYPE_PIPE;
  // The files of handles 0, 1 and 2 (standard input, output and error) that
  // a test sets; a handle left out is a file of its own, its id's first byte
  // 100 and its number.
  std::map<int, FakeFile> Files{};
  // Make GetFileInformationByHandleEx show standard output, or standard error,
  // as the very file of standard input, whatever Files says of it.
  bool OutputIsInput = false;
  bool ErrorIsInput = false;
  // Call number (from 1) of ReadFile or WriteFile that fails, and its code.
  std::map<int, DWORD> ReadFailures{};
  std::map<int, DWORD> WriteFailures{};
  // Call number of WriteFile that succeeds but takes only so many bytes.
  std::map<int, DWORD> ShortWrites{};
  // Call number of GetFileInformationByHandleEx that fails, and its code.
  std::map<int, DWORD> InformationFailures{};
  std::string ModulePath = "/opt/tools/ctrlfilter";
  // GetModuleHandleExA finds no module at the address, as Windows' can fail.
  bool ModuleUnknown = false;
  // CloseStandardOutput fails, as a file system that deferred a write says
  // at the close that the write failed.
  bool CloseFails = false;
  // Call numbers (from 1) of HeapAlloc that fail. Not recorded as calls:
  // whether memory is asked for is not an effect a user sees.
  std::set<int> HeapFailures{};
};

// The most the fake records of one run: far above what any test makes, so
// that a program that runs away ends its test with a message instead of
// filling memory.
inline constexpr std::size_t MaxCalls = 1 << 16;
inline constexpr std::size_t MaxOutput = 1 << 20;

struct FakeOs : FakeScript {
  // Run at the start of every ReadFile, or GetFileInformationByHandleEx,
  // with its call number.
  std::function<void(int)> BeforeRead;
  std::function<void(int)> BeforeInformation;

  // The record.
  std::vector<FakeCall> Calls;
  std::string Output;
  std::string ErrorOutput;
  std::size_t InputOffset = 0;
  int Reads = 0;
  int Writes = 0;
  int Informations = 0;
  int OutputOpens = 0;
  int HeapAllocs = 0;
  // Blocks given out and not yet given back.
  int HeapBlocks = 0;
  DWORD LastError = 0;

  int Count(OsCall kind) const;
  // Of the writes to standard output.
  std::vector<DWORD> WriteSizes() const;
  std::string Bytes(const FakeCall& call) const {
    return (call.Handle == 2 ? ErrorOutput : Output).substr(call.Offset, call.Length);
  }
  // The calls as short text, one word each, for comparing orders of effects.
  std::vector<std::string> Trace() const;
};

FakeOs& Os();
void ResetOs();
// A fresh run of the script, keeping the room of the record.
void LoadScript(const FakeScript& script);
// The file a script shows behind a handle.
FakeFile FileOf(const FakeScript& script, int handle);
