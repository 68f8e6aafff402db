// Outputs that are the input's own file, pipe or device, or only look like
// it, handed to the program by a shell's redirections as a user types them:
// files on two file systems, a hard link, one socket or one FIFO at both
// ends, two nodes of one block device.
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/loop.h>
#include <linux/major.h>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char SameFile[] = "Input and output are the same file.";

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// A descriptor of the case's own, closed when the last holder lets it go.
struct Descriptor {
  explicit Descriptor(int fd) : Fd(fd) {}
  ~Descriptor() {
    if (Fd >= 0) {
      close(Fd);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Fd;
};

// What a non-blocking descriptor holds, up to its end or until it has no
// more for now; the bound stops a case that reads back a runaway.
std::string Drain(int fd) {
  constexpr std::size_t Bound = 1 << 20;
  std::string text;
  char block[4096];
  for (ssize_t got; text.size() < Bound && (got = read(fd, block, sizeof block)) != 0;) {
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      break;
    }
    text.append(block, static_cast<std::size_t>(got));
  }
  return text;
}

// Where a case puts the program's standard input and output.
struct Place {
  // The shell's redirections, as typed after the program's name.
  std::string Redirections;
  // Or descriptors given as standard input and output, one as both as
  // `exec 3<>fifo; ctrlfilter <&3 >&3` gives it. Closed once the program has
  // ended, so that the far end of a socket sees its end.
  std::shared_ptr<Descriptor> Input;
  std::shared_ptr<Descriptor> Output;
  // What standard output received, read once the program has ended.
  std::function<std::string()> Written;
  // What this machine cannot give the case, and why; empty where it can.
  std::string Unavailable;
  // What must last until the case ends: mounts, a loop device.
  std::vector<std::shared_ptr<void>> Kept;
  // Skipped when unavailable even in CI, which must run everything else.
  bool MayBeMissing = false;
};

std::string Quoted(const std::string& path) {
  std::string quoted = "'";
  for (char c : path) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// A file system of its own, small enough to stop a runaway output, on a
// folder of the scratch; unmounted and removed when it goes.
class Tmpfs {
public:
  explicit Tmpfs(std::string path) : Path(std::move(path)) {
    if (mkdir(Path.c_str(), 0700) != 0) {
      Error = "a tmpfs mount (" + Failed("mkdir " + Path) + ")";
    } else if (mount("ctrlfilter-e2e", Path.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      Error = "a tmpfs mount (" + Failed("mount -t tmpfs on " + Path) + ")";
    }
  }
  ~Tmpfs() {
    if (Error.empty()) {
      umount2(Path.c_str(), MNT_DETACH);
    }
    rmdir(Path.c_str());
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  std::string Path;
  std::string Error;
};

// The first file of each of two new file systems, so that both have one
// inode number: `ctrlfilter < m1/a > m2/b`, or with alike, m2/b a copy of
// m1/a with its last write, appended to: `ctrlfilter < m1/a >> m2/b`.
Place OnTwoFileSystems(Scratch& scratch, const std::string& data, bool alike) {
  Place place;
  auto first = std::make_shared<Tmpfs>(scratch.Path + "/m1");
  auto second = std::make_shared<Tmpfs>(scratch.Path + "/m2");
  place.Kept = {first, second};
  place.Unavailable = !first->Error.empty() ? first->Error : second->Error;
  if (!place.Unavailable.empty()) {
    return place;
  }
  std::string input = first->Path + "/a", output = second->Path + "/b";
  WriteFileAt(input, data);
  WriteFileAt(output, alike ? data : "");
  const timespec once[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  for (const std::string& path : {input, output}) {
    if (alike && utimensat(AT_FDCWD, path.c_str(), once, 0) != 0) {
      ADD_FAILURE() << Failed("utimensat " + path);
    }
  }
  struct stat a, b;
  if (stat(input.c_str(), &a) != 0 || stat(output.c_str(), &b) != 0 || a.st_ino != b.st_ino) {
    ADD_FAILURE() << "the two files must have one inode number for the case to show anything";
  }
  place.Redirections = "< " + Quoted(input) + (alike ? " >> " : " > ") + Quoted(output);
  place.Written = [output] { return ReadFile(output); };
  return place;
}

Place EmptiedOnTwoFileSystems(Scratch& scratch, const std::string& data) {
  return OnTwoFileSystems(scratch, data, false);
}

Place AlikeOnTwoFileSystems(Scratch& scratch, const std::string& data) {
  return OnTwoFileSystems(scratch, data, true);
}

// `ctrlfilter < f >> link`, where link is another name of f.
Place ThroughAHardLink(Scratch& scratch, const std::string& data) {
  Place place;
  std::string input = scratch.File("in"), link = scratch.File("link");
  WriteFileAt(input, data);
  if (::link(input.c_str(), link.c_str()) != 0) {
    ADD_FAILURE() << Failed("link");
  }
  place.Redirections = "< " + Quoted(input) + " >> " + Quoted(link);
  place.Written = [input] { return ReadFile(input); };
  return place;
}

// One end of a connected pair as both, as inetd or socat hand it over: the
// input is in it and its writer shut before the program starts, and what
// comes back is read from the far end once the program has ended.
Place OneSocket(Scratch&, const std::string& data) {
  Place place;
  int ends[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    ADD_FAILURE() << Failed("socketpair");
  }
  place.Input = place.Output = std::make_shared<Descriptor>(ends[0]);
  auto far = std::make_shared<Descriptor>(ends[1]);
  if (write(far->Fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
      shutdown(far->Fd, SHUT_WR) != 0) {
    ADD_FAILURE() << Failed("feeding the socket");
  }
  fcntl(far->Fd, F_SETFL, O_NONBLOCK);
  place.Written = [far] { return Drain(far->Fd); };
  return place;
}

// `exec 3<>fifo; ctrlfilter <&3 >&3`, with the input already in the FIFO. A
// reader of the harness's own keeps what the program leaves in it.
Place OneFifo(Scratch& scratch, const std::string& data) {
  Place place;
  std::string path = scratch.File("fifo");
  if (mkfifo(path.c_str(), 0600) != 0) {
    ADD_FAILURE() << Failed("mkfifo");
  }
  place.Input = place.Output = std::make_shared<Descriptor>(open(path.c_str(), O_RDWR | O_CLOEXEC));
  auto reader = std::make_shared<Descriptor>(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (write(place.Input->Fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    ADD_FAILURE() << Failed("feeding the FIFO");
  }
  place.Written = [reader] { return Drain(reader->Fd); };
  return place;
}

// `ctrlfilter <&r >&w`, the two ends of one pipe, with the input already in
// it: all the program wrote would come back to it as input. A reader of the
// harness's own keeps what the program leaves in it.
Place OnePipe(Scratch&, const std::string& data) {
  Place place;
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << Failed("pipe2");
  }
  place.Input = std::make_shared<Descriptor>(ends[0]);
  place.Output = std::make_shared<Descriptor>(ends[1]);
  if (write(ends[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    ADD_FAILURE() << Failed("feeding the pipe");
  }
  auto reader = std::make_shared<Descriptor>(fcntl(ends[0], F_DUPFD_CLOEXEC, 3));
  place.Written = [reader] {
    fcntl(reader->Fd, F_SETFL, O_NONBLOCK);
    return Drain(reader->Fd);
  };
  return place;
}

// A loop device over a scratch file, reached through a node of the scratch,
// since a container's /dev may have none of its own. It detaches itself
// once nothing holds it, should the case end before it lets go.
class LoopDevice {
public:
  LoopDevice(const std::string& backing, const std::string& node) : Node(node) {
    Descriptor control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    Descriptor file(open(backing.c_str(), O_RDWR | O_CLOEXEC));
    if (control.Fd < 0 || file.Fd < 0) {
      Error = Failed(control.Fd < 0 ? "/dev/loop-control" : backing);
      return;
    }
    // A free device can be taken by another program before it is set up.
    for (int attempt = 0; attempt < 10 && Held < 0; ++attempt) {
      int number = ioctl(control.Fd, LOOP_CTL_GET_FREE);
      unlink(Node.c_str());
      if (number < 0 || mknod(Node.c_str(), S_IFBLK | 0600, makedev(LOOP_MAJOR, number)) != 0) {
        Error = Failed(number < 0 ? "LOOP_CTL_GET_FREE" : "mknod " + Node);
        return;
      }
      Held = open(Node.c_str(), O_RDWR | O_CLOEXEC);
      if (Held < 0) {
        Error = Failed("open " + Node);
        return;
      }
      if (ioctl(Held, LOOP_SET_FD, file.Fd) != 0) {
        Error = Failed("LOOP_SET_FD");
        close(Held);
        Held = -1;
        continue;
      }
      Number = number;
      loop_info64 info{};
      info.lo_flags = LO_FLAGS_AUTOCLEAR;
      ioctl(Held, LOOP_SET_STATUS64, &info);
      Error.clear();
    }
  }
  ~LoopDevice() {
    if (Held >= 0) {
      ioctl(Held, LOOP_CLR_FD);
      close(Held);
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // Another node of the same device.
  std::string Alias(const std::string& path) {
    if (mknod(path.c_str(), S_IFBLK | 0600, makedev(LOOP_MAJOR, Number)) != 0) {
      Error = Failed("mknod " + path);
    }
    return path;
  }

  std::string Node;
  std::string Error;
  int Number = -1;

private:
  int Held = -1;
};

// `ctrlfilter < node1 > node2`, two nodes of one loop device, as a host's
// /dev and a container's would be.
Place TwoNodesOfOneDevice(Scratch& scratch, const std::string& data) {
  Place place;
  std::string backing = scratch.File("backing");
  WriteFileAt(backing, data);
  auto device = std::make_shared<LoopDevice>(backing, scratch.File("node"));
  place.Kept = {device};
  std::string alias = device->Error.empty() ? device->Alias(scratch.File("alias")) : "";
  place.Unavailable = device->Error.empty() ? "" : "a loop device (" + device->Error + ")";
  place.Redirections = "< " + Quoted(device->Node) + " > " + Quoted(alias);
  // Through the device, whose own cache holds what was written to it.
  place.Written = [node = device->Node] { return ReadFile(node); };
  return place;
}

// A loop device is the file behind it: `ctrlfilter < file 1<> loop`
// would write the file through the device, `ctrlfilter < loop 1<> file`
// read back through the device what it writes into the file, and two loop
// devices over one file are that file twice. The file is read after the run,
// unchanged where the program wrote nothing. Where no loop device can be
// made (not root, no /dev/loop-control, a packager's build as an ordinary
// user) the case is skipped, in CI too: the refusal is a kernel's answer
// that not every machine can ask.
enum class LoopEnds { FileToDevice, DeviceToFile, DeviceToDevice };

Place OverALoopDevice(Scratch& scratch, const std::string& data, LoopEnds ends) {
  Place place;
  std::string backing = scratch.File("backing");
  WriteFileAt(backing, data);
  auto device = std::make_shared<LoopDevice>(backing, scratch.File("node"));
  place.Kept = {device};
  std::string error = device->Error;
  std::string other = backing;
  if (error.empty() && ends == LoopEnds::DeviceToDevice) {
    auto second = std::make_shared<LoopDevice>(backing, scratch.File("second"));
    place.Kept.push_back(second);
    error = second->Error;
    other = second->Node;
  }
  place.Unavailable = error.empty() ? "" : "a loop device (" + error + ")";
  place.MayBeMissing = true;
  std::string input = ends == LoopEnds::FileToDevice ? backing : device->Node;
  std::string output = ends == LoopEnds::FileToDevice ? device->Node : other;
  place.Redirections = "< " + Quoted(input) + " 1<> " + Quoted(output);
  place.Written = [backing] { return ReadFile(backing); };
  return place;
}

Place FileAsOutputThroughALoopDevice(Scratch& scratch, const std::string& data) {
  return OverALoopDevice(scratch, data, LoopEnds::FileToDevice);
}

Place LoopDeviceAsInputOfItsFile(Scratch& scratch, const std::string& data) {
  return OverALoopDevice(scratch, data, LoopEnds::DeviceToFile);
}

Place TwoLoopDevicesOverOneFile(Scratch& scratch, const std::string& data) {
  return OverALoopDevice(scratch, data, LoopEnds::DeviceToDevice);
}

struct Case : LegExpectations<Case> {
  Case(const char* name, Place (*make)(Scratch&, const std::string&), std::string data,
       Expect onLinux)
      : LegExpectations(std::move(onLinux)), Name(name), Make(make), Data(std::move(data)) {}

  const char* Name;
  Place (*Make)(Scratch&, const std::string&);
  std::string Data;
};

// Taken whole by the first read, so that a FIFO that held it is empty
// once the program has read it.
const std::string Sample = Text(100, 5) + "\n";
// The whole device: a loop device has the whole sectors of its file.
const std::string DeviceData = Text(4096, 6);

std::vector<Case> Cases() {
  return {
      // Wine gives every Unix file system the volume 0 and a file's inode
      // number as its id, so that the Windows program cannot tell files
      // with one inode number on two file systems apart: it refuses them.
      Case("FileOnAnotherFileSystemWithTheSameInodeNumber", EmptiedOnTwoFileSystems, Sample,
           {.ExitCode = 0, .Output = Filtered(Sample)})
          .OnWindows({.ExitCode = 1, .Output = "", .ErrorMessage = SameFile}),
      Case("CopyWithTheSameInodeNumberAndLastWriteOnAnotherFileSystem", AlikeOnTwoFileSystems,
           Sample, {.ExitCode = 0, .Output = Sample + Filtered(Sample)})
          .OnWindows({.ExitCode = 1, .Output = Sample, .ErrorMessage = SameFile}),
      Case("HardLinkOfTheInputAsAppendedOutput", ThroughAHardLink, Sample,
           {.ExitCode = 1, .Output = Sample, .ErrorMessage = SameFile}),
      // Wine shows a socket as a pipe, with one id for both its ends.
      Case("OneSocketAsBothIsServed", OneSocket, Sample,
           {.ExitCode = 0, .Output = Filtered(Sample)})
          .OnWindows({.ExitCode = 1, .Output = "", .ErrorMessage = SameFile}),
      // Read back, the output would come round for ever; with line ends in
      // it, it would fill the FIFO or the pipe, and the program would wait
      // on itself.
      Case("OneFifoAsBothIsRefused", OneFifo, Sample,
           {.ExitCode = 1, .Output = "", .ErrorMessage = SameFile}),
      Case("BothEndsOfOnePipeAreRefused", OnePipe, Sample,
           {.ExitCode = 1, .Output = "", .ErrorMessage = SameFile}),
      // Not under Wine: it shows each node of a device as a file of its own.
      Case("TwoNodesOfOneBlockDevice", TwoNodesOfOneDevice, DeviceData,
           {.ExitCode = 1, .Output = DeviceData, .ErrorMessage = SameFile})
          .NotUnderWine(),
      // Not under Wine, which knows no loop device's file.
      Case("LoopDeviceOverTheInputFileAsOutput", FileAsOutputThroughALoopDevice, DeviceData,
           {.ExitCode = 1, .Output = DeviceData, .ErrorMessage = SameFile})
          .NotUnderWine(),
      Case("LoopDeviceAsInputAndItsFileAsOutput", LoopDeviceAsInputOfItsFile, DeviceData,
           {.ExitCode = 1, .Output = DeviceData, .ErrorMessage = SameFile})
          .NotUnderWine(),
      Case("TwoLoopDevicesOverOneFile", TwoLoopDevicesOverOneFile, DeviceData,
           {.ExitCode = 1, .Output = DeviceData, .ErrorMessage = SameFile})
          .NotUnderWine(),
  };
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.Name; }

class SameFileTest : public LegTable<Case> {};

TEST_P(SameFileTest, OutputAndExitCode) {
  const Case& c = GetParam();
  Scratch scratch;
  Place place = c.Make(scratch, c.Data);
  if (!place.Unavailable.empty()) {
    if (!place.MayBeMissing) {
      MissingInCi(place.Unavailable);
    }
    GTEST_SKIP() << "needs " << place.Unavailable;
  }
  std::string redirections = place.Redirections;
  // Without close-on-exec, for the shell to hand on; only for this run.
  std::vector<int> handed;
  for (auto [end, redirection] : {std::pair{&place.Input, "<&"}, std::pair{&place.Output, ">&"}}) {
    if (*end) {
      int fd = fcntl((*end)->Fd, F_DUPFD, 3);
      ASSERT_GE(fd, 0) << Failed("F_DUPFD");
      handed.push_back(fd);
      redirections += std::string(" ") + redirection + std::to_string(fd);
    }
  }
  // bash, not sh: a handed descriptor's number may take two digits.
  Options run;
  run.Prefix = {"/bin/bash", "-c", "exec \"$0\" \"$@\" " + redirections};
  Outcome outcome = RunProgram(In::DevNull, Out::DevNull, "", run);
  for (int fd : handed) {
    close(fd);
  }
  place.Input.reset();
  place.Output.reset();
  const Expect& expect = c.Expected();
  EXPECT_EQ(outcome.ExitCode, expect.ExitCode);
  EXPECT_EQ(place.Written(), expect.Output);
  EXPECT_EQ(MaskOffsets(outcome.Error), Reported(expect.ErrorMessage));
}

INSTANTIATE_TEST_SUITE_P(Cases, SameFileTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.Name);
                         });

// Appends a line to the file every few milliseconds, as a log's writer does,
// until it is let go or has written its bound.
class Appender {
public:
  explicit Appender(const std::string& path)
      : Fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)), Writer([this] { Run(); }) {}
  ~Appender() {
    Stop = true;
    Writer.join();
    close(Fd);
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

private:
  void Run() {
    static const char Line[] = "appended line\n";
    for (int count = 0; count < 4000 && !Stop; ++count) {
      if (write(Fd, Line, sizeof Line - 1) != static_cast<ssize_t>(sizeof Line - 1)) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int Fd;
  std::atomic<bool> Stop{false};
  std::thread Writer;
};

// `ctrlfilter < log >> log` while another process appends to log: with
// every stat call of the program held up, each question about the two
// handles comes after an append, so that their sizes and times never agree.
// Only their identity tells, and once: the program must refuse, leave
// nothing of its own in the file and report on standard error alone.
TEST(SameFileRace, FileAppendedToWhileAskedIsStillRefusedAndNeverWritten) {
  if (WindowsLeg) {
    GTEST_SKIP() << "strace cannot trace the program under Wine";
  }
  std::string strace = Strace();
  if (strace.empty()) {
    GTEST_SKIP() << "needs strace, and the right to trace";
  }
  Scratch scratch;
  std::string log = scratch.File("log"), trace = scratch.File("trace");
  std::string lines;
  for (int line = 1; line <= 60; ++line) {
    lines += "original line " + std::to_string(line) + "\n";
  }
  WriteFileAt(log, lines);
  Options run =
      Traced(strace, trace, "%fstat,%stat", {"-e", "inject=%fstat,%stat:delay_exit=50000"});
  run.Prefix.insert(
      run.Prefix.end(),
      {"/bin/bash", "-c", "exec \"$0\" \"$@\" < " + Quoted(log) + " >> " + Quoted(log)});
  // A runaway stops at this size instead of filling the file system.
  run.FileSizeLimit = 1 << 20;
  Outcome outcome;
  {
    Appender appender(log);
    outcome = RunProgram(In::DevNull, Out::DevNull, "", run);
  }
  EXPECT_EQ(outcome.ExitCode, 1);
  EXPECT_EQ(MaskOffsets(outcome.Error), Reported(SameFile));
  std::string written = ReadFile(log);
  ASSERT_GE(written.size(), lines.size());
  EXPECT_EQ(written.substr(0, lines.size()), lines);
  std::string appended = written.substr(lines.size());
  std::string onlyAppends;
  while (onlyAppends.size() < appended.size()) {
    onlyAppends += "appended line\n";
  }
  EXPECT_EQ(appended, onlyAppends) << "the program wrote into its input";
}

} // namespace
