#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "TcpSocket.h"

#ifdef KIV_HAVE_OPENSSL
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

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

#ifdef KIV_HAVE_OPENSSL
// The session reads from and writes to memory; every byte between it and the network goes
// through this file's own bounded receive and send, which never raise SIGPIPE.
struct TTcpSocket::TTls {
  SSL_CTX* Context = nullptr;
  SSL* Session = nullptr;
  BIO* In = nullptr;   // what came from the server, for the session to read
  BIO* Out = nullptr;  // what the session wrote, to go to the server
  TTls() = default;
  TTls(const TTls&) = delete;
  TTls& operator=(const TTls&) = delete;
  ~TTls() {
    if (Session)
      SSL_free(Session);  // frees both memory buffers with it
    else {
      BIO_free(In);
      BIO_free(Out);
    }
    SSL_CTX_free(Context);
  }
};
#else
struct TTcpSocket::TTls {};
#endif

TTcpSocket::TTcpSocket() = default;

TTcpSocket::~TTcpSocket() {
  Close();
}

void TTcpSocket::Close() {
#ifdef KIV_HAVE_OPENSSL
  if (Tls && Handle >= 0) {
    // A close notice the server may read; nothing is waited for.
    SSL_shutdown(Tls->Session);
    FlushTls(NowMs());
  }
#endif
  Tls.reset();
  if (Handle >= 0) close(static_cast<int>(Handle));
  Handle = -1;
}

int TTcpSocket::RawReceive(std::uint8_t* buffer, std::size_t capacity, std::int64_t deadline,
                           int& error) {
  error = 0;
  const int fd = static_cast<int>(Handle);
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

int TTcpSocket::RawSend(const std::uint8_t* data, std::size_t count, std::int64_t deadline) {
  const int fd = static_cast<int>(Handle);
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

int TTcpSocket::Receive(std::uint8_t* buffer, std::size_t capacity, int timeoutMs, int& error) {
  const std::int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  if (!Tls) return RawReceive(buffer, capacity, deadline, error);
#ifdef KIV_HAVE_OPENSSL
  error = 0;
  const int most = static_cast<int>(std::min<std::size_t>(capacity, 1 << 20));
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(Tls->Session, buffer, most);
    if (const int e = FlushTls(deadline); e != 0) {
      error = e == ETIMEDOUT ? 0 : e;
      return -1;
    }
    if (n > 0) return n;
    const int why = SSL_get_error(Tls->Session, n);
    if (why == SSL_ERROR_ZERO_RETURN) return -1;  // the server's close notice
    if (why != SSL_ERROR_WANT_READ) {
      error = EPROTO;
      return -1;
    }
    std::uint8_t raw[4096];
    const int got = RawReceive(raw, sizeof raw, deadline, error);
    if (got <= 0) return got;
    BIO_write(Tls->In, raw, got);
  }
#else
  error = ENOSYS;
  return -1;
#endif
}

int TTcpSocket::Send(const std::uint8_t* data, std::size_t count, int timeoutMs) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  if (!Tls) return RawSend(data, count, deadline);
#ifdef KIV_HAVE_OPENSSL
  while (count > 0) {
    ERR_clear_error();
    const int chunk = static_cast<int>(std::min<std::size_t>(count, 16384));
    const int n = SSL_write(Tls->Session, data, chunk);
    if (const int e = FlushTls(deadline); e != 0) return e;
    if (n > 0) {
      data += n;
      count -= static_cast<std::size_t>(n);
      continue;
    }
    if (SSL_get_error(Tls->Session, n) != SSL_ERROR_WANT_READ) return EPROTO;
    std::uint8_t raw[4096];
    int error = 0;
    const int got = RawReceive(raw, sizeof raw, deadline, error);
    if (got == 0) return ETIMEDOUT;
    if (got < 0) return error != 0 ? error : EPIPE;
    BIO_write(Tls->In, raw, got);
  }
  return 0;
#else
  return ENOSYS;
#endif
}

int TTcpSocket::FlushTls(std::int64_t deadline) {
#ifdef KIV_HAVE_OPENSSL
  std::uint8_t out[4096];
  while (BIO_ctrl_pending(Tls->Out) > 0) {
    const int n = BIO_read(Tls->Out, out, sizeof out);
    if (n <= 0) break;
    if (const int e = RawSend(out, static_cast<std::size_t>(n), deadline); e != 0) return e;
  }
#else
  (void)deadline;
#endif
  return 0;
}

#ifdef KIV_HAVE_OPENSSL
bool TTcpSocket::HasTls() {
  return true;
}

int TTcpSocket::StartTls(const std::string& host, const std::string& caFile, int timeoutMs,
                         std::string& why) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  const auto fail = [&](std::string text, int error) {
    why = std::move(text);
    Close();
    return error;
  };
  auto tls = std::make_unique<TTls>();
  tls->Context = SSL_CTX_new(TLS_client_method());
  if (!tls->Context) return fail("cannot start TLS", EPROTO);
  SSL_CTX_set_min_proto_version(tls->Context, TLS1_2_VERSION);
  SSL_CTX_set_verify(tls->Context, SSL_VERIFY_PEER, nullptr);
  if (caFile.empty())
    return fail("cannot be checked: no CA file is set ([REMOTE] CaFile=)", ENOENT);
  if (SSL_CTX_load_verify_locations(tls->Context, caFile.c_str(), nullptr) != 1)
    return fail("cannot be checked: the CA file " + caFile + " cannot be read", ENOENT);
  tls->Session = SSL_new(tls->Context);
  tls->In = BIO_new(BIO_s_mem());
  tls->Out = BIO_new(BIO_s_mem());
  if (!tls->Session || !tls->In || !tls->Out) return fail("cannot start TLS", ENOMEM);
  SSL_set_bio(tls->Session, tls->In, tls->Out);
  // The name checked is the one the port was given by: an address must be in the certificate
  // as an address, a name as a name (and is sent to the server, which may serve several).
  X509_VERIFY_PARAM* check = SSL_get0_param(tls->Session);
  in6_addr any;
  const bool address =
      inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
  if (address) {
    X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0);
    SSL_set_tlsext_host_name(tls->Session, host.c_str());
  }
  SSL_set_connect_state(tls->Session);
  Tls = std::move(tls);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(Tls->Session);
    if (const int e = FlushTls(deadline); e != 0)
      return fail(e == ETIMEDOUT ? "stopped answering" : "closed the connection", e);
    if (r == 1) return 0;
    if (SSL_get_error(Tls->Session, r) != SSL_ERROR_WANT_READ) {
      const long verified = SSL_get_verify_result(Tls->Session);
      if (verified != X509_V_OK)
        return fail(
            std::string("refused by its certificate: ") + X509_verify_cert_error_string(verified),
            EPROTO);
      const char* reason = ERR_reason_error_string(ERR_peek_last_error());
      return fail(std::string("failed to speak TLS") + (reason ? std::string(": ") + reason : ""),
                  EPROTO);
    }
    std::uint8_t raw[4096];
    int error = 0;
    const int got = RawReceive(raw, sizeof raw, deadline, error);
    if (got == 0) return fail("stopped answering", ETIMEDOUT);
    if (got < 0) return fail("closed the connection during TLS", error != 0 ? error : ECONNRESET);
    BIO_write(Tls->In, raw, got);
  }
}
#else
bool TTcpSocket::HasTls() {
  return false;
}

int TTcpSocket::StartTls(const std::string&, const std::string&, int, std::string& why) {
  why = "cannot be reached over TLS: this build has no TLS";
  Close();
  return ENOSYS;
}
#endif

}  // namespace kiv
