#pragma once

// The station's metrics as a scraper sees them: fetched over HTTP from a loopback port, and read
// by the rules of the Prometheus text format, every line of it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace kiv::test {

// Sends request to host:port (an IPv4 address) and returns all that comes back until the server
// closes; empty when nothing could be sent. Every wait is bounded by timeoutMs.
inline std::string HttpExchange(int port, const std::string& request, int timeoutMs = 5000,
                                const char* host = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

struct THttpAnswer {
  int Status = 0;
  std::string Headers;  // as sent, lower case
  std::string Body;
};

inline THttpAnswer HttpGet(int port, const std::string& path, const std::string& method = "GET") {
  const std::string raw = HttpExchange(port, method + " " + path + " HTTP/1.0\r\n\r\n");
  THttpAnswer a;
  const auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return a;
  a.Status = std::atoi(raw.c_str() + 9);
  a.Headers = raw.substr(0, end);
  for (char& c : a.Headers)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  a.Body = raw.substr(end + 4);
  return a;
}

// Every sample of an exposition by its name and labels as written ("x_total{job=\"test\"}"), or
// the first line that breaks the format's rules in Error: a sample of a family without TYPE, a
// name, label or value out of the grammar, a sample given twice, no newline at the end.
struct TExposition {
  std::map<std::string, double> Samples;
  std::string Error;
};

inline TExposition ParseExposition(const std::string& text) {
  static const std::regex comment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+))");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")"
      R"((?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")*\})? ([^ ]+))");
  TExposition e;
  if (text.empty() || text.back() != '\n') e.Error = "no newline at the end";
  std::map<std::string, std::string> types;
  std::istringstream in(text);
  for (std::string line; e.Error.empty() && std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, comment)) {
      if (m[1] == "TYPE") {
        static const std::set<std::string> kinds = {"counter", "gauge", "histogram", "summary",
                                                    "untyped"};
        if (!kinds.count(m[3]) || types.count(m[2])) e.Error = line;
        types[m[2]] = m[3];
      }
      continue;
    }
    if (!std::regex_match(line, m, sample)) {
      e.Error = line;
      break;
    }
    // A histogram's samples carry its family's name with a suffix.
    std::string family = m[1];
    for (const std::string suffix : {"_bucket", "_sum", "_count"}) {
      if (types.count(family) || !family.ends_with(suffix)) continue;
      const auto base = types.find(family.substr(0, family.size() - suffix.size()));
      if (base != types.end() && base->second == "histogram")
        family.resize(family.size() - suffix.size());
    }
    char* end = nullptr;
    const std::string value = m[3];
    const double v = value == "+Inf" ? 1e300 : std::strtod(value.c_str(), &end);
    if (!types.count(family) || (value != "+Inf" && (end == value.c_str() || *end != '\0')) ||
        !e.Samples.emplace(std::string(m[1]) + std::string(m[2]), v).second)
      e.Error = line;
  }
  return e;
}

}  // namespace kiv::test
