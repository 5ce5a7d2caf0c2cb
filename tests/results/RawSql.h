#pragma once

// Plain SQL on a store's database, past the store: to age a schema, fake a newer one, clear a
// test database or look at what was written.

#include <libpq-fe.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Store.h"

namespace kiv::test {

// Runs the statements; returns the first column of the last one's rows as text.
inline std::vector<std::string> RawSql(const std::string& location,
                                       const std::vector<std::string>& statements) {
  std::vector<std::string> rows;
  if (results::TStore::IsPostgresUri(location)) {
    PGconn* c = PQconnectdb(location.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      const std::string why = PQerrorMessage(c);
      PQfinish(c);
      throw std::runtime_error(why);
    }
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    for (const std::string& sql : statements) {
      PGresult* r = PQexec(c, sql.c_str());
      const auto status = PQresultStatus(r);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const std::string why = PQresultErrorMessage(r);
        PQclear(r);
        PQfinish(c);
        throw std::runtime_error(why);
      }
      rows.clear();
      for (int i = 0; i < PQntuples(r); ++i)
        rows.push_back(PQgetvalue(r, i, 0));
      PQclear(r);
    }
    PQfinish(c);
    return rows;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(location.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + location);
  }
  for (const std::string& sql : statements) {
    rows.clear();
    char* error = nullptr;
    const int rc = sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
          return 0;
        },
        &rows, &error);
    if (rc != SQLITE_OK) {
      const std::string why = error ? error : "failed";
      sqlite3_free(error);
      sqlite3_close(db);
      throw std::runtime_error(why);
    }
  }
  sqlite3_close(db);
  return rows;
}

inline const char* PgUri() {
  const char* uri = std::getenv("KIV_TEST_PG_URI");
  return uri && *uri ? uri : nullptr;
}

// The test server's URI with SCHEMA as its search path: test cases side by side on one server
// each keep to a schema of their own.
inline std::string InSchema(const std::string& uri, const std::string& schema) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
         schema;
}

// A fresh, empty SCHEMA on the test server; the location of a store kept in it.
inline std::string FreshSchema(const std::string& schema) {
  RawSql(PgUri(), {"DROP SCHEMA IF EXISTS " + schema + " CASCADE", "CREATE SCHEMA " + schema});
  return InSchema(PgUri(), schema);
}

}  // namespace kiv::test
