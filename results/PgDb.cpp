#include <libpq-fe.h>

#include <cstdlib>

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
    // Notices about objects that exist already are of no interest to a technician.
    PQsetNoticeProcessor(
        Conn, [](void*, const char*) {}, nullptr);
    if (Reading) Exec("SET default_transaction_read_only = on");
  }
  ~TPostgres() override { PQfinish(Conn); }

  TDialect Dialect() const override { return TDialect::Postgres; }
  bool ReadOnly() const override { return Reading; }

  void Exec(const std::string& sql, const TParams& params = {}) override {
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
    PGresult* r = PQexecParams(Conn, Numbered(sql).c_str(), static_cast<int>(params.size()),
                               nullptr, values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const std::string reason = OneLine(r ? PQresultErrorMessage(r) : PQerrorMessage(Conn));
      PQclear(r);
      throw EStore(reason);
    }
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

  void Begin() override { Exec("BEGIN"); }

 private:
  bool Reading = false;
  PGconn* Conn = nullptr;
};

}  // namespace

std::unique_ptr<TConnection> OpenPostgres(const std::string& uri, bool readOnly) {
  return std::make_unique<TPostgres>(uri, readOnly);
}

}  // namespace kiv::results::db
