#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv {

// A TCP connection whose every wait is bounded. One file per platform carries it out.
class TTcpSocket {
 public:
  TTcpSocket() = default;
  ~TTcpSocket() { Close(); }
  TTcpSocket(const TTcpSocket&) = delete;
  TTcpSocket& operator=(const TTcpSocket&) = delete;

  // Connects to host (a name, an IPv4 address or an IPv6 address without brackets) and port
  // within timeoutMs. Returns 0 or the system's error number (ETIMEDOUT when time ran out).
  int Connect(const std::string& host, const std::string& port, int timeoutMs);
  void Close();
  bool IsOpen() const { return Handle >= 0; }

  // Waits up to timeoutMs for bytes: the number received (> 0), 0 when none came in time, -1
  // when the peer closed the connection or it failed (error then holds the error number, 0 for
  // an orderly close).
  int Receive(std::uint8_t* buffer, std::size_t capacity, int timeoutMs, int& error);
  // Sends all bytes within timeoutMs. Returns 0 or the error number (ETIMEDOUT).
  int Send(const std::uint8_t* data, std::size_t count, int timeoutMs);

 private:
  long long Handle = -1;
};

}  // namespace kiv
