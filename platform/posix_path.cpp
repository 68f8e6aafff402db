// Resolving a path in fixed room, for the module's name without /proc.
#include "posix_path.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

// A path being resolved into fixed room: out holds no trailing '/', so that
// the root is the empty path, which a program's file never resolves to;
// pending is what is left to walk, from at. Both buffers are the caller's,
// each of its own room, so that a step past either is a step out of it.
struct TPathWalk {
  char* Out = nullptr;
  std::size_t Room = 0;
  std::size_t Length = 0;
  char* Pending = nullptr;
  std::size_t PendingRoom = 0;
  std::size_t At = 0;

  void DropLastPart() {
    while (Length > 0 && Out[--Length] != '/') {
    }
    Out[Length] = '\0';
  }

  // Walks an empty part, ".", or "..", which name no file of their own.
  bool WalkedThrough(const char* part, std::size_t size) {
    if (size == 2 && part[0] == '.' && part[1] == '.') {
      DropLastPart();
      return true;
    }
    return size == 0 || (size == 1 && part[0] == '.');
  }

  bool Append(const char* part, std::size_t size) {
    if (Length + 1 + size >= Room) {
      return false;
    }
    Out[Length] = '/';
    std::memcpy(Out + Length + 1, part, size);
    Length += 1 + size;
    Out[Length] = '\0';
    return true;
  }

  // The link's text takes the place of the part that named it, before what
  // was left, and is walked from where that part stood, or from the root.
  bool Follow(const char* link, std::size_t text) {
    std::size_t left = std::strlen(Pending + At);
    if (text + left >= PendingRoom) {
      return false;
    }
    std::memmove(Pending + text, Pending + At, left + 1);
    std::memcpy(Pending, link, text);
    At = 0;
    if (link[0] == '/') {
      Length = 0;
      Out[0] = '\0';
    } else {
      DropLastPart();
    }
    return true;
  }
};

} // namespace

bool ResolvePath(const char* path, char* out, std::size_t room, char* pending,
                 std::size_t pendingRoom) {
  TPathWalk walk;
  walk.Out = out;
  walk.Room = room;
  walk.Pending = pending;
  walk.PendingRoom = pendingRoom;
  std::size_t size = std::strlen(path);
  if (size >= pendingRoom) {
    return false;
  }
  std::memcpy(pending, path, size + 1);
  out[0] = '\0';
  if (path[0] != '/') {
    if (getcwd(out, room) == nullptr) {
      return false;
    }
    walk.Length = out[1] == '\0' ? 0 : std::strlen(out);
  }
  char link[PATH_MAX];
  // The system's own bound on the links of one path.
  int links = 0;
  while (walk.Pending[walk.At] != '\0') {
    const char* part = walk.Pending + walk.At;
    std::size_t length = std::strcspn(part, "/");
    walk.At += length == 0 ? 1 : length;
    if (walk.WalkedThrough(part, length)) {
      continue;
    }
    if (!walk.Append(part, length)) {
      return false;
    }
    ssize_t got = ::readlink(out, link, sizeof link);
    if (got < 0 && errno == EINVAL) {
      continue;
    }
    if (got < 0 || ++links > 40 || !walk.Follow(link, static_cast<std::size_t>(got))) {
      return false;
    }
  }
  return true;
}
