// Starting a program in a session of its own, over descriptors and a
// pseudo-terminal of the caller's making, and reading what it writes to
// them: the end-to-end harness and the bench's runner both run the program
// through these.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A raw pseudo-terminal, so that it passes every byte as written, as a
// program that shows the output byte by byte would see it. Both ends close
// on exec.
struct PseudoTerminal {
  // The end the caller reads.
  int Master = -1;
  // The end a child gets as its controlling terminal.
  int Slave = -1;
  // The call that failed, with errno set, or null.
  const char* Failed = nullptr;
};

PseudoTerminal OpenPseudoTerminal();

// Closes both ends.
void ClosePseudoTerminal(PseudoTerminal& terminal);

// A standard descriptor that the child keeps from its parent.
constexpr int Inherited = -2;

struct ChildSetup {
  // The program, looked up in PATH where it names no folder, and its
  // arguments.
  std::vector<std::string> Argv;
  // In place of the parent's environment.
  std::optional<std::vector<std::string>> Environment;
  // What becomes standard input, output and error: a descriptor, -1 for
  // closed, or Inherited.
  int Standard[3] = {Inherited, Inherited, Inherited};
  // Becomes the controlling terminal of the child's session. It stays open
  // across exec, so that the terminal has a holder until the program ends.
  int Terminal = -1;
  // Runs in the child last before exec; false ends the child with 126.
  std::function<bool()> BeforeExec;
};

// Forks a child in a session of its own, without a controlling terminal
// unless Terminal gives one, so that nothing it does reaches the caller's.
// The child ends with 126 where its set-up fails, and with 127, saying why
// on its standard error, where the program cannot be run. Gives -1 with
// errno where fork fails.
pid_t StartChild(const ChildSetup& setup);

enum class Drained { Ended, Stopped, Failed };

struct DrainRules {
  // The most that one read takes.
  std::size_t ReadSize = 65536;
  // A pause before each read, as a slow reader would make.
  std::chrono::milliseconds Pause{0};
  // The longest one wait for data may last, -1 for no limit; Stop is asked
  // between waits.
  int WaitMs = -1;
  // Asked between waits: true stops the draining.
  std::function<bool()> Stop;
};

// Reads each descriptor to its end, handing take the index of the
// descriptor and what one read gave; take's false stops the draining. A
// pseudo-terminal's master ends with EIO once the last holder of its slave
// has closed it, which is its end, as is a descriptor of -1. The caller
// closes the descriptors: a terminal's master closed is the terminal hung
// up. Failed leaves errno set.
Drained Drain(const std::vector<int>& fds, const DrainRules& rules,
              const std::function<bool(std::size_t, const char*, std::size_t)>& take);
