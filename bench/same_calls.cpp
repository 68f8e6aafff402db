// The reads and writes that ctrlfilter makes on a file or a pipe, with no
// filtering: 128 bytes read at a time, and the output, three bytes for a line
// end and one for any other byte up to the first byte 26, written in blocks
// of 128 and its rest at the end. Only the count of the output is made, not
// its bytes, so what is left is the cost of the calls themselves: the floor of
// the I/O contract for an output longer than the input. ctrlfilter's wall
// time file to file and pipe to pipe is measured against it. It uses only the
// C library.
#include <cstring>
#include <unistd.h>

namespace {

// Whatever lies in it goes out: the system's work on a write does not depend
// on the bytes.
unsigned char Block[128];

bool WriteBlock(std::size_t size) { return write(1, Block, size) == static_cast<ssize_t>(size); }

} // namespace

int main() {
  unsigned char input[128];
  std::size_t waiting = 0;
  for (;;) {
    ssize_t got = read(0, input, sizeof input);
    if (got < 0) {
      return 1;
    }
    const void* marker = std::memchr(input, 26, static_cast<std::size_t>(got));
    const std::size_t taken =
        marker ? static_cast<std::size_t>(static_cast<const unsigned char*>(marker) - input)
               : static_cast<std::size_t>(got);
    std::size_t lineEnds = 0;
    for (std::size_t i = 0; i < taken; ++i) {
      lineEnds += input[i] == '\n' || input[i] == '\r';
    }
    waiting += taken + 2 * lineEnds;
    for (; waiting >= sizeof Block; waiting -= sizeof Block) {
      if (!WriteBlock(sizeof Block)) {
        return 1;
      }
    }
    if (got == 0 || marker) {
      return waiting > 0 && !WriteBlock(waiting) ? 1 : 0;
    }
  }
}
