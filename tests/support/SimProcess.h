#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kiv::test {

// kivprog-sim in the background for the life of this object; Path is the terminal it serves.
class TSimProcess {
 public:
  TSimProcess(const char* program, const std::vector<std::string>& switches) {
    int out[2];
    if (pipe(out) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(program)};
      for (const auto& s : switches)
        argv.push_back(const_cast<char*>(s.c_str()));
      argv.push_back(nullptr);
      execv(program, argv.data());
      _exit(127);
    }
    close(out[1]);
    Output = out[0];
    Path = NextPath();
  }
  ~TSimProcess() { Stop(); }
  TSimProcess(const TSimProcess&) = delete;
  TSimProcess& operator=(const TSimProcess&) = delete;

  // The terminal the stand-in serves after it was unplugged and came back.
  std::string NextPath() {
    std::string path;
    char c;
    while (Output >= 0 && read(Output, &c, 1) == 1 && c != '\n')
      path.push_back(c);
    return path;
  }

  void Stop() {
    if (Output >= 0) close(Output);
    Output = -1;
    if (Pid > 0) {
      kill(Pid, SIGTERM);
      waitpid(Pid, nullptr, 0);
      Pid = -1;
    }
  }

  pid_t Pid = -1;
  int Output = -1;
  std::string Path;
};

}  // namespace kiv::test
