#pragma once

// One program run as the benchmarks time it: its own process, its output thrown away, its wall
// time from fork to its end and the CPU time the system gave it.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace kiv::bench {

struct TMeasure {
  double WallMs = 0, CpuMs = 0;
  int Exit = -1;  // the exit status, -1 when it ended by a signal
};

// Runs `program` with `args` (its argv[0] comes first on its own) and waits for its end.
inline TMeasure Spawn(const char* program, std::vector<std::string> args) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  TMeasure m;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return m;
  m.WallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  m.CpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
            (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  m.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

}  // namespace kiv::bench
