// The byte mapping on its own, the one the tests hold the program to, so
// that the soak can check the program's output against something it did not
// make. Blocks and bells play no part in what lands in the output, so this
// has neither.
#include "mapping.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

void WriteAll(const char* data, std::size_t count) {
  while (count > 0) {
    ssize_t put = write(1, data, count);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::perror("model: write");
      std::exit(1);
    }
    data += put;
    count -= static_cast<std::size_t>(put);
  }
}

} // namespace

int main() {
  constexpr std::size_t BlockSize = 1 << 16;
  std::vector<char> in(BlockSize);
  std::string out;
  // A block of line ends is the largest output a block can make: 3 bytes each.
  out.reserve(3 * BlockSize);
  for (;;) {
    ssize_t got = read(0, in.data(), in.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::perror("model: read");
      return 1;
    }
    if (got == 0) {
      return 0;
    }
    out.clear();
    bool ended = AppendFiltered(std::string_view(in.data(), static_cast<std::size_t>(got)), out);
    WriteAll(out.data(), out.size());
    if (ended) {
      return 0;
    }
  }
}
