// Times commands on one input, in rounds that take every command once, so
// that the machine's drift during a case falls on all of them alike. Each
// round starts with a different command. The command runs straight from
// fork and exec, with no shell, in a session of its own: without a
// controlling terminal unless one is asked for, so bells go nowhere.
//
//   runner [OPTIONS] ::: LABEL COMMAND [ARG...] [::: LABEL COMMAND [ARG...]]...
//
//   --title TEXT    heading of the printed table
//   --in FILE       standard input (read through a pipe in pipe mode)
//   --mode M        file: standard output is --out, truncated before each run
//                   pipe: input fed through a pipe, output drained from one
//                   pty:  output (and the controlling terminal) is a raw
//                         pseudo-terminal whose master is drained
//   --out FILE      output file of the file mode
//   --repeat N      pipe mode: feed the input N times over
//   --ctty          file and pipe modes: a pseudo-terminal as controlling
//                   terminal and standard error, drained like the output, so
//                   bells cost a write
//   --ctty-for LABEL  the same for that command alone, the others run without
//   --rounds N      timed rounds (default 7); --warmup N untimed ones first (1)
//   --subject LABEL print this command's median over each other command's
//   --tsv FILE      append one line of figures per command, and one per other
//                   command against the subject, labelled "SUBJECT / OTHER",
//                   with the median of the ratios within a round and the
//                   ratio of the medians
//   --same-output   fail unless every command wrote the same byte count
//   --fixed-layout  run without address space randomisation: where the
//                   libraries land changes how many of their pages a fault
//                   maps in, and so the peak resident size, by up to some
//                   130 KiB from run to run
//   --one-cpu       keep the command on the CPU it starts on: the kernel keeps
//                   resident counts per CPU and reads them inexactly, so a
//                   long run that moves between CPUs shows less than it has
//   --cpus C,F,R    keep the command on CPU C, the feeder of the pipe mode on
//                   F and the runner, which drains, on R: every command then
//                   meets the same placement, where the kernel would place
//                   each run's processes anew and a pipe's wake-ups would
//                   cost each run something else. "auto": the three last
//                   CPUs the runner may use, or none kept where it may use
//                   fewer than four
#include "spawn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

enum class Mode { File, Pipe, Pty };

struct Options {
  std::string Title;
  std::string Input;
  std::string Output;
  Mode Wiring = Mode::File;
  long Repeat = 1;
  bool ControllingTerminal = false;
  std::string TerminalFor;
  int Rounds = 7;
  int Warmup = 1;
  std::string Subject;
  std::string Tsv;
  bool SameOutput = false;
  bool FixedLayout = false;
  bool OneCpu = false;
  // Command, feeder, runner; -1 where the kernel places it.
  int CommandCpu = -1;
  int FeederCpu = -1;
  int RunnerCpu = -1;
};

struct Sample {
  double Wall;
  double User;
  double System;
  long PeakKib;
  std::uint64_t OutputBytes;
  std::uint64_t TerminalBytes;
};

struct Command {
  std::string Label;
  std::vector<std::string> Argv;
  std::vector<Sample> Samples;
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "runner: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "runner: %s\nusage: runner [OPTIONS] ::: LABEL COMMAND [ARG...] ...\n", why);
  std::exit(2);
}

PseudoTerminal OpenTerminal() {
  PseudoTerminal pair = OpenPseudoTerminal();
  if (pair.Failed) {
    Die(pair.Failed);
  }
  return pair;
}

bool KeepOnCpu(int cpu) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(cpu, &cpus);
  return sched_setaffinity(0, sizeof cpus, &cpus) == 0;
}

// A process of its own rather than a thread, so that feeding competes with
// the command the way a real writer on the other end of a pipe would.
pid_t StartFeeder(const std::string& input, long repeat, int pipeEnd, int cpu) {
  pid_t pid = fork();
  if (pid < 0) {
    Die("fork");
  }
  if (pid != 0) {
    return pid;
  }
  if (cpu >= 0 && !KeepOnCpu(cpu)) {
    _exit(3);
  }
  if (dup2(pipeEnd, 1) < 0) {
    _exit(3);
  }
  // Any other copy of a pipe end here would keep the reader from its end.
  close_range(3, ~0U, 0);
  signal(SIGPIPE, SIG_IGN);
  int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    _exit(3);
  }
  static char block[1 << 16];
  for (long round = 0; round < repeat; ++round) {
    off_t at = 0;
    for (;;) {
      ssize_t got = pread(fd, block, sizeof block, at);
      if (got < 0) {
        _exit(3);
      }
      if (got == 0) {
        break;
      }
      at += got;
      for (ssize_t done = 0; done < got;) {
        ssize_t put = write(1, block + done, static_cast<std::size_t>(got - done));
        if (put < 0) {
          if (errno == EINTR) {
            continue;
          }
          // The command stopped reading (a byte 26): it needs no more.
          _exit(errno == EPIPE ? 0 : 3);
        }
        done += put;
      }
    }
  }
  _exit(0);
}

// Reads every descriptor to its end, counting its bytes.
void DrainAll(const std::vector<int>& fds, std::vector<std::uint64_t>& counts) {
  counts.assign(fds.size(), 0);
  // Closed only once the command is reaped: closing a terminal's master
  // hangs it up, and a command that shuts its descriptors before it exits
  // would die of the hang-up.
  if (Drain(fds, {}, [&counts](std::size_t i, const char*, std::size_t size) {
        counts[i] += size;
        return true;
      }) != Drained::Ended) {
    Die("read output");
  }
}

bool WithTerminal(const Options& options, const Command& command) {
  return options.Wiring != Mode::Pty &&
         (options.ControllingTerminal || command.Label == options.TerminalFor);
}

double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

Sample RunOnce(const Options& options, const Command& command) {
  int in = -1;
  int out = -1;
  int feedEnd = -1;
  int drainOut = -1;
  int controlling = -1;
  PseudoTerminal bells;
  int inPipe[2];
  int outPipe[2];
  switch (options.Wiring) {
  case Mode::File:
    in = open(options.Input.c_str(), O_RDONLY | O_CLOEXEC);
    out = open(options.Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    break;
  case Mode::Pipe:
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
      Die("pipe");
    }
    in = inPipe[0];
    feedEnd = inPipe[1];
    out = outPipe[1];
    drainOut = outPipe[0];
    break;
  case Mode::Pty: {
    in = open(options.Input.c_str(), O_RDONLY | O_CLOEXEC);
    PseudoTerminal terminal = OpenTerminal();
    out = terminal.Slave;
    controlling = terminal.Slave;
    drainOut = terminal.Master;
    break;
  }
  }
  if (in < 0 || out < 0) {
    Die("open input or output");
  }
  if (WithTerminal(options, command)) {
    bells = OpenTerminal();
    controlling = bells.Slave;
  }

  ChildSetup setup;
  setup.Argv = command.Argv;
  setup.Terminal = controlling;
  setup.Standard[0] = in;
  setup.Standard[1] = out;
  // As at a real terminal, standard error is on it; it also keeps the
  // terminal open, or the runner would see its end and hang it up.
  if (bells.Slave >= 0) {
    setup.Standard[2] = bells.Slave;
  }
  setup.BeforeExec = [&options] {
    close_range(3, ~0U, 0);
    return (!options.FixedLayout || personality(ADDR_NO_RANDOMIZE) != -1) &&
           (!options.OneCpu || KeepOnCpu(sched_getcpu())) &&
           (options.CommandCpu < 0 || KeepOnCpu(options.CommandCpu));
  };

  auto start = std::chrono::steady_clock::now();
  pid_t feeder = -1;
  if (feedEnd >= 0) {
    feeder = StartFeeder(options.Input, options.Repeat, feedEnd, options.FeederCpu);
    close(feedEnd);
  }
  pid_t child = StartChild(setup);
  if (child < 0) {
    Die("fork");
  }
  close(in);
  close(out);
  if (bells.Slave >= 0) {
    close(bells.Slave);
  }
  std::vector<int> drained;
  if (drainOut >= 0) {
    drained.push_back(drainOut);
  }
  if (bells.Master >= 0) {
    drained.push_back(bells.Master);
  }
  std::vector<std::uint64_t> counts;
  DrainAll(drained, counts);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) {
    Die("wait4");
  }
  for (int fd : drained) {
    close(fd);
  }
  if (feeder > 0) {
    int fed = 0;
    waitpid(feeder, &fed, 0);
    if (!WIFEXITED(fed) || WEXITSTATUS(fed) != 0) {
      std::fprintf(stderr, "runner: feeding the input failed\n");
      std::exit(2);
    }
  }
  auto stop = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "runner: %s failed (status %d)\n", command.Label.c_str(), status);
    std::exit(2);
  }

  Sample sample{};
  sample.Wall = std::chrono::duration<double>(stop - start).count();
  sample.User = Seconds(usage.ru_utime);
  sample.System = Seconds(usage.ru_stime);
  sample.PeakKib = usage.ru_maxrss;
  std::size_t next = 0;
  if (options.Wiring == Mode::File) {
    struct stat info;
    if (stat(options.Output.c_str(), &info) != 0) {
      Die("stat output");
    }
    sample.OutputBytes = static_cast<std::uint64_t>(info.st_size);
  } else {
    sample.OutputBytes = counts[next++];
  }
  if (next < counts.size()) {
    sample.TerminalBytes = counts[next];
  }
  return sample;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename Field> std::vector<double> Column(const Command& command, Field field) {
  std::vector<double> values;
  for (const Sample& sample : command.Samples) {
    values.push_back(static_cast<double>(sample.*field));
  }
  return values;
}

std::string Millis(double seconds) {
  char text[32];
  double ms = seconds * 1e3;
  std::snprintf(text, sizeof text, ms < 10 ? "%.3f" : ms < 1000 ? "%.1f" : "%.0f", ms);
  return text;
}

void LastCpus(Options& options) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    Die("sched_getaffinity");
  }
  if (CPU_COUNT(&allowed) < 4) {
    return;
  }
  std::vector<int> last;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && last.size() < 3; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      last.push_back(cpu);
    }
  }
  options.CommandCpu = last[0];
  options.FeederCpu = last[1];
  options.RunnerCpu = last[2];
}

Options Parse(int argc, char** argv, std::vector<Command>& commands) {
  Options options;
  int i = 1;
  auto value = [&](const char* name) -> std::string {
    if (i + 1 >= argc) {
      Usage((std::string(name) + " needs a value").c_str());
    }
    return argv[++i];
  };
  for (; i < argc && std::string_view(argv[i]) != ":::"; ++i) {
    std::string_view word = argv[i];
    if (word == "--title") {
      options.Title = value("--title");
    } else if (word == "--in") {
      options.Input = value("--in");
    } else if (word == "--out") {
      options.Output = value("--out");
    } else if (word == "--mode") {
      std::string mode = value("--mode");
      if (mode == "file") {
        options.Wiring = Mode::File;
      } else if (mode == "pipe") {
        options.Wiring = Mode::Pipe;
      } else if (mode == "pty") {
        options.Wiring = Mode::Pty;
      } else {
        Usage("--mode is file, pipe or pty");
      }
    } else if (word == "--repeat") {
      options.Repeat = std::atol(value("--repeat").c_str());
    } else if (word == "--ctty") {
      options.ControllingTerminal = true;
    } else if (word == "--ctty-for") {
      options.TerminalFor = value("--ctty-for");
    } else if (word == "--rounds") {
      options.Rounds = std::atoi(value("--rounds").c_str());
    } else if (word == "--warmup") {
      options.Warmup = std::atoi(value("--warmup").c_str());
    } else if (word == "--subject") {
      options.Subject = value("--subject");
    } else if (word == "--tsv") {
      options.Tsv = value("--tsv");
    } else if (word == "--same-output") {
      options.SameOutput = true;
    } else if (word == "--fixed-layout") {
      options.FixedLayout = true;
    } else if (word == "--one-cpu") {
      options.OneCpu = true;
    } else if (word == "--cpus") {
      std::string list = value("--cpus");
      if (list == "auto") {
        LastCpus(options);
      } else if (std::sscanf(list.c_str(), "%d,%d,%d", &options.CommandCpu, &options.FeederCpu,
                             &options.RunnerCpu) != 3 ||
                 options.CommandCpu < 0 || options.FeederCpu < 0 || options.RunnerCpu < 0) {
        Usage("--cpus takes three CPU numbers: command, feeder, runner");
      }
    } else {
      Usage(("unknown option " + std::string(word)).c_str());
    }
  }
  for (; i < argc; ++i) {
    if (std::string_view(argv[i]) == ":::") {
      if (i + 2 >= argc) {
        Usage("::: needs a label and a command");
      }
      commands.push_back({argv[i + 1], {}, {}});
      ++i;
      continue;
    }
    commands.back().Argv.push_back(argv[i]);
  }
  if (commands.empty() || options.Input.empty() || options.Rounds < 1 ||
      (options.Wiring == Mode::File && options.Output.empty())) {
    Usage("needs --in, a command, and --out in file mode");
  }
  if (options.Repeat != 1 && options.Wiring != Mode::Pipe) {
    Usage("--repeat is for the pipe mode");
  }
  return options;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<Command> commands;
  Options options = Parse(argc, argv, commands);
  if (options.RunnerCpu >= 0 && !KeepOnCpu(options.RunnerCpu)) {
    Die("sched_setaffinity");
  }

  std::size_t count = commands.size();
  for (int round = 0; round < options.Warmup + options.Rounds; ++round) {
    for (std::size_t k = 0; k < count; ++k) {
      Command& command = commands[(static_cast<std::size_t>(round) + k) % count];
      Sample sample = RunOnce(options, command);
      if (round >= options.Warmup) {
        command.Samples.push_back(sample);
      }
    }
  }

  std::printf("%s — %d rounds after %d warm-up, interleaved", options.Title.c_str(), options.Rounds,
              options.Warmup);
  if (options.CommandCpu >= 0) {
    std::printf(", on CPU %d (", options.CommandCpu);
    if (options.Wiring == Mode::Pipe) {
      std::printf("feeder on %d, ", options.FeederCpu);
    }
    std::printf("runner on %d)", options.RunnerCpu);
  }
  std::printf("\n");
  std::printf("  %-22s %10s %10s %10s %9s %9s %9s %12s\n", "command", "median ms", "min ms",
              "max ms", "user ms", "sys ms", "peak KiB", "bytes out");
  const Command* subject = nullptr;
  for (const Command& command : commands) {
    std::vector<double> wall = Column(command, &Sample::Wall);
    double median = Median(wall);
    std::uint64_t bytes = command.Samples.back().OutputBytes;
    long peak = 0;
    for (const Sample& sample : command.Samples) {
      peak = std::max(peak, sample.PeakKib);
      if (sample.OutputBytes != bytes) {
        std::fprintf(stderr, "runner: %s wrote %llu bytes in one run and %llu in another\n",
                     command.Label.c_str(), static_cast<unsigned long long>(sample.OutputBytes),
                     static_cast<unsigned long long>(bytes));
        return 2;
      }
    }
    std::printf("  %-22s %10s %10s %10s %9s %9s %9ld %12llu", command.Label.c_str(),
                Millis(median).c_str(), Millis(*std::min_element(wall.begin(), wall.end())).c_str(),
                Millis(*std::max_element(wall.begin(), wall.end())).c_str(),
                Millis(Median(Column(command, &Sample::User))).c_str(),
                Millis(Median(Column(command, &Sample::System))).c_str(), peak,
                static_cast<unsigned long long>(bytes));
    if (WithTerminal(options, command)) {
      std::printf("  (%llu at the terminal)",
                  static_cast<unsigned long long>(command.Samples.back().TerminalBytes));
    }
    std::printf("\n");
    if (command.Label == options.Subject) {
      subject = &command;
    }
    if (!options.Tsv.empty()) {
      FILE* tsv = std::fopen(options.Tsv.c_str(), "a");
      if (!tsv) {
        Die("open --tsv file");
      }
      std::fprintf(tsv, "%s\t%s\t%.9f\t%.9f\t%.9f\t%ld\t%llu\n", options.Title.c_str(),
                   command.Label.c_str(), median, Median(Column(command, &Sample::User)),
                   Median(Column(command, &Sample::System)), peak,
                   static_cast<unsigned long long>(bytes));
      std::fclose(tsv);
    }
  }
  if (options.SameOutput) {
    for (const Command& command : commands) {
      if (command.Samples.back().OutputBytes != commands.front().Samples.back().OutputBytes ||
          command.Samples.back().TerminalBytes != commands.front().Samples.back().TerminalBytes) {
        std::fprintf(stderr, "runner: %s and %s wrote different byte counts\n",
                     command.Label.c_str(), commands.front().Label.c_str());
        return 2;
      }
    }
  }
  if (subject) {
    double mine = Median(Column(*subject, &Sample::Wall));
    for (const Command& command : commands) {
      if (&command == subject) {
        continue;
      }
      // The two commands of a round ran side by side in time, so the ratio
      // within each round is the one that drift touches least.
      std::vector<double> paired;
      for (std::size_t r = 0; r < command.Samples.size(); ++r) {
        paired.push_back(subject->Samples[r].Wall / command.Samples[r].Wall);
      }
      double medians = mine / Median(Column(command, &Sample::Wall));
      std::printf("  %s / %s = %.2f (median of the ratios within a round: %.2f)\n",
                  subject->Label.c_str(), command.Label.c_str(), medians, Median(paired));
      if (!options.Tsv.empty()) {
        FILE* tsv = std::fopen(options.Tsv.c_str(), "a");
        if (!tsv) {
          Die("open --tsv file");
        }
        std::fprintf(tsv, "%s\t%s / %s\t%.6f\t%.6f\n", options.Title.c_str(),
                     subject->Label.c_str(), command.Label.c_str(), Median(paired), medians);
        std::fclose(tsv);
      }
    }
  }
  return 0;
}
