/*
 * Answers platform calls out of one shared in-memory record instead of the system. A test loads a
 * script, runs the program, then reads back the calls, the output and the counters. The input,
 * information, write and heap calls number themselves from 1, and that number selects the scripted
 * fault or size, if there is one. Nothing resets between runs on its own, so LoadScript or ResetOs
 * has to come before each run whose numbering should start afresh.
 */
#include "fake_os.h"

#include "process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {
FakeOs Fake;

// Handles are small integers carried in the pointer value and never dereferenced; standard input
// is 0 and so equals a null pointer. Number turns them back.
HANDLE Handle(int number) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(number)); }

int Number(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }

[[noreturn]] void RunAway(const char* what, std::size_t limit) {
  std::fprintf(stderr, "fake system: more than %zu %s in one run: the program runs away\n", limit,
               what);
  std::abort();
}

void Record(OsCall kind, DWORD argument, std::size_t offset = 0, std::size_t length = 0,
            HANDLE handle = INVALID_HANDLE_VALUE) {
  // Tested before the push, so the vector never grows past the capacity LoadScript reserves.
  if (Fake.Calls.size() == MaxCalls) {
    RunAway("calls", MaxCalls);
  }
  Fake.Calls.push_back(FakeCall{kind, argument, offset, length, Number(handle)});
}
} // namespace

FakeOs& Os() { return Fake; }

void ResetOs() { LoadScript(FakeScript()); }

void LoadScript(const FakeScript& script) {
  // The three buffers are moved out because the assignment below replaces the whole object and
  // would drop their capacity. The script must not be Os() itself, which that assignment clears
  // before the script is copied.
  std::vector<FakeCall> calls = std::move(Fake.Calls);
  std::string output = std::move(Fake.Output);
  std::string errorOutput = std::move(Fake.ErrorOutput);
  Fake = FakeOs();
  // Assigns only the script half; the hooks stay empty and the counters zero.
  static_cast<FakeScript&>(Fake) = script;
  // Room for all a run may record, so that recording never allocates while
  // a test starves the program of memory.
  calls.clear();
  calls.reserve(MaxCalls);
  output.clear();
  output.reserve(MaxOutput);
  errorOutput.clear();
  errorOutput.reserve(MaxOutput);
  Fake.Calls = std::move(calls);
  Fake.Output = std::move(output);
  Fake.ErrorOutput = std::move(errorOutput);
}

int FakeOs::Count(OsCall kind) const {
  return static_cast<int>(
      std::count_if(Calls.begin(), Calls.end(), [&](const FakeCall& c) { return c.Kind == kind; }));
}

// Gives the sizes asked for, not those taken, so failed and short writes appear at full size.
std::vector<DWORD> FakeOs::WriteSizes() const {
  std::vector<DWORD> sizes;
  for (const FakeCall& call : Calls) {
    if (call.Kind == OsCall::WriteFile && call.Handle == 1) {
      sizes.push_back(call.Argument);
    }
  }
  return sizes;
}

std::vector<std::string> FakeOs::Trace() const {
  std::vector<std::string> trace;
  for (const FakeCall& call : Calls) {
    switch (call.Kind) {
    case OsCall::GetStdHandle:
      trace.push_back(call.Argument == STD_INPUT_HANDLE    ? "stdin"
                      : call.Argument == STD_OUTPUT_HANDLE ? "stdout"
                                                           : "stderr");
      break;
    case OsCall::GetFileType:
      trace.push_back("type");
      break;
    case OsCall::GetFileInformationByHandleEx:
      trace.push_back("info:" + std::to_string(call.Handle));
      break;
    case OsCall::ReadFile:
      trace.push_back("read");
      break;
    case OsCall::WriteFile:
      // A failed write was recorded with length 0, so it shows as a bare "write:" or "error:".
      trace.push_back((call.Handle == 2 ? "error:" : "write:") + Bytes(call));
      break;
    case OsCall::CloseHandle:
      trace.push_back("close");
      break;
    case OsCall::MessageBeep:
      trace.push_back("beep");
      break;
    case OsCall::OfferFailure:
      trace.push_back("offer");
      break;
    case OsCall::CloseStandardOutput:
      trace.push_back("end");
      break;
    }
  }
  return trace;
}

HANDLE GetStdHandle(DWORD which) {
  Record(OsCall::GetStdHandle, which);
  if (which == STD_ERROR_HANDLE) {
    return Handle(2);
  }
  bool input = which == STD_INPUT_HANDLE;
  bool invalid = input ? Fake.InputInvalid : Fake.OutputInvalid;
  // Only opens of standard output advance the counter. With OutputOpenFailures at 2, opens 1 and 2
  // fail and the third succeeds, unless OutputInvalid is set.
  if (!input && ++Fake.OutputOpens <= Fake.OutputOpenFailures) {
    invalid = true;
  }
  if (invalid) {
    Fake.LastError = ERROR_INVALID_HANDLE;
    return INVALID_HANDLE_VALUE;
  }
  return Handle(input ? 0 : 1);
}

DWORD GetFileType(HANDLE handle) {
  Record(OsCall::GetFileType, 0, 0, 0, handle);
  return Number(handle) == 2 ? Fake.ErrorType : Fake.OutputType;
}

FakeFile FileOf(const FakeScript& script, int handle) {
  // Redirecting to 0 before the lookup gives both handles the same volume and id, even when Files
  // has no entry for 0.
  if ((handle == 1 && script.OutputIsInput) || (handle == 2 && script.ErrorIsInput)) {
    handle = 0;
  }
  if (auto listed = script.Files.find(handle); listed != script.Files.end()) {
    return listed->second;
  }
  FakeFile file;
  file.Id[0] = static_cast<BYTE>(100 + handle);
  return file;
}

BOOL GetFileInformationByHandleEx(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, void* information,
                                  DWORD) {
  Record(OsCall::GetFileInformationByHandleEx, kind, 0, 0, handle);
  int number = ++Fake.Informations;
  // The hook runs before the fault lookup, so it can still change the outcome of this very call.
  if (Fake.BeforeInformation) {
    Fake.BeforeInformation(number);
  }
  if (auto fault = Fake.InformationFailures.find(number); fault != Fake.InformationFailures.end()) {
    Fake.LastError = fault->second;
    return 0;
  }
  FakeFile file = FileOf(Fake, Number(handle));
  auto* id = static_cast<FILE_ID_INFO*>(information);
  id->VolumeSerialNumber = file.Volume;
  std::memcpy(id->FileId.Identifier, file.Id.data(), file.Id.size());
  return 1;
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD size, DWORD* read, OVERLAPPED*) {
  Record(OsCall::ReadFile, size, 0, 0, handle);
  int number = ++Fake.Reads;
  *read = 0;
  if (Fake.BeforeRead) {
    Fake.BeforeRead(number);
  }
  if (auto fault = Fake.ReadFailures.find(number); fault != Fake.ReadFailures.end()) {
    Fake.LastError = fault->second;
    return 0;
  }
  // The subtraction can't wrap, since InputOffset only advances by counts capped here. Once the
  // input is used up the count is 0 and the call still succeeds, which is how the end of input
  // shows.
  std::size_t count = std::min<std::size_t>(size, Fake.Input.size() - Fake.InputOffset);
  // Failed reads use up a number too, and with it their entry in the list. For "abcdefgh" with
  // sizes 3, 1, 4 and 128 asked, the reads deliver 3, 1, 4 and then 0 bytes.
  if (static_cast<std::size_t>(number) <= Fake.ReadSizes.size()) {
    count = std::min<std::size_t>(count, Fake.ReadSizes[number - 1]);
  }
  std::memcpy(buffer, Fake.Input.data() + Fake.InputOffset, count);
  Fake.InputOffset += count;
  *read = static_cast<DWORD>(count);
  return 1;
}

// Writes to either output are counted together.
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD size, DWORD* written, OVERLAPPED*) {
  int number = ++Fake.Writes;
  std::string& output = Number(handle) == 2 ? Fake.ErrorOutput : Fake.Output;
  *written = 0;
  if (auto fault = Fake.WriteFailures.find(number); fault != Fake.WriteFailures.end()) {
    Record(OsCall::WriteFile, size, output.size(), 0, handle);
    Fake.LastError = fault->second;
    return 0;
  }
  DWORD taken = size;
  // A short write still returns success; the caller learns of it only through the written count.
  // Asked for 10 with an entry of 4, it takes 4.
  if (auto partial = Fake.ShortWrites.find(number); partial != Fake.ShortWrites.end()) {
    taken = std::min(size, partial->second);
  }
  if (output.size() + taken > MaxOutput) {
    RunAway("bytes written", MaxOutput);
  }
  // Must come before the append: the current output size is the offset where these bytes will
  // land. After a first write of 128 bytes, the next one is recorded at offset 128.
  Record(OsCall::WriteFile, size, output.size(), taken, handle);
  output.append(static_cast<const char*>(buffer), taken);
  *written = taken;
  return 1;
}

// Successful calls leave the code alone, so it stays that of the latest scripted failure.
DWORD GetLastError() { return Fake.LastError; }

BOOL CloseHandle(HANDLE handle) {
  Record(OsCall::CloseHandle, 0, 0, 0, handle);
  return 1;
}

DWORD GetModuleFileNameA(HMODULE, char* path, DWORD size) {
  // Keeps one byte for the terminator, so size must be at least 1. A longer path is cut: with size
  // 10, nine characters are copied and 9 is returned.
  std::size_t length = std::min<std::size_t>(Fake.ModulePath.size(), size - 1);
  std::memcpy(path, Fake.ModulePath.data(), length);
  path[length] = '\0';
  return static_cast<DWORD>(length);
}

// The real image base of the test program, so that offsets are those of the
// code under test.
BOOL GetModuleHandleExA(DWORD, LPCSTR name, HMODULE* module) {
  Dl_info info;
  // The name is passed on as an address inside the image, not read as text; dladdr returns 0 when
  // no loaded object contains it.
  if (Fake.ModuleUnknown || dladdr(name, &info) == 0) {
    *module = nullptr;
    return 0;
  }
  *module = info.dli_fbase;
  return 1;
}

BOOL MessageBeep(UINT type) {
  Record(OsCall::MessageBeep, type);
  return 1;
}

HANDLE GetProcessHeap() { return Handle(2); }

LPVOID HeapAlloc(HANDLE, DWORD, SIZE_T size) {
  // Counts every attempt, failed ones included, so a set of 1 and 2 fails the first two requests
  // and lets the third through.
  if (Fake.HeapFailures.count(++Fake.HeapAllocs) != 0) {
    return nullptr;
  }
  void* block = std::malloc(size);
  Fake.HeapBlocks += block != nullptr;
  return block;
}

BOOL HeapFree(HANDLE, DWORD, LPVOID block) {
  // Freeing null is allowed and leaves the balance unchanged, matching HeapAlloc, which counts
  // only blocks it really gave out.
  Fake.HeapBlocks -= block != nullptr;
  std::free(block);
  return 1;
}

void PrepareProcess() {}

void OfferFailureToSystem(const void*) { Record(OsCall::OfferFailure, 0); }

bool CloseStandardOutput() {
  Record(OsCall::CloseStandardOutput, 0);
  return !Fake.CloseFails;
}
