// Reports that must come out right when the program's own file is gone or
// its memory runs out.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Directories of the given names under a scratch folder, removed again
// whatever happens.
class Folders {
public:
  Folders(const std::string& under, const std::vector<std::string>& names) : Path(under) {
    for (const std::string& name : names) {
      Path += "/" + name;
      EXPECT_EQ(mkdir(Path.c_str(), 0700), 0) << Path;
      Made.push_back(Path);
    }
  }
  ~Folders() {
    for (auto at = Made.rbegin(); at != Made.rend(); ++at) {
      rmdir(at->c_str());
    }
  }
  std::string Path;

private:
  std::vector<std::string> Made;
};

// Names of folders, each of the letter, whose parts, each "/" and a name,
// take up length characters in all.
std::vector<std::string> PartsFilling(std::size_t length, char letter = 'd') {
  std::vector<std::string> names;
  for (std::size_t left = length; left > 0;) {
    std::size_t part = std::min<std::size_t>(left - 1, 100);
    EXPECT_GT(part, 0u);
    names.push_back(std::string(part, letter));
    left -= part + 1;
  }
  return names;
}

// The report names the module after its file, also once that file is gone:
// the system then marks the path as deleted, and the mark must be taken off
// before a path near the limit of 260 characters is cut to it.
TEST(ModuleName, ReportNamesTheModuleAfterItsFileWasDeleted) {
  if (WindowsLeg) {
    GTEST_SKIP() << "a running program's file cannot be deleted under Wine";
  }
  for (std::size_t length : {std::size_t{0}, std::size_t{256}}) {
    SCOPED_TRACE(length ? "a path of " + std::to_string(length) + " characters" : "a short path");
    Scratch scratch;
    const std::string name = "/ctrlfilter";
    Folders folders(scratch.Path,
                    PartsFilling(length ? length - scratch.Path.size() - name.size() : 0));
    Options options;
    options.Executable = folders.Path + name;
    ASSERT_EQ(options.Executable.size(), length ? length : options.Executable.size());
    WriteFileAt(options.Executable, ReadFile(Program));
    ASSERT_EQ(chmod(options.Executable.c_str(), 0700), 0);
    options.OnceRead = [&options] { unlink(options.Executable.c_str()); };
    std::string input(200, 'r');
    Outcome outcome = RunProgram(In::ResetSocket, Out::Pipe, input, options);
    EXPECT_EQ(access(options.Executable.c_str(), F_OK), -1);
    unlink(options.Executable.c_str());
    EXPECT_EQ(outcome.ExitCode, 1);
    EXPECT_EQ(MaskOffsets(outcome.Output), input + Report("I/O error 31."));
    EXPECT_EQ(outcome.Error, "");
  }
}

// A program whose own file's name ends as the system's mark of a file
// deleted keeps its name: the mark is taken off only where the file under
// that name is not the running one. Deleted too, it keeps its own name with
// the system's mark taken off.
TEST(ModuleName, ProgramNamedWithTheDeletedMarkKeepsItsName) {
  if (WindowsLeg) {
    GTEST_SKIP() << "a Linux name";
  }
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted while it runs" : "as it is");
    Scratch scratch;
    Options options;
    options.Executable = scratch.File("ctrlfilter (deleted)");
    WriteFileAt(options.Executable, ReadFile(Program));
    ASSERT_EQ(chmod(options.Executable.c_str(), 0700), 0);
    if (deleted) {
      options.OnceRead = [&options] { unlink(options.Executable.c_str()); };
    }
    std::string input = deleted ? std::string(200, 'r') : "";
    Outcome outcome =
        RunProgram(deleted ? In::ResetSocket : In::Directory, Out::Pipe, input, options);
    EXPECT_EQ(outcome.ExitCode, 1);
    EXPECT_EQ(MaskOffsets(outcome.Output),
              input + "Exception EInOutError in module ctrlfilter (deleted) at ########.\n" +
                  (deleted ? "I/O error 31." : "File access denied.") + "\r\n");
    EXPECT_EQ(outcome.Error, "");
  }
}

// Starts "$0" by execveat, by a path relative to a descriptor of its folder
// that slashes make as long as a path can be: the system then gives the
// program /dev/fd/N/ and that path, longer than any, as the one it was
// started by.
const char* const StartRelativeToADescriptor = R"(exec perl -e '
  require "syscall.ph";
  use Fcntl;
  my ($file, @args) = @ARGV;
  my ($folder, $name) = $file =~ m{^(.*)/([^/]+)$} or die "no folder in $file";
  sysopen(my $at, $folder, O_RDONLY | O_DIRECTORY) or die "$folder: $!";
  my @env = map { "$_=$ENV{$_}" } keys %ENV;
  my ($argv, $env) = (pack("p*", $file, @args, undef), pack("p*", @env, undef));
  syscall(&SYS_execveat, fileno($at), "." . ("/" x (4094 - length $name)) . $name, $argv, $env, 0);
  die "execveat: $!";' "$0" "$@")";

// Where /proc cannot be read, as in a chroot or a container with none, the
// module is named after the path the program was started by, resolved as
// /proc would: a program started through a link, or by a path relative to
// where it was started, is named after its own file either way. Where that
// path cannot be walked, it is named after the path it was started by, as
// it stands.
TEST(ModuleName, ReportNamesTheModuleAlikeWhetherOrNotProcCanBeRead) {
  if (WindowsLeg) {
    GTEST_SKIP() << "hides the Linux /proc";
  }
  if (std::system("/usr/bin/unshare --mount /bin/sh -c 'mount -t tmpfs none /proc' 2>/dev/null") !=
      0) {
    MissingInCi("the right to mount in a namespace of its own");
    GTEST_SKIP() << "cannot mount over /proc in a namespace of its own";
  }
  Scratch scratch;
  Folders folders(scratch.Path, {"links", "more"});
  // links/more/name -> ../other, and links/other -> the program.
  const std::string links = scratch.Path + "/links";
  ASSERT_EQ(symlink(Program.c_str(), (links + "/other").c_str()), 0);
  ASSERT_EQ(symlink("../other", (folders.Path + "/name").c_str()), 0);
  // A copy of the program whose path takes all a module path's room.
  const std::string name = "/ctrlfilter";
  Folders full(scratch.Path, PartsFilling(260 - name.size() - scratch.Path.size(), 'f'));
  const std::string copy = full.Path + name;
  ASSERT_EQ(copy.size(), 260u);
  WriteFileAt(copy, ReadFile(Program));
  ASSERT_EQ(chmod(copy.c_str(), 0700), 0);
  // Parts of one and two characters that are neither "." nor "..".
  Folders shortParts(scratch.Path, {"ab", ".x", "x"});
  // long -> links, by a text that leaves no room in a path for what follows it.
  const std::string to = "/" + links;
  std::string text = "/";
  while (text.size() + to.size() < 4090) {
    text += "./";
  }
  ASSERT_EQ(symlink((text + to).c_str(), (scratch.Path + "/long").c_str()), 0);
  // A folder whose path leaves no room for one more part of 21 characters,
  // and room for one of 10 that the system cannot look up for its length,
  // each holding nothing but the way back.
  Folders deep(scratch.Path, PartsFilling(4085 - scratch.Path.size()));
  ASSERT_EQ(deep.Path.size(), 4085u);
  const std::string tooLong(21, 't'), lookedUpTooLong(10, 'l');
  {
    int at = open(deep.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    EXPECT_EQ(symlinkat(Program.c_str(), at, "other"), 0);
    EXPECT_EQ(mkdirat(at, tooLong.c_str(), 0700), 0);
    EXPECT_EQ(mkdirat(at, lookedUpTooLong.c_str(), 0700), 0);
    close(at);
  }
  const std::string deleted = "deleted";
  // loop -> links, until a case makes it a link to itself.
  const std::string loop = scratch.Path + "/loop";
  const struct {
    const char* Name;
    // Where the shell goes first, what it does there, and the path it starts
    // the program by.
    std::string Folder;
    std::string Before;
    std::string Started;
    // The module's name in the report, and without /proc where it differs.
    std::string Module = ModuleName();
    std::optional<std::string> ModuleWithoutProc = std::nullopt;
    // Done to the path once the program has read, before it reports.
    std::function<void()> OnceRead = nullptr;
    // How the shell starts it.
    std::string Exec = "exec \"$0\" \"$@\"";
  } cases[] = {
      {"by its own path", "/", "", Program},
      {"through two links", "/", "", folders.Path + "/name"},
      {"by a relative path through a folder's parent", folders.Path, "", "./../more/./name"},
      {"by a path relative to the root, of all a module path's room", "/", "", copy.substr(1)},
      {"through the root's parent", "/", "", "/.." + Program},
      {"through parts of one and two characters", scratch.Path, "", "ab/.x/x/../../../links/other"},
      // The mark of a file deleted is longer than this whole path.
      {"by a path shorter than the deleted mark", "/",
       "mount -t tmpfs none /mnt && cp '" + Program + "' /mnt/c", "/mnt/c", "c"},
      // Where the path walked does not fit, or cannot be followed, the one
      // started by is named: the link's own name.
      {"through a link whose text leaves no room", "/", "", scratch.Path + "/long/other",
       ModuleName(), "other"},
      {"from a folder with no room for the next part", deep.Path, "", tooLong + "/../other",
       ModuleName(), "other"},
      {"through a part too long to look up", deep.Path, "", lookedUpTooLong + "/../other",
       ModuleName(), "other"},
      {"from a folder that is gone", scratch.Path,
       "mkdir " + deleted + " && cd " + deleted + " && rmdir ../" + deleted, "../links/other",
       ModuleName(), "other"},
      {"through a link made a loop while it runs", "/", "", loop + "/other", ModuleName(), "other",
       [&loop] {
         unlink(loop.c_str());
         EXPECT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
       }},
      // The path walked is longer than any, so the one started by is named,
      // as cut to a module path's room, where a slash is last.
      {"by a path longer than any, relative to a descriptor", "/", "", Program, ModuleName(), "",
       nullptr, StartRelativeToADescriptor},
  };
  for (bool proc : {true, false}) {
    if (!proc && Sanitized) {
      // The sanitizers' runtime cannot work without /proc.
      continue;
    }
    for (const auto& c : cases) {
      if (!Launcher.empty() && c.ModuleWithoutProc) {
        // An emulator answers for /proc/self/exe itself, /proc or not, by
        // the path it was given as it resolves it: the program walks none.
        continue;
      }
      SCOPED_TRACE(std::string(c.Name) + (proc ? ", with /proc" : ", without /proc"));
      // A mount namespace of the run's own, with an empty folder over /proc.
      const std::string start = std::string(proc ? "" : "mount -t tmpfs none /proc && ") + "cd '" +
                                c.Folder + "' && " + (c.Before.empty() ? "" : c.Before + " && ") +
                                c.Exec;
      Options options;
      options.Prefix = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", start};
      options.Executable = c.Started;
      unlink(loop.c_str());
      ASSERT_EQ(symlink(links.c_str(), loop.c_str()), 0);
      // A directory fails the first read; a socket reset once read fails
      // the second, after the change.
      options.OnceRead = c.OnceRead;
      const std::string input = c.OnceRead ? std::string(200, 'r') : "";
      Outcome outcome =
          RunProgram(c.OnceRead ? In::ResetSocket : In::Directory, Out::Pipe, input, options);
      EXPECT_EQ(outcome.ExitCode, 1);
      EXPECT_EQ(MaskOffsets(outcome.Output),
                input + "Exception EInOutError in module " +
                    (!proc && c.ModuleWithoutProc ? *c.ModuleWithoutProc : c.Module) +
                    " at ########.\n" + (c.OnceRead ? "I/O error 31." : "File access denied.") +
                    "\r\n");
      EXPECT_EQ(outcome.Error, "");
    }
  }
  int at = open(deep.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at >= 0) {
    unlinkat(at, "other", 0);
    unlinkat(at, tooLong.c_str(), AT_REMOVEDIR);
    unlinkat(at, lookedUpTooLong.c_str(), AT_REMOVEDIR);
    close(at);
  }
  unlink(loop.c_str());
  unlink((scratch.Path + "/long").c_str());
  unlink((folders.Path + "/name").c_str());
  unlink(copy.c_str());
  unlink((links + "/other").c_str());
}

// A failing device must not stop an unattended run at a dialog box: the
// program turns the system's error dialogs off before it touches a stream.
TEST(WindowsProcess, SystemErrorDialogsAreOffBeforeTheFirstStream) {
  if (!WindowsLeg) {
    GTEST_SKIP() << "a Windows call";
  }
  Scratch scratch;
  std::string tracePath = scratch.File("trace");
  Options traced;
  traced.Prefix = TraceToFile(tracePath);
  traced.Environment = {RelayDebugChannels()};
  Outcome outcome = RunProgram(In::Pipe, Out::Pipe, "ab", traced);
  EXPECT_EQ(outcome.ExitCode, 0);
  std::vector<TCall> calls = ProgramCalls(tracePath, Program, {"SetErrorMode", "GetStdHandle"});
  ASSERT_GE(calls.size(), 2u) << Shown(calls);
  EXPECT_EQ(calls[0].Function, "SetErrorMode") << Shown(calls);
  // SEM_FAILCRITICALERRORS, SEM_NOGPFAULTERRORBOX and SEM_NOOPENFILEERRORBOX.
  EXPECT_EQ(calls[0].Arguments, std::vector<std::uint64_t>{0x8003}) << Shown(calls);
}

// Memory that runs out anywhere, from start-up to the report, through a
// preloaded allocator that fails the Kth allocation or every one from the Kth
// on. Whatever fails, the program ends with its whole output and exit code 0,
// or with exit code 1 and a report; never by a signal, never with less.
struct Starved {
  const char* Name;
  In Input;
  std::string Data;
  // Whether the input itself fails, so that only a report can end the run.
  bool InputFails;
};

void PrintTo(const Starved& c, std::ostream* out) { *out << c.Name; }

class AllocationFailure : public ::testing::TestWithParam<Starved> {
protected:
  void SetUp() override {
    if (WindowsLeg || Allocator.empty()) {
      GTEST_SKIP() << "needs the Linux program and the preloaded allocator";
    }
    if (Sanitized) {
      GTEST_SKIP() << "the sanitizers replace malloc, so no preloaded allocator sees its calls";
    }
  }
};

TEST_P(AllocationFailure, NeverEndsBySignalOrWithPartOfTheOutput) {
  const Starved& c = GetParam();
  Scratch scratch;
  std::string countFile = scratch.File("count");
  Options counting;
  counting.Environment = {"LD_PRELOAD=" + Allocator, "FAILING_ALLOCATOR_COUNT=" + countFile};
  Outcome plain = RunProgram(c.Input, Out::Pipe, c.Data, counting);
  ASSERT_EQ(plain.ExitCode, c.InputFails ? 1 : 0);
  std::string counted = ReadFile(countFile);
  ASSERT_FALSE(counted.empty()) << "the allocator was not preloaded";
  int allocations = std::stoi(counted);

  const std::regex report("Exception (EInOutError|EOutOfMemory) in module ctrlfilter at "
                          "[0-9A-F]{8}\\.\n(.*)\r\n");
  for (int k = 1; k <= allocations + 3; ++k) {
    for (bool onward : {false, true}) {
      SCOPED_TRACE("allocation " + std::to_string(k) + (onward ? " and on" : " only") + " of " +
                   std::to_string(allocations));
      Options options;
      options.Environment = {"LD_PRELOAD=" + Allocator,
                             "FAILING_ALLOCATOR_FAIL=" + std::to_string(k),
                             std::string("FAILING_ALLOCATOR_ONWARD=") + (onward ? "1" : "0")};
      Outcome outcome = RunProgram(c.Input, Out::Pipe, c.Data, options);
      EXPECT_EQ(outcome.Error, "");
      std::size_t start = std::min(outcome.Output.rfind("Exception "), outcome.Output.size());
      std::string before = outcome.Output.substr(0, start), tail = outcome.Output.substr(start);
      std::smatch match;
      if (outcome.ExitCode == 0 && !c.InputFails) {
        EXPECT_EQ(outcome.Output, Filtered(c.Data));
      } else if (outcome.ExitCode == 1 && std::regex_match(tail, match, report)) {
        // A report may follow only bytes the run would have written anyway.
        EXPECT_EQ(before, Filtered(c.Data).substr(0, before.size()));
        std::string message = match[2];
        if (match[1] == "EOutOfMemory") {
          EXPECT_EQ(message, "Out of memory.");
        } else {
          EXPECT_TRUE(c.InputFails);
          EXPECT_EQ(message, "File access denied.");
        }
      } else {
        ADD_FAILURE() << "exit code " << outcome.ExitCode << " with output "
                      << ::testing::PrintToString(outcome.Output);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, AllocationFailure,
                         ::testing::Values(Starved{"Text", In::Pipe, Text(400, 4), false},
                                           Starved{"DirectoryAsInput", In::Directory, "", true}),
                         [](const ::testing::TestParamInfo<Starved>& info) {
                           return std::string(info.param.Name);
                         });

} // namespace
