#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "Db.h"
#include "Store.h"

namespace kiv::results::db {

namespace {

// libpq's messages run over several lines; the technician gets one.
std::string OneLine(const char* message) {
  std::string out;
  bool blank = false;
  for (const char* p = message ? message : ""; *p; ++p) {
    const bool space = *p == '\n' || *p == '\r' || *p == '\t' || *p == ' ';
    if (space) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(*p);
  }
  return out.empty() ? std::string("unknown failure") : out;
}

// libpq's complaint about a URI it cannot read quotes the URI whole ("... in URI: \"...\""):
// what it quotes of a URI goes, the rest of its words stay.
std::string WithoutQuotedUri(std::string text) {
  for (std::size_t open = text.find('"'); open != std::string::npos;) {
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string::npos) {
      text.erase(open);  // cut short: whatever follows may be the URI
      break;
    }
    if (text.substr(open, close - open).find("://") == std::string::npos) {
      open = text.find('"', close + 1);
      continue;
    }
    std::size_t from = open;
    while (from > 0 && (text[from - 1] == ' ' || text[from - 1] == ':'))
      --from;
    text.erase(from, close + 1 - from);
    open = text.find('"', from);
  }
  return text;
}

class TPgRow : public TRow {
 public:
  TPgRow(const PGresult* r, int row) : R(r), N(row) {}
  bool IsNull(int c) const override { return PQgetisnull(R, N, c) != 0; }
  std::int64_t Int(int c) const override { return std::strtoll(PQgetvalue(R, N, c), nullptr, 10); }
  std::string Text(int c) const override {
    return std::string(PQgetvalue(R, N, c), static_cast<std::size_t>(PQgetlength(R, N, c)));
  }

 private:
  const PGresult* R;
  int N;
};

// '?' to PostgreSQL's $1, $2, ...; our statements hold no '?' inside quotes.
std::string Numbered(const std::string& sql) {
  std::string out;
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out.push_back('$');
      out += std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class TPostgres : public TConnection {
 public:
  TPostgres(const std::string& uri, bool readOnly) : Reading(readOnly) {
    // A station must not hang on an unreachable server: two seconds unless the URI says more.
    // The URI's own settings come later and win.
    // libpq's own reading of the URI first: its complaint quotes the URI whole, password and
    // all, so only the words before the quote are shown.
    char* bad = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &bad);
    if (!parsed) {
      std::string reason = OneLine(bad ? bad : "out of memory");
      PQfreemem(bad);
      throw EStore("the URI cannot be read: " + TStore::Scrub(WithoutQuotedUri(reason), uri));
    }
    PQconninfoFree(parsed);
    const char* keys[] = {"connect_timeout", "application_name", "client_encoding", "dbname",
                          nullptr};
    const char* values[] = {"2", "kivprog", "UTF8", uri.c_str(), nullptr};
    Conn = PQconnectdbParams(keys, values, 1);
    if (!Conn || PQstatus(Conn) != CONNECTION_OK) {
      const std::string reason =
          TStore::Scrub(OneLine(Conn ? PQerrorMessage(Conn) : "out of memory"), uri);
      PQfinish(Conn);
      throw EStore(reason);
    }
    // Nothing sent waits for the socket: every wait for the server is one of ours, and bounded.
    if (PQsetnonblocking(Conn, 1) != 0) {
      const std::string reason = OneLine(PQerrorMessage(Conn));
      PQfinish(Conn);
      throw EStore(reason);
    }
    // Notices about objects that exist already are of no interest to a technician.
    PQsetNoticeProcessor(
        Conn, [](void*, const char*) {}, nullptr);
    if (Reading) Exec("SET default_transaction_read_only = on");
    // A table another session holds locked ends the statement on the server's side; a server
    // that does not answer at all (stopped) is left by the wait below.
    Exec("SET statement_timeout = " + std::to_string(StatementTimeoutMs));
  }
  ~TPostgres() override { PQfinish(Conn); }

  TDialect Dialect() const override { return TDialect::Postgres; }
  bool ReadOnly() const override { return Reading; }

  void Exec(const std::string& sql, const TParams& params = {}) override {
    // A transaction's longer bound ends with it, whether it ends well or not.
    struct TEnds {
      TPostgres& Connection;
      bool Ends;
      ~TEnds() {
        if (Ends) Connection.AnswerWait = AnswerWaitMs;
      }
    } ends{*this, sql == "COMMIT" || sql == "ROLLBACK"};
    Query(sql, params, [](const TRow&) {});
  }

  void Query(const std::string& sql, const TParams& params,
             const std::function<void(const TRow&)>& row) override {
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const TValue& v = params[i];
      if (v.Kind == TValue::Int) {
        texts[i] = std::to_string(v.Number);
        values[i] = texts[i].c_str();
      } else if (v.Kind == TValue::Text) {
        values[i] = v.String.c_str();
      }
    }
    PGresult* r = Send(Numbered(sql), values);
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail(r);
    const int rows = PQntuples(r);
    try {
      for (int i = 0; i < rows; ++i)
        row(TPgRow(r, i));
    } catch (...) {
      PQclear(r);
      throw;
    }
    PQclear(r);
  }

  void Begin() override {
    AnswerWait = AnswerWaitMs;
    Exec("BEGIN");
  }

  void LongerStatements(int ms) override {
    Exec("SET LOCAL statement_timeout = " + std::to_string(ms));
    AnswerWait = ms + (AnswerWaitMs - StatementTimeoutMs);
  }

  void CopyIn(const std::string& sql, const std::string& rows) override {
    const auto deadline = Deadline();
    Start(sql, PGRES_COPY_IN, deadline);
    // In pieces, each queued as the socket takes them: a server that stops reading holds the copy
    // no longer than any other statement.
    constexpr std::size_t Piece = 64 * 1024;
    for (std::size_t at = 0; at < rows.size();) {
      const std::size_t n = std::min(Piece, rows.size() - at);
      const int queued = PQputCopyData(Conn, rows.data() + at, static_cast<int>(n));
      if (queued < 0) throw EStore(OneLine(PQerrorMessage(Conn)));
      if (queued == 0) {
        WaitToSend(deadline);
        continue;
      }
      at += n;
    }
    for (;;) {
      const int ended = PQputCopyEnd(Conn, nullptr);
      if (ended < 0) throw EStore(OneLine(PQerrorMessage(Conn)));
      if (ended > 0) break;
      WaitToSend(deadline);
    }
    PGresult* r = Answer(deadline);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Fail(r);
    PQclear(r);
  }

  std::string CopyOut(const std::string& sql, std::size_t mostBytes) override {
    const auto deadline = Deadline();
    Start(sql, PGRES_COPY_OUT, deadline);
    std::string out;
    bool tooMuch = false;
    for (;;) {
      char* row = nullptr;
      const int n = PQgetCopyData(Conn, &row, 1);
      if (n > 0) {
        if (out.size() + std::size_t(n) > mostBytes)
          tooMuch = true;
        else
          out.append(row, std::size_t(n));
        PQfreemem(row);
        continue;
      }
      if (n == -2) throw EStore(OneLine(PQerrorMessage(Conn)));
      if (n == -1) break;
      WaitForInput(deadline);
    }
    PGresult* r = Answer(deadline);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Fail(r);
    PQclear(r);
    if (tooMuch) throw EStore("the rows copied out exceed " + std::to_string(mostBytes) + " bytes");
    return out;
  }

 private:
  std::chrono::steady_clock::time_point Deadline() const {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(AnswerWait);
  }

  // The server's failure as this program's: one that lost a race with another session may be
  // tried again.
  [[noreturn]] void Fail(PGresult* r) {
    const std::string reason = OneLine(r ? PQresultErrorMessage(r) : PQerrorMessage(Conn));
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    // unique_violation, deadlock_detected, serialization_failure
    const bool raced =
        state && (std::string_view(state) == "23505" || std::string_view(state) == "40P01" ||
                  std::string_view(state) == "40001");
    PQclear(r);
    if (raced) throw ERaced(reason);
    throw EStore(reason);
  }

  // Sends a COPY statement and waits for the server to take up the copy (status).
  void Start(const std::string& sql, ExecStatusType status,
             std::chrono::steady_clock::time_point deadline) {
    if (Broken) throw EStore("the connection was given up");
    if (!PQsendQueryParams(Conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
      throw EStore(OneLine(PQerrorMessage(Conn)));
    WaitForAnswer(deadline);
    PGresult* r = PQgetResult(Conn);
    if (PQresultStatus(r) == status) {
      PQclear(r);
      return;
    }
    // Refused before any row: the rest of its results, then the reason.
    PGresult* last = r;
    for (;;) {
      WaitForAnswer(deadline);
      PGresult* more = PQgetResult(Conn);
      if (!more) break;
      PQclear(last);
      last = more;
    }
    Fail(last);
  }

  void WaitToSend(std::chrono::steady_clock::time_point deadline) {
    const int flushed = PQflush(Conn);
    if (flushed < 0) throw EStore(OneLine(PQerrorMessage(Conn)));
    if (flushed == 0) return;
    Poll(POLLOUT | POLLIN, deadline);
  }

  void WaitForInput(std::chrono::steady_clock::time_point deadline) { Poll(POLLIN, deadline); }

  void Poll(short events, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      Broken = true;
      throw EStore("the server did not answer within " + std::to_string(AnswerWait / 1000) + " s");
    }
    pollfd fd{PQsocket(Conn), events, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR)
      throw EStore("waiting for the server failed");
    if (!PQconsumeInput(Conn)) throw EStore(OneLine(PQerrorMessage(Conn)));
  }

  bool Reading = false;
  // Every call is bounded: the server's statement time-out, and beyond it by a little our own
  // wait for an answer, after which the connection is given up (a stopped server never answers,
  // not even to a cancel).
  static constexpr int StatementTimeoutMs = 5000;
  static constexpr int AnswerWaitMs = StatementTimeoutMs + 1000;
  int AnswerWait = AnswerWaitMs;  // longer within a transaction that asked for it

  PGresult* Send(const std::string& sql, const std::vector<const char*>& values) {
    if (Broken) throw EStore("the connection was given up");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AnswerWait);
    // Statements with parameters are prepared once per connection: a run's record is the same
    // few statements every time, and the server then plans them once, not for every run.
    std::string name;
    if (!values.empty()) {
      if (auto it = Prepared.find(sql); it != Prepared.end()) {
        name = it->second;
      } else if (Prepared.size() < MaxPrepared) {
        name = "kiv" + std::to_string(Prepared.size());
        if (!PQsendPrepare(Conn, name.c_str(), sql.c_str(), static_cast<int>(values.size()),
                           nullptr))
          throw EStore(OneLine(PQerrorMessage(Conn)));
        PGresult* prepared = Answer(deadline);
        const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
        if (!ok) return prepared;
        PQclear(prepared);
        Prepared.emplace(sql, name);
      }
    }
    const int sent = name.empty()
                         ? PQsendQueryParams(Conn, sql.c_str(), static_cast<int>(values.size()),
                                             nullptr, values.data(), nullptr, nullptr, 0)
                         : PQsendQueryPrepared(Conn, name.c_str(), static_cast<int>(values.size()),
                                               values.data(), nullptr, nullptr, 0);
    if (!sent) throw EStore(OneLine(PQerrorMessage(Conn)));
    return Answer(deadline);
  }

  // The statement's result, then the null that ends it; only the last result counts.
  PGresult* Answer(std::chrono::steady_clock::time_point deadline) {
    PGresult* last = nullptr;
    try {
      for (;;) {
        WaitForAnswer(deadline);
        PGresult* r = PQgetResult(Conn);
        if (!r) break;
        PQclear(last);
        last = r;
      }
    } catch (...) {
      PQclear(last);
      throw;
    }
    return last;
  }

  void WaitForAnswer(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const int flushed = PQflush(Conn);
      if (flushed < 0) throw EStore(OneLine(PQerrorMessage(Conn)));
      if (flushed == 0 && !PQisBusy(Conn)) return;
      Poll(static_cast<short>(POLLIN | (flushed ? POLLOUT : 0)), deadline);
    }
  }

  PGconn* Conn = nullptr;
  bool Broken = false;
  static constexpr std::size_t MaxPrepared = 64;
  std::unordered_map<std::string, std::string> Prepared;
};

}  // namespace

void TConnection::CopyIn(const std::string&, const std::string&) {
  throw EStore("COPY is PostgreSQL's");
}

std::string TConnection::CopyOut(const std::string&, std::size_t) {
  throw EStore("COPY is PostgreSQL's");
}

void AppendCopyRow(std::string& out, const TValue* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back('\t');
    const TValue& v = values[i];
    if (v.Kind == TValue::Null) {
      out += "\\N";
    } else if (v.Kind == TValue::Int) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, v.Number).ptr;
      out.append(digits, end);
    } else {
      for (char c : v.String) {
        switch (c) {
          case '\\':
            out += "\\\\";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          default:
            out.push_back(c);
        }
      }
    }
  }
  out.push_back('\n');
}

void AppendArrayElement(std::string& out, const TValue& v) {
  if (v.Kind == TValue::Null) {
    out += "NULL";
  } else if (v.Kind == TValue::Int) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v.Number).ptr;
    out.append(digits, end);
  } else {
    // Quoted, so that commas, braces, blanks and the word NULL are read as the text they are.
    out.push_back('"');
    for (char c : v.String) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
}

std::unique_ptr<TConnection> OpenPostgres(const std::string& uri, bool readOnly) {
  return std::make_unique<TPostgres>(uri, readOnly);
}

namespace {

// A piece of a URI: what libpq would take for punctuation goes as %XX. keep: characters that stand
// as they are besides letters and digits.
std::string Escaped(const std::string& text, const std::string& keep) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-._~").find(char(c)) != std::string_view::npos ||
        keep.find(char(c)) != std::string::npos) {
      out.push_back(char(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string PostgresIdentity(const std::string& uri) {
  char* bad = nullptr;
  PQconninfoOption* given = PQconninfoParse(uri.c_str(), &bad);
  PQfreemem(bad);
  if (!given) throw EStore("the URI cannot be read");
  // What the URI leaves out libpq takes from the environment (PGHOST, PGUSER, ...) and its own
  // defaults, as the connection will.
  PQconninfoOption* defaults = PQconndefaults();
  const auto value = [&](const char* key) {
    for (PQconninfoOption* o = given; o && o->keyword; ++o)
      if (std::string_view(o->keyword) == key && o->val && *o->val) return std::string(o->val);
    for (PQconninfoOption* o = defaults; o && o->keyword; ++o)
      if (std::string_view(o->keyword) == key && o->val && *o->val) return std::string(o->val);
    return std::string();
  };
  std::string host = value("host");
  if (host.empty()) host = value("hostaddr");
  const std::string port = value("port"), user = value("user"), options = value("options");
  std::string database = value("dbname");
  if (database.empty()) database = user;
  PQconninfoFree(given);
  PQconninfoFree(defaults);
  // A socket's folder, or several hosts, go as a parameter; a name or an address in the URI's
  // own place.
  const bool inQuery = host.empty() || host.find_first_of("/,") != std::string::npos;
  std::string id = "postgresql://" + Escaped(user, "") + "@";
  if (!inQuery) id += host.find(':') != std::string::npos ? "[" + host + "]" : Escaped(host, "");
  if (!inQuery && !port.empty()) id += ":" + Escaped(port, "");
  id += "/" + Escaped(database, "");
  std::string query;
  if (inQuery && !host.empty()) query += "&host=" + Escaped(host, "/,");
  if (inQuery && !port.empty()) query += "&port=" + Escaped(port, ",");
  if (!options.empty()) query += "&options=" + Escaped(options, "");
  if (!query.empty()) id += "?" + query.substr(1);
  return id;
}

bool ValidPostgresUri(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  PQfreemem(error);
  if (!options) return false;
  PQconninfoFree(options);
  return true;
}

bool IsPostgresKeyword(const std::string& word) {
  // libpq's own list, so a parameter it learns later is known here as well.
  static const std::vector<std::string> known = [] {
    // libpq gives none when its defaults cannot be read (a service file that is not there):
    // then at least the words a connection string begins with.
    std::vector<std::string> words = {"host", "hostaddr", "port",   "dbname",
                                      "user", "password", "service"};
    if (PQconninfoOption* all = PQconndefaults()) {
      for (const PQconninfoOption* o = all; o->keyword; ++o)
        words.emplace_back(o->keyword);
      PQconninfoFree(all);
    }
    return words;
  }();
  return std::find(known.begin(), known.end(), word) != known.end();
}

}  // namespace kiv::results::db
