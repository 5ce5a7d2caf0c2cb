#pragma once

// The store's side of the summary: its SQL, written once for both databases.

#include <functional>
#include <string>
#include <vector>

#include "Db.h"
#include "Store.h"
#include "Summary.h"

namespace kiv::results::db {

// The store's WHERE clause for a filter (empty, or " WHERE ..." on the runs table's columns),
// its values added to params; and the store's query of records.
using TWhere = std::function<std::string(const TFilter&, TParams&)>;
using TRunQuery = std::function<std::vector<TRunRecord>(const TFilter&, TDetail)>;

// TTrend::MayWatch over the store's trends (reading_trends): the condition of their partial index,
// which a query must repeat word for word for SQLite to read that index. Part of the schema: a
// change is a new step of it.
inline constexpr const char* TrendMayWatchSql =
    "near > 0 AND near * 2 >= (CASE WHEN n < 2 THEN 1 WHEN n < 20 THEN n / 2 ELSE 10 END)";
static_assert(TrendRuns == 10, "TrendMayWatchSql counts ten runs");

// The columns of a row of reading_trends, in the order the store writes and reads them.
inline std::string TrendColumns() {
  std::string c = "serial, command, pin, drive_word, low, high, n, near, near_bits";
  for (const char* ring : {"f", "l"})
    for (int i = 0; i < TrendRuns; ++i)
      c += std::string(", ") + ring + std::to_string(i);
  return c;
}

// totals: the store's running totals of the readings hold every run (reading_days); trends: its
// trends of every programmer's readings do (reading_trends); serialDays: its first and last test
// run of each programmer's days do (serial_days).
TSummary Summarise(TConnection& db, const TFilter& filter, const TSummaryLimits& limits,
                   const TWhere& where, const TRunQuery& query, bool totals, bool trends,
                   bool serialDays);

}  // namespace kiv::results::db
