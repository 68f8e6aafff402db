// The Windows calls of winapi.h over POSIX, with the semantics the program
// relies on from a synchronous Windows handle. The beep is in posix_bells.cpp.
#include "posix.h"
#include "posix_descriptors.h"
#include "posix_path.h"
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/kcmp.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Errors.

namespace {

thread_local DWORD LastError = 0;

// The one place where errno becomes a Windows code. Anything not listed is
// ERROR_GEN_FAILURE, Windows' code for a device that failed for its own reason.
DWORD WindowsCode(int error) {
  struct Row {
    int Errno;
    DWORD Code;
  };
  static constexpr Row Table[] = {
      {EPIPE, ERROR_NO_DATA},
      {ENOSPC, ERROR_DISK_FULL},
      {EDQUOT, ERROR_DISK_FULL},
      {EFBIG, ERROR_DISK_FULL},
      {EBADF, ERROR_INVALID_HANDLE},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EISDIR, ERROR_ACCESS_DENIED},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
      {EIO, ERROR_GEN_FAILURE},
  };
  const Row* row = std::find_if(std::begin(Table), std::end(Table),
                                [error](const Row& entry) { return entry.Errno == error; });
  return row != std::end(Table) ? row->Code : ERROR_GEN_FAILURE;
}

BOOL Fail() {
  LastError = WindowsCode(errno);
  return 0;
}

} // namespace

DWORD GetLastError() { return LastError; }

// Descriptors.

// The program asks for its three standard handles only.
HANDLE GetStdHandle(DWORD which) {
  const int fd = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : 2;
  if (fcntl(fd, F_GETFD) == -1) {
    Fail();
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}

DWORD GetFileType(HANDLE handle) {
  struct stat info {};
  if (fstat(Descriptor(handle), &info) != 0) {
    Fail();
    return FILE_TYPE_UNKNOWN;
  }
  if (S_ISCHR(info.st_mode)) {
    return FILE_TYPE_CHAR;
  }
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    return FILE_TYPE_PIPE;
  }
  return FILE_TYPE_DISK;
}

// FileIdInfo, the one class the program asks for.
BOOL GetFileInformationByHandleEx(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS, void* information,
                                  DWORD) {
  struct stat info {};
  if (fstat(Descriptor(handle), &info) != 0) {
    return Fail();
  }
  // A socket is a conversation with whoever holds its other end, never a
  // file that reads back what is written to it: it has no identity to
  // compare. A FIFO has one, its node's, and a pipe its own.
  if (S_ISSOCK(info.st_mode)) {
    LastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  auto* id = static_cast<FILE_ID_INFO*>(information);
  *id = FILE_ID_INFO{};
  static_assert(sizeof info.st_ino < sizeof id->FileId.Identifier);
  loop_info64 loop{};
  if (S_ISBLK(info.st_mode) && ioctl(Descriptor(handle), LOOP_GET_STATUS64, &loop) == 0) {
    // A loop device is the file behind it: its bytes are that file's, so
    // that file's identity is the device's, and two loop devices over one
    // file are one file. The kernel gives the file's device as stat would.
    // Laid out as a file's own identity is, below.
    id->VolumeSerialNumber = static_cast<ULONGLONG>(loop.lo_device);
    auto inode = static_cast<decltype(info.st_ino)>(loop.lo_inode);
    std::memcpy(id->FileId.Identifier, &inode, sizeof inode);
  } else if (S_ISBLK(info.st_mode)) {
    // A block device is the same device whatever node names it: its number
    // for the volume, and the bytes past an inode number's filled, so that
    // no file's identity is ever the device's.
    id->VolumeSerialNumber = static_cast<ULONGLONG>(info.st_rdev);
    std::memset(id->FileId.Identifier + sizeof info.st_ino, 0xFF,
                sizeof id->FileId.Identifier - sizeof info.st_ino);
  } else {
    id->VolumeSerialNumber = static_cast<ULONGLONG>(info.st_dev);
    std::memcpy(id->FileId.Identifier, &info.st_ino, sizeof info.st_ino);
  }
  return 1;
}

BOOL CloseHandle(HANDLE handle) {
  // Not retried on EINTR: the descriptor is gone either way on Linux. The
  // failure is CloseHandle's answer; the program's one call does not ask it.
  if (::close(Descriptor(handle)) != 0) {
    return Fail();
  }
  return 1;
}

// Reads and writes.

namespace {

// A non-blocking descriptor is shared with other processes, so its flags stay
// as they are: the call waits until it is ready instead.
bool WaitUntilReady(int fd, short events) {
  pollfd entry{fd, events, 0};
  for (;;) {
    if (poll(&entry, 1, -1) >= 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

// Whether a call that failed with errno is to be made again: an interruption
// is retried, a descriptor that would block is waited for.
bool Retry(int fd, short events) {
  return errno == EINTR || (WouldBlock(errno) && WaitUntilReady(fd, events));
}

// Out of line: the first attempt of a read or a write nearly always succeeds.
// A read fills into, a write takes from.
CTRLFILTER_NOINLINE BOOL TryAgain(int fd, short events, void* into, const void* from, DWORD size,
                                  DWORD* done) {
  while (Retry(fd, events)) {
    ssize_t count = events == POLLIN ? ::read(fd, into, size) : ::write(fd, from, size);
    if (count >= 0) {
      *done = static_cast<DWORD>(count);
      return 1;
    }
  }
  return Fail();
}

// With MSG_TRUNC the count is the whole message's, so a cut one shows.
CTRLFILTER_NOINLINE BOOL ReadMessage(int fd, void* buffer, DWORD size, DWORD* read) {
  for (;;) {
    ssize_t got = ::recv(fd, buffer, size, MSG_TRUNC);
    if (got > static_cast<ssize_t>(size)) {
      *read = size;
      LastError = ERROR_MORE_DATA;
      return 0;
    }
    if (got >= 0) {
      *read = static_cast<DWORD>(got);
      return 1;
    }
    if (!Retry(fd, POLLIN)) {
      return Fail();
    }
  }
}

} // namespace

BOOL ReadFile(HANDLE handle, void* buffer, DWORD size, DWORD* read, OVERLAPPED*) {
  int fd = Descriptor(handle);
  // The bells owed ring first: the program might wait here.
  GiveBellsBefore(fd);
  *read = 0;
  if (FactsOf(fd).KeepsMessages) [[unlikely]] {
    return ReadMessage(fd, buffer, size, read);
  }
  ssize_t got = ::read(fd, buffer, size);
  if (got >= 0) [[likely]] {
    *read = static_cast<DWORD>(got);
    return 1;
  }
  return TryAgain(fd, POLLIN, buffer, nullptr, size, read);
}

// One write that makes progress, or fails: a short count is the caller's to
// go on from, as on Windows.
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD size, DWORD* written, OVERLAPPED*) {
  int fd = Descriptor(handle);
  // The bells owed ring first, before the bytes they belong to can be seen.
  GiveBellsBefore(fd);
  *written = 0;
  ssize_t put = ::write(fd, buffer, size);
  // Apart, so that the caller's test for a short count can fold away.
  if (put == static_cast<ssize_t>(size)) [[likely]] {
    *written = size;
    return 1;
  }
  if (put >= 0) {
    *written = static_cast<DWORD>(put);
    return 1;
  }
  return TryAgain(fd, POLLOUT, nullptr, buffer, size, written);
}

// Module.

namespace {

// Whether text, all that /proc/self/exe says, ends in the kernel's mark of a
// file gone rather than in the file's own name: the mark is the kernel's
// where the file under the whole text is another or none. A program whose
// own name ends so keeps it.
bool MarkedAsGone(const char* text) {
  // The running file opened, not its link's stat: an emulator answers the
  // open for the program's file, where a stat would show its own.
  struct stat named {};
  struct stat running {};
  int file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  bool known = file >= 0 && fstat(file, &running) == 0;
  if (file >= 0) {
    ::close(file);
  }
  return !known || ::stat(text, &named) != 0 || named.st_dev != running.st_dev ||
         named.st_ino != running.st_ino;
}

} // namespace

// The program is a single executable, so every module is the one that
// /proc/self/exe names. The caller always gives room for a path and its
// terminator.
DWORD GetModuleFileNameA(HMODULE, char* path, DWORD size) {
  // Read whole before it is cut to the caller's room, so that the mark of a
  // file deleted or replaced while the program runs is found even then.
  constexpr char Deleted[] = " (deleted)";
  constexpr std::size_t Mark = sizeof Deleted - 1;
  char link[PATH_MAX + sizeof Deleted];
  ssize_t length = ::readlink("/proc/self/exe", link, sizeof link);
  std::size_t end = 0;
  if (length >= 0) {
    end = static_cast<std::size_t>(length);
    if (end >= Mark && std::memcmp(link + end - Mark, Deleted, Mark) == 0 &&
        (end == sizeof link || (link[end] = '\0', MarkedAsGone(link)))) {
      end -= Mark;
    }
  } else {
    // Where /proc cannot be read, as in a chroot or a container with none,
    // the path the program was started by, resolved as /proc would give it,
    // so that a program started through a link is named the same either way.
    // Resolved now, as the report is made: a link changed since the start is
    // followed as it is now. The walk's own room is a buffer of its own.
    const auto* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    char pending[PATH_MAX];
    if (ResolvePath(started, link, sizeof link, pending, sizeof pending)) {
      end = std::strlen(link);
    } else {
      end = std::min(std::strlen(started), sizeof link);
      std::memcpy(link, started, end);
    }
  }
  end = std::min<std::size_t>(end, size - 1);
  std::memcpy(path, link, end);
  path[end] = '\0';
  return static_cast<DWORD>(end);
}

// The linker's mark of the program's ELF header, where its image begins. It
// needs no table of loaded objects, so it holds in a static program too,
// where the C library has none to search.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's name
extern "C" char __ehdr_start[] __attribute__((visibility("hidden")));

// Only what the program asks: the module of an address in its own code.
BOOL GetModuleHandleExA(DWORD, LPCSTR, HMODULE* module) {
  *module = __ehdr_start;
  return 1;
}

// Heap and process.

// One heap, the C library's.
HANDLE GetProcessHeap() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(1)); }

LPVOID HeapAlloc(HANDLE, DWORD, SIZE_T size) { return std::malloc(size); }

BOOL HeapFree(HANDLE, DWORD, LPVOID block) {
  std::free(block);
  return 1;
}

void PrepareProcess() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// Linux has no unhandled-exception filter: the program always reports.
void OfferFailureToSystem(const void*) {}

namespace {

// Whether standard error is the open file of standard output, as 2>&1 makes
// it: the kernel compares the two, and where it will not (a kernel without
// the call, an emulator), one file behind both counts as one.
bool ErrorIsOutput() {
  pid_t self = getpid();
  long same = syscall(SYS_kcmp, self, self, KCMP_FILE, 1, 2);
  if (same >= 0) {
    return same == 0;
  }
  struct stat output {};
  struct stat error {};
  return fstat(1, &output) == 0 && fstat(2, &error) == 0 && output.st_dev == error.st_dev &&
         output.st_ino == error.st_ino;
}

// A close that fails tells of data lost, as a network file system tells a
// write it deferred; a descriptor that was not open tells nothing.
bool Closed(int fd) { return ::close(fd) == 0 || errno == EBADF; }

} // namespace

// Standard error goes with standard output only where it is the same open
// file, or a reader of it would still wait for the end of its input; it goes
// first, so that the close of standard output is the last. Both are closed
// whatever the first one answers.
bool CloseStandardOutput() {
  bool closed = !ErrorIsOutput() || Closed(2);
  return Closed(1) && closed;
}

void ExitProcess(UINT code) {
  GiveOwedBellsAtExit();
  std::exit(static_cast<int>(code));
}
