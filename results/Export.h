#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DayCounts.h"
#include "Record.h"

namespace kiv::results {

using kiv::ParseDate;

// "3.28 V" for 328 centivolts.
std::string Volts(int centivolts);
// "A3 ch 1 drive 0x0102: 3.28 V (3.10 to 3.50 V) failed"
std::string ReadingText(const TStoredReading& reading);
// The line of a pin in the run (MOSI, VCC, ...), "pin N" when the run does not name it.
std::string LineOf(const TRunRecord& run, int pin);

// The exports of the history, newest first as given. The table is for a terminal: its texts are
// shown as TerminalText shows them, control bytes escaped; its start times in UTC, or with
// localTime in the system's local time. Given fitTo (a terminal's columns) the lines fit in it:
// the run id, image, limits, order, operator, station and port columns are left out as needed, in
// that order, and said under the table, then the failure text is cut.
// destinations: a spool's runs, with the central store each waits for.
void WriteTable(std::ostream& out, const std::vector<TRunRecord>& runs, bool localTime = false,
                std::optional<std::size_t> fitTo = std::nullopt, bool destinations = false);
// One line for under the table: how many runs, how many PASS, FAIL and ERROR, and the first-pass
// and final yield of the runs (TYieldCount).
void WriteTotals(std::ostream& out, const std::vector<TRunRecord>& runs);
// CSV: every text field quoted, one that would start a spreadsheet formula behind a single quote.
void WriteCsv(std::ostream& out, const std::vector<TRunRecord>& runs);
void WriteReadingsCsv(std::ostream& out, const std::vector<TRunRecord>& runs);
// One run object (RunJson.h) per line, as a station's JSON lines are.
void WriteJsonLines(std::ostream& out, const std::vector<TRunRecord>& runs);
void WriteJUnit(std::ostream& out, const std::vector<TRunRecord>& runs);

// The step a failed update stopped at, named as its JUnit case is: "boot loader", "firmware
// version", "write" or "version after the write".
std::string FailedUpdateStep(const TRunRecord& update);

// Text made safe for XML and HTML: markup characters escaped; characters that XML 1.0 cannot
// carry (control bytes, U+FFFE, U+FFFF) replaced by U+FFFD, carriage returns dropped.
std::string XmlText(const std::string& text);

}  // namespace kiv::results
