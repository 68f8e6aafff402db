#include "harness.h"
#include "spawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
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

bool Captured(Out out) {
  return out != Out::Closed && out != Out::DevFull && out != Out::GonePipe &&
         out != Out::OwnTerminalsMaster;
}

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

std::string Reported(const std::string& message) { return message.empty() ? "" : Report(message); }

namespace {

using Clock = std::chrono::steady_clock;

// How long what the program leaves behind may take to end once it has:
// a launcher's or tracer's own children may hold its pipes a little longer.
constexpr std::chrono::seconds AfterEnd(10);

// No case writes an output file of this size; one that reads back its own
// output would fill the disk.
constexpr off_t FileBound = 1 << 20;

// Far above what any case writes to a pipe or terminal, far below what would
// strain the machine: a program that runs away fails its case instead of
// filling memory.
constexpr std::size_t RecordBound = std::size_t(64) << 20;

// What a run the harness stopped wrote is cut to this: the case has failed
// already, and comparing all of it would take the memory the bounds save.
constexpr std::size_t StoppedRunShown = 4096;

int Open(const std::string& path, int flags) { return open(path.c_str(), flags | O_CLOEXEC, 0600); }

std::string RunsAway(const std::string& what, std::size_t bound) {
  return what + " passed " + std::to_string(bound) + " bytes: the program runs away";
}

// Returns early once the program stops reading: what it read is what counts.
// Gives up at CaseDeadline, so that a reader that never reads cannot hold the
// harness.
void WriteAll(int fd, const std::string& data, std::size_t chunk = 1 << 20,
              std::chrono::milliseconds pause = {}) {
  auto deadline = Clock::now() + CaseDeadline;
  std::size_t done = 0;
  while (done < data.size() && Clock::now() < deadline) {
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
      return;
    }
  }
}

// What one descriptor gives, read on a thread of its own up to RecordBound.
class Recorder {
public:
  // what names it in a failure, such as "output".
  explicit Recorder(std::string what) : What(std::move(what)) {}
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Reads fd, which the recorder then owns and closes; -1 records nothing.
  // With a pace, it takes at most that many bytes every 10 ms, as a slow
  // reader would.
  void Record(int fd, std::size_t pace = 0);
  // Whether it stopped reading at the bound.
  bool Full() const { return Overflowed; }
  // Whether what it holds so far satisfies done, waiting up to within.
  bool Await(const std::function<bool(const std::string&)>& done,
             std::chrono::milliseconds within) const;
  // What it read by the descriptor's end, waiting up to the deadline for
  // it. Fails the case past the bound or the deadline.
  std::string Finish(Clock::time_point deadline);
  // Stops reading and closes the descriptor at once, with what it read so
  // far: a terminal's master closed is the terminal hung up.
  std::string Close();
  // When the descriptor came to its end, or nothing where it has not.
  std::optional<Clock::time_point> EndedAt() const {
    std::lock_guard<std::mutex> hold(Lock);
    return EndTime;
  }

private:
  // Whether the descriptor came to its end.
  bool Read(int fd, std::size_t pace);
  void Stop(Clock::time_point deadline);

  std::string What;
  mutable std::mutex Lock;
  mutable std::condition_variable Grown;
  std::string Text;
  Clock::time_point StopAt = Clock::time_point::max();
  std::atomic<bool> Overflowed{false};
  bool Abandoned = false;
  bool Ended = false;
  std::optional<Clock::time_point> EndTime;
  int Fd = -1;
  std::thread Reader;
};

Recorder::~Recorder() { Stop(Clock::now()); }

void Recorder::Record(int fd, std::size_t pace) {
  if (fd >= 0) {
    Fd = fd;
    Reader = std::thread([this, fd, pace] {
      bool reachedEnd = Read(fd, pace);
      std::lock_guard<std::mutex> hold(Lock);
      if (reachedEnd) {
        EndTime = Clock::now();
      }
      Ended = true;
      Grown.notify_all();
    });
  }
}

bool Recorder::Read(int fd, std::size_t pace) {
  DrainRules rules;
  if (pace != 0) {
    rules.ReadSize = pace;
    rules.Pause = std::chrono::milliseconds(10);
  }
  // Waits that end, so that a descriptor that never ends cannot keep the
  // thread past its deadline.
  rules.WaitMs = 50;
  rules.Stop = [this] {
    std::lock_guard<std::mutex> hold(Lock);
    return Clock::now() > StopAt;
  };
  // Any other failure is the descriptor's end too.
  Drained how = Drain({fd}, rules, [this](std::size_t, const char* data, std::size_t size) {
    std::lock_guard<std::mutex> hold(Lock);
    Text.append(data, size);
    Grown.notify_all();
    // Unread, the writer waits, and the run is stopped.
    Overflowed = Text.size() > RecordBound;
    return !Overflowed;
  });
  if (how == Drained::Stopped && !Overflowed) {
    std::lock_guard<std::mutex> hold(Lock);
    Abandoned = true;
  }
  return how == Drained::Ended;
}

bool Recorder::Await(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> hold(Lock);
  Grown.wait_for(hold, within, [&] { return Ended || done(Text); });
  return done(Text);
}

void Recorder::Stop(Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> hold(Lock);
    StopAt = deadline;
  }
  if (Reader.joinable()) {
    Reader.join();
  }
  if (Fd >= 0) {
    close(Fd);
    Fd = -1;
  }
}

std::string Recorder::Close() {
  Stop(Clock::now());
  Abandoned = false;
  std::string text = std::move(Text);
  Text.clear();
  return text;
}

std::string Recorder::Finish(Clock::time_point deadline) {
  Stop(deadline);
  if (Overflowed) {
    ADD_FAILURE() << RunsAway(What, RecordBound);
  }
  if (Abandoned) {
    ADD_FAILURE() << What << " was still open " << AfterEnd.count() << " s after the program ended";
  }
  return std::move(Text);
}

} // namespace

std::string ReadFile(const std::string& path) {
  Recorder file(path);
  file.Record(Open(path, O_RDONLY));
  return file.Finish(Clock::now() + AfterEnd);
}

void WriteFileAt(const std::string& path, const std::string& data) {
  int fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GE(fd, 0);
  WriteAll(fd, data);
  close(fd);
}

namespace {

// The descriptors of one run: the program's ends, which become its standard
// input, output and error, and the harness's own.
struct Wiring {
  int ChildIn = -1;
  int Feed = -1;
  int ChildOut = -1;
  int Drain = -1;
  int ChildError = -1;
  int ErrorDrain = -1;
  int Master = -1;
  int Slave = -1;
  std::string InPath;
  std::string OutPath;
  // What a full pipe held before the program wrote to it.
  std::size_t Filler = 0;
  // The session whose controlling terminal Out::OtherSessionsTerminal's
  // slave is, and the harness's own hold of its master until the program
  // has ended: the master's last close would hang the slave up and throw
  // away what it had not yet read.
  pid_t OtherSession = -1;
  int OtherMaster = -1;
};

void Pipe(int* read, int* write) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
  }
  *read = fds[0];
  *write = fds[1];
}

void SetFlag(int fd, int flag) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | flag); }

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

// A file that holds data, opened with flags.
int FileOf(const std::string& path, const std::string& data, int flags) {
  WriteFileAt(path, data);
  return Open(path, flags);
}

void SetUpInput(In in, const std::string& input, const Options& options, Scratch& scratch,
                Wiring& wiring) {
  switch (in) {
  case In::File:
    wiring.InPath = scratch.File("in");
    wiring.ChildIn = FileOf(wiring.InPath, input, O_RDONLY);
    break;
  case In::DevNull:
    wiring.ChildIn = Open("/dev/null", O_RDONLY);
    break;
  case In::Path:
    wiring.ChildIn = Open(options.InputPath, O_RDONLY);
    break;
  case In::Pipe:
  case In::NonBlockingPipe:
  case In::FilledNonBlockingPipe:
    Pipe(&wiring.ChildIn, &wiring.Feed);
    if (in != In::Pipe) {
      SetFlag(wiring.ChildIn, O_NONBLOCK);
    }
    if (in == In::FilledNonBlockingPipe) {
      // Written here, before the program starts, so it must fit.
      if (input.size() < static_cast<std::size_t>(fcntl(wiring.Feed, F_GETPIPE_SZ))) {
        WriteAll(wiring.Feed, input);
      } else {
        ADD_FAILURE() << "the input does not fit the pipe";
      }
      close(wiring.Feed);
      wiring.Feed = -1;
    }
    break;
  case In::Closed:
    break;
  case In::WriteOnly:
    wiring.ChildIn = Open(scratch.File("in"), O_WRONLY | O_CREAT);
    break;
  case In::Directory:
    wiring.ChildIn = Open(scratch.Path, O_RDONLY | O_DIRECTORY);
    break;
  case In::ResetSocket:
    Connection(&wiring.ChildIn, &wiring.Feed);
    break;
  case In::DatagramSocket:
  case In::PacketSocket: {
    int fds[2] = {-1, -1};
    socketpair(AF_UNIX, (in == In::DatagramSocket ? SOCK_DGRAM : SOCK_SEQPACKET) | SOCK_CLOEXEC, 0,
               fds);
    wiring.ChildIn = fds[0];
    wiring.Feed = fds[1];
    break;
  }
  }
  // The harness's end only: a feeder that waits can then give up at its
  // deadline.
  if (wiring.Feed >= 0) {
    SetFlag(wiring.Feed, O_NONBLOCK);
  }
}

// A terminal that another session has as its controlling terminal, a
// process that waits in it holding its slave: the program gets the master,
// the harness reads the slave, where what is written to the master arrives.
void OtherSessionsTerminal(Wiring& wiring) {
  PseudoTerminal terminal = OpenPseudoTerminal();
  if (terminal.Failed) {
    ADD_FAILURE() << terminal.Failed << ": " << std::strerror(errno);
    return;
  }
  ChildSetup setup;
  setup.Argv = {"sleep", "60"};
  setup.Terminal = terminal.Slave;
  setup.Standard[0] = setup.Standard[1] = setup.Standard[2] = -1;
  wiring.OtherSession = StartChild(setup);
  if (wiring.OtherSession < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
  wiring.ChildOut = terminal.Master;
  wiring.OtherMaster = fcntl(terminal.Master, F_DUPFD_CLOEXEC, 3);
  wiring.Drain = terminal.Slave;
}

// Fills a pipe through its write end, so that the next write to it waits.
std::size_t Fill(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string filler(static_cast<std::size_t>(fcntl(fd, F_GETPIPE_SZ)), 'f');
  std::size_t filled = 0;
  for (ssize_t put; (put = write(fd, filler.data(), filler.size())) > 0;) {
    filled += put;
  }
  fcntl(fd, F_SETFL, flags);
  return filled;
}

void SetUpOutput(Out out, const std::string& input, const Options& options, Scratch& scratch,
                 Wiring& wiring) {
  switch (out) {
  case Out::File:
    wiring.OutPath = scratch.File("out");
    wiring.ChildOut = Open(wiring.OutPath, O_WRONLY | O_CREAT | O_TRUNC);
    break;
  case Out::Pipe:
  case Out::GonePipe:
  case Out::FullPipe:
    Pipe(&wiring.Drain, &wiring.ChildOut);
    if (out == Out::GonePipe) {
      close(wiring.Drain);
      wiring.Drain = -1;
    } else if (out == Out::FullPipe) {
      wiring.Filler = Fill(wiring.ChildOut);
    }
    break;
  case Out::Closed:
  case Out::Terminal:
  case Out::OwnTerminalsMaster:
    break;
  case Out::DevFull:
  case Out::DevNull:
    wiring.ChildOut = Open(out == Out::DevFull ? "/dev/full" : "/dev/null", O_WRONLY);
    break;
  case Out::InputReadWrite:
  case Out::InputAppend:
  case Out::InputTruncated: {
    int mode = out == Out::InputReadWrite ? O_RDWR
               : out == Out::InputAppend  ? O_WRONLY | O_APPEND
                                          : O_WRONLY | O_TRUNC;
    wiring.OutPath = wiring.InPath;
    wiring.ChildOut = Open(wiring.OutPath, mode);
    break;
  }
  case Out::CopyOfInput:
    wiring.OutPath = scratch.File("out");
    wiring.ChildOut = FileOf(wiring.OutPath, input, O_WRONLY);
    break;
  case Out::OtherSessionsTerminal:
    OtherSessionsTerminal(wiring);
    break;
  case Out::PathReadWrite:
    wiring.ChildOut = Open(options.OutputPath, O_RDWR);
    break;
  }
  Pipe(&wiring.ErrorDrain, &wiring.ChildError);
}

// The harness holds the master; the program gets the slave.
void SetUpTerminal(Wiring& wiring) {
  PseudoTerminal terminal = OpenPseudoTerminal();
  if (terminal.Failed) {
    ADD_FAILURE() << terminal.Failed << ": " << std::strerror(errno);
  }
  wiring.Master = terminal.Master;
  wiring.Slave = terminal.Slave;
}

// The prefix, the launcher, the program and its arguments.
std::vector<std::string> Command(const Options& options) {
  std::vector<std::string> words = options.Prefix;
  if (!Launcher.empty()) {
    words.push_back(Launcher);
  }
  words.push_back(options.Executable.empty() ? Program : options.Executable);
  words.insert(words.end(), options.Arguments.begin(), options.Arguments.end());
  return words;
}

// The harness's environment, with Options::Environment in place of the
// variables it names.
std::vector<std::string> Environment(const Options& options) {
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
  return environment;
}

pid_t Spawn(const Wiring& wiring, bool terminalOut, const Options& options) {
  ChildSetup setup;
  setup.Argv = Command(options);
  setup.Environment = Environment(options);
  // Without a terminal of the test's making, the program has no controlling
  // terminal and its beeps stay silent.
  setup.Terminal = wiring.Slave;
  setup.Standard[0] = wiring.ChildIn;
  setup.Standard[1] = terminalOut ? wiring.Slave : wiring.ChildOut;
  setup.Standard[2] = options.ErrorToOutput ? setup.Standard[1] : wiring.ChildError;
  setup.BeforeExec = [&options, terminal = wiring.Slave] {
    if (options.StopTerminalOutput) {
      tcflow(terminal, TCOOFF);
    }
    if (options.FileSizeLimit != RLIM_INFINITY) {
      rlimit limit{options.FileSizeLimit, options.FileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    signal(SIGPIPE, SIG_DFL);
    signal(SIGHUP, options.IgnoreHangup ? SIG_IGN : SIG_DFL);
    return true;
  };
  pid_t child = StartChild(setup);
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
  return child;
}

void CloseEnd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// The program's ends, which the harness must not hold while it waits: held
// here, a pipe's read end would keep a feeder writing into a pipe nobody
// reads, and its write end would keep a reader from its end. The one
// exception is a non-blocking pipe's read end, whose flags are looked at
// once the program has ended, and which is closed before the feeder is
// waited for.
void CloseChildEnds(In in, Wiring& wiring) {
  CloseEnd(wiring.ChildOut);
  CloseEnd(wiring.Slave);
  CloseEnd(wiring.ChildError);
  if (in != In::NonBlockingPipe && in != In::FilledNonBlockingPipe) {
    CloseEnd(wiring.ChildIn);
  }
}

// Writes the input as the case's input needs it; output shows what the
// program has written so far.
void FeedInput(In in, int feed, const std::string& input, const Options& options,
               const Recorder& output) {
  if (in == In::NonBlockingPipe) {
    WriteAll(feed, input, 1000, std::chrono::milliseconds(5));
  } else if (in == In::ResetSocket) {
    WriteAll(feed, input);
    // Once the program has shown it read the data, reset the connection.
    output.Await([](const std::string& written) { return written.size() >= 128; },
                 std::chrono::seconds(20));
    if (options.OnceRead) {
      options.OnceRead();
    }
    linger reset{1, 0};
    setsockopt(feed, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  } else if (!options.Messages.empty()) {
    // One write a message, which a socket that keeps boundaries keeps whole.
    std::size_t at = 0;
    for (std::size_t size : options.Messages) {
      WriteAll(feed, input.substr(at, size));
      at += size;
    }
  } else {
    WriteAll(feed, input);
  }
}

std::optional<int> Reaped(pid_t child) {
  int status = 0;
  pid_t got = waitpid(child, &status, WNOHANG);
  if (got == 0 || (got < 0 && errno == EINTR)) {
    return std::nullopt;
  }
  if (got < 0) {
    ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The whole session: a tracer's or launcher's children hold the pipes too,
// and the recorders wait for every holder to go.
int Kill(pid_t child) {
  kill(-child, SIGKILL);
  kill(child, SIGKILL);
  auto deadline = Clock::now() + AfterEnd;
  while (Clock::now() < deadline) {
    if (std::optional<int> code = Reaped(child)) {
      return *code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the program was still there " << AfterEnd.count() << " s after SIGKILL";
  return -1;
}

// How a run ended: the program's exit code, or 128 and the signal that
// ended it, and whether the harness stopped it.
struct Ending {
  int ExitCode = -1;
  bool Stopped = false;
};

// A program that does not end in CaseDeadline, or runs away, is killed and
// fails the case (a full recorder says so itself). Calls step every
// millisecond until the program ends.
Ending WaitForEnd(pid_t child, Clock::time_point deadline,
                  const std::vector<const Recorder*>& recorders, const std::string& outPath,
                  const std::function<void()>& step) {
  if (child < 0) {
    return {};
  }
  for (;;) {
    if (std::optional<int> code = Reaped(child)) {
      return {*code, false};
    }
    struct stat written;
    std::string failure =
        !outPath.empty() && stat(outPath.c_str(), &written) == 0 && written.st_size > FileBound
            ? RunsAway("the output file", FileBound)
        : Clock::now() > deadline
            ? "the program did not end within " + std::to_string(CaseDeadline.count()) + " s"
            : "";
    bool full = std::any_of(recorders.begin(), recorders.end(),
                            [](const Recorder* recorder) { return recorder->Full(); });
    if (!failure.empty() || full) {
      if (!failure.empty()) {
        ADD_FAILURE() << failure;
      }
      return {Kill(child), true};
    }
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// One run of the program: its ends, what it writes to them, and the feeder
// of its input.
class Run {
public:
  Run(In in, Out out, const std::string& input, const Options& options)
      : Input(in), Output(out), Data(input), Given(options), Held(bool(options.HoldUntil)) {
    SetUpInput(in, input, options, Files, Ends);
    SetUpOutput(out, input, options, Files, Ends);
    if (options.ControllingTerminal || out == Out::Terminal || out == Out::OwnTerminalsMaster) {
      SetUpTerminal(Ends);
    }
    if (out == Out::OwnTerminalsMaster) {
      Ends.ChildOut = fcntl(Ends.Master, F_DUPFD_CLOEXEC, 3);
    }
  }
  ~Run() {
    JoinFeeder();
    if (Ends.OtherSession > 0) {
      kill(-Ends.OtherSession, SIGKILL);
      waitpid(Ends.OtherSession, nullptr, 0);
    }
  }

  // Starts the program and all that reads and feeds it; the deadline starts
  // with it.
  void Start() {
    Started = Clock::now();
    Child = Spawn(Ends, Output == Out::Terminal, Given);
    Deadline = Clock::now() + CaseDeadline;
    HoldEnd = Clock::now() + HoldDeadline;
    CloseChildEnds(Input, Ends);
    Error.Record(Ends.ErrorDrain);
    if (!Given.TerminalNeverRead) {
      Terminal.Record(Ends.Master, Given.TerminalPace);
    }
    if (!Held) {
      Written.Record(Ends.Drain);
    }
    Fed = Ends.Feed < 0;
    if (Ends.Feed >= 0) {
      // A held input's writer stays open until the program is let go.
      Feeder = std::thread([this, closeWhenFed = !Held] {
        FeedInput(Input, Ends.Feed, Data, Given, Written);
        if (closeWhenFed) {
          CloseEnd(Ends.Feed);
        }
        Fed = true;
      });
    }
  }

  Ending Wait() {
    Ending ending = WaitForEnd(Child, Deadline, {&Written, &Error, &Terminal}, Ends.OutPath,
                               [this] { ReleaseWhenDue(); });
    EndedAt = Clock::now();
    CloseEnd(Ends.OtherMaster);
    if (Given.TerminalNeverRead) {
      Terminal.Record(Ends.Master);
    }
    return ending;
  }

  Outcome Collect(Ending ending) {
    Outcome outcome;
    outcome.ExitCode = ending.ExitCode;
    outcome.HoldMet = HoldMet;
    auto since = [this](Clock::time_point at) {
      return std::chrono::duration_cast<std::chrono::microseconds>(at - Started);
    };
    outcome.Ended = since(EndedAt);
    if (Ends.ChildIn >= 0) {
      outcome.InputStillNonBlocking = (fcntl(Ends.ChildIn, F_GETFL) & O_NONBLOCK) != 0;
      CloseEnd(Ends.ChildIn);
    }
    JoinFeeder();
    auto deadline = Clock::now() + AfterEnd;
    std::string piped = Written.Finish(deadline);
    if (std::optional<Clock::time_point> at = Written.EndedAt()) {
      outcome.OutputEnded = since(*at);
    }
    outcome.Output = !Ends.OutPath.empty() ? ReadFile(Ends.OutPath)
                                           : piped.substr(std::min(Ends.Filler, piped.size()));
    outcome.Error = Error.Finish(deadline);
    outcome.Terminal = Shown + Terminal.Finish(deadline);
    if (ending.Stopped) {
      for (std::string* text : {&outcome.Output, &outcome.Error, &outcome.Terminal}) {
        text->resize(std::min(text->size(), StoppedRunShown));
      }
    }
    return outcome;
  }

private:
  // Once the input is all written, lets a held program go when the terminal
  // shows what the case waits for, or at the hold's deadline.
  void ReleaseWhenDue() {
    if (!Held || !Fed) {
      return;
    }
    HoldMet = Terminal.Await(Given.HoldUntil, std::chrono::milliseconds(0));
    if (HoldMet || Clock::now() > HoldEnd) {
      Held = false;
      if (Given.HangUpWhenHeld) {
        Shown = Terminal.Close();
      }
      if (Feeder.joinable()) {
        Feeder.join();
      }
      WriteAll(Ends.Feed, Given.InputAfterHold);
      JoinFeeder();
      Written.Record(Ends.Drain);
    }
  }

  void JoinFeeder() {
    if (Feeder.joinable()) {
      Feeder.join();
    }
    CloseEnd(Ends.Feed);
  }

  In Input;
  Out Output;
  const std::string& Data;
  const Options& Given;
  Scratch Files;
  Wiring Ends;
  pid_t Child = -1;
  Clock::time_point Started, EndedAt, Deadline, HoldEnd;
  Recorder Written{"output"}, Error{"standard error"}, Terminal{"the terminal"};
  std::thread Feeder;
  std::atomic<bool> Fed{false};
  bool Held;
  bool HoldMet = false;
  // What the terminal showed before it was hung up.
  std::string Shown;
};

} // namespace

Outcome RunProgram(In in, Out out, const std::string& input, const Options& options) {
  Run run(in, out, input, options);
  run.Start();
  return run.Collect(run.Wait());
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
    if (access(path, X_OK) != 0) {
      continue;
    }
    // Installed is not enough: a container or a builder's sandbox may
    // forbid tracing, and every traced case would then fail for it.
    static const bool CanTrace =
        std::system((std::string(path) + " -qq -o /dev/null /bin/true 2>/dev/null").c_str()) == 0;
    if (!CanTrace) {
      MissingInCi("the right to trace with strace");
      return "";
    }
    return path;
  }
  MissingInCi("strace");
  return "";
}

void MissingInCi(const std::string& what) {
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") {
    ADD_FAILURE() << what << " is needed in CI (CI=true), or these checks are lost";
  }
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

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

int BellDescriptor(const std::string& trace) {
  static const std::regex opened("openat\\(AT_FDCWD, \"/dev/tty\", .*\\) += ([0-9]+)$");
  static const std::regex moved("fcntl\\(([0-9]+), F_DUPFD_CLOEXEC, 3\\) += ([0-9]+)$");
  int fd = -1;
  for (const std::string& line : SplitLines(trace)) {
    std::smatch match;
    if (std::regex_search(line, match, opened)) {
      fd = std::stoi(match[1].str());
    } else if (std::regex_search(line, match, moved) && std::stoi(match[1].str()) == fd) {
      fd = std::stoi(match[2].str());
    }
  }
  return fd;
}

std::vector<std::string> OutputWrites(const std::string& trace) {
  static const std::regex result("^write\\(1, .*\\) += (-1 ([A-Z0-9]+) .*|([0-9]+))$");
  std::vector<std::string> writes;
  for (const std::string& line : SplitLines(trace)) {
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
