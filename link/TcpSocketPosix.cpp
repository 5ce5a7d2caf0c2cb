#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "TcpSocket.h"

namespace kiv {

namespace {

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Polls fd for events until deadline; 0 when ready, ETIMEDOUT, or the error number.
int WaitFor(int fd, short events, std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - NowMs();
    if (left < 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return 0;
    if (r == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// Acknowledges what arrives at once. A server that sends an answer in two small segments (an
// acknowledgement of the purge, then the device's bytes) with Nagle's algorithm on waits for our
// acknowledgement of the first before it sends the second; the kernel's delayed acknowledgement
// would add some 40 ms to every such exchange. The kernel drops back to delaying now and then,
// so it is asked again after every receive.
void QuickAck(int fd) {
#ifdef TCP_QUICKACK
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
  (void)fd;
#endif
}

}  // namespace

int TTcpSocket::Connect(const std::string& host, const std::string& port, int timeoutMs) {
  Close();
  const std::int64_t deadline = NowMs() + timeoutMs;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return EHOSTUNREACH;
  int error = ECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int r = connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      error = WaitFor(fd, POLLOUT, deadline);
      if (error == 0) {
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      }
      r = error == 0 ? 0 : -1;
    } else if (r != 0) {
      error = errno;
    }
    if (r == 0) {
      // Every frame is a request waiting for its answer: nothing may sit in the send buffer.
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      QuickAck(fd);
      Handle = fd;
      break;
    }
    close(fd);
    if (error == ETIMEDOUT) break;
  }
  freeaddrinfo(found);
  return Handle >= 0 ? 0 : error;
}

void TTcpSocket::Close() {
  if (Handle >= 0) close(static_cast<int>(Handle));
  Handle = -1;
}

int TTcpSocket::Receive(std::uint8_t* buffer, std::size_t capacity, int timeoutMs, int& error) {
  error = 0;
  const int fd = static_cast<int>(Handle);
  const std::int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    const ssize_t n = recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (n > 0) {
      QuickAck(fd);
      return static_cast<int>(n);
    }
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      return -1;
    }
    const int w = WaitFor(fd, POLLIN, deadline);
    if (w == ETIMEDOUT) return 0;
    if (w != 0) {
      error = w;
      return -1;
    }
  }
}

int TTcpSocket::Send(const std::uint8_t* data, std::size_t count, int timeoutMs) {
  const int fd = static_cast<int>(Handle);
  const std::int64_t deadline = NowMs() + timeoutMs;
  while (count > 0) {
    const ssize_t n = send(fd, data, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      count -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int w = WaitFor(fd, POLLOUT, deadline); w != 0) return w;
  }
  return 0;
}

}  // namespace kiv
