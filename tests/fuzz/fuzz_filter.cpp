// Runs the real stream layer, filter and failure report over the recording
// fake, with both sides scripted by the fuzz input, and checks every run
// against a small model of its own.
//
// The fuzz input, every field optional (an input that ends early leaves the
// rest at 0, empty or absent):
//
//   byte 0       set-up
//                  bits 0-1  standard output: 0 disk file, 1 console, 2 pipe,
//                            3 a type that cannot be opened
//                  bit 2     standard input cannot be opened
//                  bit 3     standard output cannot be opened, ever
//                  bits 4-5  module path: 0 "/opt/tools/ctrlfilter",
//                            1 "ctrlfilter", 2 "/" and 300 times 'n' (longer
//                            than the system's limit), 3 "/opt/tools/"
//                  bits 6-7  how many of the first opens of standard output fail
//   byte 1       R, the number of read sizes
//   byte 2       F, the number of faults
//   byte 3       more set-up
//                  bit 0     standard output is the file of standard input
//                  bit 1     standard error is the file of standard input
//                  bits 2-3  standard error: 0 pipe, 1 console, 2 disk file,
//                            3 a type that cannot be opened
//                  bit 4     standard input and output show one file's
//                            volume, id, size and last write, of which
//                            bits 5-7 may make one differ
//                  bits 5-7  what of standard output's differs: 0 nothing,
//                            1 the volume, 2 the id's last byte, 3 the
//                            size, 4 the last write, 5 to 7 nothing
//   R bytes      the most that read 1, 2, ... delivers (0 ends the input);
//                the reads after them deliver what was asked
//   F * 4 bytes  one fault each:
//                  kind, taken modulo 5: 0 a read fails, 1 a write fails,
//                                        2 a write takes fewer bytes,
//                                        3 a GetFileInformationByHandleEx fails,
//                                        4 the close of standard output at
//                                          exit fails (the other bytes unused)
//                  call number minus 1 (the Nth ReadFile, WriteFile or
//                  GetFileInformationByHandleEx; writes to either output
//                  count together, and the questions of every class)
//                  a 16-bit little-endian value: for a failure the error
//                  code as a signed number, 0 standing for -2147483648
//                  since a failing call always leaves a code; for a short
//                  write the number of bytes it takes
//                A later fault for the same call replaces an earlier one of
//                its kind; a write that fails does so even if it is also short.
//   the rest     the bytes of standard input
#include "check_sites.h"
#include "fake_os.h"
#include "main_loop.h"
#include "mapping.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t BlockSize = 128;
constexpr std::size_t ModulePathLimit = 260;
constexpr unsigned char EndOfInput = 26;
constexpr unsigned char Bell = 7;

const DWORD OutputTypes[] = {FILE_TYPE_DISK, FILE_TYPE_CHAR, FILE_TYPE_PIPE, FILE_TYPE_UNKNOWN};
const DWORD ErrorTypes[] = {FILE_TYPE_PIPE, FILE_TYPE_CHAR, FILE_TYPE_DISK, FILE_TYPE_UNKNOWN};

const std::string ModulePaths[] = {"/opt/tools/ctrlfilter", "ctrl\x1b[1m\nfilter\x7f",
                                   "/" + std::string(300, 'n'), "/opt/tools/"};

FakeScript Decode(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  FakeScript script;
  std::uint8_t setup = next();
  script.OutputType = OutputTypes[setup & 3];
  script.InputInvalid = (setup & 4) != 0;
  script.OutputInvalid = (setup & 8) != 0;
  script.ModulePath = ModulePaths[(setup >> 4) & 3];
  script.OutputOpenFailures = setup >> 6;
  std::size_t reads = next();
  std::size_t faults = next();
  std::uint8_t more = next();
  script.OutputIsInput = (more & 1) != 0;
  script.ErrorIsInput = (more & 2) != 0;
  script.ErrorType = ErrorTypes[(more >> 2) & 3];
  if ((more & 16) != 0) {
    FakeFile input{.Volume = 7, .Id = {2}};
    FakeFile output = input;
    int differs = more >> 5;
    output.Volume += differs == 1;
    output.Id[15] += differs == 2;
    script.Files = {{0, input}, {1, output}};
  }
  for (std::size_t i = 0; i < reads && at < size; ++i) {
    script.ReadSizes.push_back(next());
  }
  for (std::size_t i = 0; i < faults && at < size; ++i) {
    std::uint8_t kind = next() % 5;
    int call = next() + 1;
    std::uint8_t low = next();
    auto value = static_cast<std::uint16_t>(low | next() << 8);
    auto code = static_cast<DWORD>(static_cast<std::int32_t>(static_cast<std::int16_t>(value)));
    if (code == 0) {
      code = 0x80000000u;
    }
    if (kind == 0) {
      script.ReadFailures[call] = code;
    } else if (kind == 1) {
      script.WriteFailures[call] = code;
    } else if (kind == 2) {
      script.ShortWrites[call] = value;
    } else if (kind == 3) {
      script.InformationFailures[call] = code;
    } else {
      script.CloseFails = true;
    }
  }
  script.Input.assign(reinterpret_cast<const char*>(data) + at, size - at);
  return script;
}

// The place in the report of each check, learnt from the program once: the
// model cannot know where the code was laid out, only that a failure at one
// check always shows the same place.
std::map<CheckSite, std::string> SiteOffsets;

// The messages of the codes the report names, written apart from the
// program's own table.
struct KnownMessage {
  std::int32_t Code;
  std::string_view Text;
};
constexpr KnownMessage KnownMessages[] = {
    {2, "File not found"},
    {3, "Invalid filename"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {100, "Read beyond end of file"},
    {101, "Disk full"},
    {106, "Invalid numeric input"},
    {107, "Input and output are the same file"},
};

std::string Message(std::int32_t code) {
  for (const KnownMessage& known : KnownMessages) {
    if (known.Code == code) {
      return std::string(known.Text);
    }
  }
  return "I/O error " + std::to_string(code);
}

// The last part of the path, each control byte in it a space.
std::string ModuleName(const std::string& path) {
  std::string kept = path.substr(0, ModulePathLimit);
  std::size_t slash = kept.rfind('/');
  std::string name = slash == std::string::npos ? kept : kept.substr(slash + 1);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 32) {
      c = ' ';
    }
  }
  return name;
}

std::string ReportText(const std::string& modulePath, const std::string& offset,
                       std::int32_t code) {
  return "Exception EInOutError in module " + ModuleName(modulePath) + " at " + offset + ".\n" +
         Message(code) + ".\r\n";
}

struct Expectation {
  std::vector<FakeCall> Calls;
  std::string Output;
  std::string ErrorOutput;
  int ExitCode = 0;
  // How much of Output is filtered bytes; the rest is of the report.
  std::size_t Filtered = 0;
  std::string Report;
};

// The run as it must go, from the script alone: which calls the platform
// sees in which order, what reaches each output and the exit code.
class Model {
public:
  explicit Model(const FakeScript& script) : S(script) {
    Out.Handle = 1;
    Out.HandleId = STD_OUTPUT_HANDLE;
    Out.Type = S.OutputType;
    Out.Record = &E.Output;
    Err.Handle = 2;
    Err.HandleId = STD_ERROR_HANDLE;
    Err.Type = S.ErrorType;
    Err.Record = &E.ErrorOutput;
  }

  Expectation Run() {
    try {
      Filter();
    } catch (const Raised& failure) {
      Failed = true;
      Call(OsCall::OfferFailure, 0);
      WriteReport(failure);
    }
    // Shutdown writes what is left; its failure has nowhere to be reported
    // but still makes the run a failed one.
    for (Stream* stream : {&Out, &Err}) {
      if (stream->Open && !stream->Buffer.empty() && !WriteOut(*stream)) {
        Failed = true;
      }
    }
    // Standard output is closed after its last write; a failed close fails
    // the run, with nothing left to report it.
    Call(OsCall::CloseStandardOutput, 0);
    if (S.CloseFails) {
      Failed = true;
    }
    E.ExitCode = Failed ? 1 : 0;
    return std::move(E);
  }

private:
  struct Raised {
    std::int32_t Code;
    CheckSite Where;
  };

  struct Stream {
    int Handle = 0;
    DWORD HandleId = 0;
    DWORD Type = FILE_TYPE_DISK;
    std::string* Record = nullptr;
    bool Open = false;
    // Refused at its first open as the input file, for the rest of the run.
    bool IsInputFile = false;
    bool Console = false;
    std::string Buffer;
    // How many bytes at the start of Buffer are filtered ones.
    std::size_t BufferFiltered = 0;
  };

  void Call(OsCall kind, DWORD argument, std::size_t offset = 0, std::size_t length = 0,
            int handle = -1) {
    E.Calls.push_back(FakeCall{kind, argument, offset, length, handle});
  }

  void Check(CheckSite site) {
    if (Code != 0) {
      std::int32_t code = Code;
      Code = 0;
      throw Raised{code, site};
    }
  }

  // One ReadFile; false at the end of the input.
  bool Read(std::string_view& block) {
    int number = ++Reads;
    Call(OsCall::ReadFile, BlockSize, 0, 0, 0);
    if (auto fault = S.ReadFailures.find(number); fault != S.ReadFailures.end()) {
      if (fault->second == ERROR_BROKEN_PIPE) {
        return false;
      }
      Code = static_cast<std::int32_t>(fault->second);
      Check(CheckSite::Read);
    }
    std::size_t count = std::min(BlockSize, S.Input.size() - Taken);
    if (static_cast<std::size_t>(number) <= S.ReadSizes.size()) {
      count = std::min<std::size_t>(count, S.ReadSizes[number - 1]);
    }
    block = std::string_view(S.Input).substr(Taken, count);
    Taken += count;
    return count > 0;
  }

  void Filter() {
    Call(OsCall::GetStdHandle, STD_INPUT_HANDLE);
    if (S.InputInvalid) {
      Code = 104;
      Check(CheckSite::Read);
    }
    InputOpen = true;
    std::string_view block;
    for (;;) {
      if (block.empty() && !Read(block)) {
        return;
      }
      auto value = static_cast<unsigned char>(block.front());
      if (value == EndOfInput) {
        return;
      }
      // The bytes are the mapping's; the calls that carry them the model's.
      std::string mapped = Filtered(block.substr(0, 1));
      block.remove_prefix(1);
      if (value < 32) {
        Call(OsCall::MessageBeep, MB_OK);
      }
      if (mapped.size() > 1) {
        WriteLineBreak(Out);
        Check(CheckSite::LineBreak);
      }
      WriteByte(mapped.back());
      FlushAfterWrite(Out);
      Check(CheckSite::Write);
    }
  }

  void WriteReport(const Raised& failure) {
    E.Report = ReportText(S.ModulePath, SiteOffsets.at(failure.Where), failure.Code);
    InReport = true;
    std::string text = E.Report.substr(0, E.Report.size() - 2);
    try {
      WriteText(Out, text);
      WriteLineBreak(Out);
      // Standard output was refused as the input file: standard error gets
      // the report instead.
      if (Out.IsInputFile) {
        Code = 0;
        WriteText(Err, text);
        WriteLineBreak(Err);
      }
      Check(failure.Where);
    } catch (const Raised&) {
      // Lost with the output that failed; the run is a failure already.
    }
  }

  // Whether GetFileInformationByHandleEx shows the output as the input file:
  // the volume and the id, the output asked first. A failed call is no
  // proof of one file.
  bool IsInputFile(const Stream& stream) {
    FakeFile output = FileOf(S, stream.Handle), input = FileOf(S, 0);
    for (int handle : {stream.Handle, 0}) {
      Call(OsCall::GetFileInformationByHandleEx, FileIdInfo, 0, 0, handle);
      if (S.InformationFailures.count(++Informations) != 0) {
        return false;
      }
    }
    return output.Volume == input.Volume && output.Id == input.Id;
  }

  // Whether the output opened. A refusal as the input file is decided once:
  // no call asks again.
  bool OpenOutput(Stream& stream) {
    if (stream.IsInputFile) {
      return false;
    }
    Call(OsCall::GetStdHandle, stream.HandleId);
    if (stream.Handle == 1) {
      ++OutputOpens;
      if (S.OutputInvalid || OutputOpens <= S.OutputOpenFailures) {
        return false;
      }
    }
    Call(OsCall::GetFileType, 0, 0, 0, stream.Handle);
    if (stream.Type == FILE_TYPE_UNKNOWN) {
      Call(OsCall::CloseHandle, 0, 0, 0, stream.Handle);
      return false;
    }
    // A console is never asked: one at both ends is an interactive run.
    if (stream.Type != FILE_TYPE_CHAR && InputOpen && IsInputFile(stream)) {
      stream.IsInputFile = true;
      return false;
    }
    stream.Open = true;
    stream.Console = stream.Type == FILE_TYPE_CHAR;
    return true;
  }

  bool EnsureOpen(Stream& stream) {
    if (stream.Open) {
      return true;
    }
    if (!OpenOutput(stream)) {
      Code = 105;
      return false;
    }
    return true;
  }

  // Hands the buffer to the device, going on after a short write; the
  // bytes of a failed write are gone.
  bool WriteOut(Stream& stream) {
    std::string bytes = std::move(stream.Buffer);
    std::size_t filtered = stream.BufferFiltered;
    stream.Buffer.clear();
    stream.BufferFiltered = 0;
    std::string& record = *stream.Record;
    std::size_t done = 0;
    while (done < bytes.size()) {
      int number = ++Writes;
      auto size = static_cast<DWORD>(bytes.size() - done);
      if (auto fault = S.WriteFailures.find(number); fault != S.WriteFailures.end()) {
        Call(OsCall::WriteFile, size, record.size(), 0, stream.Handle);
        Code = static_cast<std::int32_t>(fault->second);
        return false;
      }
      DWORD taken = size;
      if (auto partial = S.ShortWrites.find(number); partial != S.ShortWrites.end()) {
        taken = std::min(size, partial->second);
      }
      Call(OsCall::WriteFile, size, record.size(), taken, stream.Handle);
      record.append(bytes, done, taken);
      if (done < filtered) {
        E.Filtered += std::min<std::size_t>(taken, filtered - done);
      }
      if (taken == 0) {
        Code = ERROR_WRITE_FAULT;
        return false;
      }
      done += taken;
    }
    return true;
  }

  void Store(Stream& stream, char value) {
    stream.Buffer += value;
    if (!InReport) {
      stream.BufferFiltered = stream.Buffer.size();
    }
  }

  void WriteByte(char value) {
    if (!EnsureOpen(Out)) {
      return;
    }
    if (Out.Buffer.size() == BlockSize && !WriteOut(Out)) {
      return;
    }
    Store(Out, value);
  }

  // Text goes out the moment the buffer is full, not when the next byte comes.
  void WriteText(Stream& stream, std::string_view text) {
    if (!EnsureOpen(stream)) {
      return;
    }
    for (char value : text) {
      // Full already when a byte left it so.
      if (stream.Buffer.size() == BlockSize && !WriteOut(stream)) {
        return;
      }
      Store(stream, value);
      if (stream.Buffer.size() == BlockSize && !WriteOut(stream)) {
        return;
      }
    }
  }

  void WriteLineBreak(Stream& stream) {
    WriteText(stream, "\r\n");
    FlushAfterWrite(stream);
  }

  void FlushAfterWrite(Stream& stream) {
    if (!stream.Open) {
      // A refusal as the input file shows as 107, any other failed open as
      // 103.
      Code = stream.IsInputFile ? 107 : 103;
    } else if (stream.Console && !stream.Buffer.empty()) {
      WriteOut(stream);
    }
  }

  const FakeScript& S;
  Expectation E;
  Stream Out;
  Stream Err;
  std::int32_t Code = 0;
  bool Failed = false;
  bool InputOpen = false;
  int Reads = 0;
  int Writes = 0;
  int Informations = 0;
  int OutputOpens = 0;
  std::size_t Taken = 0;
  bool InReport = false;
};

std::string Escaped(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    auto value = static_cast<unsigned char>(c);
    if (value >= 32 && value < 127 && c != '\\') {
      text += c;
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", value);
      text += code;
    }
  }
  return text;
}

std::string Describe(const FakeCall& call, const std::string& output,
                     const std::string& errorOutput) {
  std::string handle = " @" + std::to_string(call.Handle);
  switch (call.Kind) {
  case OsCall::GetStdHandle:
    return call.Argument == STD_INPUT_HANDLE    ? "stdin"
           : call.Argument == STD_OUTPUT_HANDLE ? "stdout"
                                                : "stderr";
  case OsCall::GetFileType:
    return "type" + handle;
  case OsCall::GetFileInformationByHandleEx:
    return "info" + handle;
  case OsCall::ReadFile:
    return "read " + std::to_string(call.Argument) + handle;
  case OsCall::WriteFile:
    return "write" + handle + " " + std::to_string(call.Argument) + " took " +
           std::to_string(call.Length) + " \"" +
           Escaped(std::string_view(call.Handle == 2 ? errorOutput : output)
                       .substr(call.Offset, call.Length)) +
           "\"";
  case OsCall::CloseHandle:
    return "close" + handle;
  case OsCall::MessageBeep:
    return "beep " + std::to_string(call.Argument);
  case OsCall::OfferFailure:
    return "offer";
  case OsCall::CloseStandardOutput:
    return "close standard output";
  }
  return "?";
}

bool Same(const FakeCall& a, const FakeCall& b) {
  return a.Kind == b.Kind && a.Argument == b.Argument && a.Offset == b.Offset &&
         a.Length == b.Length && a.Handle == b.Handle;
}

[[noreturn]] void Fail(const char* what, const Expectation& expected, int exitCode) {
  const FakeOs& os = Os();
  std::fprintf(stderr, "\n*** %s\n", what);
  std::fprintf(stderr, "exit code: expected %d, got %d\n", expected.ExitCode, exitCode);
  std::size_t rows = std::max(expected.Calls.size(), os.Calls.size());
  std::fprintf(stderr, "%-4s %-50s %s\n", "#", "expected call", "actual call");
  for (std::size_t i = 0; i < rows; ++i) {
    std::string want = i < expected.Calls.size()
                           ? Describe(expected.Calls[i], expected.Output, expected.ErrorOutput)
                           : "";
    std::string got = i < os.Calls.size() ? Describe(os.Calls[i], os.Output, os.ErrorOutput) : "";
    bool same =
        i < expected.Calls.size() && i < os.Calls.size() && Same(expected.Calls[i], os.Calls[i]);
    std::fprintf(stderr, "%-4zu %-50s %s%s\n", i, want.c_str(), got.c_str(), same ? "" : "   <<");
  }
  std::fprintf(stderr, "expected output: \"%s\"\n", Escaped(expected.Output).c_str());
  std::fprintf(stderr, "actual output:   \"%s\"\n", Escaped(os.Output).c_str());
  std::fprintf(stderr, "expected error output: \"%s\"\n", Escaped(expected.ErrorOutput).c_str());
  std::fprintf(stderr, "actual error output:   \"%s\"\n", Escaped(os.ErrorOutput).c_str());
  std::abort();
}

bool IsUpperHex(std::string_view text) {
  return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// A message of the table, or the text for a code outside it.
bool IsTableMessage(std::string_view message) {
  for (const KnownMessage& known : KnownMessages) {
    if (known.Text == message) {
      return true;
    }
  }
  constexpr std::string_view Other = "I/O error ";
  if (message.substr(0, Other.size()) != Other) {
    return false;
  }
  std::string_view number = message.substr(Other.size());
  std::string_view digits = number.substr(number.substr(0, 1) == "-" ? 1 : 0);
  if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && digits.size() > 1) ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  long long code = std::stoll(std::string(number));
  bool listedCode = std::any_of(std::begin(KnownMessages), std::end(KnownMessages),
                                [&](const KnownMessage& known) { return known.Code == code; });
  return !listedCode && code >= INT32_MIN && code <= INT32_MAX && code != 0;
}

// The report's form, read from the output without the model's help.
bool HasReportForm(std::string_view report) {
  constexpr std::string_view Start = "Exception EInOutError in module ";
  constexpr std::string_view End = ".\r\n";
  if (report.substr(0, Start.size()) != Start || report.size() < Start.size() + End.size() ||
      report.substr(report.size() - End.size()) != End) {
    return false;
  }
  std::string_view rest = report.substr(Start.size());
  std::size_t at = rest.find(" at ");
  if (at == std::string_view::npos || rest.substr(0, at).find('/') != std::string_view::npos) {
    return false;
  }
  rest.remove_prefix(at + 4);
  if (rest.size() < 10 || !IsUpperHex(rest.substr(0, 8)) || rest.substr(8, 2) != ".\n") {
    return false;
  }
  rest.remove_prefix(10);
  return IsTableMessage(rest.substr(0, rest.size() - End.size()));
}

void CheckRun(const FakeScript& script, int exitCode, const std::vector<std::size_t>& readStarts) {
  Expectation expected = Model(script).Run();
  const FakeOs& os = Os();
  std::string_view output = os.Output;

  if (exitCode != expected.ExitCode) {
    Fail("exit code is not the model's", expected, exitCode);
  }
  // The filtered bytes, as far as they got, are the byte mapping of the input.
  std::string mapped = Filtered(script.Input);
  if (output.size() < expected.Filtered ||
      output.substr(0, expected.Filtered) !=
          std::string_view(mapped).substr(0, expected.Filtered)) {
    Fail("filtered output is not a prefix of the mapped input", expected, exitCode);
  }
  bool reportWhole = !expected.Report.empty() &&
                     expected.Output.size() - expected.Filtered == expected.Report.size();
  if (reportWhole && output.size() == expected.Output.size() &&
      !HasReportForm(output.substr(expected.Filtered))) {
    Fail("report has not the expected form", expected, exitCode);
  }
  if (output.find(static_cast<char>(Bell)) != std::string_view::npos ||
      os.ErrorOutput.find(static_cast<char>(Bell)) != std::string::npos) {
    Fail("a bell reached an output", expected, exitCode);
  }
  // Standard error takes a report and nothing else.
  bool offered = false;
  for (const FakeCall& call : os.Calls) {
    offered = offered || call.Kind == OsCall::OfferFailure;
    if (call.Kind == OsCall::WriteFile && call.Handle == 2 && !offered) {
      Fail("standard error was written before a failure", expected, exitCode);
    }
  }
  if (!expected.Report.empty() && expected.ErrorOutput.size() == expected.Report.size() &&
      os.ErrorOutput.size() == expected.Report.size() && !HasReportForm(os.ErrorOutput)) {
    Fail("report on standard error has not the expected form", expected, exitCode);
  }
  // An output that is the input file or its pipe, known to be so, is never
  // written, and a run that tried to is a failed one.
  const FakeFile input = FileOf(script, 0);
  for (const auto& [handle, type] :
       {std::pair{1, script.OutputType}, std::pair{2, script.ErrorType}}) {
    FakeFile file = FileOf(script, handle);
    if (file != input || (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) ||
        script.InputInvalid || !script.InformationFailures.empty()) {
      continue;
    }
    bool opened = false;
    for (const FakeCall& call : os.Calls) {
      opened = opened || (call.Kind == OsCall::GetFileType && call.Handle == handle);
      if (call.Kind == OsCall::WriteFile && call.Handle == handle) {
        Fail("the input file was written as an output", expected, exitCode);
      }
    }
    if (opened && exitCode != 1) {
      Fail("a refused output did not fail the run", expected, exitCode);
    }
  }
  // Reads may follow only blocks that held no 26.
  for (std::size_t i = 1; i < readStarts.size(); ++i) {
    if (std::string_view(script.Input)
            .substr(0, readStarts[i])
            .find(static_cast<char>(EndOfInput)) != std::string_view::npos) {
      Fail("a read followed the block that held a 26", expected, exitCode);
    }
  }
  if (script.OutputType == FILE_TYPE_CHAR) {
    for (const FakeCall& call : os.Calls) {
      if (call.Kind == OsCall::OfferFailure) {
        break;
      }
      if (call.Kind == OsCall::WriteFile && call.Argument != 1 && call.Argument != 2) {
        Fail("a console write of filtered bytes is not of 1 or 2 bytes", expected, exitCode);
      }
    }
  }
  // Then everything, exactly.
  if (os.Calls.size() != expected.Calls.size() ||
      !std::equal(os.Calls.begin(), os.Calls.end(), expected.Calls.begin(), Same)) {
    Fail("calls differ from the model's", expected, exitCode);
  }
  if (output != expected.Output) {
    Fail("output differs from the model's", expected, exitCode);
  }
  if (os.ErrorOutput != expected.ErrorOutput) {
    Fail("error output differs from the model's", expected, exitCode);
  }
}

int Run(const FakeScript& script, std::vector<std::size_t>* readStarts) {
  LoadScript(script);
  if (readStarts) {
    Os().BeforeRead = [readStarts](int) { readStarts->push_back(Os().InputOffset); };
  }
  return RunFilter();
}

// Learns the place each check shows from runs that fail there, every way a
// check can see a failure.
void LearnSiteOffsets() {
  for (const SiteCase& c : SiteCases) {
    Run(c.Script, nullptr);
    std::string prefix = "Exception EInOutError in module ctrlfilter at ";
    std::string_view output = Os().Output;
    std::size_t start = std::min(output.size(), output.rfind(prefix));
    std::string_view offset =
        output.substr(std::min(output.size(), start + prefix.size())).substr(0, 8);
    if (start == output.size() || !IsUpperHex(offset) || offset == "00000000") {
      std::fprintf(stderr, "cannot learn the place of the %s from \"%s\"\n",
                   SiteNames[static_cast<int>(c.Site)], Escaped(output).c_str());
      std::abort();
    }
    // Each check must show one place of its own whatever failed there, or a
    // report could not tell which step failed.
    for (const auto& [site, known] : SiteOffsets) {
      if ((site == c.Site) != (known == offset)) {
        std::fprintf(stderr, "the %s shows %s where the %s showed %s\n",
                     SiteNames[static_cast<int>(c.Site)], std::string(offset).c_str(),
                     SiteNames[static_cast<int>(site)], known.c_str());
        std::abort();
      }
    }
    SiteOffsets[c.Site] = std::string(offset);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ResetOs();
  LearnSiteOffsets();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FakeScript script = Decode(data, size);
  std::vector<std::size_t> readStarts;
  int exitCode = Run(script, &readStarts);
  CheckRun(script, exitCode, readStarts);
  return 0;
}
