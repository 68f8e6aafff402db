// The program at a terminal: what it shows there, and when its bells ring.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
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

// The report that goes to standard error, as when the output is the input
// file, rings the bells owed before it as any other write does.
TEST_F(TerminalTest, BellsOwedRingBeforeAReportOnStandardError) {
  Outcome outcome = RunProgram(In::File, Out::InputReadWrite, "\nab", WithTerminal());
  EXPECT_EQ(outcome.ExitCode, 1);
  EXPECT_EQ(outcome.Output, "\nab");
  EXPECT_EQ(MaskOffsets(outcome.Error), Report("Input and output are the same file."));
  EXPECT_EQ(outcome.Terminal, Bells(1));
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
    GTEST_SKIP() << "needs strace, and the right to trace";
  }
  const std::string input = Text(300000, 7);
  auto controls = static_cast<std::size_t>(std::count_if(
      input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }));
  ASSERT_GT(controls, 5000u);
  Scratch scratch;
  std::string trace = scratch.File("trace");
  Options options = Traced(strace, trace, "write");
  options.ControllingTerminal = true;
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
  // Blocks of 4096 at most; a terminal that takes a block in parts, or is
  // not ready for the next, makes more writes, each of what it can take, and
  // a terminal does not wake a writer for less than a few hundred bytes.
  EXPECT_LE(terminalWrites * 100, controls);
}

// Runs the program with a terminal of its own as controlling terminal and
// makes it wait after its first bell: standard input a file and standard
// output a pipe that is full before the program starts, so that its first
// write waits; or standard input a pipe that stays open and standard output
// a file, so that its second read waits. Reads of a file and writes to one
// cannot wait, so the bell must reach the terminal just before that one
// call. Gives up waiting for it after a deadline.
bool BellRingsDuringTheWait(In in, Out out) {
  // A bell and more than a block, so that a write is due.
  const std::string data = "\t" + std::string(300, 'b');
  Options options = WithTerminal();
  options.HoldUntil = [](const std::string& shown) {
    return shown.find('\a') != std::string::npos;
  };
  Outcome outcome = RunProgram(in, out, data, options);
  EXPECT_EQ(outcome.ExitCode, 0);
  return outcome.HoldMet;
}

TEST_F(GatheredBellsTest, BellIsNotHeldBackWhileTheInputIsAwaited) {
  EXPECT_TRUE(BellRingsDuringTheWait(In::Pipe, Out::File));
}

TEST_F(GatheredBellsTest, BellIsNotHeldBackWhileTheOutputIsAwaited) {
  EXPECT_TRUE(BellRingsDuringTheWait(In::File, Out::FullPipe));
}

// A bell never holds up the run: not at a terminal whose output the user
// stopped, nor at one hung up while the program, SIGHUP ignored, goes on. At
// exit a stopped terminal is offered its bells for a second more, and then
// given up on.
TEST_F(GatheredBellsTest, BellsNeverHoldUpTheRun) {
  // Bells enough to be written out while the input lasts, and more after.
  const std::string data = std::string(5000, '\t') + std::string(300, 'b');
  const std::string after = "\tafter\n";
  Options stopped = WithTerminal();
  stopped.StopTerminalOutput = true;
  Options hungUp = WithTerminal();
  hungUp.IgnoreHangup = true;
  hungUp.HangUpWhenHeld = true;
  hungUp.HoldUntil = [](const std::string& shown) { return shown.find('\a') != std::string::npos; };
  hungUp.InputAfterHold = after;
  // The second the program waits at exit, and room for a busy machine.
  constexpr auto Bound = std::chrono::seconds(1 + 2);
  const struct {
    const char* Name;
    const Options& Run;
    std::string Output;
  } cases[] = {
      {"output stopped", stopped, Filtered(data)},
      {"hung up, then a control byte", hungUp, Filtered(data + after)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto start = std::chrono::steady_clock::now();
    Outcome outcome = RunProgram(In::Pipe, Out::File, data, c.Run);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.ExitCode, 0);
    EXPECT_EQ(outcome.Output, c.Output);
    EXPECT_LT(took, Bound) << "the run waited "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms for its bells";
  }
}

// A terminal that is only busy gets every bell, however far behind the
// program it takes them: file to file, the run's own reads and writes never
// wait for it, and the bells it has not taken yet are owed, then given at
// exit. When it is standard output too, each bell still comes before the
// byte of its control byte, however full the terminal is.
TEST_F(GatheredBellsTest, EveryBellReachesATerminalThatIsOnlySlow) {
  const struct {
    const char* Name;
    Out Output;
    std::size_t Bytes;
    std::size_t Pace;
  } cases[] = {
      {"read as fast as it comes", Out::File, 100000, 0},
      {"512 bytes every 10 ms", Out::File, 100000, 512},
      {"standard output, 512 bytes every 10 ms", Out::Terminal, 50000, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string input(c.Bytes, '\x01');
    Options options = WithTerminal();
    options.TerminalPace = c.Pace;
    Outcome outcome = RunProgram(In::File, c.Output, input, options);
    EXPECT_EQ(outcome.ExitCode, 0);
    std::string shown;
    if (c.Output == Out::Terminal) {
      for (std::size_t i = 0; i < c.Bytes; ++i) {
        shown += "\a ";
      }
    } else {
      EXPECT_EQ(outcome.Output, std::string(c.Bytes, ' '));
      shown = std::string(c.Bytes, '\a');
    }
    // Compared by size and first difference: a mismatch of this size would
    // not be read whole.
    EXPECT_EQ(outcome.Terminal.size(), shown.size());
    auto differs =
        std::mismatch(shown.begin(), shown.end(), outcome.Terminal.begin(), outcome.Terminal.end());
    EXPECT_EQ(differs.first - shown.begin(), static_cast<std::ptrdiff_t>(shown.size()))
        << "the terminal differs from here";
  }
}

// Standard output the master side of a pseudo-terminal whose slave is
// another session's controlling terminal: it answers for that session, but
// it is not the terminal the bells ring on, so a write there never waits for
// the bells of the program's own terminal, stopped for the whole run. The
// run ends once the exit has waited its second for them.
TEST_F(GatheredBellsTest, OutputToAnotherSessionsTerminalNeverWaitsForTheProgramsOwn) {
  const std::string input = "a\tb\r\nc" + std::string(5000, '\x01') + "d\n";
  Options options = WithTerminal();
  options.StopTerminalOutput = true;
  Outcome outcome = RunProgram(In::File, Out::OtherSessionsTerminal, input, options);
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(outcome.Output, Filtered(input));
  EXPECT_LT(outcome.Ended, std::chrono::seconds(1 + 2));
}

// The master side of the program's own controlling terminal answers with the
// program's session, but it is not that terminal either: its bytes are what
// is typed there.
TEST_F(GatheredBellsTest, OutputToItsOwnTerminalsMasterNeverWaitsForTheTerminal) {
  const std::string input = "a\tb\r\nc" + std::string(500, '\x01') + "d\n";
  Options options = WithTerminal();
  options.StopTerminalOutput = true;
  Outcome outcome = RunProgram(In::File, Out::OwnTerminalsMaster, input, options);
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_LT(outcome.Ended, std::chrono::seconds(1 + 2));
}

// The end of the output comes before the wait for the bells owed: a reader
// downstream sees the end of its input at once, while the program still
// offers its bells to a terminal that takes no more, for a second. With
// standard error the same open file (2>&1), that goes too.
TEST_F(GatheredBellsTest, ReaderDownstreamSeesTheEndOfItsInputBeforeTheBellsAreGiven) {
  const std::string input(200000, '\x01');
  for (bool errorToOutput : {false, true}) {
    SCOPED_TRACE(errorToOutput ? "2>&1" : "standard error apart");
    Options options = WithTerminal();
    options.TerminalNeverRead = true;
    options.ErrorToOutput = errorToOutput;
    Outcome outcome = RunProgram(In::File, Out::Pipe, input, options);
    EXPECT_EQ(outcome.ExitCode, 0);
    EXPECT_EQ(outcome.Output, std::string(input.size(), ' '));
    ASSERT_GE(outcome.OutputEnded.count(), 0) << "the output never ended";
    EXPECT_GE(outcome.Ended - outcome.OutputEnded, std::chrono::milliseconds(800));
    // Some bells reached the terminal, not all.
    EXPECT_GT(outcome.Terminal.size(), 0u);
    EXPECT_LT(outcome.Terminal.size(), input.size());
  }
}

// At exit a terminal that takes no bell is offered them for one second, no
// less and not much more, counted from the end of the output. The program
// counts whole milliseconds, and the harness sees the end of the output and
// the end of the program each a moment late under load: 10 ms are theirs.
TEST_F(GatheredBellsTest, StoppedTerminalIsOfferedItsBellsForOneSecondAfterTheOutputEnds) {
  const std::string input = Text(20000, 3);
  Options options = WithTerminal();
  options.StopTerminalOutput = true;
  Outcome outcome = RunProgram(In::File, Out::Pipe, input, options);
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(outcome.Output, Filtered(input));
  ASSERT_GE(outcome.OutputEnded.count(), 0) << "the output never ended";
  auto waited = outcome.Ended - outcome.OutputEnded;
  EXPECT_GE(waited, std::chrono::milliseconds(1000 - 10));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

// A terminal hung up (EIO) rings no more: its bells are no longer owed, no
// write goes to it after the first that failed, and the exit does not wait
// for it.
TEST_F(GatheredBellsTest, HungUpTerminalEndsTheBellsAtOnce) {
  std::string strace = Strace();
  if (strace.empty()) {
    GTEST_SKIP() << "needs strace, and the right to trace";
  }
  Scratch scratch;
  std::string trace = scratch.File("trace");
  Options options = Traced(strace, trace, "openat,fcntl,write,exit_group", {"-ttt"});
  options.ControllingTerminal = true;
  options.IgnoreHangup = true;
  options.HangUpWhenHeld = true;
  options.HoldUntil = [](const std::string& shown) {
    return shown.find('\a') != std::string::npos;
  };
  const std::string data = std::string(5000, '\t') + std::string(300, 'b');
  const std::string after = "\tafter\n\t";
  options.InputAfterHold = after;
  Outcome outcome = RunProgram(In::Pipe, Out::File, data, options);
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(outcome.Output, Filtered(data + after));
  std::string calls = ReadFile(trace);
  int terminal = BellDescriptor(calls);
  ASSERT_GE(terminal, 0) << calls;
  const std::string write = "write(" + std::to_string(terminal) + ",";
  std::optional<double> failedAt, endedAt;
  int writesAfter = 0;
  for (const std::string& line : SplitLines(calls)) {
    std::size_t space = line.find(' ');
    if (space == std::string::npos) {
      continue;
    }
    double at = std::stod(line.substr(0, space));
    std::string call = line.substr(space + 1);
    if (call.rfind(write, 0) == 0) {
      if (failedAt) {
        ++writesAfter;
      } else if (call.find("= -1 EIO") != std::string::npos) {
        failedAt = at;
      }
    } else if (call.rfind("exit_group(", 0) == 0) {
      endedAt = at;
    }
  }
  ASSERT_TRUE(failedAt) << "no write to the terminal failed:\n" << calls;
  ASSERT_TRUE(endedAt) << calls;
  EXPECT_EQ(writesAfter, 0) << calls;
  EXPECT_LT(*endedAt - *failedAt, 0.3) << "the exit waited for a terminal hung up";
}

// File to file, where no read or write waits, the bells still go out every
// 4096 beeps while the run lasts, not all at its end: a write of bells comes
// before the last write of standard output.
TEST_F(GatheredBellsTest, BellsGoOutWhileAFileIsFilteredIntoAFile) {
  std::string strace = Strace();
  if (strace.empty()) {
    GTEST_SKIP() << "needs strace, and the right to trace";
  }
  const std::string input = Text(300000, 11);
  ASSERT_GT(std::count_if(input.begin(), input.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 32; }),
            2 * 4096);
  Scratch scratch;
  std::string trace = scratch.File("trace");
  Options options = Traced(strace, trace, "openat,fcntl,write");
  options.ControllingTerminal = true;
  Outcome outcome = RunProgram(In::File, Out::File, input, options);
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(outcome.Output, Filtered(input));
  std::string calls = ReadFile(trace);
  int terminal = BellDescriptor(calls);
  ASSERT_GE(terminal, 0) << "the bells' terminal was never opened";
  std::vector<std::string> lines = SplitLines(calls);
  const std::string bells = "write(" + std::to_string(terminal) + ",";
  auto firstBells = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(bells, 0) == 0;
  });
  auto lastOutput = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
    return line.rfind("write(1,", 0) == 0;
  });
  ASSERT_NE(firstBells, lines.end());
  ASSERT_NE(lastOutput, lines.rend());
  EXPECT_LT(firstBells - lines.begin(), lines.rend() - lastOutput - 1)
      << "every bell came after the last write of standard output";
}

// With no handler installed no signal interrupts the program, but a tracer
// can: an interrupted write of the bells is made again.
TEST_F(GatheredBellsTest, InterruptedWriteOfTheBellsIsRetried) {
  std::string strace = Strace();
  if (strace.empty()) {
    GTEST_SKIP() << "needs strace, and the right to trace";
  }
  Scratch scratch;
  const std::string input = "\tab";
  // Which write is the bell's, before the second read; a sanitized build's
  // runtime makes writes of its own first.
  std::string plainTrace = scratch.File("plain");
  Options plain = Traced(strace, plainTrace, "write");
  plain.ControllingTerminal = true;
  ASSERT_EQ(RunProgram(In::Pipe, Out::File, input, plain).ExitCode, 0);
  std::vector<std::string> writes = SplitLines(ReadFile(plainTrace));
  auto bell = std::find_if(writes.begin(), writes.end(), [](const std::string& line) {
    return line.find("\"\\7\", 1)") != std::string::npos;
  });
  ASSERT_NE(bell, writes.end());
  const auto at = static_cast<std::size_t>(bell - writes.begin());

  std::string faultyTrace = scratch.File("faulty");
  Options faulty = Traced(strace, faultyTrace, "write",
                          {"-e", "inject=write:error=EINTR:when=" + std::to_string(at + 1)});
  faulty.ControllingTerminal = true;
  Outcome outcome = RunProgram(In::Pipe, Out::File, input, faulty);
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(outcome.Output, " ab");
  EXPECT_EQ(outcome.Terminal, "\a");
  std::vector<std::string> faultyWrites = SplitLines(ReadFile(faultyTrace));
  ASSERT_GT(faultyWrites.size(), at);
  EXPECT_NE(faultyWrites[at].find("= -1 EINTR"), std::string::npos) << faultyWrites[at];
}

} // namespace
