// The metrics over HTTP on POSIX systems: the listening socket is ours, bound to the one address
// asked for (so a refusal comes back with the system's reason), and libmicrohttpd serves it on a
// thread of its own with bounded requests.
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MetricsServer.h"

namespace kiv::station {

struct TMetricsServer::TImpl {
  TPage Page;
  MHD_Daemon* Daemon = nullptr;
};

namespace {

// A scraper asks once every few seconds; more at once is a client gone wrong.
constexpr unsigned MaxConnections = 8;
// A client that sends nothing, or too slowly, is dropped after this long.
constexpr unsigned TimeoutSeconds = 5;
// A request's line and headers must fit; a scrape's are a few hundred bytes.
constexpr std::size_t MemoryPerConnection = 16 * 1024;

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, std::size_t*, void**) {
  const auto* impl = static_cast<const TMetricsServer::TImpl*>(cls);
  unsigned status = MHD_HTTP_OK;
  std::string body;
  const char* type = "text/plain; charset=utf-8";
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
      std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    status = MHD_HTTP_METHOD_NOT_ALLOWED;
    body = "only GET /metrics is served here\n";
  } else if (std::strcmp(url, "/metrics") != 0) {
    status = MHD_HTTP_NOT_FOUND;
    body = "not found: the metrics are at /metrics\n";
  } else {
    try {
      body = impl->Page();
      type = "text/plain; version=0.0.4; charset=utf-8";
    } catch (const std::exception& e) {
      status = MHD_HTTP_INTERNAL_SERVER_ERROR;
      body = std::string("the metrics could not be gathered: ") + e.what() + "\n";
    }
  }
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

int ListenSocket(TMetricsAddress& where) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(where.Port);
  if (const int e = ::getaddrinfo(where.Host.c_str(), service.c_str(), &hints, &found); e != 0)
    throw EMetricsServer(where.Host + ": " + ::gai_strerror(e));
  int error = 0;
  int fd = -1;
  for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An IPv6 address means that address alone, not every IPv4 one besides.
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw EMetricsServer(std::strerror(error));
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0)
    where.Port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  return fd;
}

TMetricsServer::TMetricsServer(const TMetricsAddress& address, TPage page)
    : Where(address), Impl(std::make_unique<TImpl>()) {
  Impl->Page = std::move(page);
  const std::string asked = address.Text();
  try {
    const int fd = ListenSocket(Where);
    Impl->Daemon =
        MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &Answer, Impl.get(),
                         MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, MaxConnections,
                         MHD_OPTION_CONNECTION_TIMEOUT, TimeoutSeconds,
                         MHD_OPTION_CONNECTION_MEMORY_LIMIT, MemoryPerConnection, MHD_OPTION_END);
    if (!Impl->Daemon) {
      ::close(fd);
      throw EMetricsServer("the HTTP server did not start");
    }
  } catch (const EMetricsServer& e) {
    throw EMetricsServer("cannot serve the metrics at " + asked + ": " + e.what());
  }
}

TMetricsServer::~TMetricsServer() {
  // Stops its thread and closes the listening socket and every connection.
  if (Impl && Impl->Daemon) MHD_stop_daemon(Impl->Daemon);
}

}  // namespace kiv::station
