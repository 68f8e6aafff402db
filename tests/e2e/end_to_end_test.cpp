// The built program run as a user's shell would run it, over real files,
// pipes, sockets and terminals. --program names the executable, --launcher
// optionally a program that starts it (for the Windows build, wine), and
// --leg which platform's expectations apply.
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

enum class In { File, Pipe, NonBlockingPipe, Closed, WriteOnly, Directory, ResetSocket };
enum class Out { File, Pipe, Closed, DevFull, GonePipe, Terminal };

struct Options {
  std::vector<std::string> Arguments;
  std::vector<std::string> Environment;
  // Gives the program a terminal of its own as controlling terminal.
  bool ControllingTerminal = false;
  rlim_t FileSizeLimit = RLIM_INFINITY;
  // Words put before the program, such as a tracer that injects faults.
  std::vector<std::string> Prefix;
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
  std::string outPath;

  switch (in) {
  case In::File: {
    std::string path = scratch.File("in");
    WriteFileAt(path, input);
    childIn = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    break;
  }
  case In::Pipe:
  case In::NonBlockingPipe: {
    int fds[2];
    pipe2(fds, O_CLOEXEC);
    childIn = fds[0];
    feed = fds[1];
    if (in == In::NonBlockingPipe) {
      fcntl(childIn, F_SETFL, fcntl(childIn, F_GETFL) | O_NONBLOCK);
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
  words.push_back(Program);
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
        linger reset{1, 0};
        setsockopt(feed, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else {
        WriteAll(feed, input);
      }
      close(feed);
    });
  }

  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the program did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  outcome.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  if (feeder.joinable()) {
    feeder.join();
  }
  if (in == In::NonBlockingPipe) {
    outcome.InputStillNonBlocking = (fcntl(childIn, F_GETFL) & O_NONBLOCK) != 0;
  }
  if (childIn >= 0) {
    close(childIn);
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
  outcome.Output = out == Out::File ? ReadFile(outPath) : output;
  outcome.Error = error;
  outcome.Terminal = terminal;
  return outcome;
}

struct Expect {
  int ExitCode;
  std::string Output;
  // The message of the report expected after the output, if any; the
  // report's module name depends on the leg, known only once tests run.
  std::string ReportMessage = "";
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
  Case& NotUnderWine() {
    LinuxOnly = true;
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
};

const std::string SampleText = Text(20000, 1);
const std::string SampleBinary = Binary(70000, 2);
const std::string Short = "short\toutput\n";
const std::string Long = Text(5000, 3);

std::vector<Case> Cases() {
  Options ignored;
  ignored.Arguments = {"--help", "-", "/etc/passwd"};
  ignored.Environment = {"LC_ALL=C.UTF-8", "LANG=tr_TR.UTF-8", "POSIXLY_CORRECT=1"};
  Options sizeLimit;
  sizeLimit.FileSizeLimit = 200;
  return {
      Case("TextFileToFile", In::File, Out::File, SampleText, {0, Filtered(SampleText)}),
      Case("BinaryPipeToPipe", In::Pipe, Out::Pipe, SampleBinary, {0, Filtered(SampleBinary)}),
      Case("TextFileToPipe", In::File, Out::Pipe, SampleText, {0, Filtered(SampleText)}),
      Case("BinaryPipeToFile", In::Pipe, Out::File, SampleBinary, {0, Filtered(SampleBinary)}),
      Case("EmptyInput", In::Pipe, Out::File, "", {0, ""}),
      Case("EndMarkerOnly", In::File, Out::File, "\x1a", {0, ""}),
      Case("EndMarkerStopsTheInput", In::Pipe, Out::Pipe,
           "ab\x1a"
           "cd\n",
           {0, "ab"}),
      Case("EndMarkerFirstInThirdBlock", In::File, Out::File,
           std::string(256, 'q') + "\x1a" + SampleText, {0, std::string(256, 'q')}),
      Case("ClosedInput", In::Closed, Out::File, "", {1, "", "I/O error 104."})
          .OnWindows({1, "", "I/O error 1."}),
      Case("WriteOnlyInput", In::WriteOnly, Out::File, "", {1, "", "I/O error 6."}),
      Case("DirectoryAsInput", In::Directory, Out::Pipe, "", {1, "", "File access denied."})
          .OnWindows({1, "", "I/O error 1."}),
      Case("ClosedOutput", In::Pipe, Out::Closed, Short, {1, ""}),
      Case("DevFullShortOutput", In::Pipe, Out::DevFull, Short, {1, ""}),
      Case("DevFullLongOutput", In::Pipe, Out::DevFull, Long, {1, ""}),
      Case("GonePipeShortOutput", In::Pipe, Out::GonePipe, Short, {1, ""}),
      Case("GonePipeLongOutput", In::Pipe, Out::GonePipe, Long, {1, ""}),
      Case("ArgumentsAndEnvironmentIgnored", In::Pipe, Out::Pipe, Short, {0, Filtered(Short)})
          .With(ignored),
      Case("FileSizeLimitReachedMidRun", In::Pipe, Out::File, std::string(300, 'f'),
           {1, std::string(200, 'f')})
          .With(sizeLimit)
          .NotUnderWine(),
      Case("SocketResetByPeer", In::ResetSocket, Out::Pipe, std::string(200, 'r'),
           {1, std::string(200, 'r'), "I/O error 31."})
          .NotUnderWine(),
      Case("NonBlockingInput", In::NonBlockingPipe, Out::Pipe, SampleText,
           {0, Filtered(SampleText)})
          .NotUnderWine(),
  };
}

Options WithTerminal() {
  Options options;
  options.ControllingTerminal = true;
  return options;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.Name; }

class EndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(EndToEnd, OutputAndExitCode) {
  const Case& c = GetParam();
  if (WindowsLeg && c.LinuxOnly) {
    GTEST_SKIP() << "not hosted under Wine";
  }
  const Expect& expect = WindowsLeg && c.Windows ? *c.Windows : c.Linux;
  Outcome outcome = RunProgram(c.Input, c.Output, c.Data, c.Run);
  EXPECT_EQ(outcome.ExitCode, expect.ExitCode);
  std::string report = expect.ReportMessage.empty() ? "" : Report(expect.ReportMessage);
  EXPECT_EQ(MaskOffsets(outcome.Output), expect.Output + report);
  EXPECT_EQ(outcome.Error, "");
  if (c.Input == In::NonBlockingPipe) {
    EXPECT_TRUE(outcome.InputStillNonBlocking);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.Name);
                         });

// At a terminal: every byte is pushed out as it is processed, and each beep
// rings on the controlling terminal before the bytes of its control byte.
class TerminalTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (WindowsLeg) {
      GTEST_SKIP() << "Wine's console adds bytes of its own";
    }
  }
};

TEST_F(TerminalTest, BeepsRingBeforeTheBytesOfTheirControlByte) {
  Outcome outcome = RunProgram(In::Pipe, Out::Terminal,
                               "a\tb\r\nc\x1a"
                               "d");
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(outcome.Terminal, "a\a b\a\r\n \a\r\n c");
  EXPECT_EQ(outcome.Error, "");
}

TEST_F(TerminalTest, BeepsRingOnTheTerminalAndNeverReachARedirectedOutput) {
  Outcome outcome = RunProgram(In::Pipe, Out::Pipe, std::string("x\0y\n", 4), WithTerminal());
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(outcome.Output, "x y\r\n ");
  EXPECT_EQ(outcome.Terminal, "\a\a");
}

TEST_F(TerminalTest, ClosedOutputIsNotReplacedByTheTerminalTheBeepOpens) {
  // The line feed beeps before standard output is first opened.
  Outcome outcome = RunProgram(In::Pipe, Out::Closed, "\nab", WithTerminal());
  EXPECT_EQ(outcome.ExitCode, 1);
  EXPECT_EQ(outcome.Terminal, "\a");
  EXPECT_EQ(outcome.Error, "");
}

// Faults of the system calls themselves, injected by strace into the real
// program. strace does not run an injected call, so a write it answers with a
// count has written nothing: what is missing from the output shows where the
// next write resumed.
std::string Strace() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return "";
}

struct Calls {
  int ReadsBefore = 0;  // reads before the first read of standard input
  int WritesBefore = 0; // writes before the first write to standard output
  int Polls = 0;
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
       {0, filtered.substr(0, 128) + filtered.substr(158)}},
      {"InterruptedReadsAndWritesAreRetried",
       Out::Pipe,
       Sequence,
       [](const Calls& c) {
         return std::vector<std::string>{
             "-e", "inject=read:error=EINTR" + When(c.ReadsBefore + 1, c.ReadsBefore + 3), "-e",
             "inject=write:error=EINTR" + When(c.WritesBefore + 1, c.WritesBefore + 2)};
       },
       {0, filtered}},
      {"WriteThatWouldBlockWaitsOnce",
       Out::Pipe,
       Sequence,
       [](const Calls& c) {
         return std::vector<std::string>{"-e",
                                         "inject=write:error=EAGAIN" + When(c.WritesBefore + 2, 0)};
       },
       {0, filtered},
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
       {1, Filtered(Sequence.substr(0, 256)), "I/O error 31."}},
      {"FullDiskOnTheSecondWriteFailsTheRun",
       Out::File,
       Sequence,
       [](const Calls& c) {
         return std::vector<std::string>{"-e",
                                         "inject=write:error=ENOSPC" + When(c.WritesBefore + 2, 0)};
       },
       // The block that failed is gone; the report follows in the write at exit.
       {1, filtered.substr(0, 128), "I/O error 112."}},
  };
}

class InjectedFault : public ::testing::TestWithParam<Injection> {};

TEST_P(InjectedFault, OutputAndExitCode) {
  const Injection& c = GetParam();
  std::string strace = Strace();
  if (WindowsLeg || strace.empty()) {
    GTEST_SKIP() << "needs strace and the Linux program";
  }
  Scratch scratch;
  std::string plainTrace = scratch.File("plain"), faultyTrace = scratch.File("faulty");
  auto tracer = [&](const std::string& file, std::vector<std::string> rules) {
    Options options;
    options.Prefix = {strace, "-qq", "-o", file, "-e", "trace=read,write,poll"};
    // The leak checker of a sanitized build traces the program itself, which
    // it cannot do while strace does.
    options.Environment = {"ASAN_OPTIONS=detect_leaks=0"};
    options.Prefix.insert(options.Prefix.end(), rules.begin(), rules.end());
    return options;
  };
  Outcome plain = RunProgram(In::File, c.Output, c.Data, tracer(plainTrace, {}));
  ASSERT_EQ(plain.ExitCode, 0);
  Calls before = CountCalls(ReadFile(plainTrace));

  Outcome outcome = RunProgram(In::File, c.Output, c.Data, tracer(faultyTrace, c.Rules(before)));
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
    }
  }
  if (Program.empty() && !GTEST_FLAG_GET(list_tests)) {
    std::fprintf(stderr, "usage: %s --program=PATH [--launcher=PATH] [--leg=linux|windows]\n",
                 argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
