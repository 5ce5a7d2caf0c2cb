// Kiv_Station as a user starts it: what it answers without a display, and a kill that ends it
// the way its close box does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ChildProgram.h"
#include "MetricsText.h"
#include "RemoteServer.h"
#include "TempDir.h"

namespace kiv {
namespace {

using test::ReadText;
using test::TChildProgram;
using test::TTempDir;

TEST(StationCommandLine, AnsweredWithoutADisplay) {
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    std::string Out, Err;  // a part of each
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: Kiv_Station ", ""},
      {{"-platform", "offscreen", "-h"}, 0, "fwversion=N", ""},  // the stand-in's switches
      {{"--version"}, 0, std::string("Kiv_Station ") + KIV_VERSION + "\n", ""},
      {{"--bogus"}, 64, "", "Kiv_Station: unknown option --bogus\nusage: Kiv_Station "},
      {{"-display", ":99", "--watch"}, 64, "", "Kiv_Station: --watch needs DIR|PATTERN\n"},
      {{"--simulate", "--simulate=late@ZZ"}, 64, "", "unknown simulation switch: late@ZZ\n"},
      {{"--bundle", "b.kivb"},
       64,
       "",
       "Kiv_Station: --bundle needs the keys a bundle may be signed by"},
      {{"--trust", "nowhere.pub"}, 64, "", "nowhere.pub: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args.back());
    TTempDir dir;
    TChildProgram program(KIV_STATION, dir.Path.string(), c.Args, false);
    EXPECT_EQ(program.Wait(), c.Exit);
    EXPECT_NE(program.Out().find(c.Out), std::string::npos) << program.Out();
    EXPECT_NE(program.Err().find(c.Err), std::string::npos) << program.Err();
  }
}

// SIGTERM closes the window as its close box would: the station's choices are written into the
// workbench's settings file beside it, whose own keys stay.
TEST(StationCommandLine, EndsOnSigtermWithItsSettingsWritten) {
  TTempDir dir;
  const std::string exe = dir / "Kiv_Station";
  std::filesystem::copy_file(KIV_STATION, exe);
  std::filesystem::create_directory(dir.Path / "ports");
  test::WriteText(dir / "Kiv-Tool.ini", "[CONFIG]\nComPort=COM3\n");
  TChildProgram program(exe, dir.Path.string(), {"--watch", dir / "ports", "--start"});
  ASSERT_TRUE(program.CatchesTerm());
  program.Terminate();
  EXPECT_EQ(program.Wait(), 0) << program.Err();
  const std::string ini = ReadText(dir / "Kiv-Tool.ini");
  EXPECT_NE(ini.find("[STATION]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Watch=" + (dir / "ports")), std::string::npos) << ini;
  EXPECT_NE(ini.find("Watching=1"), std::string::npos) << ini;
  EXPECT_NE(ini.find("ComPort=COM3"), std::string::npos) << ini;
}

// Reads the stream at path until it holds text or the time is up.
std::string StreamUntil(int port, const std::string& path, const std::string& text, int seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string all;
  const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
    timeval tv{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (all.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n > 0) all.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return all;
}

// The settings ask for the panel: it shows the window's runs, its day's figures from the store as
// the window's are, and its controls, with the settings' token, work the window as its buttons do
// and are said in its log.
TEST(StationCommandLine, ServesThePanelItsSettingsAskFor) {
  TTempDir dir;
  const std::string exe = dir / "Kiv_Station";
  std::filesystem::copy_file(KIV_STATION, exe);
  // A run of this station earlier today, in the store beside the settings.
  ASSERT_EQ(std::system((std::string(KIV_PROG) + " test --simulate --station-name bench-7 --db " +
                         (dir / "Kiv-Results.db") + " >/dev/null 2>&1")
                            .c_str()),
            0);
  const int port = test::FreePort();
  test::WriteText(dir / "Kiv-Tool.ini", "[STATION]\nPanel=127.0.0.1:" + std::to_string(port) +
                                            "\nPanelToken=the-token\n[RESULTS]\nStation=bench-7\n");
  TChildProgram program(exe, dir.Path.string(), {"--simulate", "--start"});
  ASSERT_TRUE(program.CatchesTerm());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadText(dir / "err.txt").find("panel at http://") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The built-in stand-in's test, from its plug to its verdict.
  const std::string stream = StreamUntil(port, "/events", "\"type\":\"verdict\"", 30);
  EXPECT_NE(stream.find("\"name\":\"bench-7\""), std::string::npos) << stream;
  EXPECT_NE(stream.find("\"verdict\":\"PASS\""), std::string::npos) << stream;
  EXPECT_NE(StreamUntil(port, "/events", "\"runs\":2", 10).find("\"runs\":2"), std::string::npos);
  const auto control = [&](const std::string& token) {
    return test::HttpExchange(port, "POST /control HTTP/1.0\r\nX-Panel-Token: " + token +
                                        "\r\nContent-Length: 17\r\n\r\n{\"action\":\"stop\"}");
  };
  EXPECT_EQ(control("wrong").substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(control("the-token").substr(0, 12), "HTTP/1.1 200");
  // The window stops watching, and the panel says so.
  EXPECT_NE(StreamUntil(port, "/events", "\"watching\":false", 10).find("\"watching\":false"),
            std::string::npos);
  program.Terminate();
  EXPECT_EQ(program.Wait(), 0) << program.Err();
  EXPECT_NE(program.Err().find("Kiv_Station: panel: watching stopped (from 127.0.0.1)"),
            std::string::npos)
      << program.Err();
}

}  // namespace
}  // namespace kiv
