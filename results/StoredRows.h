#pragma once

// A record as the store's tables hold it: the values Put writes into the runs, pins and readings
// tables, in the order of the columns named here. A bulk load of rows (a benchmark's COPY) writes
// these, so that it keeps exactly what recording keeps.

#include <cstddef>

#include "Db.h"
#include "Record.h"

namespace kiv::results::db {

// The run's row without its id, its pins' and its readings' values without the run's id.
struct TRows {
  TParams Run, Pins, Readings;
};
extern const char* const RunRowColumns;
inline constexpr const char* PinColumns = "pin, line, label, icon, passed, result";
inline constexpr std::size_t PinWidth = 6;
inline constexpr const char* ReadingColumns =
    "seq, command, channel, drive_word, centivolts, pin, low, high, passed";
inline constexpr std::size_t ReadingWidth = 9;

// destination: the spool's column is written (a store of results leaves it empty).
TRows RowsOf(const TRunRecord& x, bool destination);

}  // namespace kiv::results::db
