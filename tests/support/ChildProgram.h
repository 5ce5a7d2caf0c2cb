#pragma once

// A built program started as a user starts it, in a folder of the test's; its standard output
// and error land in out.txt and err.txt there. POSIX only.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

namespace kiv::test {

class TChildProgram {
 public:
  // withDisplay false: started with no display at all, neither X, Wayland nor Qt's platform
  // variable, as from a text console or a service.
  TChildProgram(const std::string& exe, const std::string& folder,
                const std::vector<std::string>& args, bool withDisplay = true)
      : Folder(folder) {
    Pid = fork();
    if (Pid == 0) {
      if (chdir(folder.c_str()) != 0) _exit(126);
      if (!withDisplay)
        for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
          unsetenv(v);
      dup2(open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
      dup2(open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~TChildProgram() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  }
  TChildProgram(const TChildProgram&) = delete;
  TChildProgram& operator=(const TChildProgram&) = delete;

  // The exit status, or -1 when a signal ended it.
  int Wait() {
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Waits until the program catches SIGTERM: from then on it ends as the close box would.
  bool CatchesTerm() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0 &&
            std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1)))
          return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Terminate() { kill(Pid, SIGTERM); }
  void Signal(int signal) { kill(Pid, signal); }

  std::string Out() const { return ReadText(Folder + "/out.txt"); }
  std::string Err() const { return ReadText(Folder + "/err.txt"); }

 private:
  pid_t Pid = -1;
  std::string Folder;
};

}  // namespace kiv::test
