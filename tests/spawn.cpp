/*
 * Opens a raw pseudo-terminal, forks a child onto chosen descriptors, and collects what arrives on
 * several descriptors at once. StartChild lays out the argument and environment arrays, then
 * forks; the child goes through Become, which ends in exec or _exit, while the parent gets the
 * pid. Drain works on plain descriptors and knows nothing of the child, so its caller joins the
 * two.
 */
#include "spawn.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

PseudoTerminal OpenPseudoTerminal() {
  PseudoTerminal terminal;
  terminal.Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  const char* name = nullptr;
  // The calls run in this order and stop at the first failure, so errno still belongs to the one
  // that failed.
  if (terminal.Master < 0 || grantpt(terminal.Master) != 0 || unlockpt(terminal.Master) != 0 ||
      !(name = ptsname(terminal.Master))) {
    terminal.Failed = "posix_openpt";
  } else if ((terminal.Slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
    terminal.Failed = "open pseudo-terminal";
  } else {
    termios mode;
    if (tcgetattr(terminal.Slave, &mode) != 0) {
      terminal.Failed = "tcgetattr";
    } else {
      cfmakeraw(&mode);
      if (tcsetattr(terminal.Slave, TCSANOW, &mode) != 0) {
        terminal.Failed = "tcsetattr";
      }
    }
  }
  if (terminal.Failed) {
    // Closing the ends may change errno, which the caller needs to explain Failed.
    int error = errno;
    ClosePseudoTerminal(terminal);
    errno = error;
  }
  return terminal;
}

void ClosePseudoTerminal(PseudoTerminal& terminal) {
  for (int* end : {&terminal.Master, &terminal.Slave}) {
    if (*end >= 0) {
      close(*end);
      *end = -1;
    }
  }
}

namespace {

// The pointers lead into the strings of words, which must outlive them unchanged. The closing null
// is how exec finds the end.
std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) {
    pointers.push_back(word.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// In the child, between fork and exec: whatever fails ends it.
[[noreturn]] void Become(const ChildSetup& setup, char** argv, char** envp) {
  // Comes first, as only a session leader can take a controlling terminal.
  setsid();
  if (setup.Terminal >= 0 &&
      (ioctl(setup.Terminal, TIOCSCTTY, 0) != 0 || fcntl(setup.Terminal, F_SETFD, 0) != 0)) {
    _exit(126);
  }
  for (int target = 0; target < 3; ++target) {
    int fd = setup.Standard[target];
    // Inherited, being -2, passes both arms untouched. For -1, a target that was already closed
    // (EBADF) counts as success.
    if (fd >= 0 ? dup2(fd, target) < 0 : fd == -1 && close(target) != 0 && errno != EBADF) {
      _exit(126);
    }
  }
  if (setup.BeforeExec && !setup.BeforeExec()) {
    _exit(126);
  }
  execvpe(argv[0], argv, envp);
  // Written plainly: a lock of stdio's that another thread held at the fork
  // stays held here.
  const char* reason = std::strerror(errno);
  const char* parts[] = {
      program_invocation_short_name, ": cannot run ", argv[0], ": ", reason, "\n"};
  for (const char* part : parts) {
    if (write(2, part, std::strlen(part)) < 0) {
      break;
    }
  }
  _exit(127);
}

} // namespace

pid_t StartChild(const ChildSetup& setup) {
  // Made before the fork: the child of a threaded parent must not allocate.
  std::vector<std::string> words = setup.Argv;
  std::vector<std::string> environment = setup.Environment.value_or(std::vector<std::string>{});
  std::vector<char*> argv = Pointers(words), envp = Pointers(environment);
  pid_t child = fork();
  if (child == 0) {
    // Become does not return, so only the parent goes on to the return below.
    Become(setup, argv.data(), setup.Environment ? envp.data() : environ);
  }
  return child;
}

Drained Drain(const std::vector<int>& fds, const DrainRules& rules,
              const std::function<bool(std::size_t, const char*, std::size_t)>& take) {
  char block[65536];
  const std::size_t size = std::min(rules.ReadSize, sizeof block);
  // A working copy, in which -1 marks a descriptor as ended; the caller's list and the descriptors
  // themselves are left alone.
  std::vector<int> open = fds;
  std::vector<pollfd> waiting(open.size());
  auto ended = [&] { return std::all_of(open.begin(), open.end(), [](int fd) { return fd < 0; }); };
  while (!ended()) {
    if (rules.Stop && rules.Stop()) {
      return Drained::Stopped;
    }
    for (std::size_t i = 0; i < open.size(); ++i) {
      // poll skips negative descriptors and gives them revents of 0, so indexes keep matching
      // those of fds.
      waiting[i] = {open[i], POLLIN, 0};
    }
    int ready = poll(waiting.data(), waiting.size(), rules.WaitMs);
    // An interrupted or timed-out wait reads nothing and goes round to ask Stop again.
    if (ready < 0 && errno != EINTR) {
      return Drained::Failed;
    }
    for (std::size_t i = 0; ready > 0 && i < open.size(); ++i) {
      if (open[i] < 0 || waiting[i].revents == 0) {
        continue;
      }
      if (rules.Pause.count() > 0) {
        std::this_thread::sleep_for(rules.Pause);
      }
      // One read per ready descriptor each round; bytes beyond size stay queued, and the next poll
      // reports them again.
      ssize_t got = read(open[i], block, size);
      if (got > 0) {
        if (!take(i, block, static_cast<std::size_t>(got))) {
          return Drained::Stopped;
        }
      } else if (got == 0 || errno == EIO) {
        open[i] = -1;
      } else if (errno != EINTR && errno != EAGAIN) {
        return Drained::Failed;
      }
    }
  }
  return Drained::Ended;
}
