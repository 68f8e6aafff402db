// The byte mapping on its own, written apart from the program so that the
// soak can check the program's output against something it did not make:
// bytes 32 to 255 stay, a control byte becomes a space, CR and LF put CR LF
// before that space, and the input ends at the first byte 26. Blocks and
// bells play no part in what lands in the output, so this has neither.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

void WriteAll(const unsigned char* data, std::size_t count) {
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
  std::vector<unsigned char> in(BlockSize);
  // A block of line ends is the largest output a block can make: 3 bytes each.
  std::vector<unsigned char> out(3 * BlockSize);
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
    std::size_t used = 0;
    for (ssize_t i = 0; i < got; ++i) {
      unsigned char value = in[static_cast<std::size_t>(i)];
      if (value == 26) {
        WriteAll(out.data(), used);
        return 0;
      }
      if (value >= 32) {
        out[used++] = value;
        continue;
      }
      if (value == '\r' || value == '\n') {
        out[used++] = '\r';
        out[used++] = '\n';
      }
      out[used++] = ' ';
    }
    WriteAll(out.data(), used);
  }
}
