// What a descriptor is, over POSIX: learnt at the first question about a
// standard descriptor and kept for the run.
#include "posix_descriptors.h"

#include "attributes.h"

#include <cstddef>
#include <iterator>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TDescriptorFacts StandardFacts[2];

// A terminal is the controlling terminal of this process only when it
// answers with this process's session and is no pseudo-terminal's master. A
// slave, or any other terminal, tells its session only to a process it is
// the controlling terminal of; a master tells that of its slave, whatever
// session that is, and alone tells its slave's number. An emulator that
// answers the session's question without the session (qemu's user mode)
// leaves -1, which is none: there the master's question alone decides.
bool IsControllingTerminal(int fd) {
  pid_t session = -1;
  unsigned int slave = 0;
  return ioctl(fd, TIOCGSID, &session) == 0 && (session == -1 || session == getsid(0)) &&
         ioctl(fd, TIOCGPTN, &slave) != 0;
}

// Out of line, so that its stat buffer stays out of the frames of the calls
// that ask. A question that fails leaves its answer zero, which is no file
// type and no socket type: such a descriptor has none of the facts.
CTRLFILTER_NOINLINE void Learn(TDescriptorFacts& facts, int fd) {
  struct stat info {};
  fstat(fd, &info);
  facts.RegularFile = S_ISREG(info.st_mode);
  int type = 0;
  socklen_t length = sizeof type;
  if (S_ISSOCK(info.st_mode)) {
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
  }
  facts.KeepsMessages = type == SOCK_DGRAM || type == SOCK_SEQPACKET;
  facts.ControllingTerminal = S_ISCHR(info.st_mode) && IsControllingTerminal(fd);
  facts.Known = true;
}

} // namespace

const TDescriptorFacts& FactsOf(int fd) {
  // Standard error's facts are not kept: the report that alone goes there
  // takes it as anything but a file.
  static const TDescriptorFacts Unknown{true, false, false, false};
  if (static_cast<std::size_t>(fd) >= std::size(StandardFacts)) {
    return Unknown;
  }
  TDescriptorFacts& facts = StandardFacts[fd];
  if (!facts.Known) [[unlikely]] {
    Learn(facts, fd);
  }
  return facts;
}
