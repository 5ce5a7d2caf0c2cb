// The panel over HTTP on POSIX systems: libmicrohttpd on a thread of its own, as for the metrics.
// A viewer of /events is one connection whose response never ends; while nothing waits for it,
// it is suspended (it costs no turn of the server's loop) and the feed wakes it when an event
// comes.
#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "PanelServer.h"
#include "RunJson.h"

namespace kiv::station {

namespace {

// A request's line and headers must fit, and the server's pool per connection holds them.
constexpr std::size_t MemoryPerConnection = 16 * 1024;
// A control's body is a few dozen bytes.
constexpr std::size_t MaxBody = 4 * 1024;
// A client that sends nothing, or too slowly, is dropped after this long.
constexpr unsigned TimeoutSeconds = 5;
// What one turn of a stream gives at most.
constexpr std::size_t StreamBlock = 16 * 1024;

struct TRequest {
  std::string Body;
  bool TooLong = false;
};

}  // namespace

struct TPanelServer::TImpl {
  TImpl(TPanelFeed& feed, TSetup setup) : Feed(feed), Setup(std::move(setup)) {}
  TPanelFeed& Feed;
  TSetup Setup;
  MHD_Daemon* Daemon = nullptr;
  std::atomic<std::uint64_t> RefusedCount{0};

  std::mutex TickLock;
  std::condition_variable Tick;
  bool Quit = false;
  std::thread Ticker;
};

namespace {

struct TStream {
  TPanelFeed* Feed = nullptr;
  MHD_Connection* Connection = nullptr;
  std::shared_ptr<TPanelFeed::TViewer> Viewer;
};

MHD_Result Send(MHD_Connection* connection, unsigned status, const std::string& body,
                const char* type, bool page = false) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (page) {
    // The page fetches nothing from anywhere but this server, and runs no script but its own.
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'none'; script-src 'unsafe-inline'; "
                            "style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
                            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  }
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD, POST");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result SendJson(MHD_Connection* connection, unsigned status, const nlohmann::ordered_json& j) {
  return Send(connection, status, JsonText(j) + "\n", "application/json; charset=utf-8");
}

ssize_t ReadStream(void* cls, std::uint64_t, char* buf, std::size_t max) {
  auto* s = static_cast<TStream*>(cls);
  const std::optional<std::string> got = s->Feed->Take(
      *s->Viewer, std::min(max, StreamBlock), [s] { MHD_suspend_connection(s->Connection); });
  if (!got) return MHD_CONTENT_READER_END_OF_STREAM;
  std::memcpy(buf, got->data(), got->size());
  return static_cast<ssize_t>(got->size());
}

void FreeStream(void* cls) {
  auto* s = static_cast<TStream*>(cls);
  s->Feed->Leave(s->Viewer);
  delete s;
}

// A language tag as a viewer asks for it ("de", "zh-CN"); empty for none, or anything else, which
// gets the station's own language.
std::string LanguageOf(const char* asked) {
  if (!asked) return "";
  const std::string tag(asked);
  if (tag.size() > 16) return "";
  for (const char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return "";
  return tag;
}

std::string ClientOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "?";
  char host[NI_MAXHOST] = "?";
  const socklen_t size =
      info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  ::getnameinfo(info->client_addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

std::string TokenOf(MHD_Connection* connection) {
  if (const char* t = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Panel-Token"))
    return t;
  const char* auth =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (auth && std::strncmp(auth, "Bearer ", 7) == 0) return auth + 7;
  return {};
}

MHD_Result Events(TPanelServer::TImpl& impl, MHD_Connection* connection) {
  // The browser sends the header when it reconnects by itself; a page that opens the stream anew
  // gives the id in the query.
  const char* last = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Last-Event-ID");
  if (!last) last = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "lastEventId");
  auto* s = new TStream;
  s->Feed = &impl.Feed;
  s->Connection = connection;
  s->Viewer = impl.Feed.Join(
      last ? std::string(last).substr(0, 64) : std::string(),
      [s] { MHD_resume_connection(s->Connection); },
      LanguageOf(MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "lang")));
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, StreamBlock, &ReadStream, s, &FreeStream);
  if (!response) {
    FreeStream(s);
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                          "text/event-stream; charset=utf-8");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  // A stream lives long: it is dropped when no byte of it could be sent for three heartbeats (a
  // client that never reads), not after the few seconds a request gets.
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                            3 * impl.Setup.HeartbeatSeconds);
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result Control(TPanelServer::TImpl& impl, MHD_Connection* connection, TRequest& request) {
  if (request.TooLong)
    return SendJson(connection, MHD_HTTP_CONTENT_TOO_LARGE,
                    {{"error", "a control's body is at most 4096 bytes"}});
  std::string why;
  std::optional<TPanelControl> control = ParsePanelControl(request.Body, why);
  if (!control) return SendJson(connection, MHD_HTTP_BAD_REQUEST, {{"error", why}});
  control->From = ClientOf(connection);
  std::string refused;
  try {
    refused = impl.Setup.Control ? impl.Setup.Control(*control) : "no controls here";
  } catch (const std::exception& e) {
    refused = e.what();
  }
  if (!refused.empty()) return SendJson(connection, MHD_HTTP_CONFLICT, {{"error", refused}});
  return SendJson(connection, MHD_HTTP_OK, {{"done", PanelActionName(control->Action)}});
}

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char* upload, std::size_t* uploadSize, void** context) {
  auto& impl = *static_cast<TPanelServer::TImpl*>(cls);
  const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                   std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  const bool post = std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
  if (post && std::strcmp(url, "/control") == 0) {
    if (!*context) {
      // The token is checked before the body is read: a wrong one costs one answer.
      if (!SameToken(TokenOf(connection), impl.Setup.Token)) {
        ++impl.RefusedCount;
        return SendJson(connection, MHD_HTTP_FORBIDDEN,
                        {{"error", impl.Setup.Token.empty() ? "this panel takes no controls"
                                                            : "the token is not right"}});
      }
      *context = new TRequest;
      return MHD_YES;
    }
    auto& request = *static_cast<TRequest*>(*context);
    if (*uploadSize != 0) {
      if (request.Body.size() + *uploadSize > MaxBody)
        request.TooLong = true;
      else
        request.Body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    return Control(impl, connection, request);
  }
  if (!get)
    return SendJson(connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                    {{"error", "GET /, /events, /metrics; POST /control"}});
  if (std::strcmp(url, "/") == 0) {
    return Send(connection, MHD_HTTP_OK, PanelPage(), "text/html; charset=utf-8", true);
  }
  if (std::strcmp(url, "/events") == 0) return Events(impl, connection);
  if (std::strcmp(url, "/metrics") == 0 && impl.Setup.Metrics) {
    try {
      return Send(connection, MHD_HTTP_OK, impl.Setup.Metrics(),
                  "text/plain; version=0.0.4; charset=utf-8");
    } catch (const std::exception& e) {
      return Send(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                  std::string("the metrics could not be gathered: ") + e.what() + "\n",
                  "text/plain; charset=utf-8");
    }
  }
  return SendJson(connection, MHD_HTTP_NOT_FOUND, {{"error", "not found"}});
}

void Completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  delete static_cast<TRequest*>(*context);
  *context = nullptr;
}

}  // namespace

TPanelServer::TPanelServer(TPanelFeed& feed, TSetup setup)
    : Where(setup.Address), Impl(std::make_unique<TImpl>(feed, std::move(setup))) {
  const std::string asked = Where.Text();
  try {
    // Many viewers may come at once (a line's tablets after the station's restart): a short
    // queue of connections not yet taken would make each wait for the kernel's retries.
    const int fd = ListenSocket(Where, SOMAXCONN);
    Impl->Daemon = MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Answer,
        Impl.get(), MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
        Impl->Setup.MaxConnections, MHD_OPTION_CONNECTION_TIMEOUT, TimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, MemoryPerConnection, MHD_OPTION_NOTIFY_COMPLETED,
        &Completed, nullptr, MHD_OPTION_END);
    if (!Impl->Daemon) {
      ::close(fd);
      throw EMetricsServer("the HTTP server did not start");
    }
  } catch (const EMetricsServer& e) {
    throw EMetricsServer("cannot serve the panel at " + asked + ": " + e.what());
  }
  Impl->Ticker = std::thread([impl = Impl.get()] {
    std::optional<std::int64_t> backlog = impl->Feed.Station().Backlog;
    unsigned seconds = 0;
    std::unique_lock lock(impl->TickLock);
    while (!impl->Tick.wait_for(lock, std::chrono::seconds(1), [impl] { return impl->Quit; })) {
      lock.unlock();
      if (impl->Setup.Backlog) {
        if (const auto now = impl->Setup.Backlog(); now != backlog) {
          backlog = now;
          impl->Feed.ChangeStation([now](TPanelStation& s) { s.Backlog = now; });
        }
      }
      if (++seconds % std::max(impl->Setup.HeartbeatSeconds, 1u) == 0) impl->Feed.Heartbeat();
      lock.lock();
    }
  });
}

TPanelServer::~TPanelServer() {
  {
    const std::lock_guard lock(Impl->TickLock);
    Impl->Quit = true;
  }
  Impl->Tick.notify_all();
  if (Impl->Ticker.joinable()) Impl->Ticker.join();
  // No connection may stay suspended when the server stops: every stream is woken and ended.
  Impl->Feed.Close();
  if (Impl->Daemon) MHD_stop_daemon(Impl->Daemon);
}

std::uint64_t TPanelServer::Refused() const {
  return Impl->RefusedCount.load();
}

}  // namespace kiv::station
