// What the end-to-end cases share: the program under test and how to run it
// as a user's shell would, over real files, pipes, sockets and terminals, and
// what its output should be. --program names the executable, --launcher
// optionally a program that starts it (for the Windows build, wine), and
// --leg which platform's expectations apply.
#pragma once

#include "wine_relay.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/resource.h>
#include <vector>

extern std::string Program;
extern std::string Launcher;
extern bool WindowsLeg;
// The library that makes the program's allocations fail, if the build made one.
extern std::string Allocator;
// The program was built with the sanitizers, whose malloc cannot be replaced.
extern bool Sanitized;

// What the filter should make of an input, written independently of it.
std::string Filtered(const std::string& input);

std::string ModuleName();

// The report as it appears, with its code offset masked.
std::string Report(const std::string& message);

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
};
enum class Out {
  File,
  Pipe,
  Closed,
  DevFull,
  GonePipe,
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
};

// Where the bytes that reach standard output can be read back. Elsewhere
// there is nothing to compare, so a case checks what the program did.
bool Captured(Out out);

// Long enough for the slowest leg, well short of the timeout CTest gives a
// test, so that a program that never ends fails its case.
constexpr std::chrono::seconds CaseDeadline(30);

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
  // A file removed once the program has shown it read data.
  std::string RemoveOnceRead;
};

struct Outcome {
  int ExitCode = -1;
  std::string Output;
  std::string Error;
  std::string Terminal;
  bool InputStillNonBlocking = false;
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

std::string ReadAll(int fd);
void WriteAll(int fd, const std::string& data, std::size_t chunk = 1 << 20,
              std::chrono::milliseconds pause = {});
std::string ReadFile(const std::string& path);
void WriteFileAt(const std::string& path, const std::string& data);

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

// Gives the program a terminal of its own as controlling terminal.
Options WithTerminal();

// Reads go to standard input's handle and writes to standard output's, never
// to standard error's: the program talks nowhere else.
void ExpectOwnHandles(const std::vector<TCall>& calls);

// Faults of the system calls themselves, and what a program writes where
// nobody reads, are seen through strace. Where it is missing the cases that
// need it are skipped, except in CI, where they fail.
std::string Strace();

// The words that run the program under strace, writing its trace to file.
Options Traced(const std::string& strace, const std::string& file, const std::string& calls,
               const std::vector<std::string>& rules = {});

// How each write to standard output in a trace ended: the error's name, or
// the count written.
std::vector<std::string> OutputWrites(const std::string& trace);
