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

// totals: the store's running totals of the readings hold every run (reading_days).
TSummary Summarise(TConnection& db, const TFilter& filter, const TSummaryLimits& limits,
                   const TWhere& where, const TRunQuery& query, bool totals);

}  // namespace kiv::results::db
