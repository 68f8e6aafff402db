// The Windows calls of winapi.h over POSIX, with the semantics the program
// relies on from a synchronous Windows handle.
#include "winapi.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

thread_local DWORD LastError = 0;

int Descriptor(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }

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
  for (const Row& row : Table) {
    if (row.Errno == error) {
      return row.Code;
    }
  }
  return ERROR_GEN_FAILURE;
}

BOOL Fail() {
  LastError = WindowsCode(errno);
  return 0;
}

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

// What the calls need to know of a descriptor beyond its number, learnt at
// its first use and kept: the standard descriptors go on referring to the
// same file for the whole run.
struct TDescriptor {
  bool Known = false;
  // A datagram or sequenced-packet socket hands out one message per read and
  // discards what does not fit, where a Windows message pipe says so.
  bool KeepsMessages = false;
};

TDescriptor Learn(int fd) {
  TDescriptor descriptor;
  descriptor.Known = true;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) {
    int type = 0;
    socklen_t length = sizeof type;
    descriptor.KeepsMessages = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
                               (type == SOCK_DGRAM || type == SOCK_SEQPACKET);
  }
  return descriptor;
}

TDescriptor Describe(int fd) {
  static TDescriptor Standard[3];
  if (fd < 0 || fd > 2) {
    return Learn(fd);
  }
  if (!Standard[fd].Known) {
    Standard[fd] = Learn(fd);
  }
  return Standard[fd];
}

} // namespace

HANDLE GetStdHandle(DWORD which) {
  int fd;
  if (which == STD_INPUT_HANDLE) {
    fd = 0;
  } else if (which == STD_OUTPUT_HANDLE) {
    fd = 1;
  } else if (which == STD_ERROR_HANDLE) {
    fd = 2;
  } else {
    LastError = ERROR_INVALID_HANDLE;
    return INVALID_HANDLE_VALUE;
  }
  if (fcntl(fd, F_GETFD) == -1) {
    Fail();
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}

DWORD GetFileType(HANDLE handle) {
  struct stat info;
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

// The one class the program asks for.
BOOL GetFileInformationByHandleEx(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS, void* information,
                                  DWORD) {
  struct stat info;
  if (fstat(Descriptor(handle), &info) != 0) {
    return Fail();
  }
  auto* id = static_cast<FILE_ID_INFO*>(information);
  *id = FILE_ID_INFO{};
  id->VolumeSerialNumber = static_cast<ULONGLONG>(info.st_dev);
  static_assert(sizeof info.st_ino <= sizeof id->FileId.Identifier);
  std::memcpy(id->FileId.Identifier, &info.st_ino, sizeof info.st_ino);
  return 1;
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD size, DWORD* read, OVERLAPPED*) {
  int fd = Descriptor(handle);
  bool messages = Describe(fd).KeepsMessages;
  *read = 0;
  for (;;) {
    // With MSG_TRUNC the count is the whole message's, so a cut one shows.
    ssize_t got = messages ? ::recv(fd, buffer, size, MSG_TRUNC) : ::read(fd, buffer, size);
    if (got > static_cast<ssize_t>(size)) {
      *read = size;
      LastError = ERROR_MORE_DATA;
      return 0;
    }
    if (got >= 0) {
      *read = static_cast<DWORD>(got);
      return 1;
    }
    if (errno == EINTR) {
      continue;
    }
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilReady(fd, POLLIN)) {
      continue;
    }
    return Fail();
  }
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD size, DWORD* written, OVERLAPPED*) {
  int fd = Descriptor(handle);
  const char* next = static_cast<const char*>(buffer);
  DWORD done = 0;
  *written = 0;
  while (done < size) {
    ssize_t put = ::write(fd, next + done, size - done);
    if (put > 0) {
      done += static_cast<DWORD>(put);
      *written = done;
      continue;
    }
    // A device that takes nothing and says no error would make this spin;
    // the caller sees the short count instead.
    if (put == 0) {
      return 1;
    }
    if (errno == EINTR) {
      continue;
    }
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilReady(fd, POLLOUT)) {
      continue;
    }
    return Fail();
  }
  return 1;
}

DWORD GetLastError() { return LastError; }

BOOL CloseHandle(HANDLE handle) {
  // Not retried on EINTR: the descriptor is gone either way on Linux.
  if (::close(Descriptor(handle)) != 0) {
    return Fail();
  }
  return 1;
}

// The program is a single executable, so every module is the one that
// /proc/self/exe names.
DWORD GetModuleFileNameA(HMODULE, char* path, DWORD size) {
  if (size == 0) {
    return 0;
  }
  // Read whole before it is cut to the caller's room, so that the mark of a
  // file deleted or replaced while the program runs is found even then.
  constexpr char Deleted[] = " (deleted)";
  char link[PATH_MAX + sizeof Deleted];
  ssize_t length = ::readlink("/proc/self/exe", link, sizeof link);
  if (length < 0) {
    Fail();
    path[0] = '\0';
    return 0;
  }
  std::size_t end = static_cast<std::size_t>(length);
  constexpr std::size_t Mark = sizeof Deleted - 1;
  if (end >= Mark && std::memcmp(link + end - Mark, Deleted, Mark) == 0) {
    end -= Mark;
  }
  end = std::min<std::size_t>(end, size - 1);
  std::memcpy(path, link, end);
  path[end] = '\0';
  return static_cast<DWORD>(end);
}

BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) {
  *module = nullptr;
  Dl_info info;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0 || dladdr(name, &info) == 0) {
    LastError = ERROR_GEN_FAILURE;
    return 0;
  }
  *module = info.dli_fbase;
  return 1;
}

BOOL MessageBeep(UINT) {
  // The terminal is opened once and kept; with no controlling terminal the
  // beep stays silent for the rest of the run.
  static int Terminal = -2;
  if (Terminal == -2) {
    Terminal = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    // With standard output closed the terminal would take descriptor 1 and
    // the filtered bytes would go to it; keep it clear of 0 to 2.
    if (Terminal >= 0 && Terminal <= 2) {
      int moved = fcntl(Terminal, F_DUPFD_CLOEXEC, 3);
      ::close(Terminal);
      Terminal = moved;
    }
  }
  if (Terminal < 0) {
    return 0;
  }
  const char bell = 7;
  return ::write(Terminal, &bell, 1) == 1;
}

// One heap, the C library's.
HANDLE GetProcessHeap() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(1)); }

LPVOID HeapAlloc(HANDLE, DWORD, SIZE_T size) { return std::malloc(size); }

BOOL HeapFree(HANDLE, DWORD, LPVOID block) {
  std::free(block);
  return 1;
}

void ExitProcess(UINT code) { std::exit(static_cast<int>(code)); }

void PrepareProcess() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// Linux has no unhandled-exception filter: the program always reports.
void OfferFailureToSystem(const void*) {}
