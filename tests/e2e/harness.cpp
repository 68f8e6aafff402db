#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

std::string Program;
std::string Launcher;
bool WindowsLeg = false;
std::string Allocator;
bool Sanitized = false;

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

bool Captured(Out out) { return out != Out::Closed && out != Out::DevFull && out != Out::GonePipe; }

Scratch::Scratch() {
  const char* base = std::getenv("TMPDIR");
  Path = std::string(base ? base : "/tmp") + "/ctrlfilter-e2e-XXXXXX";
  if (!mkdtemp(Path.data())) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
}

Scratch::~Scratch() {
  for (const std::string& file : Files) {
    unlink(file.c_str());
  }
  rmdir(Path.c_str());
}

std::string Scratch::File(const std::string& name) {
  Files.push_back(Path + "/" + name);
  return Files.back();
}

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

void WriteAll(int fd, const std::string& data, std::size_t chunk, std::chrono::milliseconds pause) {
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

namespace {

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

} // namespace

Outcome RunProgram(In in, Out out, const std::string& input, const Options& options) {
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

Options WithTerminal() {
  Options options;
  options.ControllingTerminal = true;
  return options;
}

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

Options Traced(const std::string& strace, const std::string& file, const std::string& calls,
               const std::vector<std::string>& rules) {
  Options options;
  options.Prefix = {strace, "-qq", "-o", file, "-e", "trace=" + calls};
  // The leak checker of a sanitized build traces the program itself, which
  // it cannot do while strace does.
  options.Environment = {"ASAN_OPTIONS=detect_leaks=0"};
  options.Prefix.insert(options.Prefix.end(), rules.begin(), rules.end());
  return options;
}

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
