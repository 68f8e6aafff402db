// The least a program can do and still make the system calls that the filter
// makes at a terminal: read 128 bytes at a time, a bell on /dev/tty for each
// control byte (the terminal opened at the first one), CR LF in one write
// before the space of a line end, and every output byte in a write of its own.
// The filter's time at a terminal is measured against this. It uses only the
// C library, so its start-up is that of the smallest dynamically linked program.
#include <fcntl.h>
#include <unistd.h>

int main() {
  unsigned char block[128];
  int terminal = -2;
  for (;;) {
    ssize_t got = read(0, block, sizeof block);
    if (got <= 0) {
      return got < 0 ? 1 : 0;
    }
    for (ssize_t i = 0; i < got; ++i) {
      unsigned char value = block[i];
      if (value == 26) {
        return 0;
      }
      if (value < 32) {
        if (terminal == -2) {
          terminal = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        }
        if (terminal >= 0) {
          // A bell that cannot be rung changes nothing in the output.
          [[maybe_unused]] ssize_t rang = write(terminal, "\a", 1);
        }
        if ((value == '\n' || value == '\r') && write(1, "\r\n", 2) != 2) {
          return 1;
        }
        value = ' ';
      }
      if (write(1, &value, 1) != 1) {
        return 1;
      }
    }
  }
}
