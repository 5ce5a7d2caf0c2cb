#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "ExitStatus.h"
#include "Outcome.h"

namespace kiv {

// The JSON reports of the two runs, built from their outcomes alone.
nlohmann::ordered_json TestReport(const TTestOutcome& outcome);
nlohmann::ordered_json UpdateReport(const TUpdateOutcome& outcome);

// ISO 8601 in UTC with milliseconds, e.g. 2026-12-16T07:41:03.123Z.
std::string IsoUtc(std::chrono::system_clock::time_point t);

// "\r\n" as the dialogs show it becomes a plain line break; trailing breaks go.
std::string PlainText(const std::string& text);

}  // namespace kiv
