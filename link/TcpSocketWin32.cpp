// Winsock: the same bounded connection as on POSIX, each wait a select() on the one socket
// (WSAPoll misses a failed connect on older Windows). Error numbers are Winsock's (10061 for a
// refused connection), except that a wait that ran out is ETIMEDOUT as everywhere. No TLS here:
// an rfc2217s:// port is refused with the reason.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <chrono>

#include "TcpSocket.h"

namespace kiv {

namespace {

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Winsock once per process; never torn down (the process's end does that).
bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET Sock(long long handle) {
  return static_cast<SOCKET>(handle);
}

// Waits until the socket can be read (or written) or the deadline; 0 when ready, ETIMEDOUT, or
// Winsock's error. A failed connect shows as an exception.
int WaitFor(SOCKET s, bool write, std::int64_t deadline) {
  const std::int64_t left = deadline - NowMs();
  if (left < 0) return ETIMEDOUT;
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  timeval wait{static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
  const int r = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &wait);
  if (r == 0) return ETIMEDOUT;
  if (r < 0) return WSAGetLastError();
  return 0;
}

int Mapped(int error) {
  return error == WSAETIMEDOUT ? ETIMEDOUT : error;
}

}  // namespace

struct TTcpSocket::TTls {};

TTcpSocket::TTcpSocket() = default;

TTcpSocket::~TTcpSocket() {
  Close();
}

int TTcpSocket::Connect(const std::string& host, const std::string& port, int timeoutMs) {
  Close();
  if (!WinsockReady()) return WSASYSNOTREADY;
  const std::int64_t deadline = NowMs() + timeoutMs;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    return WSAHOST_NOT_FOUND;
  int error = WSAECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      error = WSAGetLastError();
      continue;
    }
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    int r = connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
    if (r != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      error = WaitFor(s, true, deadline);
      if (error == 0) {
        int soError = 0;
        int len = sizeof soError;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0)
          soError = WSAGetLastError();
        error = soError;
      }
      r = error == 0 ? 0 : -1;
    } else if (r != 0) {
      error = WSAGetLastError();
    }
    if (r == 0) {
      // Every frame is a request waiting for its answer: nothing may sit in the send buffer.
      const BOOL one = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      Handle = static_cast<long long>(s);
      break;
    }
    closesocket(s);
    if (error == ETIMEDOUT) break;
  }
  freeaddrinfo(found);
  return Handle >= 0 ? 0 : Mapped(error);
}

void TTcpSocket::Close() {
  Tls.reset();
  if (Handle >= 0) closesocket(Sock(Handle));
  Handle = -1;
}

int TTcpSocket::Receive(std::uint8_t* buffer, std::size_t capacity, int timeoutMs, int& error) {
  error = 0;
  const SOCKET s = Sock(Handle);
  const std::int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  const int most = static_cast<int>(capacity < (1u << 20) ? capacity : (1u << 20));
  for (;;) {
    const int n = recv(s, reinterpret_cast<char*>(buffer), most, 0);
    if (n > 0) return n;
    if (n == 0) return -1;
    const int e = WSAGetLastError();
    if (e == WSAEINTR) continue;
    if (e != WSAEWOULDBLOCK) {
      error = e;
      return -1;
    }
    const int w = WaitFor(s, false, deadline);
    if (w == ETIMEDOUT) return 0;
    if (w != 0) {
      error = w;
      return -1;
    }
  }
}

int TTcpSocket::Send(const std::uint8_t* data, std::size_t count, int timeoutMs) {
  const SOCKET s = Sock(Handle);
  const std::int64_t deadline = NowMs() + timeoutMs;
  while (count > 0) {
    const int chunk = static_cast<int>(count < (1u << 20) ? count : (1u << 20));
    const int n = send(s, reinterpret_cast<const char*>(data), chunk, 0);
    if (n > 0) {
      data += n;
      count -= static_cast<std::size_t>(n);
      continue;
    }
    const int e = WSAGetLastError();
    if (e == WSAEINTR) continue;
    if (e != WSAEWOULDBLOCK) return e;
    if (const int w = WaitFor(s, true, deadline); w != 0) return w;
  }
  return 0;
}

bool TTcpSocket::HasTls() {
  return false;
}

int TTcpSocket::StartTls(const std::string&, const std::string&, int, std::string& why) {
  why = "cannot be reached over TLS: the Windows build has no TLS";
  Close();
  return ENOSYS;
}

}  // namespace kiv
