// The filter's own work, without the system: the program's code linked with a
// platform layer of this file's own, which serves standard input from memory
// in the reads the program asks for, takes every write at once and rings no
// bell, so no system call is made while it runs. What is left is what the
// filter does per byte and per block, timed as the CPU time of the thread,
// the best of several runs, on figures far steadier than wall times that are
// mostly system time.
//
//   filter_only FILE [RUNS]
//
// prints bytes in, bytes out, bells, the best run in ms, and the sum of the
// last bytes of its writes.
#include "main_loop.h"
#include "process.h"
#include "winapi.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

std::vector<unsigned char> Input;
std::size_t Taken = 0;
std::uint64_t BytesOut = 0;
std::uint64_t Bells = 0;
// A byte of every block written, printed at the end: the output buffer is
// read, so no store to it can be dropped as dead, at almost no cost.
std::uint64_t Folded = 0;

HANDLE HandleOf(DWORD which) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(which == STD_INPUT_HANDLE    ? 10
                                                             : which == STD_OUTPUT_HANDLE ? 11
                                                                                          : 12));
}

double Milliseconds(const timespec& from, const timespec& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) * 1e3 +
         static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e6;
}

} // namespace

HANDLE GetStdHandle(DWORD which) { return HandleOf(which); }

// Standard output as a file: the buffered path, as in the file to file case.
DWORD GetFileType(HANDLE) { return FILE_TYPE_DISK; }

// Each handle a file of its own.
BOOL GetFileInformationByHandleEx(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS, void* information,
                                  DWORD size) {
  std::memset(information, 0, size);
  std::memcpy(information, &handle, sizeof handle);
  return 1;
}

BOOL ReadFile(HANDLE, void* buffer, DWORD size, DWORD* read, OVERLAPPED*) {
  std::size_t count = Input.size() - Taken;
  if (count > size) {
    count = size;
  }
  std::memcpy(buffer, Input.data() + Taken, count);
  Taken += count;
  *read = static_cast<DWORD>(count);
  return 1;
}

BOOL WriteFile(HANDLE, const void* buffer, DWORD size, DWORD* written, OVERLAPPED*) {
  Folded += static_cast<const unsigned char*>(buffer)[size - 1];
  BytesOut += size;
  *written = size;
  return 1;
}

DWORD GetLastError() { return 0; }
BOOL CloseHandle(HANDLE) { return 1; }
DWORD GetModuleFileNameA(HMODULE, char* path, DWORD size) {
  if (size > 0) {
    path[0] = '\0';
  }
  return 0;
}
BOOL GetModuleHandleExA(DWORD, LPCSTR, HMODULE*) { return 0; }

// As cheap as the real layer's with no terminal to ring, plus a count.
BOOL MessageBeep(UINT) {
  ++Bells;
  return 0;
}

HANDLE GetProcessHeap() { return nullptr; }
LPVOID HeapAlloc(HANDLE, DWORD, SIZE_T size) { return std::malloc(size); }
BOOL HeapFree(HANDLE, DWORD, LPVOID block) {
  std::free(block);
  return 1;
}
void ExitProcess(UINT code) { std::exit(static_cast<int>(code)); }
void PrepareProcess() {}
void OfferFailureToSystem(const void*) {}
// Nothing to close: the handles are this file's own.
bool CloseStandardOutput() { return true; }

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: filter_only FILE [RUNS]\n");
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  static unsigned char block[1 << 16];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;) {
    Input.insert(Input.end(), block, block + got);
  }
  std::fclose(file);
  int runs = argc > 2 ? std::atoi(argv[2]) : 9;

  double best = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t bells = 0;
  for (int run = 0; run < runs; ++run) {
    Taken = 0;
    BytesOut = 0;
    Bells = 0;
    Folded = 0;
    timespec start;
    timespec end;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    int code = RunFilter();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    if (code != 0) {
      std::fprintf(stderr, "filter_only: the filter failed\n");
      return 1;
    }
    double ms = Milliseconds(start, end);
    if (run == 0 || ms < best) {
      best = ms;
    }
    bytesOut = BytesOut;
    bells = Bells;
  }
  std::printf("%zu %llu %llu %.2f %llu\n", Input.size(), static_cast<unsigned long long>(bytesOut),
              static_cast<unsigned long long>(bells), best,
              static_cast<unsigned long long>(Folded));
  return 0;
}
