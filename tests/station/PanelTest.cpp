// The panel: the feed's events from the lanes' news, a viewer that comes back with the id of its
// last event, a viewer that does not read, the token and the controls' bodies; then its HTTP
// server on a loopback port against bad input: malformed and oversized requests, a token guessed
// wrong a thousand times, hundreds of idle connections and a client that never reads.

#include "Panel.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "MetricsText.h"
#include "PanelServer.h"
#include "RunJson.h"
#include "SampleOutcomes.h"

namespace kiv::station {
namespace {

using json = nlohmann::json;

TLaneEvent News(const std::string& port, TLaneEvent::TKind kind, const std::string& text = {}) {
  TLaneEvent e;
  e.Port = port;
  e.Kind = kind;
  e.Text = text;
  return e;
}

TLaneEvent Ended(const std::string& port, const std::string& failingLine = {}) {
  TLaneResult r;
  r.Port = port;
  r.Test = test::SampleTest("KP-1", NowUtcMs(), failingLine);
  r.Record = MakeJobRecord(r.Update, r.Test, {}, {});
  TLaneEvent e = News(port, TLaneEvent::Finished);
  e.Result = std::make_shared<const TLaneResult>(std::move(r));
  return e;
}

TLaneEvent Step(const std::string& port, const std::string& text) {
  TLaneEvent e = News(port, TLaneEvent::Run);
  e.Event.Kind = TRunEvent::TKind::Status;
  e.Event.Text = text;
  return e;
}

// The events of the frames, in order ("id: ...\ndata: {...}\n\n"), comments left out.
std::vector<json> Events(const std::string& frames) {
  std::vector<json> all;
  for (std::size_t at = 0; (at = frames.find("data: ", at)) != std::string::npos;) {
    const std::size_t end = frames.find('\n', at);
    all.push_back(json::parse(frames.substr(at + 6, end - at - 6)));
    at = end;
  }
  return all;
}

std::vector<std::string> Types(const std::vector<json>& events) {
  std::vector<std::string> types;
  for (const json& e : events)
    types.push_back(e["type"]);
  return types;
}

std::string TakeAll(TPanelFeed& feed, TPanelFeed::TViewer& v) {
  std::string all;
  for (;;) {
    const auto got = feed.Take(v, 1000, [] {});
    if (!got || got->empty()) return all;
    all += *got;
  }
}

TEST(PanelFeed, ALaneBecomesTypedEventsWithIdsAndTheRunObjects) {
  TMemoryCounts counts;
  TPanelFeed feed(counts, {}, {.Name = "bench-1"});
  const auto v = feed.Join("", [] {});
  // A viewer that joins is given the station as it is when it first reads, then each change.
  EXPECT_EQ(Types(Events(TakeAll(feed, *v))), std::vector<std::string>{"state"});
  feed.LaneEvent(News("/dev/a", TLaneEvent::Plugged));
  feed.LaneEvent(News("/dev/a", TLaneEvent::Started, "test"));
  feed.LaneEvent(Step("/dev/a", "Testing..."));
  feed.LaneEvent(Step("/dev/a", "Testing..."));  // changes nothing: no event
  feed.LaneEvent(Ended("/dev/a", "SCK"));
  feed.LaneEvent(News("/dev/a", TLaneEvent::Unplugged));
  const auto events = Events(TakeAll(feed, *v));
  EXPECT_EQ(Types(events), (std::vector<std::string>{"plugged", "step", "step", "verdict", "counts",
                                                     "unplugged"}));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["v"], PanelEventsVersion);
    EXPECT_EQ(events[i]["id"].get<std::string>(),
              feed.LastId().substr(0, 9) + std::to_string(i + 1));
  }
  const json state = feed.State();
  EXPECT_EQ(state["station"]["name"], "bench-1");
  EXPECT_TRUE(state["texts"].contains("stationAway"));
  EXPECT_EQ(state["id"], feed.LastId());
  const json& verdict = events[3];
  EXPECT_EQ(verdict["tile"]["verdict"], "FAIL");
  EXPECT_EQ(verdict["tile"]["serial"], "KP-1");
  ASSERT_EQ(verdict["runs"].size(), 1u);
  EXPECT_EQ(verdict["runs"][0]["schemaVersion"], results::RunSchemaVersion);
  EXPECT_EQ(verdict["runs"][0]["verdict"], "errors-found");
  // The failed reading against its window, as the tile shows it.
  ASSERT_FALSE(verdict["tile"]["details"].empty());
  EXPECT_NE(verdict["tile"]["details"][0].get<std::string>().find("allowed"), std::string::npos);
  EXPECT_EQ(events[4]["counts"]["failed"], 1);
  EXPECT_EQ(events[5]["tile"]["dimmed"], true);
}

// Each viewer reads the station in its own language, or the station's where it asks for none the
// station has; the failing pins go out as figures for the page to word.
TEST(PanelFeed, EachViewerItsLanguageAndThePinsAsFigures) {
  TMemoryCounts counts;
  TPanelFeed feed(counts, {}, {.Name = "bench-1", .Language = TLanguage::German});
  feed.LaneEvent(News("/dev/a", TLaneEvent::Plugged));
  feed.LaneEvent(News("/dev/a", TLaneEvent::Started, "test"));
  feed.LaneEvent(Ended("/dev/a", "SCK"));
  const struct {
    const char* Asked;
    const char* Language;
    const char* Away;
    const char* Reading;
  } cases[] = {
      {"zh-CN", "zh", "\u5de5\u4f4d\u65e0\u54cd\u5e94", "{1} {2} V\uff0c\u5141\u8bb8 {3}-{4} V"},
      {"en", "en", "station away", "{1} {2} V, allowed {3}-{4} V"},
      {"", "de", "Station nicht erreichbar", "{1} {2} V, erlaubt {3}-{4} V"},
      {"fr", "de", "Station nicht erreichbar", "{1} {2} V, erlaubt {3}-{4} V"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Asked);
    const auto v = feed.Join(
        "", [] {}, c.Asked);
    const auto events = Events(TakeAll(feed, *v));
    ASSERT_EQ(Types(events), std::vector<std::string>{"state"});
    const json& state = events[0];
    EXPECT_EQ(state["language"], c.Language);
    EXPECT_EQ(state["texts"]["stationAway"], c.Away);
    EXPECT_EQ(state["texts"]["failedReading"], c.Reading);
    // Every text the page looks up, in every language.
    EXPECT_EQ(state["texts"].size(), PanelTexts().size());
    const json& pins = state["slots"][0]["failingPins"];
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0]["line"], "SCK");
    EXPECT_TRUE(pins[0].contains("centivolts"));
    EXPECT_LT(pins[0]["low"].get<int>(), pins[0]["high"].get<int>());
    feed.Leave(v);
  }
}

TEST(PanelFeed, AViewerComingBackGetsWhatItMissedOrTheWholeState) {
  TMemoryCounts counts;
  TPanelFeed feed(counts, {}, {}, {.Backlog = 4});
  const std::string instance = feed.LastId().substr(0, feed.LastId().find('.') + 1);
  feed.LaneEvent(News("/dev/a", TLaneEvent::Plugged));
  for (int i = 0; i < 10; ++i)
    feed.LaneEvent(Step("/dev/a", "step " + std::to_string(i)));  // plugged + 10 steps: ids 1-11
  struct TCase {
    std::string Last;
    std::vector<std::string> Got;  // the types it is given
  } cases[] = {
      {instance + "11", {}},                               // up to date
      {instance + "9", {"step", "step"}},                  // 10 and 11 from the backlog
      {instance + "7", {"step", "step", "step", "step"}},  // the backlog's oldest is 8
      {instance + "6", {"state"}},                         // older than the backlog
      {instance + "12", {"state"}},                        // from the future
      {"00000000.9", {"state"}},                           // another start of the station
      {instance + "9x", {"state"}},
      {"", {"state"}},
  };
  for (const TCase& c : cases) {
    const auto v = feed.Join(c.Last, [] {});
    EXPECT_EQ(Types(Events(TakeAll(feed, *v))), c.Got) << c.Last;
    feed.Leave(v);
  }
}

TEST(PanelFeed, AViewerThatDoesNotReadLosesItsQueueNotTheOthersAndGetsTheStateBack) {
  TMemoryCounts counts;
  TPanelFeed feed(counts, {}, {}, {.Backlog = 100, .ViewerEvents = 4, .ViewerBytes = 1u << 20});
  int woken = 0, slept = 0;
  const auto reader = feed.Join("", [&] { ++woken; });
  const auto stuck = feed.Join("", [] {});
  ASSERT_EQ(Types(Events(TakeAll(feed, *reader))), std::vector<std::string>{"state"});
  ASSERT_EQ(Types(Events(TakeAll(feed, *stuck))), std::vector<std::string>{"state"});
  // Nothing waits: the reader sleeps, and the next event wakes it once.
  EXPECT_EQ(feed.Take(*reader, 100, [&] { ++slept; }), std::string());
  EXPECT_EQ(slept, 1);
  std::vector<std::string> got;
  for (int i = 0; i < 20; ++i) {
    const auto started = std::chrono::steady_clock::now();
    feed.LaneEvent(Step("/dev/a", "step " + std::to_string(i)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    for (const json& e : Events(TakeAll(feed, *reader)))
      got.push_back(e["tile"]["step"]);
  }
  EXPECT_EQ(woken, 20);        // it had read all and slept each time: each event woke it once
  EXPECT_EQ(got.size(), 20u);  // every step, in order
  EXPECT_EQ(got.back(), "step 19");
  // The stuck one overflowed; when it reads again it is given the station as it is now, whole.
  EXPECT_GE(stuck->Dropped, 1u);
  const auto events = Events(TakeAll(feed, *stuck));
  ASSERT_EQ(Types(events), std::vector<std::string>{"state"});
  EXPECT_EQ(events[0]["slots"][0]["step"], "step 19");
  EXPECT_EQ(events[0]["id"], feed.LastId());
}

TEST(PanelFeed, TokensAndControlBodies) {
  EXPECT_TRUE(SameToken("abc123", "abc123"));
  for (const char* wrong : {"", "abc12", "abc1234", "abc124", "ABC123", "abc123abc123"})
    EXPECT_FALSE(SameToken(wrong, "abc123")) << wrong;
  EXPECT_FALSE(SameToken("", ""));  // no token set: nothing opens the controls
  const std::string a = NewToken(), b = NewToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);

  struct TCase {
    const char* Body;
    std::optional<TPanelControl::TAction> Action;  // nullopt: refused
    std::string Value;
    std::size_t Slot = 0;
  } cases[] = {
      {R"({"action":"operator","value":" Ann "})", TPanelControl::Operator, "Ann"},
      {R"({"action":"order","value":""})", TPanelControl::Order, ""},
      {R"({"action":"start"})", TPanelControl::StartWatching, ""},
      {R"({"action":"stop"})", TPanelControl::StopWatching, ""},
      {R"({"action":"retest","slot":3})", TPanelControl::Retest, "", 3},
      {R"({"action":"retest","slot":-1})", std::nullopt, ""},
      {R"({"action":"retest"})", std::nullopt, ""},
      {R"({"action":"operator"})", std::nullopt, ""},
      {R"({"action":"operator","value":"a\u0001b"})", std::nullopt, ""},
      {R"({"action":"reboot"})", std::nullopt, ""},
      {R"([1,2])", std::nullopt, ""},
      {R"({"action":)", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const TCase& c : cases) {
    std::string why;
    const auto got = ParsePanelControl(c.Body, why);
    ASSERT_EQ(got.has_value(), c.Action.has_value()) << c.Body;
    if (!got) {
      EXPECT_FALSE(why.empty()) << c.Body;
      continue;
    }
    EXPECT_EQ(got->Action, *c.Action) << c.Body;
    EXPECT_EQ(got->Value, c.Value) << c.Body;
    EXPECT_EQ(got->Slot, c.Slot) << c.Body;
  }
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host : {"0.0.0.0", "10.0.3.7", "::", "example.org", "128.0.0.1"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

// Every text the page shows is a key of the catalogue: T("key"), F("key", ...), say("key"),
// data-text="key" and data-placeholder="key" all name one the table has.
TEST(PanelPage, EveryTextItShowsIsInTheTable) {
  const std::string& page = PanelPage();
  const json texts = PanelTexts(TLanguage::English);
  const std::regex used(
      R"re((?:\b[TF]\(|say\()"([A-Za-z]+)"|data-(?:text|placeholder)="([A-Za-z]+)")re");
  std::size_t seen = 0;
  for (auto m = std::sregex_iterator(page.begin(), page.end(), used); m != std::sregex_iterator();
       ++m, ++seen) {
    const std::string key = (*m)[1].matched ? (*m)[1].str() : (*m)[2].str();
    EXPECT_TRUE(texts.contains(key)) << key;
  }
  EXPECT_GT(seen, 20u);
}

// A socket connected to the server, nothing sent yet.
int Connect(int port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

test::THttpAnswer Parse(const std::string& raw) {
  test::THttpAnswer a;
  const auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return a;
  a.Status = std::atoi(raw.c_str() + 9);
  a.Headers = raw.substr(0, end);
  a.Body = raw.substr(end + 4);
  return a;
}

test::THttpAnswer Post(int port, const std::string& token, const std::string& body) {
  return Parse(test::HttpExchange(port, "POST /control HTTP/1.0\r\nX-Panel-Token: " + token +
                                            "\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\n\r\n" + body));
}

// Reads from fd until the text has come or the time is up.
std::string ReadUntil(int fd, const std::string& text, int timeoutMs = 3000) {
  std::string all;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (all.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    timeval tv{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

struct TServed {
  TMemoryCounts Counts;
  TPanelFeed Feed{Counts,
                  {},
                  {.Name = "bench-1"},
                  {.Backlog = 1000, .ViewerEvents = 64, .ViewerBytes = 256 * 1024}};
  std::mutex Lock;  // the controls come on the server's thread
  std::vector<TPanelControl> Asked;
  std::unique_ptr<TPanelServer> Server;
  int Port = 0;
  TServed() {
    TPanelServer::TSetup s;
    s.Address = {"127.0.0.1", 0};
    s.Token = "right-token";
    s.Control = [this](const TPanelControl& c) {
      const std::lock_guard lock(Lock);
      Asked.push_back(c);
      return std::string();
    };
    s.Metrics = [] { return std::string("kivprog_up 1\n"); };
    Server = std::make_unique<TPanelServer>(Feed, std::move(s));
    Port = Server->Address().Port;
  }
};

TEST(PanelServer, ThePageTheStreamTheMetricsAndTheControlsWithTheToken) {
  TServed s;
  const auto page = test::HttpGet(s.Port, "/");
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Headers.find("content-security-policy: default-src 'none'"), std::string::npos);
  // Self-contained: nothing of it points anywhere else, and its texts' table is filled in.
  EXPECT_EQ(page.Body.find("http://"), std::string::npos);
  EXPECT_EQ(page.Body.find("https://"), std::string::npos);
  EXPECT_EQ(page.Body.find("__PANEL_TEXTS__"), std::string::npos);
  EXPECT_EQ(page.Body.find("__PANEL_LANGUAGES__"), std::string::npos);
  EXPECT_NE(page.Body.find("\"stationAway\":\"station away\""), std::string::npos);
  EXPECT_EQ(test::HttpGet(s.Port, "/metrics").Body, "kivprog_up 1\n");
  EXPECT_EQ(test::HttpGet(s.Port, "/nothing").Status, 404);
  EXPECT_EQ(test::HttpGet(s.Port, "/", "DELETE").Status, 405);

  const int viewer = Connect(s.Port);
  const std::string request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(viewer, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string start = ReadUntil(viewer, "\"type\":\"state\"");
  EXPECT_NE(start.find("Content-Type: text/event-stream"), std::string::npos) << start;
  s.Feed.LaneEvent(News("/dev/a", TLaneEvent::Plugged));
  EXPECT_NE(ReadUntil(viewer, "\"type\":\"plugged\"").find("\"type\":\"plugged\""),
            std::string::npos);
  ::close(viewer);

  EXPECT_EQ(Post(s.Port, "", R"({"action":"stop"})").Status, 403);
  EXPECT_EQ(Post(s.Port, "right-token", R"({"action":"stop"})").Status, 200);
  EXPECT_EQ(Post(s.Port, "right-token", R"({"action":"retest","slot":2})").Status, 200);
  EXPECT_EQ(Post(s.Port, "right-token", R"({"action":"reboot"})").Status, 400);
  const std::lock_guard lock(s.Lock);
  ASSERT_EQ(s.Asked.size(), 2u);
  EXPECT_EQ(s.Asked[0].Action, TPanelControl::StopWatching);
  EXPECT_EQ(s.Asked[0].From, "127.0.0.1");
  EXPECT_EQ(s.Asked[1].Slot, 2u);
}

TEST(PanelServer, BadInputLeavesItAnsweringTheOthers) {
  TServed s;
  // The soft limit may be low; 500 connections need a thousand descriptors in this process.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &files);
  const int idleCount = files.rlim_cur >= 1200 ? 500 : 200;

  // Malformed and oversized requests.
  for (const std::string& junk :
       {std::string("\x01\x02\x03 nonsense\r\n\r\n"), std::string("GET\r\n\r\n"),
        "GET / HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
        "GET /" + std::string(32 * 1024, 'a') + " HTTP/1.1\r\n\r\n"}) {
    const auto a = Parse(test::HttpExchange(s.Port, junk, 2000));
    EXPECT_TRUE(a.Status == 0 || a.Status >= 400) << a.Status;
  }
  EXPECT_EQ(Post(s.Port, "right-token", std::string(5000, '{')).Status, 413);
  EXPECT_EQ(Post(s.Port, "right-token", "{\"action\": [").Status, 400);

  // A token guessed wrong a thousand times is refused each time; the right one still works.
  int refused = 0;
  for (int i = 0; i < 1000; ++i)
    refused += Post(s.Port, "guess-" + std::to_string(i), R"({"action":"stop"})").Status == 403;
  EXPECT_EQ(refused, 1000);
  EXPECT_EQ(s.Server->Refused(), 1000u);
  EXPECT_EQ(Post(s.Port, "right-token", R"({"action":"start"})").Status, 200);

  // Hundreds of connections that send nothing, and a viewer that never reads its stream.
  // Each is taken at once, and a viewer among them is served at once: none waits for the
  // kernel's retries of a connection the server had no room for.
  const auto opened = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < idleCount; ++i)
    if (const int fd = Connect(s.Port); fd >= 0) idle.push_back(fd);
  EXPECT_EQ(idle.size(), static_cast<std::size_t>(idleCount));
  const int stuck = Connect(s.Port, 4096);
  const std::string request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(stuck, request.data(), request.size(), MSG_NOSIGNAL);
  const int reader = Connect(s.Port);
  ::send(reader, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_NE(ReadUntil(reader, "\"type\":\"state\"").find("\"type\":\"state\""), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - opened, std::chrono::seconds(2));

  // A station's worth of news, big events included: every lane call returns at once.
  std::string seen;
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 400; ++i) {
    const std::string port = "/dev/p" + std::to_string(i % 16);
    const auto started = std::chrono::steady_clock::now();
    s.Feed.LaneEvent(News(port, TLaneEvent::Plugged));
    s.Feed.LaneEvent(Ended(port, "SCK"));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
    if (i % 20 == 0) seen += ReadUntil(reader, "nothing sends this", 20);
  }
  EXPECT_LT(slowest, std::chrono::milliseconds(100));
  const auto page = test::HttpGet(s.Port, "/");
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(test::HttpGet(s.Port, "/metrics").Status, 200);
  // The reader that reads is kept up to date; the stuck one was cut loose.
  s.Feed.LaneEvent(Step("/dev/p0", "the last step"));
  seen += ReadUntil(reader, "the last step", 20000);
  EXPECT_NE(seen.find("the last step"), std::string::npos);
  for (const int fd : idle)
    ::close(fd);
  ::close(stuck);
  ::close(reader);
}

}  // namespace
}  // namespace kiv::station
