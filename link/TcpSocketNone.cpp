#include <cerrno>

#include "TcpSocket.h"

// Remote ports are not carried on this platform yet: every connection is refused.
namespace kiv {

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

}  // namespace kiv
