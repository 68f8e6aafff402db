// The system's default beep over POSIX: a BEL byte for each, on the
// controlling terminal, gathered and owed until the terminal takes them.
#include "posix.h"
#include "posix_descriptors.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

std::uint64_t OwedBells = 0;

namespace {

// The terminal that beeps ring on, opened at the first beep: -2 before it,
// -1 when there is none or it failed.
int Terminal = -2;

// A bell per write would cost a system call per control byte, and make the
// terminal take them one by one; they are owed until the terminal takes
// them, in writes of up to a block. Counted, not stored: a terminal stopped
// for a long run owes no memory.
constexpr unsigned BellBlock = 4096;
static_assert((BellBlock & (BellBlock - 1)) == 0, "a block of bells is tested by a mask");

// How long, at exit, the program goes on offering owed bells to a terminal
// that takes none of them; each bell taken starts the wait again.
constexpr int BellPatienceMs = 1000;

// Its own loop, not WriteFile's: a bell is no output of the program's. The
// terminal is non-blocking, so that one whose output the user stopped
// (Ctrl-S) never holds up the data; a bell it does not take at once stays
// owed. A terminal that fails, as one hung up does, rings no more bells for
// the rest of the run, as one that cannot be rung. An interruption is
// retried, though with no handler of the program's none comes but from a
// tracer.
void GiveBells() {
  // Made here rather than kept in the image, whose size shows in the peak
  // resident size of every run, rung or not.
  // The debt only shrinks here, so the first write is the largest.
  char bells[BellBlock];
  std::memset(bells, 7, OwedBells < BellBlock ? static_cast<std::size_t>(OwedBells) : BellBlock);
  while (OwedBells > 0) {
    std::size_t size = OwedBells < BellBlock ? static_cast<std::size_t>(OwedBells) : BellBlock;
    ssize_t put = ::write(Terminal, bells, size);
    if (put > 0) {
      OwedBells -= static_cast<std::uint64_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put == 0 || WouldBlock(errno)) {
      return;
    } else {
      ::close(Terminal);
      Terminal = -1;
      OwedBells = 0;
      return;
    }
  }
}

long long MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Gives the terminal all the owed bells, waiting while it is slow, up to
// patience milliseconds in which it takes none; a negative patience waits
// as long as it takes.
void GiveBellsWaiting(int patience) {
  long long deadline = MonotonicMs() + patience;
  for (;;) {
    std::uint64_t before = OwedBells;
    GiveBells();
    // A terminal that failed owes nothing more.
    if (OwedBells == 0) {
      return;
    }
    long long now = MonotonicMs();
    if (OwedBells < before) {
      deadline = now + patience;
    }
    if (patience >= 0 && now >= deadline) {
      return;
    }
    pollfd entry{Terminal, POLLOUT, 0};
    if (poll(&entry, 1, patience < 0 ? -1 : static_cast<int>(deadline - now)) < 0 &&
        errno != EINTR) {
      return;
    }
  }
}

// The first beep opens the terminal.
CTRLFILTER_NOINLINE BOOL OpenTerminalAndBeep() {
  // With standard output closed the terminal would take descriptor 1 and
  // the filtered bytes would go to it; keep it clear of 0 to 2. The
  // description is the program's own, so its flag changes nothing for
  // anyone else.
  Terminal = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (Terminal >= 0 && Terminal <= 2) {
    int moved = fcntl(Terminal, F_DUPFD_CLOEXEC, 3);
    ::close(Terminal);
    Terminal = moved;
  }
  if (Terminal < 0) {
    Terminal = -1;
    return 0;
  }
  ++OwedBells;
  return 1;
}

} // namespace

// Bells ring before the program might wait, or before bytes of its own
// appear where they could be seen: their order against a terminal's output
// stays that of the beeps against the writes as far as the terminal takes
// them. Before the program's own output to the terminal they ring, each
// before its byte, even when the terminal is slow to take them: a write
// there would wait for it just the same.
void GiveBellsUnlessRegularFile(int fd) {
  const TDescriptorFacts& facts = FactsOf(fd);
  if (fd == 1 && facts.ControllingTerminal) {
    GiveBellsWaiting(-1);
  } else if (!facts.RegularFile) {
    GiveBells();
  }
}

// The terminal is opened once and kept; with no controlling terminal the
// beep stays silent for the rest of the run. Called once per control byte,
// so the two common cases come first and cost the least: no terminal, one
// test; a terminal, one more bell owed, and at each block of them an offer
// to the terminal.
BOOL MessageBeep(UINT) {
  if (Terminal == -1) {
    return 0;
  }
  if (Terminal >= 0) [[likely]] {
    if ((++OwedBells & (BellBlock - 1)) == 0) [[unlikely]] {
      GiveBells();
    }
    return 1;
  }
  return OpenTerminalAndBeep();
}

// Past the last write of standard output, the owed bells still go to a
// terminal that takes them, slowly or not; one that takes none for a while
// is given up on, so that a pipeline downstream, which sees the end of its
// input only now, waits no longer.
void GiveOwedBellsAtExit() {
  if (OwedBells != 0) {
    GiveBellsWaiting(BellPatienceMs);
  }
}
