#pragma once

// Stations of one group on real time against the private PostgreSQL server, as a line runs them:
// each a kivprog station of its own (its own settings folder, trust file and spool) with a
// kivprog-sim stand-in plugged in and out again and again, and the engineer's signed bundles.
// For the rollout's test and its benchmark.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Bundle.h"
#include "Central.h"
#include "Limits.h"
#include "MetricsText.h"
#include "Minisign.h"
#include "TempDir.h"

namespace kiv::test {

// Starts exe with args, its output and errors into log (appended to, or written afresh).
inline pid_t Spawn(const std::string& exe, const std::vector<std::string>& args,
                   const std::string& log, bool append) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// A panel's control asked of the station at port with token: the answer's status line.
inline std::string PostControl(int port, const std::string& token, const std::string& body) {
  return HttpExchange(port, "POST /control HTTP/1.0\r\nX-Panel-Token: " + token +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body)
      .substr(0, 12);
}

// The controls on the central record, each checked to be station's, in sorted order.
inline std::vector<std::string> AuditedControls(const std::string& location,
                                                const std::string& station) {
  std::vector<std::string> details;
  for (const results::TAuditRow& r :
       results::TCentral::Open(location)->Audit({.Kind = "control"})) {
    EXPECT_EQ(r.Station, station);
    details.push_back(r.Detail);
  }
  std::sort(details.begin(), details.end());
  return details;
}

class TFleetRig {
 public:
  TFleetRig(std::string location, std::string kivprog, std::string sim, int stations)
      : Location(std::move(location)), Kivprog(std::move(kivprog)), Sim(std::move(sim)) {
    auto pair = std::get<0>(fleet::NewKeyPair());
    Public = pair.first;
    Key = pair.second;
    Other = std::get<0>(fleet::NewKeyPair()).second;
    for (int i = 0; i < stations; ++i) {
      auto s = std::make_unique<TStation>();
      s->Name = "st-" + std::to_string(i);
      s->Folder = Dir / s->Name;
      std::filesystem::create_directories(s->Folder + "/ports");
      std::error_code ec;
      std::filesystem::create_hard_link(Kivprog, s->Folder + "/kivprog", ec);
      if (ec) std::filesystem::copy_file(Kivprog, s->Folder + "/kivprog");
      std::ofstream(s->Folder + "/fleet.pub") << fleet::PublicKeyFileText(Public);
      ::chmod((s->Folder + "/fleet.pub").c_str(), 0644);
      std::ofstream(s->Folder + "/Kiv-Tool.ini")
          << "[RESULTS]\nDatabase=" << Location << "\nStation=" << s->Name
          << "\n[FLEET]\nTrust=fleet.pub\nGroup=" << Group << "\n";
      Stations.push_back(std::move(s));
    }
  }
  ~TFleetRig() {
    for (auto& s : Stations) {
      Kill(*s, SIGKILL);
      Kill(s->SimPid, SIGTERM);
    }
  }

  struct TStation {
    std::string Name, Folder;
    pid_t Pid = -1, SimPid = -1;
  };

  // Starts the station and, the first time, its stand-in: plugged in, pulled out after 300 ms,
  // back 200 ms later, for ever, so that the station runs one job after another.
  void Start(int i) {
    TStation& s = *Stations[std::size_t(i)];
    s.Pid =
        Spawn(s.Folder + "/kivprog", {"station", "--job", "update", "--watch", s.Folder + "/ports"},
              s.Folder + "/station.txt", true);
    if (s.SimPid < 0)
      s.SimPid =
          Spawn(Sim,
                {"--link", s.Folder + "/ports/usb-KIV_PROG_" + s.Name + "-if00", "--unplug-after",
                 "300", "--replug-after", "200", "fwversion=47,serial=KP-" + s.Name},
                s.Folder + "/sim.txt", false);
  }
  void StartAll() {
    for (int i = 0; i < int(Stations.size()); ++i)
      Start(i);
  }
  // SIGKILL: nothing of the station's own ending runs.
  void KillHard(int i) { Kill(*Stations[std::size_t(i)], SIGKILL); }
  // Ctrl-C; the exit status (130) or -1.
  int Interrupt(int i) { return Kill(*Stations[std::size_t(i)], SIGINT); }

  // A bundle's file: this version, signed by key (null: unsigned).
  std::string BundleFile(std::int64_t version, const fleet::TSecretKey* key) const {
    fleet::TBundle b;
    b.Name = "kp-line";
    b.Version = version;
    b.CreatedMs = 1798707060000 + version;
    b.Policies.Job = TJob::Update;
    b.Limits = LimitsText(BuiltInLimits());
    const fleet::TBundleFile made = fleet::MakeBundleFile(b);
    if (!key) return made.Payload;
    return made.Payload + fleet::SignatureText(std::get<fleet::TSignature>(
                              fleet::Sign(made.Payload, *key, fleet::BundleTrustedComment(made),
                                          "signature from the engineer's key")));
  }
  // The bundle's hash (the payload's), as stations and runs name it.
  static std::string HashOf(const std::string& file) {
    return std::get<fleet::TBundleFile>(fleet::ReadBundle(file)).Sha256;
  }

  // Publishes the file as the engineer does.
  results::TRelease Publish(const std::string& file, const std::string& canary = {}) {
    const fleet::TBundleFile read = std::get<fleet::TBundleFile>(fleet::ReadBundle(file));
    return results::TCentral::Open(Location)->Publish(Group, read.Bundle.Name, read.Bundle.Version,
                                                      read.Sha256, file, canary);
  }

  // Stations with an audit row of this kind for this version, by name.
  std::vector<std::string> Audited(const char* kind, std::int64_t version) const {
    std::vector<std::string> names;
    for (const auto& r : results::TCentral::Open(Location)->Audit({.Group = Group, .Kind = kind}))
      if (r.Version == version) names.push_back(r.Station);
    return names;
  }
  // Until every station has a row of this kind for this version; false after bound.
  bool AllAudited(const char* kind, std::int64_t version, std::chrono::milliseconds bound) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (Audited(kind, version).size() >= Stations.size()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  TTempDir Dir;
  std::string Location, Kivprog, Sim, Group = "line-3";
  fleet::TPublicKey Public;
  fleet::TSecretKey Key, Other;
  std::vector<std::unique_ptr<TStation>> Stations;

 private:
  static int Kill(TStation& s, int signal) {
    const int status = Kill(s.Pid, signal);
    s.Pid = -1;
    return status;
  }
  static int Kill(pid_t pid, int signal) {
    if (pid <= 0) return -1;
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace kiv::test
