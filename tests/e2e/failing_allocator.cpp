// Preloaded into the program to make its allocations fail. Counts the
// allocations made from its own start-up on (those of the dynamic loader
// before it are not the program's) and, as the environment asks:
//   FAILING_ALLOCATOR_FAIL=K     makes the Kth allocation fail,
//   FAILING_ALLOCATOR_ONWARD=1   and every one after it too,
//   FAILING_ALLOCATOR_COUNT=PATH writes the number made into PATH at exit.
// Everything here must work without the heap it stands in front of.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

bool Counting = false;
unsigned long Made = 0;
unsigned long FailAt = 0;
bool FailOnward = false;
const char* CountPath = nullptr;

unsigned long Number(const char* text) {
  unsigned long value = 0;
  for (; text && *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<unsigned long>(*text - '0');
  }
  return value;
}

__attribute__((constructor)) void Start() {
  FailAt = Number(std::getenv("FAILING_ALLOCATOR_FAIL"));
  FailOnward = Number(std::getenv("FAILING_ALLOCATOR_ONWARD")) != 0;
  CountPath = std::getenv("FAILING_ALLOCATOR_COUNT");
  Counting = true;
}

__attribute__((destructor)) void Stop() {
  Counting = false;
  if (!CountPath) {
    return;
  }
  char text[24];
  char* end = text + sizeof text;
  char* start = end;
  unsigned long value = Made;
  do {
    *--start = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  int fd = open(CountPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t written = write(fd, start, static_cast<std::size_t>(end - start));
    (void)written;
    close(fd);
  }
}

// Whether this allocation is to fail.
bool Refused() {
  if (!Counting) {
    return false;
  }
  ++Made;
  if (FailAt != 0 && (Made == FailAt || (FailOnward && Made > FailAt))) {
    errno = ENOMEM;
    return true;
  }
  return false;
}

} // namespace

extern "C" {

void* malloc(std::size_t size) { return Refused() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) {
  return Refused() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  return Refused() ? nullptr : __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return Refused() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return Refused() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
  if (Refused()) {
    return ENOMEM;
  }
  void* made = __libc_memalign(alignment, size);
  if (!made) {
    return ENOMEM;
  }
  *block = made;
  return 0;
}

} // extern "C"
