#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kiv {

// A TCP connection whose every wait is bounded, optionally carrying TLS. One file per platform
// carries it out.
class TTcpSocket {
 public:
  TTcpSocket();
  ~TTcpSocket();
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

  // Whether this build speaks TLS.
  static bool HasTls();
  // Speaks TLS on the connection from now on, within timeoutMs: the server's certificate must
  // chain to one in the PEM file caFile and name host (a DNS name, or the IP address it was
  // reached at). Returns 0, or an error number with the cause in words in why ("its certificate
  // was refused: unable to get local issuer certificate"); the connection is then closed.
  int StartTls(const std::string& host, const std::string& caFile, int timeoutMs, std::string& why);

 private:
  struct TTls;
  int RawReceive(std::uint8_t* buffer, std::size_t capacity, std::int64_t deadline, int& error);
  int RawSend(const std::uint8_t* data, std::size_t count, std::int64_t deadline);
  int FlushTls(std::int64_t deadline);

  long long Handle = -1;
  std::unique_ptr<TTls> Tls;
};

}  // namespace kiv
