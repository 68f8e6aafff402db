#include "harness.h"

#include <gtest/gtest.h>

#include <functional>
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

} // namespace
