// Failing and short system calls, injected into the Linux program by strace.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace {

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
  // Stat calls before the first of standard output, of the one name that
  // one uses: under an emulator the host's stats of the emulator's own come
  // under other names, and strace counts each name's calls apart.
  int StatsBefore = 0;
  std::string StatName;
  // Before the calls that only the program's own code makes.
  int None = 0;
};

// The C library waits for a descriptor with poll, or where the system has
// none (arm64) with ppoll, and a 32-bit one with 64-bit times with
// ppoll_time64; under the emulator the host sees ppoll whatever the program
// called. The waits are traced and counted under every name, those the
// system does not know ("?") left out, so that a wait is never missed.
const char* const PollCalls = "?poll,ppoll,?ppoll_time64";

// A descriptor's stat, under whichever name the C library calls it: a
// 32-bit one with 64-bit times, and the emulator for it, asks statx.
const char* const StatCalls = "?fstat,?newfstatat,?statx";
// A fault's rule for the stat that standard output's first one is made by.
const char* const StatFault = "{stat}";

bool StartsWithAny(const std::string& line, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (line.rfind(name, 0) == 0) {
      return true;
    }
  }
  return false;
}

// Counts the calls of a trace, so that injections can aim at the program's
// own reads and writes rather than those of the dynamic loader.
Calls CountCalls(const std::string& trace) {
  Calls calls;
  bool readInput = false, wroteOutput = false;
  for (const std::string& line : SplitLines(trace)) {
    if (line.rfind("read(", 0) == 0) {
      readInput = readInput || line.rfind("read(0,", 0) == 0;
      calls.ReadsBefore += !readInput;
      calls.Reads += line.rfind("read(0,", 0) == 0;
    } else if (line.rfind("write(", 0) == 0) {
      wroteOutput = wroteOutput || line.rfind("write(1,", 0) == 0;
      calls.WritesBefore += !wroteOutput;
      calls.Writes += line.rfind("write(1,", 0) == 0;
    } else if (StartsWithAny(line, {"poll(", "ppoll(", "ppoll_time64("})) {
      ++calls.Polls;
    }
  }
  const std::vector<std::string> lines = SplitLines(trace);
  for (const char* name : {"fstat", "newfstatat", "statx"}) {
    const std::string call = std::string(name) + "(";
    for (const std::string& line : lines) {
      if (line.rfind(call + "1,", 0) == 0) {
        calls.StatName = name;
        break;
      }
      calls.StatsBefore += line.rfind(call, 0) == 0;
    }
    if (!calls.StatName.empty()) {
      break;
    }
    calls.StatsBefore = 0;
  }
  return calls;
}

// One -e inject rule, aimed at the calls after those the program's start made.
struct Fault {
  const char* Rule; // such as "write:error=EPIPE"
  int Calls::*After;
  // The first call it hits, counted from After, and the last (0: the first only).
  int First;
  int Last = 0;
};

struct Injection {
  const char* Name;
  Out Output;
  std::vector<Fault> Faults;
  Expect Result;
  // Checks on the calls the faulty run made.
  std::function<void(const Calls& plain, const Calls& faulty)> Check = nullptr;
  In Input = In::File;
  // The sizes of the messages of a socket input.
  std::vector<std::size_t> Messages = {};
  // Whether the input's lines end in line feeds, whose bells the program
  // rings on a controlling terminal of its own: each must reach it.
  bool Beeps = false;
  // The exit code of the run without the faults.
  int PlainExitCode = 0;
};

void PrintTo(const Injection& c, std::ostream* out) { *out << c.Name; }

std::vector<std::string> Rules(const std::vector<Fault>& faults, const Calls& plain) {
  std::vector<std::string> rules;
  for (const Fault& fault : faults) {
    int first = plain.*fault.After + fault.First;
    std::string when = ":when=" + std::to_string(first) +
                       (fault.Last ? ".." + std::to_string(plain.*fault.After + fault.Last) : "");
    // The stat of the name that standard output's uses, found in the plain run.
    std::string rule = fault.Rule;
    if (rule.rfind(StatFault, 0) == 0) {
      rule.replace(0, std::strlen(StatFault), plain.StatName);
    }
    rules.insert(rules.end(), {"-e", "inject=" + rule + when});
  }
  return rules;
}

// The faulty run makes the call once more than the plain one, after that
// many more polls.
std::function<void(const Calls&, const Calls&)> RetriedOnce(int Calls::*call, int polls) {
  return [call, polls](const Calls& plain, const Calls& faulty) {
    EXPECT_EQ(faulty.Polls, plain.Polls + polls);
    EXPECT_EQ(faulty.*call, plain.*call + 1);
  };
}

// The first write to standard output fails, and only the report goes out.
Injection FirstWriteFails(const char* name, Out output, const char* rule, const char* message) {
  return {.Name = name,
          .Output = output,
          .Faults = {{rule, &Calls::WritesBefore, 1}},
          .Result = {.ExitCode = 1, .Output = "", .ReportMessage = message}};
}

// The first read of standard input fails for want of the right to read.
Injection FirstReadFails(const char* name, const char* rule) {
  return {.Name = name,
          .Output = Out::File,
          .Faults = {{rule, &Calls::ReadsBefore, 1}},
          .Result = {.ExitCode = 1, .Output = "", .ReportMessage = "File access denied."}};
}

const std::string Sequence = [] {
  std::string data;
  for (int i = 0; i < 1000; ++i) {
    data += static_cast<char>('A' + i % 26 + (i % 7 == 0 ? 32 : 0));
  }
  return data;
}();

// The sequence in lines of 100 bytes.
const std::string Lines = [] {
  std::string data = Sequence;
  for (std::size_t end = 99; end < data.size(); end += 100) {
    data[end] = '\n';
  }
  return data;
}();

// Whose first write fails. A real broken pipe or size limit would take the
// report with it; an injected one leaves the report's own write to go through.
// clang-format off
const struct {
  const char* Name;
  Out Output;
  const char* Rule;
  const char* Message;
} FirstWrites[] = {
    {"BrokenPipeIsReportedAs232", Out::Pipe, "write:error=EPIPE", "I/O error 232."},
    {"FileTooLargeIsReportedAs112", Out::File, "write:error=EFBIG", "I/O error 112."},
    {"WriteThatTakesNothingIsReportedAs29", Out::Pipe, "write:retval=0", "I/O error 29."},
    {"QuotaExceededIsReportedAs112", Out::File, "write:error=EDQUOT", "I/O error 112."},
    {"WriteAccessDeniedIsReportedAs5", Out::File, "write:error=EACCES", "File access denied."},
    {"WriteNotPermittedIsReportedAs5", Out::File, "write:error=EPERM", "File access denied."},
};
// clang-format on

std::vector<Injection> Injections() {
  std::string filtered = Filtered(Sequence);
  std::vector<Injection> injections = {
      {.Name = "ShortWritesResumeAtTheRightOffset",
       .Output = Out::Pipe,
       .Faults = {{"write:retval=10", &Calls::WritesBefore, 2, 4}},
       .Result = {.ExitCode = 0, .Output = filtered.substr(0, 128) + filtered.substr(158)}},
      {.Name = "InterruptedReadsAndWritesAreRetried",
       .Output = Out::Pipe,
       .Faults = {{"read:error=EINTR", &Calls::ReadsBefore, 1, 3},
                  {"write:error=EINTR", &Calls::WritesBefore, 1, 2}},
       .Result = {.ExitCode = 0, .Output = filtered}},
      {.Name = "WriteThatWouldBlockWaitsOnce",
       .Output = Out::Pipe,
       .Faults = {{"write:error=EAGAIN", &Calls::WritesBefore, 2}},
       .Result = {.ExitCode = 0, .Output = filtered},
       .Check = RetriedOnce(&Calls::Writes, 1)},
      {.Name = "ReadErrorIsReportedAfterTheOutputSoFar",
       .Output = Out::File,
       .Faults = {{"read:error=EIO", &Calls::ReadsBefore, 3}},
       .Result = {.ExitCode = 1,
                  .Output = Filtered(Sequence.substr(0, 256)),
                  .ReportMessage = "I/O error 31."}},
      // The block that failed is gone; the report follows in the write at exit.
      {.Name = "FullDiskOnTheSecondWriteFailsTheRun",
       .Output = Out::File,
       .Faults = {{"write:error=ENOSPC", &Calls::WritesBefore, 2}},
       .Result = {.ExitCode = 1,
                  .Output = filtered.substr(0, 128),
                  .ReportMessage = "I/O error 112."}},
      FirstReadFails("ReadAccessDeniedIsReportedAs5", "read:error=EACCES"),
      FirstReadFails("ReadNotPermittedIsReportedAs5", "read:error=EPERM"),
      {.Name = "ReadThatWouldBlockWaitsOnce",
       .Output = Out::Pipe,
       .Faults = {{"read:error=EAGAIN", &Calls::ReadsBefore, 2}},
       .Result = {.ExitCode = 0, .Output = filtered},
       .Check = RetriedOnce(&Calls::Reads, 1),
       .Input = In::FilledNonBlockingPipe},
      {.Name = "FailedWaitIsReportedAs31",
       .Output = Out::Pipe,
       .Faults = {{"read:error=EAGAIN", &Calls::ReadsBefore, 2},
                  {"?poll,ppoll,?ppoll_time64:error=ENOMEM", &Calls::Polls, 1}},
       .Result = {.ExitCode = 1,
                  .Output = Filtered(Sequence.substr(0, 128)),
                  .ReportMessage = "I/O error 31."},
       .Input = In::FilledNonBlockingPipe},
      {.Name = "InterruptedMessageReadIsRetried",
       .Output = Out::Pipe,
       .Faults = {{"recvfrom:error=EINTR", &Calls::None, 2}},
       .Result = {.ExitCode = 0, .Output = filtered},
       .Input = In::PacketSocket,
       .Messages = std::vector<std::size_t>(10, 100)},
      {.Name = "MessageReadErrorIsReportedAfterTheOutputSoFar",
       .Output = Out::Pipe,
       .Faults = {{"recvfrom:error=EIO", &Calls::None, 3}},
       .Result = {.ExitCode = 1,
                  .Output = Filtered(Sequence.substr(0, 200)),
                  .ReportMessage = "I/O error 31."},
       .Input = In::PacketSocket,
       .Messages = std::vector<std::size_t>(10, 100)},
      // The output is given back, and the report has nowhere to go.
      {.Name = "OutputWhoseTypeCannotBeLearntFailsTheRun",
       .Output = Out::Pipe,
       .Faults = {{"{stat}:error=EIO", &Calls::StatsBefore, 1}},
       .Result = {.ExitCode = 1, .Output = ""}},
      // No proof of one file: the output is taken as another, and written.
      {.Name = "InputFileAsOutputWhoseIdentityCannotBeLearntIsWritten",
       .Output = Out::InputReadWrite,
       .Faults = {{"{stat}:error=EIO", &Calls::StatsBefore, 2}},
       .Result = {.ExitCode = 0, .Output = filtered},
       .PlainExitCode = 1},
      // Owed, not dropped: the bell goes out with the next.
      {.Name = "BellWriteThatTakesNothingRingsLater",
       .Output = Out::Pipe,
       .Faults = {{"write:retval=0", &Calls::WritesBefore, 0}},
       .Result = {.ExitCode = 0, .Output = Filtered(Lines)},
       .Beeps = true},
      {.Name = "InterruptedWaitIsRetried",
       .Output = Out::Pipe,
       .Faults = {{"read:error=EAGAIN", &Calls::ReadsBefore, 2},
                  {"?poll,ppoll,?ppoll_time64:error=EINTR", &Calls::Polls, 1}},
       .Result = {.ExitCode = 0, .Output = filtered},
       .Check = RetriedOnce(&Calls::Reads, 2),
       .Input = In::FilledNonBlockingPipe},
  };
  for (const auto& write : FirstWrites) {
    injections.push_back(FirstWriteFails(write.Name, write.Output, write.Rule, write.Message));
  }
  return injections;
}

// Cases that trace the Linux program with strace, which they skip without.
class UnderStrace : public ::testing::Test {
protected:
  void SetUp() override {
    if (WindowsLeg) {
      GTEST_SKIP() << "traces the Linux program";
    }
    strace = Strace();
    if (strace.empty()) {
      GTEST_SKIP() << "needs strace, and the right to trace";
    }
  }
  std::string strace;
};

class InjectedFault : public UnderStrace, public ::testing::WithParamInterface<Injection> {};

TEST_P(InjectedFault, OutputAndExitCode) {
  const Injection& c = GetParam();
  Scratch scratch;
  std::string plainTrace = scratch.File("plain"), faultyTrace = scratch.File("faulty");
  const std::string calls = std::string("read,write,recvfrom,") + PollCalls + "," + StatCalls;
  const std::string& input = c.Beeps ? Lines : Sequence;
  auto traced = [&](const std::string& trace, const std::vector<std::string>& rules) {
    Options options = Traced(strace, trace, calls, rules);
    options.Messages = c.Messages;
    options.ControllingTerminal = c.Beeps;
    return options;
  };
  Outcome plain = RunProgram(c.Input, c.Output, input, traced(plainTrace, {}));
  ASSERT_EQ(plain.ExitCode, c.PlainExitCode);
  Calls before = CountCalls(ReadFile(plainTrace));

  Outcome outcome =
      RunProgram(c.Input, c.Output, input, traced(faultyTrace, Rules(c.Faults, before)));
  EXPECT_EQ(outcome.ExitCode, c.Result.ExitCode);
  EXPECT_EQ(MaskOffsets(outcome.Output), c.Result.Output + Reported(c.Result.ReportMessage));
  EXPECT_EQ(outcome.Error, "");
  EXPECT_EQ(std::count(outcome.Terminal.begin(), outcome.Terminal.end(), '\a'),
            c.Beeps ? std::count(input.begin(), input.end(), '\n') : 0);
  if (c.Check) {
    c.Check(before, CountCalls(ReadFile(faultyTrace)));
  }
}

INSTANTIATE_TEST_SUITE_P(Strace, InjectedFault, ::testing::ValuesIn(Injections()),
                         [](const ::testing::TestParamInfo<Injection>& info) {
                           return std::string(info.param.Name);
                         });

// At exit a terminal whose output the user stopped is waited for, up to a
// second: an interrupted wait goes on, one wait more, and one that fails
// gives the terminal up at once, with no wait after it.
TEST_F(UnderStrace, WaitForAStoppedTerminalAtExitGoesOnWhenInterruptedAndEndsWhenItFails) {
  const struct {
    const char* Name;
    const char* Rule;
    // The waits of the faulty run, from those of the plain one.
    std::function<int(int)> Waits;
  } cases[] = {
      {"interrupted", "?poll,ppoll,?ppoll_time64:error=EINTR", [](int plain) { return plain + 1; }},
      {"failed", "?poll,ppoll,?ppoll_time64:error=ENOMEM", [](int) { return 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Scratch scratch;
    std::string plainTrace = scratch.File("plain"), faultyTrace = scratch.File("faulty");
    auto stopped = [&](const std::string& trace, const std::vector<std::string>& rules) {
      Options options = Traced(strace, trace, std::string("write,") + PollCalls, rules);
      options.ControllingTerminal = true;
      options.StopTerminalOutput = true;
      return options;
    };
    Outcome plain = RunProgram(In::File, Out::File, Lines, stopped(plainTrace, {}));
    ASSERT_EQ(plain.ExitCode, 0);
    // File to file, the only waits are those for the terminal at exit.
    Calls before = CountCalls(ReadFile(plainTrace));
    ASSERT_GE(before.Polls, 1);
    Outcome outcome = RunProgram(In::File, Out::File, Lines,
                                 stopped(faultyTrace, Rules({{c.Rule, &Calls::None, 1}}, before)));
    EXPECT_EQ(outcome.ExitCode, 0);
    EXPECT_EQ(outcome.Output, Filtered(Lines));
    EXPECT_EQ(CountCalls(ReadFile(faultyTrace)).Polls, c.Waits(before.Polls));
  }
}

// Standard output is closed after its last write, and the close is
// checked: a close that fails, as a network file system's does when it
// reports a write it deferred, makes the exit code 1 with no report, and
// changes nothing else. The fault is injected into that close alone, found
// among the closes of a plain run; the other closes are left as they are.
TEST_F(UnderStrace, FailedCloseOfStandardOutputGivesExitCodeOneAndChangesNothingElse) {
  const std::string input = Text(1000, 9);
  for (Out out : {Out::File, Out::Pipe}) {
    SCOPED_TRACE(out == Out::File ? "file" : "pipe");
    Scratch scratch;
    std::string plainTrace = scratch.File("plain"), faultyTrace = scratch.File("faulty");
    Outcome plain = RunProgram(In::File, out, input, Traced(strace, plainTrace, "close"));
    ASSERT_EQ(plain.ExitCode, 0);
    EXPECT_EQ(plain.Output, Filtered(input));
    std::vector<std::string> closes = SplitLines(ReadFile(plainTrace));
    auto own = std::find_if(closes.begin(), closes.end(),
                            [](const std::string& line) { return line.rfind("close(1)", 0) == 0; });
    ASSERT_NE(own, closes.end()) << "standard output was never closed";
    const auto at = static_cast<std::size_t>(own - closes.begin());
    Outcome outcome =
        RunProgram(In::File, out, input,
                   Traced(strace, faultyTrace, "close",
                          {"-e", "inject=close:error=EIO:when=" + std::to_string(at + 1)}));
    EXPECT_EQ(outcome.ExitCode, 1);
    EXPECT_EQ(outcome.Output, plain.Output);
    EXPECT_EQ(outcome.Error, "");
    EXPECT_EQ(outcome.Terminal, plain.Terminal);
    std::vector<std::string> faulty = SplitLines(ReadFile(faultyTrace));
    ASSERT_EQ(faulty.size(), closes.size());
    for (std::size_t i = 0; i < faulty.size(); ++i) {
      EXPECT_EQ(faulty[i].find("INJECTED") != std::string::npos, i == at) << faulty[i];
    }
    EXPECT_EQ(faulty[at].rfind("close(1)", 0), 0u) << faulty[at];
  }
}

// Input that comes slowly through a non-blocking pipe is waited for, not
// asked for again and again: between two writes of the feeder the program
// finds the pipe empty once at most, and then sleeps until the next.
TEST_F(UnderStrace, NonBlockingInputIsWaitedForNotPolledInALoop) {
  Scratch scratch;
  std::string trace = scratch.File("trace");
  // The feeder writes 1000 bytes at a time, with a pause after each.
  const std::string input = Text(20000, 5);
  Outcome outcome =
      RunProgram(In::NonBlockingPipe, Out::Pipe, input, Traced(strace, trace, "read"));
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(outcome.Output, Filtered(input));
  std::size_t empty = 0;
  for (const std::string& line : SplitLines(ReadFile(trace))) {
    empty += line.rfind("read(0,", 0) == 0 && line.find("= -1 EAGAIN") != std::string::npos;
  }
  EXPECT_LE(empty, input.size() / 1000 + 1);
}

} // namespace
