// What the end-to-end cases share: the program under test and how to run it
// as a user's shell would, over real files, pipes, sockets and terminals, and
// what its output should be. --program names the executable, --launcher
// optionally a program that starts it (for the Windows build, wine), and
// --leg which platform's expectations apply.
#pragma once

#include "mapping.h"
#include "wine_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

extern std::string Program;
extern std::string Launcher;
extern bool WindowsLeg;
// The library that makes the program's allocations fail, if the build made one.
extern std::string Allocator;
// The program was built with the sanitizers, whose malloc cannot be replaced.
extern bool Sanitized;

std::string ModuleName();

// The report as it appears, with its code offset masked.
std::string Report(const std::string& message);

// The report, or nothing where no message is given.
std::string Reported(const std::string& message);

std::string MaskOffsets(const std::string& output);

// Text with a few control bytes in it, and bytes of any value but 26.
std::string Text(std::size_t size, unsigned seed);
std::string Binary(std::size_t size, unsigned seed);

enum class In {
  File,
  Pipe,
  NonBlockingPipe,
  // Holds the whole input, its writer closed, before the program starts: a
  // read never finds it empty unless a test says so.
  FilledNonBlockingPipe,
  Closed,
  WriteOnly,
  Directory,
  ResetSocket,
  // Sockets that keep message boundaries, fed Options::Messages.
  DatagramSocket,
  PacketSocket,
  DevNull,
  // Options::InputPath, as `< path` opens it.
  Path,
};
enum class Out {
  File,
  Pipe,
  Closed,
  DevFull,
  GonePipe,
  // Already full when the program starts, so that its first write waits
  // until the harness reads; what was in it before is not part of the output.
  FullPipe,
  Terminal,
  DevNull,
  // The input file itself, as `1<> in` (read and write, at offset 0),
  // `>> in` and `> in` would open it.
  InputReadWrite,
  InputAppend,
  InputTruncated,
  // Another file that holds the same bytes as the input, written over
  // without being emptied first.
  CopyOfInput,
  // The master side of a pseudo-terminal whose slave is the controlling
  // terminal of another session, which the harness reads.
  OtherSessionsTerminal,
  // The master side of the program's own controlling terminal (which
  // Options::ControllingTerminal gives it): what it writes there is typed
  // at that terminal, and nobody reads it.
  OwnTerminalsMaster,
  // Options::OutputPath, opened for reading and writing as `1<> path` does.
  PathReadWrite,
};

// Where the bytes that reach standard output can be read back. Elsewhere
// there is nothing to compare, so a case checks what the program did.
bool Captured(Out out);

// Long enough for the slowest leg, well short of the timeout CTest gives a
// test, so that a program that never ends fails its case.
constexpr std::chrono::seconds CaseDeadline(30);

// How long a run may be held, within CaseDeadline.
constexpr std::chrono::seconds HoldDeadline(10);

struct Options {
  std::vector<std::string> Arguments;
  std::vector<std::string> Environment;
  // Gives the program a terminal of its own as controlling terminal.
  bool ControllingTerminal = false;
  rlim_t FileSizeLimit = RLIM_INFINITY;
  // Words put before the program, such as a tracer that injects faults.
  std::vector<std::string> Prefix;
  // The sizes of the messages the input is sent in, over a socket that keeps
  // message boundaries.
  std::vector<std::size_t> Messages;
  // Runs this file instead of the program under test.
  std::string Executable;
  // Done to the program's files once it has shown it read data, from a
  // socket that is then reset.
  std::function<void()> OnceRead;
  // Holds the program, the input pipe's writer open once the input is in it
  // and the output pipe unread, until what the terminal shows meets this, or
  // for HoldDeadline at the most; then lets both go.
  std::function<bool(const std::string& terminal)> HoldUntil;
  // Fed once a held program is let go, before the input's end.
  std::string InputAfterHold;
  // Hangs the terminal up as a held program is let go, as a closed terminal
  // window or a dropped line does.
  bool HangUpWhenHeld = false;
  // The program starts with SIGHUP ignored, as under nohup.
  bool IgnoreHangup = false;
  // The terminal's output stopped, as by Ctrl-S, for the whole run.
  bool StopTerminalOutput = false;
  // The harness reads the terminal at most so many bytes every 10 ms, as a
  // slow terminal would take them; 0 reads all as it comes.
  std::size_t TerminalPace = 0;
  // The harness never reads the terminal while the program runs, as a
  // terminal whose reader has stopped: it takes what its buffer holds.
  bool TerminalNeverRead = false;
  // Standard error is standard output's open file, as 2>&1 makes it.
  bool ErrorToOutput = false;
  // The files of In::Path and Out::PathReadWrite.
  std::string InputPath;
  std::string OutputPath;
};

struct Outcome {
  int ExitCode = -1;
  std::string Output;
  std::string Error;
  std::string Terminal;
  bool InputStillNonBlocking = false;
  // Whether Options::HoldUntil was met while the program was held.
  bool HoldMet = false;
  // From the program's start: when it ended, and when the output that the
  // harness reads through a pipe or a terminal came to its end (the end of
  // its input for a reader downstream), or -1 where none was read.
  std::chrono::microseconds Ended{-1};
  std::chrono::microseconds OutputEnded{-1};
};

class Scratch {
public:
  Scratch();
  ~Scratch();
  std::string File(const std::string& name);
  std::string Path;

private:
  std::vector<std::string> Files;
};

// The file, or "" where it cannot be opened; past 64 MiB it fails the case.
std::string ReadFile(const std::string& path);
void WriteFileAt(const std::string& path, const std::string& data);

// Runs the program once over the given ends, fed input, and gives back all
// it did; fails the case when it does not end in CaseDeadline or runs away.
Outcome RunProgram(In in, Out out, const std::string& input, const Options& options = {});

// Written with designated initializers: a field left out keeps its default,
// exit code 0, no output and no report.
struct Expect {
  int ExitCode = 0;
  std::string Output = "";
  // The message of the report expected after the output, if any; the
  // report's module name depends on the leg, known only once tests run.
  std::string ReportMessage = "";
  // The message of the report expected on standard error, if any.
  std::string ErrorMessage = "";
  // Where the output cannot be captured: how each write to standard output
  // ended, as strace shows it (an error's name, or the count written).
  std::vector<std::string> OutputWrites = {};
};

// What a table's case expects on each leg: Linux's outcome, the Windows
// build's where it differs, and whether Wine can host the case at all.
template <typename TCase> struct LegExpectations {
  explicit LegExpectations(Expect onLinux) : Linux(std::move(onLinux)) {}
  TCase& OnWindows(Expect expect) {
    Windows = std::move(expect);
    return static_cast<TCase&>(*this);
  }
  // Only where Wine cannot host the case; the reason goes beside the call.
  TCase& NotUnderWine() {
    LinuxOnly = true;
    return static_cast<TCase&>(*this);
  }
  // What the leg under test expects.
  const Expect& Expected() const { return WindowsLeg && Windows ? *Windows : Linux; }

  Expect Linux;
  std::optional<Expect> Windows;
  bool LinuxOnly = false;
};

// The fixture of a table of such cases, which skips those Wine cannot host.
template <typename TCase> class LegTable : public ::testing::TestWithParam<TCase> {
protected:
  void SetUp() override {
    if (WindowsLeg && this->GetParam().LinuxOnly) {
      GTEST_SKIP() << "not hosted under Wine";
    }
  }
};

// Gives the program a terminal of its own as controlling terminal.
Options WithTerminal();

// Reads go to standard input's handle and writes to standard output's, never
// to standard error's: the program talks nowhere else.
void ExpectOwnHandles(const std::vector<TCall>& calls);

// Faults of the system calls themselves, and what a program writes where
// nobody reads, are seen through strace. Where it is missing, or may not
// trace, the cases that need it are skipped, except in CI, where they fail.
std::string Strace();

// Fails the case in CI, where nothing a case needs may be missing; elsewhere
// the case goes on to skip.
void MissingInCi(const std::string& what);

// The words that run the program under strace, writing its trace to file.
Options Traced(const std::string& strace, const std::string& file, const std::string& calls,
               const std::vector<std::string>& rules = {});

// The lines of a trace.
std::vector<std::string> SplitLines(const std::string& text);

// The descriptor a trace shows the program's terminal for its bells opened
// as ("/dev/tty", with the calls openat and fcntl traced), or -1.
int BellDescriptor(const std::string& trace);

// How each write to standard output in a trace ended: the error's name, or
// the count written.
std::vector<std::string> OutputWrites(const std::string& trace);
