#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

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
