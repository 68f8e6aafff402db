// The table of whole-program cases: each input and output the program can
// be given, and what it must make of them on each leg.
#include "harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Case : LegExpectations<Case> {
  Case(const char* name, In input, Out output, std::string data, Expect onLinux)
      : LegExpectations(std::move(onLinux)), Name(name), Input(input), Output(output),
        Data(std::move(data)) {}
  Case& With(Options options) {
    Run = std::move(options);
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
  Options Run;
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
  auto messageLongerThanABlock = [messages, cutMessage](const char* name, In socket) {
    return Case(name, socket, Out::Pipe, messages + "\x1a",
                {.ExitCode = 1,
                 .Output = Filtered(messages.substr(0, 60)),
                 .ReportMessage = "I/O error 234."})
        .With(cutMessage)
        .NotUnderWine();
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
      messageLongerThanABlock("DatagramLongerThanABlock", In::DatagramSocket),
      messageLongerThanABlock("PacketLongerThanABlock", In::PacketSocket),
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

void PrintTo(const Case& c, std::ostream* out) { *out << c.Name; }

class EndToEnd : public LegTable<Case> {};

TEST_P(EndToEnd, OutputAndExitCode) {
  const Case& c = GetParam();
  const Expect& expect = c.Expected();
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
    EXPECT_EQ(MaskOffsets(outcome.Output), expect.Output + Reported(expect.ReportMessage));
  }
  if (traced) {
    std::vector<TCall> calls = ProgramCalls(tracePath, Program);
    ExpectOwnHandles(calls);
    c.WindowsCalls(calls);
  } else {
    EXPECT_EQ(MaskOffsets(outcome.Error), Reported(expect.ErrorMessage));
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

// The close of standard output at the end changes nothing where standard
// output was closed when the program started: an empty input, which never
// opens it, still ends with 0, and standard error, open, with nothing on it.
TEST(ClosedAtStart, StandardOutputClosedBeforeTheStartIsNoFailedCloseAtTheEnd) {
  for (const std::string input : {"", "\x1a"}) {
    SCOPED_TRACE(input.empty() ? "empty input" : "an end marker at once");
    Outcome outcome = RunProgram(In::Pipe, Out::Closed, input);
    EXPECT_EQ(outcome.ExitCode, 0);
    EXPECT_EQ(outcome.Error, "");
  }
}

} // namespace
