// Runs a command with this program's standard input and output, in a session
// of its own with no controlling terminal (so its bells go nowhere), and
// writes the command's peak resident size and times to a report file. Being
// a stage of a shell pipeline, it passes the command's exit status on.
//
//   peak_rss REPORT COMMAND [ARG...]
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_rss REPORT COMMAND [ARG...]\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child < 0) {
    std::perror("peak_rss: fork");
    return 2;
  }
  if (child == 0) {
    setsid();
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "peak_rss: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) {
    std::perror("peak_rss: wait4");
    return 2;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  FILE* report = std::fopen(argv[1], "w");
  if (!report) {
    std::perror("peak_rss: report");
    return 2;
  }
  std::fprintf(report, "peak_kib=%ld wall_s=%.3f user_s=%.3f sys_s=%.3f\n", usage.ru_maxrss, wall,
               usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6,
               usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6);
  std::fclose(report);
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}
