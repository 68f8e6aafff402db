// The built program run as a user's shell would run it, over real files,
// pipes, sockets and terminals. --program names the executable, --launcher
// optionally a program that starts it (for the Windows build, wine), and
// --leg which platform's expectations apply.
#include "wine_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <poll.h>
#include <random>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string Program;
std::string Launcher;
bool WindowsLeg = false;
// The library that makes the program's allocations fail, if the build made one.
std::string Allocator;
// The program was built with the sanitizers, whose malloc cannot be replaced.
bool Sanitized = false;

// What the filter should make of an input, written independently of it.
std::string Filtered(const std::string& input) {
  std::string output;
  for (unsigned char c : input) {
    if (c == 26) {
      break;
    }
    if (c == 10 || c == 13) {
      output += "\r\n ";
    } else {
      output += c < 32 ? ' ' : static_cast<char>(c);
    }
  }
  return output;
}

std::string ModuleName() { return WindowsLeg ? "ctrlfilter.exe" : "ctrlfilter"; }

// The report as it appears, with its code offset masked.
std::string Report(const std::string& message) {
  return "Exception EInOutError in module " + ModuleName() + " at ########.\n" + message + "\r\n";
}

std::string MaskOffsets(const std::string& output) {
  static const std::regex offset(" at [0-9A-F]{8}\\.\n");
  return std::regex_replace(output, offset, " at ########.\n");
}

std::string Text(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  const std::string words = "the quick brown fox jumps over a lazy dog ";
  while (text.size() < size) {
    unsigned pick = random() % 100;
    if (pick < 3) {
      static const char controls[] = {'\n', '\r', '\t', '\0', 7, 27, 31};
      text += controls[random() % sizeof controls];
    } else {
      text += words[random() % words.size()];
    }
  }
  return text;
}

std::string Binary(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) {
    do {
      c = static_cast<char>(random() & 0xFF);
    } while (c == 26);
  }
  return data;
}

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
bool Captured(Out out) { return out != Out::Closed && out != Out::DevFull && out != Out::GonePipe; }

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
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    Path = std::string(base ? base : "/tmp") + "/ctrlfilter-e2e-XXXXXX";
    if (!mkdtemp(Path.data())) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
  }
  ~Scratch() {
    for (const std::string& file : Files) {
      unlink(file.c_str());
    }
    rmdir(Path.c_str());
  }
  std::string File(const std::string& name) {
    Files.push_back(Path + "/" + name);
    return Files.back();
  }
  std::string Path;

private:
  std::vector<std::string> Files;
};

std::string ReadAll(int fd) {
  std::string data;
  char block[65536];
  for (;;) {
    ssize_t got = read(fd, block, sizeof block);
    if (got > 0) {
      data.append(block, got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return data;
    }
  }
}

void WriteAll(int fd, const std::string& data, std::size_t chunk = 1 << 20,
              std::chrono::milliseconds pause = {}) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t put = write(fd, data.data() + done, std::min(chunk, data.size() - done));
    if (put > 0) {
      done += put;
      if (pause.count() > 0) {
        std::this_thread::sleep_for(pause);
      }
    } else if (put < 0 && errno == EAGAIN) {
      pollfd entry{fd, POLLOUT, 0};
      poll(&entry, 1, 100);
    } else if (put < 0 && errno != EINTR) {
      return; // the program stopped reading; what it read is what counts
    }
  }
}

std::string ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "";
  }
  std::string data = ReadAll(fd);
  close(fd);
  return data;
}

void WriteFileAt(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  WriteAll(fd, data);
  close(fd);
}

// A loopback connection whose far end the test holds.
void Connection(int* near, int* far) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  *near = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(*near, reinterpret_cast<sockaddr*>(&address), sizeof address);
  *far = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
}

Outcome RunProgram(In in, Out out, const std::string& input, const Options& options = {}) {
  Scratch scratch;
  Outcome outcome;
  int childIn = -1, feed = -1, childOut = -1, drain = -1, errPipe[2], master = -1;
  std::string inPath, outPath;

  switch (in) {
  case In::File:
    inPath = scratch.File("in");
    WriteFileAt(inPath, input);
    childIn = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    break;
  case In::DevNull:
    childIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
    break;
  case In::Pipe:
  case In::NonBlockingPipe:
  case In::FilledNonBlockingPipe: {
    int fds[2];
    pipe2(fds, O_CLOEXEC);
    childIn = fds[0];
    feed = fds[1];
    if (in != In::Pipe) {
      fcntl(childIn, F_SETFL, fcntl(childIn, F_GETFL) | O_NONBLOCK);
    }
    if (in == In::FilledNonBlockingPipe) {
      EXPECT_LT(input.size(), static_cast<std::size_t>(fcntl(feed, F_GETPIPE_SZ)));
      WriteAll(feed, input);
      close(feed);
      feed = -1;
    }
    break;
  }
  case In::Closed:
    break;
  case In::WriteOnly:
    childIn = open(scratch.File("in").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    break;
  case In::Directory:
    childIn = open(scratch.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    break;
  case In::ResetSocket:
    Connection(&childIn, &feed);
    break;
  case In::DatagramSocket:
  case In::PacketSocket: {
    int fds[2];
    socketpair(AF_UNIX, (in == In::DatagramSocket ? SOCK_DGRAM : SOCK_SEQPACKET) | SOCK_CLOEXEC, 0,
               fds);
    childIn = fds[0];
    feed = fds[1];
    break;
  }
  }

  switch (out) {
  case Out::File:
    outPath = scratch.File("out");
    childOut = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    break;
  case Out::Pipe:
  case Out::GonePipe: {
    int fds[2];
    pipe2(fds, O_CLOEXEC);
    childOut = fds[1];
    drain = fds[0];
    if (out == Out::GonePipe) {
      close(drain);
      drain = -1;
    }
    break;
  }
  case Out::Closed:
  case Out::Terminal:
    break;
  case Out::DevFull:
    childOut = open("/dev/full", O_WRONLY | O_CLOEXEC);
    break;
  case Out::DevNull:
    childOut = open("/dev/null", O_WRONLY | O_CLOEXEC);
    break;
  case Out::InputReadWrite:
  case Out::InputAppend:
  case Out::InputTruncated: {
    int mode = out == Out::InputReadWrite ? O_RDWR
               : out == Out::InputAppend  ? O_WRONLY | O_APPEND
                                          : O_WRONLY | O_TRUNC;
    outPath = inPath;
    childOut = open(outPath.c_str(), mode | O_CLOEXEC);
    break;
  }
  case Out::CopyOfInput:
    outPath = scratch.File("out");
    WriteFileAt(outPath, input);
    childOut = open(outPath.c_str(), O_WRONLY | O_CLOEXEC);
    break;
  }
  pipe2(errPipe, O_CLOEXEC);

  std::string terminalName;
  if (options.ControllingTerminal || out == Out::Terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master);
    unlockpt(master);
    terminalName = ptsname(master);
  }

  std::vector<std::string> words = options.Prefix;
  if (!Launcher.empty()) {
    words.push_back(Launcher);
  }
  words.push_back(options.Executable.empty() ? Program : options.Executable);
  words.insert(words.end(), options.Arguments.begin(), options.Arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string name(*entry, std::strcspn(*entry, "="));
    bool replaced = false;
    for (const std::string& added : options.Environment) {
      replaced = replaced || added.compare(0, name.size() + 1, name + "=") == 0;
    }
    if (!replaced) {
      environment.push_back(*entry);
    }
  }
  environment.insert(environment.end(), options.Environment.begin(), options.Environment.end());
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  pid_t child = fork();
  if (child == 0) {
    // A session of its own: without a terminal of the test's making, the
    // program has no controlling terminal and its beeps stay silent.
    setsid();
    if (master >= 0) {
      int terminal = open(terminalName.c_str(), O_RDWR);
      termios mode;
      tcgetattr(terminal, &mode);
      cfmakeraw(&mode);
      tcsetattr(terminal, TCSANOW, &mode);
      if (out == Out::Terminal) {
        childOut = terminal;
      }
    }
    if (childIn >= 0) {
      dup2(childIn, 0);
    } else {
      close(0);
    }
    if (childOut >= 0) {
      dup2(childOut, 1);
    } else {
      close(1);
    }
    dup2(errPipe[1], 2);
    if (options.FileSizeLimit != RLIM_INFINITY) {
      rlimit limit{options.FileSizeLimit, options.FileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  close(errPipe[1]);
  if (childOut >= 0) {
    close(childOut);
  }
  // Held here, the read end would keep the feeder writing into a pipe that
  // nobody reads once the program stops early. Only the non-blocking pipe's
  // flags are looked at afterwards.
  bool nonBlocking = in == In::NonBlockingPipe || in == In::FilledNonBlockingPipe;
  if (childIn >= 0 && !nonBlocking) {
    close(childIn);
    childIn = -1;
  }

  std::atomic<std::size_t> received{0};
  std::string output, error, terminal;
  std::thread errorReader([&] { error = ReadAll(errPipe[0]); });
  std::thread outputReader;
  if (drain >= 0) {
    outputReader = std::thread([&] {
      char block[65536];
      for (;;) {
        ssize_t got = read(drain, block, sizeof block);
        if (got > 0) {
          output.append(block, got);
          received += got;
        } else if (got < 0 && errno == EINTR) {
          continue;
        } else {
          return;
        }
      }
    });
  }
  std::thread terminalReader;
  if (master >= 0) {
    terminalReader = std::thread([&] { terminal = ReadAll(master); });
  }
  std::thread feeder;
  if (feed >= 0) {
    feeder = std::thread([&] {
      if (in == In::NonBlockingPipe) {
        WriteAll(feed, input, 1000, std::chrono::milliseconds(5));
      } else if (in == In::ResetSocket) {
        WriteAll(feed, input);
        // Once the program has shown it read the data, reset the connection.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (received < 128 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!options.RemoveOnceRead.empty()) {
          unlink(options.RemoveOnceRead.c_str());
        }
        linger reset{1, 0};
        setsockopt(feed, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else if (!options.Messages.empty()) {
        std::size_t at = 0;
        for (std::size_t size : options.Messages) {
          send(feed, input.data() + at, size, 0);
          at += size;
        }
      } else {
        WriteAll(feed, input);
      }
      close(feed);
    });
  }

  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + CaseDeadline;
  while (waitpid(child, &status, WNOHANG) == 0) {
    // A program that reads back its own output would fill the disk; no case
    // writes a file of this size.
    struct stat written;
    bool runaway =
        !outPath.empty() && stat(outPath.c_str(), &written) == 0 && written.st_size > (1 << 20);
    if (runaway || std::chrono::steady_clock::now() > deadline) {
      // The whole session: a tracer's or launcher's children hold the pipes
      // too, and the readers below wait for every holder to go.
      kill(-child, SIGKILL);
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << (runaway ? "the output file grows without end"
                                : "the program did not end within " +
                                      std::to_string(CaseDeadline.count()) + " s");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  outcome.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  if (childIn >= 0) {
    outcome.InputStillNonBlocking = (fcntl(childIn, F_GETFL) & O_NONBLOCK) != 0;
    close(childIn);
  }
  if (feeder.joinable()) {
    feeder.join();
  }
  errorReader.join();
  close(errPipe[0]);
  if (outputReader.joinable()) {
    outputReader.join();
    close(drain);
  }
  if (terminalReader.joinable()) {
    terminalReader.join();
    close(master);
  }
  outcome.Output = !outPath.empty() ? ReadFile(outPath) : output;
  outcome.Error = error;
  outcome.Terminal = terminal;
  return outcome;
}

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

struct Case {
  Case(const char* name, In input, Out output, std::string data, Expect onLinux)
      : Name(name), Input(input), Output(output), Data(std::move(data)), Linux(std::move(onLinux)) {
  }
  Case& OnWindows(Expect expect) {
    Windows = std::move(expect);
    return *this;
  }
  Case& With(Options options) {
    Run = std::move(options);
    return *this;
  }
  // Only where Wine cannot host the case; the reason goes beside the call.
  Case& NotUnderWine() {
    LinuxOnly = true;
    return *this;
  }
  // Runs the Windows program under the relay trace and checks its calls.
  Case& CallsOnWindows(std::function<void(const std::vector<TCall>&)> check) {
    WindowsCalls = std::move(check);
    return *this;
  }

  const char* Name;
  In Input;
  Out Output;
  std::string Data;
  Expect Linux;
  // The Windows build's outcome where it differs from Linux's.
  std::optional<Expect> Windows;
  Options Run;
  bool LinuxOnly = false;
  std::function<void(const std::vector<TCall>&)> WindowsCalls;
};

const std::string SampleText = Text(20000, 1);
const std::string SampleBinary = Binary(70000, 2);
const std::string Short = "short\toutput\n";
const std::string Long = Text(5000, 3);
const std::string Lines = [] {
  std::string lines;
  for (int i = 0; i < 20; ++i) {
    lines += "line\n";
  }
  return lines;
}();
const std::string Numbers = [] {
  std::string numbers;
  for (int i = 1; i <= 100; ++i) {
    numbers += std::to_string(i) + "\n";
  }
  return numbers;
}();
// Short enough for one read, and its output fills a block before the next.
const std::string LineFeeds(100, '\n');
const char SameFile[] = "Input and output are the same file.";

std::vector<Case> Cases() {
  Options ignored;
  ignored.Arguments = {"--help", "-", "/etc/passwd"};
  ignored.Environment = {"LC_ALL=C.UTF-8", "LANG=tr_TR.UTF-8", "POSIXLY_CORRECT=1"};
  Options sizeLimit;
  sizeLimit.FileSizeLimit = 200;
  const std::string messages = Text(261, 4);
  Options cutMessage, fittingMessages, endingMessages;
  // A last message of a byte 26 ends the input where the cut goes unseen.
  cutMessage.Messages = {60, 201, 1};
  fittingMessages.Messages = {128, 1, 100};
  endingMessages.Messages = {60, 128, 1};
  auto calls = [](std::function<std::string()> shown) {
    return [shown](const std::vector<TCall>& made) { EXPECT_EQ(Shown(made), shown()); };
  };
  // Nothing but the report's write after the call that failed.
  auto failureThenReport = [](std::string failed, std::string message) {
    return [failed, message](const std::vector<TCall>& made) {
      std::string shown = Shown(made);
      std::string tail = failed + ", WriteFile(" + std::to_string(Report(message).size()) +
                         ") failed, ExitProcess(1)";
      std::size_t at = shown.find(failed);
      ASSERT_NE(at, std::string::npos) << shown;
      EXPECT_EQ(shown.substr(at), tail);
    };
  };
  auto nothingWritten = calls([] { return "GetStdHandle(-10), ReadFile(128), ExitProcess(0)"; });
  // Reads of whole blocks from a file and one more that finds the end;
  // writes of full buffers and the rest at exit; one beep per control byte.
  auto blocks = [](const std::string& input, bool fromFile) {
    return [input, fromFile](const std::vector<TCall>& made) {
      std::vector<std::uint64_t> reads = Sizes(made, "ReadFile");
      EXPECT_EQ(reads, std::vector<std::uint64_t>(reads.size(), 128));
      if (fromFile) {
        EXPECT_EQ(reads.size(), (input.size() + 127) / 128 + 1);
      }
      std::vector<std::uint64_t> writes = Sizes(made, "WriteFile");
      std::string output = Filtered(input);
      std::vector<std::uint64_t> expected(output.size() / 128, 128);
      if (output.size() % 128) {
        expected.push_back(output.size() % 128);
      }
      EXPECT_EQ(writes, expected);
      std::string beeps;
      for (const TCall& call : made) {
        beeps += call.Function == "MessageBeep" ? std::to_string(call.Arguments.at(0)) : "";
      }
      std::size_t controls = 0;
      for (unsigned char c : input.substr(0, input.find('\x1a'))) {
        controls += c < 32;
      }
      EXPECT_EQ(beeps, std::string(controls, '0'));
    };
  };
  const std::string controls = std::string("a\0b\x07"
                                           "c\td\re\nf\x1b\x1a\x01",
                                           14);
  return {
      Case("TextFileToFile", In::File, Out::File, SampleText,
           {.ExitCode = 0, .Output = Filtered(SampleText)})
          .CallsOnWindows(blocks(SampleText, true)),
      Case("BinaryPipeToPipe", In::Pipe, Out::Pipe, SampleBinary,
           {.ExitCode = 0, .Output = Filtered(SampleBinary)}),
      Case("TextFileToPipe", In::File, Out::Pipe, SampleText,
           {.ExitCode = 0, .Output = Filtered(SampleText)})
          .CallsOnWindows(blocks(SampleText, true)),
      Case("BinaryPipeToFile", In::Pipe, Out::File, SampleBinary,
           {.ExitCode = 0, .Output = Filtered(SampleBinary)}),
      Case("EmptyInput", In::Pipe, Out::File, "", {.ExitCode = 0, .Output = ""})
          .CallsOnWindows(nothingWritten),
      Case("EndMarkerOnly", In::File, Out::File, "\x1a", {.ExitCode = 0, .Output = ""})
          .CallsOnWindows(nothingWritten),
      Case("EndMarkerStopsTheInput", In::Pipe, Out::Pipe,
           "ab\x1a"
           "cd\n",
           {.ExitCode = 0, .Output = "ab"})
          .CallsOnWindows(calls([] {
            return "GetStdHandle(-10), ReadFile(128), GetStdHandle(-11), GetFileType=3, "
                   "WriteFile(2), ExitProcess(0)";
          })),
      Case("EndMarkerFirstInThirdBlock", In::File, Out::File,
           std::string(256, 'q') + "\x1a" + SampleText,
           {.ExitCode = 0, .Output = std::string(256, 'q')})
          .CallsOnWindows(calls([] {
            return "GetStdHandle(-10), ReadFile(128), GetStdHandle(-11), GetFileType=1, "
                   "ReadFile(128), WriteFile(128), ReadFile(128), WriteFile(128), ExitProcess(0)";
          })),
      Case("ControlBytesBeepOnceEach", In::File, Out::File, controls,
           {.ExitCode = 0, .Output = Filtered(controls)})
          .CallsOnWindows(calls([controls] {
            return "GetStdHandle(-10), ReadFile(128), GetStdHandle(-11), GetFileType=1, "
                   "MessageBeep(0), MessageBeep(0), MessageBeep(0), MessageBeep(0), "
                   "MessageBeep(0), MessageBeep(0), WriteFile(" +
                   std::to_string(Filtered(controls).size()) + "), ExitProcess(0)";
          })),
      Case("LineBreakThatFillsTheBufferIsSplit", In::File, Out::Pipe, std::string(127, 'x') + "\ny",
           {.ExitCode = 0, .Output = Filtered(std::string(127, 'x') + "\ny")})
          .CallsOnWindows(calls([] {
            return "GetStdHandle(-10), ReadFile(128), GetStdHandle(-11), GetFileType=3, "
                   "MessageBeep(0), WriteFile(128), ReadFile(128), ReadFile(128), WriteFile(3), "
                   "ExitProcess(0)";
          })),
      Case("ClosedInput", In::Closed, Out::File, "",
           {.ExitCode = 1, .Output = "", .ReportMessage = "I/O error 104."})
          .OnWindows({.ExitCode = 1, .Output = "", .ReportMessage = "I/O error 1."})
          .CallsOnWindows(calls([] {
            return "GetStdHandle(-10), ReadFile(128) failed, GetStdHandle(-11), GetFileType=1, "
                   "WriteFile(" +
                   std::to_string(Report("I/O error 1.").size()) + "), ExitProcess(1)";
          })),
      Case("WriteOnlyInput", In::WriteOnly, Out::File, "",
           {.ExitCode = 1, .Output = "", .ReportMessage = "I/O error 6."}),
      Case("DirectoryAsInput", In::Directory, Out::Pipe, "",
           {.ExitCode = 1, .Output = "", .ReportMessage = "File access denied."})
          .OnWindows({.ExitCode = 1, .Output = "", .ReportMessage = "I/O error 1."}),
      // Nothing is written to a descriptor the program was not given.
      Case("ClosedOutput", In::Pipe, Out::Closed, Short, {.ExitCode = 1, .OutputWrites = {}}),
      // A character device takes every byte at once: the first fails, and so
      // does the report.
      Case("DevFullShortOutput", In::Pipe, Out::DevFull, Short,
           {.ExitCode = 1, .OutputWrites = {"ENOSPC", "ENOSPC"}})
          // Wine takes /dev/full for a character device too.
          .CallsOnWindows(calls([] {
            return "GetStdHandle(-10), ReadFile(128), GetStdHandle(-11), GetFileType=2, "
                   "WriteFile(1) failed, WriteFile(" +
                   std::to_string(Report("I/O error 112.").size()) + ") failed, ExitProcess(1)";
          })),
      Case("DevFullLongOutput", In::Pipe, Out::DevFull, Long,
           {.ExitCode = 1, .OutputWrites = {"ENOSPC", "ENOSPC"}}),
      // Into a pipe, a short output goes at exit, where a failure has nowhere
      // to be reported; a long one fails at its first block, and the report
      // after it at exit.
      Case("GonePipeShortOutput", In::Pipe, Out::GonePipe, Short,
           {.ExitCode = 1, .OutputWrites = {"EPIPE"}})
          .CallsOnWindows(calls([] {
            return "GetStdHandle(-10), ReadFile(128), GetStdHandle(-11), GetFileType=3, "
                   "MessageBeep(0), MessageBeep(0), ReadFile(128), WriteFile(" +
                   std::to_string(Filtered(Short).size()) + ") failed, ExitProcess(1)";
          })),
      Case("GonePipeLongOutput", In::Pipe, Out::GonePipe, Long,
           {.ExitCode = 1, .OutputWrites = {"EPIPE", "EPIPE"}})
          .CallsOnWindows(failureThenReport("WriteFile(128) failed", "I/O error 233.")),
      Case("ArgumentsAndEnvironmentIgnored", In::Pipe, Out::Pipe, Short,
           {.ExitCode = 0, .Output = Filtered(Short)})
          .With(ignored),
      Case("FileSizeLimitReachedMidRun", In::Pipe, Out::File, std::string(300, 'f'),
           {.ExitCode = 1, .Output = std::string(200, 'f')})
          .With(sizeLimit)
          // Wine leaves SIGXFSZ at its default, so the limit kills the process
          // instead of failing its write.
          .NotUnderWine(),
      // Wine reports a connection reset as 233, a pipe with no one at its other end.
      Case("SocketResetByPeer", In::ResetSocket, Out::Pipe, std::string(200, 'r'),
           {.ExitCode = 1, .Output = std::string(200, 'r'), .ReportMessage = "I/O error 31."})
          .OnWindows(
              {.ExitCode = 1, .Output = std::string(200, 'r'), .ReportMessage = "I/O error 233."}),
      Case("NonBlockingInput", In::NonBlockingPipe, Out::Pipe, SampleText,
           {.ExitCode = 0, .Output = Filtered(SampleText)}),
      // A message longer than a block would lose its tail unseen; Windows
      // reports the like of it on a message pipe as ERROR_MORE_DATA. Not
      // under Wine: it reads a Unix socket as a byte stream and drops a cut
      // message's tail itself, so the program is never told.
      Case("DatagramLongerThanABlock", In::DatagramSocket, Out::Pipe, messages + "\x1a",
           {.ExitCode = 1,
            .Output = Filtered(messages.substr(0, 60)),
            .ReportMessage = "I/O error 234."})
          .With(cutMessage)
          .NotUnderWine(),
      Case("PacketLongerThanABlock", In::PacketSocket, Out::Pipe, messages + "\x1a",
           {.ExitCode = 1,
            .Output = Filtered(messages.substr(0, 60)),
            .ReportMessage = "I/O error 234."})
          .With(cutMessage)
          .NotUnderWine(),
      Case("PacketsThatFitABlock", In::PacketSocket, Out::Pipe, messages.substr(0, 229),
           {.ExitCode = 0, .Output = Filtered(messages.substr(0, 229))})
          .With(fittingMessages),
      // A datagram socket has no end of its own: the input ends at a byte 26.
      Case("DatagramsUpToAnEndMarker", In::DatagramSocket, Out::File,
           messages.substr(0, 188) + "\x1a",
           {.ExitCode = 0, .Output = Filtered(messages.substr(0, 188))})
          .With(endingMessages),
      // The input file is left as it was, whatever the way it is the output.
      Case("InputFileAsReadWriteOutput", In::File, Out::InputReadWrite, Lines,
           {.ExitCode = 1, .Output = Lines, .ErrorMessage = SameFile}),
      Case("InputFileAsAppendedOutput", In::File, Out::InputAppend, Numbers,
           {.ExitCode = 1, .Output = Numbers, .ErrorMessage = SameFile}),
      Case("LineFeedsAsTheirOwnReadWriteOutput", In::File, Out::InputReadWrite, LineFeeds,
           {.ExitCode = 1, .Output = LineFeeds, .ErrorMessage = SameFile}),
      Case("LineFeedsAsTheirOwnAppendedOutput", In::File, Out::InputAppend, LineFeeds,
           {.ExitCode = 1, .Output = LineFeeds, .ErrorMessage = SameFile}),
      Case("InputFileEmptiedAsOutput", In::File, Out::InputTruncated, SampleText,
           {.ExitCode = 0, .Output = ""}),
      Case("OtherFileWithTheSameBytesAsOutput", In::File, Out::CopyOfInput, SampleText,
           {.ExitCode = 0, .Output = Filtered(SampleText)}),
      Case("DevNullAsBothEnds", In::DevNull, Out::DevNull, "", {.ExitCode = 0, .Output = ""}),
  };
}

Options WithTerminal() {
  Options options;
  options.ControllingTerminal = true;
  return options;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.Name; }

// Reads go to standard input's handle and writes to standard output's, never
// to standard error's: the program talks nowhere else.
void ExpectOwnHandles(const std::vector<TCall>& calls) {
  std::optional<std::uint64_t> input, output;
  for (const TCall& call : calls) {
    std::uint64_t handle = call.Arguments.empty() ? 0 : call.Arguments[0];
    if (call.Function == "GetStdHandle") {
      EXPECT_TRUE(handle == 0xfffffff6 || handle == 0xfffffff5) << Shown(calls);
      (handle == 0xfffffff6 ? input : output) = call.Result;
    } else if (call.Function == "ReadFile") {
      EXPECT_EQ(input, handle) << Shown(calls);
    } else if (call.Function == "WriteFile" || call.Function == "GetFileType") {
      EXPECT_EQ(output, handle) << Shown(calls);
    }
  }
  ASSERT_FALSE(calls.empty()) << "no calls of the program in the trace";
  EXPECT_EQ(calls.back().Function, "ExitProcess") << Shown(calls);
}

// Faults of the system calls themselves, and what a program writes where
// nobody reads, are seen through strace. Where it is missing the cases that
// need it are skipped, except in CI, where they fail.
std::string Strace() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") {
    ADD_FAILURE() << "strace is needed in CI (CI=true): install it, or these checks are lost";
  }
  return "";
}

// The words that run the program under strace, writing its trace to file.
Options Traced(const std::string& strace, const std::string& file, const std::string& calls,
               const std::vector<std::string>& rules = {}) {
  Options options;
  options.Prefix = {strace, "-qq", "-o", file, "-e", "trace=" + calls};
  // The leak checker of a sanitized build traces the program itself, which
  // it cannot do while strace does.
  options.Environment = {"ASAN_OPTIONS=detect_leaks=0"};
  options.Prefix.insert(options.Prefix.end(), rules.begin(), rules.end());
  return options;
}

// How each write to standard output in a trace ended: the error's name, or
// the count written.
std::vector<std::string> OutputWrites(const std::string& trace) {
  static const std::regex result("^write\\(1, .*\\) += (-1 ([A-Z0-9]+) .*|([0-9]+))$");
  std::vector<std::string> writes;
  std::size_t start = 0;
  while (start < trace.size()) {
    std::size_t end = std::min(trace.find('\n', start), trace.size());
    std::string line = trace.substr(start, end - start);
    start = end + 1;
    std::smatch match;
    if (std::regex_match(line, match, result)) {
      writes.push_back(match[2].matched ? match[2].str() : match[3].str());
    } else if (line.rfind("write(1,", 0) == 0) {
      writes.push_back("unreadable: " + line);
    }
  }
  return writes;
}

class EndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(EndToEnd, OutputAndExitCode) {
  const Case& c = GetParam();
  if (WindowsLeg && c.LinuxOnly) {
    GTEST_SKIP() << "not hosted under Wine";
  }
  const Expect& expect = WindowsLeg && c.Windows ? *c.Windows : c.Linux;
  bool traced = WindowsLeg && c.WindowsCalls;
  Scratch scratch;
  std::string tracePath = scratch.File("trace");
  Options run = c.Run;
  if (traced) {
    // The output is the same under the trace, so one run shows both.
    std::vector<std::string> prefix = TraceToFile(tracePath);
    run.Prefix.insert(run.Prefix.begin(), prefix.begin(), prefix.end());
    run.Environment.push_back(RelayDebugChannels());
  }
  Outcome outcome = RunProgram(c.Input, c.Output, c.Data, run);
  EXPECT_EQ(outcome.ExitCode, expect.ExitCode);
  if (Captured(c.Output)) {
    std::string report = expect.ReportMessage.empty() ? "" : Report(expect.ReportMessage);
    EXPECT_EQ(MaskOffsets(outcome.Output), expect.Output + report);
  }
  if (traced) {
    std::vector<TCall> calls = ProgramCalls(tracePath, Program);
    ExpectOwnHandles(calls);
    c.WindowsCalls(calls);
  } else {
    EXPECT_EQ(MaskOffsets(outcome.Error),
              expect.ErrorMessage.empty() ? "" : Report(expect.ErrorMessage));
  }
  if (c.Input == In::NonBlockingPipe) {
    EXPECT_TRUE(outcome.InputStillNonBlocking);
  }
  if (Captured(c.Output) || WindowsLeg) {
    return;
  }
  // The output is gone, so the writes the program made are what shows it
  // stopped at the first failure and tried its report once.
  std::string strace = Strace();
  if (strace.empty()) {
    return;
  }
  std::string writeTrace = scratch.File("writes");
  Outcome underStrace = RunProgram(c.Input, c.Output, c.Data, Traced(strace, writeTrace, "write"));
  EXPECT_EQ(underStrace.ExitCode, expect.ExitCode);
  EXPECT_EQ(OutputWrites(ReadFile(writeTrace)), expect.OutputWrites);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.Name);
                         });

// At a terminal: every byte is pushed out as it is processed, and each beep
// rings on the controlling terminal before the bytes of its control byte.
// Under Wine the terminal is a console that draws the program's writes with
// escape sequences of its own, and a beep is a sound, never bytes on it.
class TerminalTest : public ::testing::Test {};

std::string Bells(int count) { return WindowsLeg ? "" : std::string(count, '\a'); }

// What the program gave its console, with a bell for each beep: the calls say
// when and how much, the console's own trace says which bytes.
std::string ConsoleText(const std::vector<TCall>& calls, const std::vector<std::string>& writes) {
  std::string text;
  std::size_t next = 0;
  for (const TCall& call : calls) {
    if (call.Function == "MessageBeep") {
      text += '\a';
    } else if (call.Function == "WriteFile") {
      std::string written = next < writes.size() ? writes[next++] : "";
      EXPECT_EQ(written.size(), call.Arguments.at(2)) << "write " << next << ": " << written;
      // One byte a call, so that each shows at once; a line break whole.
      EXPECT_TRUE(written.size() == 1 || written == "\r\n") << written;
      text += written;
    }
  }
  EXPECT_EQ(next, writes.size()) << "the console got writes the program did not make";
  return text;
}

TEST_F(TerminalTest, BeepsRingBeforeTheBytesOfTheirControlByte) {
  const std::string input = "a\tb\r\nc\x1a"
                            "d";
  const std::string shown = "a\a b\a\r\n \a\r\n c";
  if (!WindowsLeg) {
    Outcome outcome = RunProgram(In::Pipe, Out::Terminal, input);
    EXPECT_EQ(outcome.ExitCode, 0);
    EXPECT_EQ(outcome.Terminal, shown);
    EXPECT_EQ(outcome.Error, "");
    return;
  }
  Scratch scratch;
  std::string tracePath = scratch.File("trace");
  Options traced;
  traced.Prefix = TraceToFile(tracePath);
  traced.Environment = {RelayDebugChannels(true)};
  Outcome outcome = RunProgram(In::Pipe, Out::Terminal, input, traced);
  EXPECT_EQ(outcome.ExitCode, 0);
  std::vector<TCall> calls = ProgramCalls(tracePath, Program);
  ExpectOwnHandles(calls);
  EXPECT_NE(Shown(calls).find("GetFileType=2"), std::string::npos) << Shown(calls);
  EXPECT_EQ(ConsoleText(calls, ConsoleWrites(tracePath)), shown) << Shown(calls);
}

TEST_F(TerminalTest, BeepsRingOnTheTerminalAndNeverReachARedirectedOutput) {
  Outcome outcome = RunProgram(In::Pipe, Out::Pipe, std::string("x\0y\n", 4), WithTerminal());
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(outcome.Output, "x y\r\n ");
  EXPECT_EQ(outcome.Terminal, Bells(2));
}

TEST_F(TerminalTest, ClosedOutputIsNotReplacedByTheTerminalTheBeepOpens) {
  // The line feed beeps before standard output is first opened.
  Outcome outcome = RunProgram(In::Pipe, Out::Closed, "\nab", WithTerminal());
  EXPECT_EQ(outcome.ExitCode, 1);
  EXPECT_EQ(outcome.Terminal, Bells(1));
  EXPECT_EQ(outcome.Error, "");
}

// The report names the module after its file, also once that file is gone.
TEST(ModuleName, ReportNamesTheModuleAfterItsFileWasDeleted) {
  if (WindowsLeg) {
    GTEST_SKIP() << "a running program's file cannot be deleted under Wine";
  }
  Scratch scratch;
  Options options;
  options.Executable = scratch.File("ctrlfilter");
  WriteFileAt(options.Executable, ReadFile(Program));
  ASSERT_EQ(chmod(options.Executable.c_str(), 0700), 0);
  options.RemoveOnceRead = options.Executable;
  std::string input(200, 'r');
  Outcome outcome = RunProgram(In::ResetSocket, Out::Pipe, input, options);
  EXPECT_EQ(access(options.Executable.c_str(), F_OK), -1);
  EXPECT_EQ(outcome.ExitCode, 1);
  EXPECT_EQ(MaskOffsets(outcome.Output), input + Report("I/O error 31."));
  EXPECT_EQ(outcome.Error, "");
}

// Memory that runs out anywhere, from start-up to the report, through a
// preloaded allocator that fails the Kth allocation or every one from the Kth
// on. Whatever fails, the program ends with its whole output and exit code 0,
// or with exit code 1 and a report; never by a signal, never with less.
struct Starved {
  const char* Name;
  In Input;
  std::string Data;
  // Whether the input itself fails, so that only a report can end the run.
  bool InputFails;
};

void PrintTo(const Starved& c, std::ostream* out) { *out << c.Name; }

class AllocationFailure : public ::testing::TestWithParam<Starved> {
protected:
  void SetUp() override {
    if (WindowsLeg || Allocator.empty()) {
      GTEST_SKIP() << "needs the Linux program and the preloaded allocator";
    }
    if (Sanitized) {
      GTEST_SKIP() << "the sanitizers replace malloc, so no preloaded allocator sees its calls";
    }
  }
};

TEST_P(AllocationFailure, NeverEndsBySignalOrWithPartOfTheOutput) {
  const Starved& c = GetParam();
  Scratch scratch;
  std::string countFile = scratch.File("count");
  Options counting;
  counting.Environment = {"LD_PRELOAD=" + Allocator, "FAILING_ALLOCATOR_COUNT=" + countFile};
  Outcome plain = RunProgram(c.Input, Out::Pipe, c.Data, counting);
  ASSERT_EQ(plain.ExitCode, c.InputFails ? 1 : 0);
  std::string counted = ReadFile(countFile);
  ASSERT_FALSE(counted.empty()) << "the allocator was not preloaded";
  int allocations = std::stoi(counted);

  const std::regex report("Exception (EInOutError|EOutOfMemory) in module ctrlfilter at "
                          "[0-9A-F]{8}\\.\n(.*)\r\n");
  for (int k = 1; k <= allocations + 3; ++k) {
    for (bool onward : {false, true}) {
      SCOPED_TRACE("allocation " + std::to_string(k) + (onward ? " and on" : " only") + " of " +
                   std::to_string(allocations));
      Options options;
      options.Environment = {"LD_PRELOAD=" + Allocator,
                             "FAILING_ALLOCATOR_FAIL=" + std::to_string(k),
                             std::string("FAILING_ALLOCATOR_ONWARD=") + (onward ? "1" : "0")};
      Outcome outcome = RunProgram(c.Input, Out::Pipe, c.Data, options);
      EXPECT_EQ(outcome.Error, "");
      std::size_t start = std::min(outcome.Output.rfind("Exception "), outcome.Output.size());
      std::string before = outcome.Output.substr(0, start), tail = outcome.Output.substr(start);
      std::smatch match;
      if (outcome.ExitCode == 0 && !c.InputFails) {
        EXPECT_EQ(outcome.Output, Filtered(c.Data));
      } else if (outcome.ExitCode == 1 && std::regex_match(tail, match, report)) {
        // A report may follow only bytes the run would have written anyway.
        EXPECT_EQ(before, Filtered(c.Data).substr(0, before.size()));
        std::string message = match[2];
        if (match[1] == "EOutOfMemory") {
          EXPECT_EQ(message, "Out of memory.");
        } else {
          EXPECT_TRUE(c.InputFails);
          EXPECT_EQ(message, "File access denied.");
        }
      } else {
        ADD_FAILURE() << "exit code " << outcome.ExitCode << " with output "
                      << ::testing::PrintToString(outcome.Output);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, AllocationFailure,
                         ::testing::Values(Starved{"Text", In::Pipe, Text(400, 4), false},
                                           Starved{"DirectoryAsInput", In::Directory, "", true}),
                         [](const ::testing::TestParamInfo<Starved>& info) {
                           return std::string(info.param.Name);
                         });

// Faults of the system calls themselves, injected by strace into the real
// program. strace does not run an injected call, so a write it answers with a
// count has written nothing: what is missing from the output shows where the
// next write resumed.
struct Calls {
  int ReadsBefore = 0;  // reads before the first read of standard input
  int WritesBefore = 0; // writes before the first write to standard output
  int Polls = 0;
  int Reads = 0; // of standard input
  int Writes = 0;
};

// Counts the calls of a trace, so that injections can aim at the program's
// own reads and writes rather than those of the dynamic loader.
Calls CountCalls(const std::string& trace) {
  Calls calls;
  bool readInput = false, wroteOutput = false;
  std::size_t start = 0;
  while (start < trace.size()) {
    std::size_t end = trace.find('\n', start);
    std::string line = trace.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? trace.size() : end + 1;
    if (line.rfind("read(", 0) == 0) {
      readInput = readInput || line.rfind("read(0,", 0) == 0;
      calls.ReadsBefore += !readInput;
      calls.Reads += line.rfind("read(0,", 0) == 0;
    } else if (line.rfind("write(", 0) == 0) {
      wroteOutput = wroteOutput || line.rfind("write(1,", 0) == 0;
      calls.WritesBefore += !wroteOutput;
      calls.Writes += line.rfind("write(1,", 0) == 0;
    } else if (line.rfind("poll(", 0) == 0) {
      ++calls.Polls;
    }
  }
  return calls;
}

struct Injection {
  const char* Name;
  Out Output;
  std::string Data;
  // The -e inject rules, given where the program's own calls begin.
  std::function<std::vector<std::string>(const Calls&)> Rules;
  Expect Result;
  // Checks on the calls the faulty run made.
  std::function<void(const Calls& plain, const Calls& faulty)> Check = nullptr;
  In Input = In::File;
};

void PrintTo(const Injection& c, std::ostream* out) { *out << c.Name; }

std::string When(int first, int last) {
  return ":when=" + std::to_string(first) + (last > first ? ".." + std::to_string(last) : "");
}

const std::string Sequence = [] {
  std::string data;
  for (int i = 0; i < 1000; ++i) {
    data += static_cast<char>('A' + i % 26 + (i % 7 == 0 ? 32 : 0));
  }
  return data;
}();

std::vector<Injection> Injections() {
  std::string filtered = Filtered(Sequence);
  return {
      {"ShortWritesResumeAtTheRightOffset",
       Out::Pipe,
       Sequence,
       [](const Calls& c) {
         return std::vector<std::string>{"-e", "inject=write:retval=10" +
                                                   When(c.WritesBefore + 2, c.WritesBefore + 4)};
       },
       {.ExitCode = 0, .Output = filtered.substr(0, 128) + filtered.substr(158)}},
      {"InterruptedReadsAndWritesAreRetried",
       Out::Pipe,
       Sequence,
       [](const Calls& c) {
         return std::vector<std::string>{
             "-e", "inject=read:error=EINTR" + When(c.ReadsBefore + 1, c.ReadsBefore + 3), "-e",
             "inject=write:error=EINTR" + When(c.WritesBefore + 1, c.WritesBefore + 2)};
       },
       {.ExitCode = 0, .Output = filtered}},
      {"WriteThatWouldBlockWaitsOnce",
       Out::Pipe,
       Sequence,
       [](const Calls& c) {
         return std::vector<std::string>{"-e",
                                         "inject=write:error=EAGAIN" + When(c.WritesBefore + 2, 0)};
       },
       {.ExitCode = 0, .Output = filtered},
       [](const Calls& plain, const Calls& faulty) {
         EXPECT_EQ(faulty.Polls, plain.Polls + 1);
         EXPECT_EQ(faulty.Writes, plain.Writes + 1);
       }},
      {"ReadErrorIsReportedAfterTheOutputSoFar",
       Out::File,
       Sequence,
       [](const Calls& c) {
         return std::vector<std::string>{"-e",
                                         "inject=read:error=EIO" + When(c.ReadsBefore + 3, 0)};
       },
       {.ExitCode = 1,
        .Output = Filtered(Sequence.substr(0, 256)),
        .ReportMessage = "I/O error 31."}},
      {"FullDiskOnTheSecondWriteFailsTheRun",
       Out::File,
       Sequence,
       [](const Calls& c) {
         return std::vector<std::string>{"-e",
                                         "inject=write:error=ENOSPC" + When(c.WritesBefore + 2, 0)};
       },
       // The block that failed is gone; the report follows in the write at exit.
       {.ExitCode = 1, .Output = filtered.substr(0, 128), .ReportMessage = "I/O error 112."}},
      // A real broken pipe or size limit would take the report with it; an
      // injected one leaves the report's own write to go through.
      {"BrokenPipeIsReportedAs232",
       Out::Pipe,
       Sequence,
       [](const Calls& c) {
         return std::vector<std::string>{"-e",
                                         "inject=write:error=EPIPE" + When(c.WritesBefore + 1, 0)};
       },
       {.ExitCode = 1, .Output = "", .ReportMessage = "I/O error 232."}},
      {"FileTooLargeIsReportedAs112",
       Out::File,
       Sequence,
       [](const Calls& c) {
         return std::vector<std::string>{"-e",
                                         "inject=write:error=EFBIG" + When(c.WritesBefore + 1, 0)};
       },
       {.ExitCode = 1, .Output = "", .ReportMessage = "I/O error 112."}},
      {"WriteThatTakesNothingIsReportedAs29",
       Out::Pipe,
       Sequence,
       [](const Calls& c) {
         return std::vector<std::string>{"-e",
                                         "inject=write:retval=0" + When(c.WritesBefore + 1, 0)};
       },
       {.ExitCode = 1, .Output = "", .ReportMessage = "I/O error 29."}},
      {"ReadThatWouldBlockWaitsOnce",
       Out::Pipe,
       Sequence,
       [](const Calls& c) {
         return std::vector<std::string>{"-e",
                                         "inject=read:error=EAGAIN" + When(c.ReadsBefore + 2, 0)};
       },
       {.ExitCode = 0, .Output = filtered},
       [](const Calls& plain, const Calls& faulty) {
         EXPECT_EQ(faulty.Polls, plain.Polls + 1);
         EXPECT_EQ(faulty.Reads, plain.Reads + 1);
       },
       In::FilledNonBlockingPipe},
      {"InterruptedWaitIsRetried",
       Out::Pipe,
       Sequence,
       [](const Calls& c) {
         return std::vector<std::string>{"-e",
                                         "inject=read:error=EAGAIN" + When(c.ReadsBefore + 2, 0),
                                         "-e", "inject=poll:error=EINTR" + When(c.Polls + 1, 0)};
       },
       {.ExitCode = 0, .Output = filtered},
       [](const Calls& plain, const Calls& faulty) {
         EXPECT_EQ(faulty.Polls, plain.Polls + 2);
         EXPECT_EQ(faulty.Reads, plain.Reads + 1);
       },
       In::FilledNonBlockingPipe},
  };
}

class InjectedFault : public ::testing::TestWithParam<Injection> {};

TEST_P(InjectedFault, OutputAndExitCode) {
  const Injection& c = GetParam();
  if (WindowsLeg) {
    GTEST_SKIP() << "injects into the Linux program";
  }
  std::string strace = Strace();
  if (strace.empty()) {
    GTEST_SKIP() << "needs strace";
  }
  Scratch scratch;
  std::string plainTrace = scratch.File("plain"), faultyTrace = scratch.File("faulty");
  const std::string calls = "read,write,poll";
  Outcome plain = RunProgram(c.Input, c.Output, c.Data, Traced(strace, plainTrace, calls));
  ASSERT_EQ(plain.ExitCode, 0);
  Calls before = CountCalls(ReadFile(plainTrace));

  Outcome outcome =
      RunProgram(c.Input, c.Output, c.Data, Traced(strace, faultyTrace, calls, c.Rules(before)));
  std::string report = c.Result.ReportMessage.empty() ? "" : Report(c.Result.ReportMessage);
  EXPECT_EQ(outcome.ExitCode, c.Result.ExitCode);
  EXPECT_EQ(MaskOffsets(outcome.Output), c.Result.Output + report);
  EXPECT_EQ(outcome.Error, "");
  if (c.Check) {
    c.Check(before, CountCalls(ReadFile(faultyTrace)));
  }
}

INSTANTIATE_TEST_SUITE_P(Strace, InjectedFault, ::testing::ValuesIn(Injections()),
                         [](const ::testing::TestParamInfo<Injection>& info) {
                           return std::string(info.param.Name);
                         });

// Bells gathered for the terminal: one per control byte, in few writes, and
// none held back while the program waits for input or for a reader.
class GatheredBellsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (WindowsLeg) {
      GTEST_SKIP() << "the Windows build beeps through the system";
    }
  }
};

TEST_F(GatheredBellsTest, EveryControlByteRingsOnceInFarFewerWritesThanBells) {
  std::string strace = Strace();
  if (strace.empty()) {
    GTEST_SKIP() << "needs strace";
  }
  const std::string input = Text(300000, 7);
  auto controls = static_cast<std::size_t>(std::count_if(
      input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }));
  ASSERT_GT(controls, 5000u);
  Scratch scratch;
  std::string trace = scratch.File("trace");
  Options options = WithTerminal();
  options.Prefix = {strace, "-qq", "-o", trace, "-e", "trace=write"};
  options.Environment = {"ASAN_OPTIONS=detect_leaks=0"};
  Outcome outcome = RunProgram(In::File, Out::File, input, options);
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(outcome.Output, Filtered(input));
  EXPECT_EQ(outcome.Terminal, std::string(controls, '\a'));
  // Every write but those of standard output goes to the terminal.
  std::string calls = ReadFile(trace);
  std::size_t terminalWrites = 0;
  for (std::size_t at = calls.find("write("); at != std::string::npos;
       at = calls.find("write(", at + 1)) {
    terminalWrites += calls.compare(at, 8, "write(1,") != 0;
  }
  EXPECT_GT(terminalWrites, 0u);
  EXPECT_LE(terminalWrites * 1000, controls);
}

// Runs the program with a terminal of its own as controlling terminal and
// makes it wait after its first bell: with outputBlocked, standard input is a
// file and standard output a pipe that is full before the program starts, so
// its first write waits; otherwise standard input is a pipe that stays open
// and standard output a file, so its second read waits. Reads of a file and
// writes to one cannot wait, so the bell must reach the terminal just before
// that one call. Gives up waiting for it after a deadline.
bool BellRingsDuringTheWait(bool outputBlocked) {
  Scratch scratch;
  // A bell and more than a block, so that a write is due.
  const std::string data = "\t" + std::string(300, 'b');
  int input[2] = {-1, -1}, output[2] = {-1, -1};
  if (outputBlocked) {
    std::string path = scratch.File("in");
    WriteFileAt(path, data);
    input[0] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    pipe2(output, O_CLOEXEC);
    std::string filler(1 << 20, 'f');
    fcntl(output[1], F_SETFL, O_NONBLOCK);
    while (write(output[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(output[1], F_SETFL, 0);
  } else {
    pipe2(input, O_CLOEXEC);
    output[1] = open(scratch.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  grantpt(master);
  unlockpt(master);
  std::string terminalName = ptsname(master);
  pid_t child = fork();
  if (child == 0) {
    setsid();
    int terminal = open(terminalName.c_str(), O_RDWR);
    termios mode;
    tcgetattr(terminal, &mode);
    cfmakeraw(&mode);
    tcsetattr(terminal, TCSANOW, &mode);
    dup2(input[0], 0);
    dup2(output[1], 1);
    dup2(terminal, 2);
    std::vector<std::string> words;
    if (!Launcher.empty()) {
      words.push_back(Launcher);
    }
    words.push_back(Program);
    std::vector<char*> argv;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(input[0]);
  close(output[1]);
  if (input[1] >= 0) {
    WriteAll(input[1], data);
  }
  bool rang = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!rang && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{master, POLLIN, 0};
    char block[256];
    if (poll(&entry, 1, 50) > 0) {
      ssize_t got = read(master, block, sizeof block);
      rang = got > 0 && std::string(block, got).find('\a') != std::string::npos;
    }
  }
  if (input[1] >= 0) {
    close(input[1]);
  }
  std::thread drainer([&] {
    if (output[0] >= 0) {
      ReadAll(output[0]);
      close(output[0]);
    }
  });
  int status = 0;
  waitpid(child, &status, 0);
  drainer.join();
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return rang;
}

TEST_F(GatheredBellsTest, BellIsNotHeldBackWhileTheInputIsAwaited) {
  EXPECT_TRUE(BellRingsDuringTheWait(false));
}

TEST_F(GatheredBellsTest, BellIsNotHeldBackWhileTheOutputIsAwaited) {
  EXPECT_TRUE(BellRingsDuringTheWait(true));
}

} // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Pipes the program stops reading must not end the test run.
  signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      std::string prefix = std::string(name) + "=";
      if (argument.rfind(prefix, 0) == 0) {
        return argument.substr(prefix.size());
      }
      return std::nullopt;
    };
    if (auto program = value("--program")) {
      Program = *program;
    } else if (auto launcher = value("--launcher")) {
      Launcher = *launcher;
    } else if (auto leg = value("--leg")) {
      WindowsLeg = *leg == "windows";
    } else if (auto allocator = value("--allocator")) {
      Allocator = *allocator;
    } else if (argument == "--sanitized") {
      Sanitized = true;
    }
  }
  if (Program.empty() && !GTEST_FLAG_GET(list_tests)) {
    std::fprintf(stderr, "usage: %s --program=PATH [--launcher=PATH] [--leg=linux|windows]\n",
                 argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
