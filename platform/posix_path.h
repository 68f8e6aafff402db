// The path of a running program's file where /proc cannot say it: the path
// it was started by, resolved as the kernel names the file. A file of its
// own, so that a unit test can walk it at each bound of its room.
#pragma once

#include <cstddef>

// The path as the kernel names a running program's file: from the root,
// every symbolic link followed, no "." or "..". Into out, room bytes with
// the terminator, walking in pending, pendingRoom bytes: fixed room, since
// the report that asks must not need memory. False where a part cannot be
// followed or does not fit, out then holding anything within its room.
bool ResolvePath(const char* path, char* out, std::size_t room, char* pending,
                 std::size_t pendingRoom);
