// Failures of the streams: which check reports them, the report's text, and
// the exit code.
#include "call_instructions.h"
#include "check_sites.h"
#include "exceptions.h"
#include "fake_os.h"
#include "main_loop.h"
#include "report.h"
#include "stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <dlfcn.h>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Strings = std::vector<std::string>;
using Sizes = std::vector<DWORD>;

const std::regex ReportPattern("Exception (E[A-Za-z]+) in module (.*) at ([0-9A-F]{8})\\.\n"
                               "([^\r\n]*)\r\n$");

struct Report {
  std::string Before; // what the output held before the report
  std::string ClassName;
  std::string Module;
  std::string Offset;
  std::string Message;
};

// Splits the output into the filtered bytes and the report that ends it.
::testing::AssertionResult ParseReport(const std::string& output, Report* report) {
  std::size_t start = output.rfind("Exception ");
  std::smatch match;
  if (start == std::string::npos) {
    return ::testing::AssertionFailure() << "no report in " << ::testing::PrintToString(output);
  }
  std::string tail = output.substr(start);
  if (!std::regex_match(tail, match, ReportPattern)) {
    return ::testing::AssertionFailure() << "malformed report " << ::testing::PrintToString(tail);
  }
  *report = Report{output.substr(0, start), match[1], match[2], match[3], match[4]};
  return ::testing::AssertionSuccess();
}

class FailureTest : public ::testing::Test {
protected:
  void SetUp() override { ResetOs(); }

  // Runs the filter, expects a failure report as the end of the output and
  // returns it.
  Report RunAndReport() { return RunAndReportOn(Os().Output); }

  // The same, with the report on the given output of the fake.
  Report RunAndReportOn(const std::string& output) {
    Report report;
    EXPECT_EQ(RunFilter(), 1);
    EXPECT_TRUE(ParseReport(output, &report));
    EXPECT_EQ(Os().Count(OsCall::OfferFailure), 1);
    EXPECT_EQ(Os().HeapBlocks, 0) << "the failure's memory was not given back";
    return report;
  }
};

TEST_F(FailureTest, ReportHasTheExactFormAfterTheBytesWrittenBefore) {
  Os().OutputType = FILE_TYPE_CHAR;
  Os().Input = "abc";
  Os().WriteFailures[3] = ERROR_NO_DATA;
  ASSERT_EQ(RunFilter(), 1);
  std::string output = Os().Output;
  ASSERT_EQ(output.size(), 2 + 56 + 16);
  output.replace(2 + 46, 8, "########");
  EXPECT_EQ(output, "abException EInOutError in module ctrlfilter at ########.\n"
                    "I/O error 232.\r\n");
}

TEST_F(FailureTest, MessageComesFromTheCodeTable) {
  struct Case {
    DWORD Code;
    const char* Message;
  };
  const Case cases[] = {
      {2, "File not found."},
      {3, "Invalid filename."},
      {4, "Too many open files."},
      {5, "File access denied."},
      {100, "Read beyond end of file."},
      {101, "Disk full."},
      {106, "Invalid numeric input."},
      {1, "I/O error 1."},
      {103, "I/O error 103."},
      {232, "I/O error 232."},
      {0xFFFFFFFF, "I/O error -1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Code);
    ResetOs();
    Os().Input = "ab";
    Os().ReadFailures[1] = c.Code;
    Report report = RunAndReport();
    EXPECT_EQ(report.Message, c.Message);
    EXPECT_EQ(report.ClassName, "EInOutError");
    EXPECT_EQ(report.Before, "");
  }
}

TEST_F(FailureTest, EachFailureIsReportedWithItsCode) {
  struct Case {
    const char* Name;
    void (*Script)(FakeOs&);
    std::string Before;
    std::string Message;
  };
  const Case cases[] = {
      {"standard input cannot be opened", [](FakeOs& os) { os.InputInvalid = true; }, "",
       "I/O error 104."},
      {"read fails after a first block",
       [](FakeOs& os) {
         os.ReadSizes = {2};
         os.ReadFailures[2] = ERROR_INVALID_HANDLE;
       },
       "ab", "I/O error 6."},
      {"write fails at a console",
       [](FakeOs& os) {
         os.OutputType = FILE_TYPE_CHAR;
         os.WriteFailures[2] = 31;
       },
       "a", "I/O error 31."},
      {"line break fails at a console",
       [](FakeOs& os) {
         os.OutputType = FILE_TYPE_CHAR;
         os.Input = "a\nb";
         os.WriteFailures[2] = ERROR_DISK_FULL;
       },
       "a", "I/O error 112."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOs();
    Os().Input = "abc";
    c.Script(Os());
    Report report = RunAndReport();
    EXPECT_EQ(report.Before, c.Before);
    EXPECT_EQ(report.Message, c.Message);
  }
}

TEST_F(FailureTest, StandardOutputThatCannotBeOpenedIsReportedAs103AndNothingIsWritten) {
  struct Case {
    const char* Name;
    bool Invalid;
    DWORD Type;
    Strings Start;
  };
  const Case cases[] = {
      {"invalid handle", true, FILE_TYPE_DISK, {"stdin", "read", "beep", "stdout"}},
      {"unknown type",
       false,
       FILE_TYPE_UNKNOWN,
       {"stdin", "read", "beep", "stdout", "type", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOs();
    Os().Input = "\nabc";
    Os().OutputInvalid = c.Invalid;
    Os().OutputType = c.Type;
    EXPECT_EQ(RunFilter(), 1);
    Strings trace = Os().Trace();
    ASSERT_GE(trace.size(), c.Start.size() + 1);
    EXPECT_EQ(Strings(trace.begin(), trace.begin() + c.Start.size()), c.Start);
    EXPECT_EQ(trace[c.Start.size()], "offer");
    EXPECT_EQ(Os().Count(OsCall::WriteFile), 0);
    EXPECT_EQ(Os().Count(OsCall::MessageBeep), 1);
  }
  // An output that opens only at the report's attempt shows the code.
  ResetOs();
  Os().Input = "abc";
  Os().OutputOpenFailures = 1;
  Report report = RunAndReport();
  EXPECT_EQ(report.Before, "");
  EXPECT_EQ(report.Message, "I/O error 103.");
}

TEST_F(FailureTest, FailureWhileReportingEndsTheRunWithoutASecondReport) {
  struct Case {
    const char* Name;
    void (*Script)(FakeOs&);
  };
  const Case cases[] = {
      {"console fails twice",
       [](FakeOs& os) {
         os.OutputType = FILE_TYPE_CHAR;
         os.WriteFailures = {{1, 31}, {2, 31}};
       }},
      {"no memory for the second failure",
       [](FakeOs& os) {
         os.OutputType = FILE_TYPE_CHAR;
         os.WriteFailures = {{1, 31}, {2, 31}};
         os.HeapFailures = {2};
       }},
      {"no memory for either failure",
       [](FakeOs& os) {
         os.OutputType = FILE_TYPE_CHAR;
         os.WriteFailures = {{1, 31}, {2, 31}};
         os.HeapFailures = {1, 2};
       }},
      {"report longer than the buffer of a failed pipe",
       [](FakeOs& os) {
         os.OutputType = FILE_TYPE_PIPE;
         os.Input = std::string(200, 'p');
         os.ModulePath = "/" + std::string(200, 'm');
         os.WriteFailures[1] = ERROR_NO_DATA;
         os.WriteFailures[2] = ERROR_NO_DATA;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOs();
    Os().Input = "abc";
    c.Script(Os());
    EXPECT_EQ(RunFilter(), 1);
    EXPECT_EQ(Os().Count(OsCall::OfferFailure), 1);
    EXPECT_EQ(Os().Output.find("Exception"), std::string::npos);
    EXPECT_EQ(Os().HeapBlocks, 0);
  }
}

TEST_F(FailureTest, ReportOfAFailedPipeIsWrittenOnlyAtShutdown) {
  Os().OutputType = FILE_TYPE_PIPE;
  Os().Input = std::string(200, 'p');
  Os().WriteFailures[1] = ERROR_NO_DATA;
  Report report = RunAndReport();
  EXPECT_EQ(report.Before, "");
  EXPECT_EQ(report.Message, "I/O error 232.");
  EXPECT_EQ(Os().WriteSizes().size(), 2u);
  // No byte of the input is read after the failure.
  EXPECT_EQ(Os().Count(OsCall::ReadFile), 2);
}

// A control byte in the program's file name reaches the screen through the
// report: each is shown as one space, with no line break and no beep.
TEST_F(FailureTest, ControlBytesInTheModuleNameAreShownAsSpaces) {
  Os().InputInvalid = true;
  Os().ModulePath = "/opt/\x1b[31m/ctrl\x1b[31mfilter\r\n\x07\x7f\xff";
  Report report = RunAndReport();
  EXPECT_EQ(report.Module, "ctrl [31mfilter   \x7f\xff");
  EXPECT_EQ(Os().Count(OsCall::MessageBeep), 0);
}

// Where the system cannot say which module holds the failing code, the place
// is the address itself: the offset it would have been, plus the image's
// start.
TEST_F(FailureTest, PlaceInAnUnknownModuleIsTheAddressItself) {
  Os().InputInvalid = true;
  const std::string offset = RunAndReport().Offset;
  ResetOs();
  Os().InputInvalid = true;
  Os().ModuleUnknown = true;
  EXPECT_EQ(RunFilter(), 1);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(Os().Output, match, std::regex(" at ([0-9A-F]{8,16})\\.\n")))
      << Os().Output;
  Dl_info image;
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&RunFilter), &image), 0);
  EXPECT_EQ(std::stoull(match[1], nullptr, 16),
            std::stoull(offset, nullptr, 16) + reinterpret_cast<std::uintptr_t>(image.dli_fbase));
}

// The full stop is the report's, after a message that has none of its own;
// an empty message gets none. No failure of the program's has such a
// message, so the report is made here for a failure of its own making.
TEST_F(FailureTest, ReportEndsItsMessageWithOneFullStop) {
  const struct {
    const char* Message;
    const char* Shown;
  } cases[] = {
      {"Broken", "Broken.\r\n"},
      {"Broken.", "Broken.\r\n"},
      {"", "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    ResetOs();
    Os().OutputType = FILE_TYPE_CHAR;
    StdInput = TTextStream(STD_INPUT_HANDLE);
    StdOutput = TTextStream(STD_OUTPUT_HANDLE);
    PendingIoError = 0;
    ReportFailure(Exception(c.Message, nullptr));
    std::string shown = Os().Output.substr(Os().Output.find('\n') + 1);
    EXPECT_EQ(shown, c.Shown);
    EXPECT_EQ(Os().Output.rfind("Exception Exception in module ctrlfilter at ", 0), 0u)
        << Os().Output;
  }
}

// A report that fills the buffer to its last byte at a console goes out in
// that one write, and no empty write follows it.
TEST_F(FailureTest, ReportThatFillsTheConsoleBufferGoesOutInOneWrite) {
  const std::string name(66, 'm');
  Os().OutputType = FILE_TYPE_CHAR;
  Os().InputInvalid = true;
  Os().ModulePath = "/" + name;
  Report report = RunAndReport();
  EXPECT_EQ(report.Module, name);
  EXPECT_EQ(Os().WriteSizes(), Sizes{StreamBufferSize});
}

// The failure keeps the code it was made for beside the message of it, for
// whoever handles it; the report shows only the message.
TEST(EInOutErrorTest, KeepsItsCodeBesideItsMessage) {
  const struct {
    std::int32_t Code;
    const char* Message;
  } cases[] = {
      {2, "File not found"},
      {107, "Input and output are the same file"},
      {232, "I/O error 232"},
      {-2147483647 - 1, "I/O error -2147483648"},
  };
  for (const auto& c : cases) {
    EInOutError failure(c.Code, nullptr);
    EXPECT_EQ(failure.ErrorCode, c.Code);
    EXPECT_STREQ(failure.Message, c.Message);
  }
}

TEST_F(FailureTest, LongModulePathIsCutAtTheSystemLimitAndNamedByItsLastPart) {
  Os().OutputType = FILE_TYPE_CHAR;
  Os().ModulePath = "/usr/local/bin/ctrlfilter";
  Os().InputInvalid = true;
  EXPECT_EQ(RunAndReport().Module, "ctrlfilter");

  ResetOs();
  Os().InputInvalid = true;
  Os().ModulePath = "/" + std::string(300, 'n');
  EXPECT_EQ(RunAndReport().Module, std::string(259, 'n'));

  // A path with no folder in it is all name.
  ResetOs();
  Os().InputInvalid = true;
  Os().ModulePath = "ctrlfilter";
  EXPECT_EQ(RunAndReport().Module, "ctrlfilter");
}

// Nothing asks the input again once a read failed, whether the failed read
// came from a pass of the loop or from the run that filters whole blocks.
TEST_F(FailureTest, FailedReadIsTheLastRead) {
  const std::string input = Counting(300);
  for (DWORD type : {FILE_TYPE_DISK, FILE_TYPE_PIPE, FILE_TYPE_CHAR}) {
    for (int failing : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << "output type " << type << ", read " << failing);
      ResetOs();
      Os().OutputType = type;
      Os().Input = input;
      Os().ReadFailures[failing] = ERROR_INVALID_HANDLE;
      Report report = RunAndReport();
      EXPECT_EQ(report.Message, "I/O error 6.");
      EXPECT_EQ(report.Before, input.substr(0, 128 * static_cast<std::size_t>(failing - 1)));
      EXPECT_EQ(Os().Count(OsCall::ReadFile), failing);
    }
  }
}

std::string PlaceOf(const SiteCase& c) {
  LoadScript(c.Script);
  Report report;
  EXPECT_EQ(RunFilter(), 1);
  EXPECT_TRUE(ParseReport(Os().Output, &report));
  return report.Offset;
}

TEST_F(FailureTest, EachCheckSiteReportsOnePlaceWhateverFailedThere) {
  std::map<CheckSite, std::set<std::string>> places;
  for (const SiteCase& c : SiteCases) {
    SCOPED_TRACE(c.Name);
    std::string place = PlaceOf(c);
    EXPECT_NE(place, "00000000");
    places[c.Site].insert(place);
  }
  std::set<std::string> distinct;
  for (const auto& [site, seen] : places) {
    SCOPED_TRACE(SiteNames[static_cast<int>(site)]);
    EXPECT_EQ(seen.size(), 1u) << ::testing::PrintToString(seen);
    distinct.insert(seen.begin(), seen.end());
  }
  EXPECT_EQ(distinct.size(), places.size()) << ::testing::PrintToString(distinct);
}

// The family of call instructions the build names (a row of CallFamilies),
// empty where it names none.
constexpr std::string_view BuildsCallFamily = CTRLFILTER_CALL_FAMILY;

TEST_F(FailureTest, ReportedPlaceIsTheReturnPointOfTheCallThatRaised) {
  const calls::CallFamily* family = calls::FindCallFamily(BuildsCallFamily);
  if (!family) {
    GTEST_SKIP() << "no family of call instructions '" << BuildsCallFamily
                 << "' in tests/call_instructions.h (the build's CTRLFILTER_CALL_FAMILY)";
  }
  // The fake takes the image base from dladdr, so a place is an offset into
  // this test program.
  Dl_info image;
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&RunFilter), &image), 0);
  const auto base = reinterpret_cast<std::uintptr_t>(image.dli_fbase);
  const auto* raise = reinterpret_cast<const unsigned char*>(&RaiseIoError);
  const std::uint64_t entry =
      calls::CallEntry(*family, raise, reinterpret_cast<std::uintptr_t>(raise));
  for (const SiteCase& c : SiteCases) {
    SCOPED_TRACE(c.Name);
    std::string place = PlaceOf(c);
    const std::uintptr_t returnPoint = base + std::stoull(place, nullptr, 16);
    // A Thumb return address carries the state in bit 0; the place is that
    // of the instruction, with the bit cleared.
    if (family->State == calls::StateBit::Thumb) {
      EXPECT_EQ(returnPoint & 1, 0u) << place << " is not an instruction's address";
    }
    // Read the code only where it belongs to this image.
    const std::uintptr_t call = returnPoint - family->ReturnOffset;
    Dl_info at;
    ASSERT_NE(dladdr(reinterpret_cast<const void*>(call), &at), 0);
    ASSERT_EQ(at.dli_fbase, image.dli_fbase);
    std::optional<std::uint64_t> target =
        family->Decode(reinterpret_cast<const unsigned char*>(call), call);
    ASSERT_TRUE(target) << "no " << family->Name << " call (" << family->Mnemonics << ") "
                        << family->ReturnOffset << " bytes before " << place;
    EXPECT_EQ(*target, entry) << "the call before " << place;
  }
}

TEST_F(FailureTest, NoMemoryForTheErrorReportsOutOfMemory) {
  auto script = [] {
    Os().Input = "ab";
    Os().ReadSizes = {1};
    Os().ReadFailures[2] = ERROR_ACCESS_DENIED;
  };
  script();
  Report withMemory = RunAndReport();
  ResetOs();
  script();
  // Start-up has made what it needs: the first allocation is the failure's.
  Os().HeapFailures = {1};
  int exitCode = RunFilter();
  EXPECT_EQ(exitCode, 1);
  Report report;
  ASSERT_TRUE(ParseReport(Os().Output, &report));
  EXPECT_EQ(report.Before, "a");
  EXPECT_EQ(report.ClassName, "EOutOfMemory");
  EXPECT_EQ(report.Message, "Out of memory.");
  // It shows the place of the check that failed, as the failure it stands for would.
  EXPECT_EQ(report.Offset, withMemory.Offset);
  EXPECT_EQ(Os().HeapAllocs, 1);
}

TEST_F(FailureTest, ShortWriteIsCompletedByFurtherWrites) {
  Os().Input = Counting(300);
  Os().ShortWrites[1] = 100;
  Os().ShortWrites[2] = 1;
  Os().ShortWrites[4] = 40;
  ASSERT_EQ(RunFilter(), 0);
  EXPECT_EQ(Os().Output, Os().Input);
  EXPECT_EQ(Os().WriteSizes(), (Sizes{128, 28, 27, 128, 88, 44}));
}

// Taken as progress, a write of nothing would be made again and again; after
// a partial write it is the device giving up on the rest of the block. A
// write that fails on that rest is reported as any failed write is.
TEST_F(FailureTest, WriteThatTakesNothingOrFailsPartWayIsAFailure) {
  struct Case {
    const char* Name;
    DWORD OutputType;
    std::string Input;
    std::map<int, DWORD> ShortWrites;
    std::map<int, DWORD> WriteFailures;
    std::string Before;
    Sizes Writes; // before the report's
    std::string Message;
  };
  const std::string block = Counting(300);
  const Case cases[] = {
      {"a console's second byte",
       FILE_TYPE_CHAR,
       "abc",
       {{2, 0}},
       {},
       "a",
       {1, 1},
       "I/O error 29."},
      {"the rest of a block after part of it",
       FILE_TYPE_DISK,
       block,
       {{1, 100}, {2, 0}},
       {},
       block.substr(0, 100),
       {128, 28},
       "I/O error 29."},
      {"a failure on the rest of a block",
       FILE_TYPE_DISK,
       block,
       {{1, 100}},
       {{2, ERROR_DISK_FULL}},
       block.substr(0, 100),
       {128, 28},
       "I/O error 112."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOs();
    Os().OutputType = c.OutputType;
    Os().Input = c.Input;
    Os().ShortWrites = c.ShortWrites;
    Os().WriteFailures = c.WriteFailures;
    Report report = RunAndReport();
    EXPECT_EQ(report.Before, c.Before);
    EXPECT_EQ(report.Message, c.Message);
    Sizes writes = Os().WriteSizes();
    ASSERT_GT(writes.size(), c.Writes.size());
    writes.resize(c.Writes.size());
    EXPECT_EQ(writes, c.Writes);
  }
}

TEST_F(FailureTest, FailedLastWriteAtShutdownGivesExitCodeOneWithoutAReport) {
  for (DWORD type : {FILE_TYPE_DISK, FILE_TYPE_PIPE}) {
    SCOPED_TRACE(type);
    ResetOs();
    Os().OutputType = type;
    Os().Input = "short output";
    Os().WriteFailures[1] = ERROR_NO_DATA;
    EXPECT_EQ(RunFilter(), 1);
    EXPECT_EQ(Os().Count(OsCall::WriteFile), 1);
    EXPECT_EQ(Os().Count(OsCall::OfferFailure), 0);
  }
}

TEST_F(FailureTest, ZeroByteWriteAtShutdownIsAFailureToo) {
  Os().Input = "short output";
  Os().ShortWrites[1] = 0;
  EXPECT_EQ(RunFilter(), 1);
}

// Standard output is closed once, after its last write and after a report,
// in every run; a close that fails makes the exit code 1 and changes
// nothing else: the same calls before it, the same bytes, no report.
TEST_F(FailureTest, FailedCloseOfStandardOutputGivesExitCodeOneAndChangesNothingElse) {
  const struct {
    const char* Name;
    DWORD Type;
    std::string Input;
    int ExitCode;
  } cases[] = {
      {"file", FILE_TYPE_DISK, std::string(300, 'x') + "\n", 0},
      {"console", FILE_TYPE_CHAR, "a\tb", 0},
      {"empty input, output never opened", FILE_TYPE_DISK, "", 0},
      {"after a report", FILE_TYPE_DISK, "abc", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto run = [&](bool closeFails) {
      ResetOs();
      Os().OutputType = c.Type;
      Os().Input = c.Input;
      if (c.ExitCode != 0) {
        Os().ReadFailures[2] = ERROR_GEN_FAILURE;
      }
      Os().CloseFails = closeFails;
      return RunFilter();
    };
    EXPECT_EQ(run(false), c.ExitCode);
    Strings trace = Os().Trace();
    std::string output = Os().Output;
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "end");
    EXPECT_EQ(Os().Count(OsCall::CloseStandardOutput), 1);
    EXPECT_EQ(run(true), 1);
    EXPECT_EQ(Os().Trace(), trace);
    EXPECT_EQ(Os().Output, output);
    EXPECT_EQ(Os().ErrorOutput, "");
  }
}

} // namespace

namespace {

const char SameFileMessage[] = "Input and output are the same file.";

TEST_F(FailureTest, OutputThatIsTheInputFileIsNeverWrittenAndTheReportGoesToStandardError) {
  struct Case {
    const char* Name;
    std::string Input;
    DWORD OutputType;
    DWORD ErrorType;
    Strings Before; // the calls before the first open of standard output
    Strings ErrorOpen;
  };
  // A line end first opens the output for its line break, any other byte for
  // itself: two checks that must both keep the code. A pipe that is the
  // input's is one FIFO at both ends.
  const Case cases[] = {
      {"printable first byte",
       "abc\n",
       FILE_TYPE_DISK,
       FILE_TYPE_PIPE,
       {"stdin", "read"},
       {"stderr", "type", "info:2", "info:0"}},
      {"line end first",
       "\nabc",
       FILE_TYPE_DISK,
       FILE_TYPE_PIPE,
       {"stdin", "read", "beep"},
       {"stderr", "type", "info:2", "info:0"}},
      {"standard error a console",
       "abc",
       FILE_TYPE_DISK,
       FILE_TYPE_CHAR,
       {"stdin", "read"},
       {"stderr", "type"}},
      {"standard error another file",
       "abc",
       FILE_TYPE_DISK,
       FILE_TYPE_DISK,
       {"stdin", "read"},
       {"stderr", "type", "info:2", "info:0"}},
      {"the input's pipe",
       "abc",
       FILE_TYPE_PIPE,
       FILE_TYPE_CHAR,
       {"stdin", "read"},
       {"stderr", "type"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOs();
    Os().Input = c.Input;
    Os().OutputIsInput = true;
    Os().OutputType = c.OutputType;
    Os().ErrorType = c.ErrorType;
    EXPECT_EQ(RunFilter(), 1);
    EXPECT_EQ(Os().Output, "");
    Report report;
    ASSERT_TRUE(ParseReport(Os().ErrorOutput, &report));
    EXPECT_EQ(report.Before, "");
    EXPECT_EQ(report.Message, SameFileMessage);
    // Refused at the first open, each handle asked once; the report's
    // attempts on standard output ask nothing again, and the report goes
    // out in one write to standard error.
    Strings expected = c.Before;
    expected.insert(expected.end(), {"stdout", "type", "info:1", "info:0", "offer"});
    expected.insert(expected.end(), c.ErrorOpen.begin(), c.ErrorOpen.end());
    expected.insert(expected.end(), {"error:" + Os().ErrorOutput, "end"});
    EXPECT_EQ(Os().Trace(), expected);
  }
}

TEST_F(FailureTest, ReadFailureOnTheInputFileIsReportedOnStandardErrorWithItsOwnCode) {
  Os().Input = "abc";
  Os().OutputIsInput = true;
  Os().ReadFailures[1] = ERROR_ACCESS_DENIED;
  Report report = RunAndReportOn(Os().ErrorOutput);
  EXPECT_EQ(report.Message, "File access denied.");
  EXPECT_EQ(Os().Output, "");
}

TEST_F(FailureTest, ReportIsNotWrittenIntoTheInputFileThroughStandardErrorEither) {
  Os().Input = "abc";
  Os().OutputIsInput = true;
  Os().ErrorIsInput = true;
  Os().ErrorType = FILE_TYPE_DISK;
  EXPECT_EQ(RunFilter(), 1);
  EXPECT_EQ(Os().Count(OsCall::WriteFile), 0);
}

// The volume and the id decide, all sixteen bytes of it: two tmpfs mounts
// number their first files alike.
TEST_F(FailureTest, OutputIsTheInputFileOnlyWhenVolumeAndWholeIdAgree) {
  const FakeFile input{.Volume = 7, .Id = {2}};
  FakeFile otherVolume = input;
  otherVolume.Volume = 8;
  FakeFile otherHighByte = input;
  otherHighByte.Id[15] = 1;
  struct Case {
    const char* Name;
    FakeFile Output;
    bool Refused;
  };
  const Case cases[] = {
      {"the same file", input, true},
      {"the same id on another volume", otherVolume, false},
      {"an id that differs in its last byte alone", otherHighByte, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOs();
    Os().Input = "abc";
    Os().Files = {{0, input}, {1, c.Output}};
    EXPECT_EQ(RunFilter(), c.Refused ? 1 : 0);
    EXPECT_EQ(Os().Output, c.Refused ? "" : "abc");
    Report report;
    if (c.Refused) {
      ASSERT_TRUE(ParseReport(Os().ErrorOutput, &report));
      EXPECT_EQ(report.Message, SameFileMessage);
    } else {
      EXPECT_EQ(Os().ErrorOutput, "");
    }
  }
}

// Another process writing the input file can change what a later question
// would answer; asked again at the report, standard output could then look
// like another file and the report would go into the input.
TEST_F(FailureTest, RefusalAsTheInputFileIsNotUndoneByALaterAnswer) {
  Os().Input = "abc\n";
  Os().OutputIsInput = true;
  Os().BeforeInformation = [](int number) {
    if (number > 2) {
      Os().OutputIsInput = false;
    }
  };
  EXPECT_EQ(RunFilter(), 1);
  EXPECT_EQ(Os().Output, "");
  Report report;
  ASSERT_TRUE(ParseReport(Os().ErrorOutput, &report));
  EXPECT_EQ(report.Message, SameFileMessage);
  EXPECT_EQ(Os().Count(OsCall::GetFileInformationByHandleEx), 4);
}

// Whichever question fails, of either handle: a socket, for one, has no
// identity at all.
TEST_F(FailureTest, IdentityThatCannotBeLearntIsNoFalseAlarm) {
  struct Case {
    const char* Name;
    DWORD Type;
    int FailingCall;
  };
  const Case cases[] = {
      {"of standard output", FILE_TYPE_DISK, 1},
      {"of standard input", FILE_TYPE_DISK, 2},
      {"of a pipe", FILE_TYPE_PIPE, 1},
  };
  // The output is asked first; the failed question is the last asked.
  const Strings questions = {"info:1", "info:0"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOs();
    Os().Input = "abc";
    Os().OutputType = c.Type;
    Os().OutputIsInput = true;
    Os().InformationFailures[c.FailingCall] = ERROR_INVALID_HANDLE;
    EXPECT_EQ(RunFilter(), 0);
    EXPECT_EQ(Os().Output, "abc");
    Strings expected = {"stdin", "read", "stdout", "type"};
    expected.insert(expected.end(), questions.begin(), questions.begin() + c.FailingCall);
    expected.insert(expected.end(), {"read", "write:abc", "end"});
    EXPECT_EQ(Os().Trace(), expected);
  }
}

TEST_F(FailureTest, ConsoleOutputOrOneBesideAnInputThatIsNotOpenIsNeverAskedForItsIdentity) {
  struct Case {
    const char* Name;
    DWORD Type;
    bool InputInvalid;
    std::string Output;
  };
  const Case cases[] = {
      {"console", FILE_TYPE_CHAR, false, "abc"},
      {"input that cannot be opened", FILE_TYPE_DISK, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetOs();
    Os().Input = "abc";
    Os().OutputType = c.Type;
    Os().OutputIsInput = true;
    Os().InputInvalid = c.InputInvalid;
    RunFilter();
    EXPECT_EQ(Os().Count(OsCall::GetFileInformationByHandleEx), 0);
    EXPECT_EQ(Os().Output.substr(0, c.Output.size()), c.Output);
    EXPECT_EQ(Os().ErrorOutput, "");
  }
}

} // namespace
