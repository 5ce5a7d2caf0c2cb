#include <cerrno>

#include "TcpSocket.h"

// Remote ports are not carried on this platform yet: every connection is refused.
namespace kiv {

struct TTcpSocket::TTls {};

TTcpSocket::TTcpSocket() = default;

TTcpSocket::~TTcpSocket() {
  Close();
}

int TTcpSocket::Connect(const std::string&, const std::string&, int) {
  return ENOSYS;
}

void TTcpSocket::Close() {
  Handle = -1;
}

int TTcpSocket::Receive(std::uint8_t*, std::size_t, int, int& error) {
  error = ENOSYS;
  return -1;
}

int TTcpSocket::Send(const std::uint8_t*, std::size_t, int) {
  return ENOSYS;
}

bool TTcpSocket::HasTls() {
  return false;
}

int TTcpSocket::StartTls(const std::string&, const std::string&, int, std::string& why) {
  why = "cannot be reached over TLS: this build has no TLS";
  return ENOSYS;
}

}  // namespace kiv
