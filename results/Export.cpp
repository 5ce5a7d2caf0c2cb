#include "Export.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>

#include "DayCounts.h"
#include "Format.h"
#include "RunJson.h"

namespace kiv::results {

namespace {

// A text field of a CSV row. Every text is quoted, so no comma or line break in it can shift the
// columns; and one a spreadsheet would take as a formula (= + - @, or a tab or carriage return
// before one) gets a leading single quote, the convention spreadsheets show as plain text. A serial
// number is the programmer's own choice of bytes.
std::string Csv(const std::string& field) {
  std::string q = "\"";
  if (!field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string::npos)
    q.push_back('\'');
  for (char c : field) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  return q + "\"";
}

template <class T>
std::string Opt(const std::optional<T>& v) {
  if (!v) return "";
  if constexpr (std::is_same_v<T, bool>)
    return *v ? "1" : "0";
  else
    return std::to_string(*v);
}

std::string FirstLine(const std::string& text) {
  const auto end = text.find_first_of("\r\n");
  return end == std::string::npos ? text : text.substr(0, end);
}

std::string FailedPins(const TRunRecord& r) {
  std::string out;
  for (const TStoredPin& p : r.Pins)
    if (p.Passed == false) out += (out.empty() ? "" : " ") + p.Line;
  return out;
}

std::string SupplyText(const std::optional<int>& index) {
  if (!index) return "";
  return *index == 1 ? "5 V" : "3.3 V";
}

std::string Seconds(std::int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms) / 1000.0);
  return buf;
}

std::size_t Width(const std::string& s) {
  return DisplayColumns(s);
}

}  // namespace

std::string Volts(int centivolts) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%d.%02d V", centivolts < 0 ? "-" : "",
                std::abs(centivolts) / 100, std::abs(centivolts) % 100);
  return buf;
}

std::string ReadingText(const TStoredReading& r) {
  std::string t = r.Command == 0xA5 ? "A5" : "A3 ch " + std::to_string(r.Channel.value_or(-1));
  t += " drive " + HexWord(r.DriveWord) + ": " + Volts(r.Centivolts);
  if (r.Low && r.High) t += " (" + Volts(*r.Low) + " to " + Volts(*r.High) + ")";
  if (r.Passed) t += *r.Passed ? " good" : " failed";
  return t;
}

std::string LineOf(const TRunRecord& run, int pin) {
  for (const TStoredPin& p : run.Pins)
    if (p.Pin == pin) return p.Line;
  return "pin " + std::to_string(pin);
}

void WriteTable(std::ostream& out, const std::vector<TRunRecord>& runs, bool localTime,
                std::optional<std::size_t> fitTo, bool destinations) {
  std::vector<std::string> head = {localTime ? "STARTED (local)" : "STARTED (UTC)",
                                   "JOB",
                                   "VERDICT",
                                   "SERIAL",
                                   "PORT",
                                   "STATION",
                                   "OPERATOR",
                                   "ORDER",
                                   "TIME",
                                   "LIMITS",
                                   "IMAGE",
                                   "BUNDLE",
                                   "RUN ID",
                                   "FAILURE"};
  std::vector<std::vector<std::string>> rows;
  rows.reserve(runs.size());
  for (const TRunRecord& r : runs) {
    std::string started = IsoTime(r.StartedMs).substr(0, 19);
    started[10] = ' ';
    if (localTime) started = LocalTimeText(r.StartedMs);
    std::string failure = FirstLine(r.FailureText);
    if (failure.empty() && r.Job == TJob::Test) failure = FailedPins(r);
    // The texts as stored, which a programmer or another station may have put control bytes in,
    // reach the terminal escaped.
    rows.push_back(
        {started, TerminalText(JobName(r)), TerminalText(VerdictName(r)),
         TerminalText(r.Serial.value_or("-")), TerminalText(r.Port), TerminalText(r.Station),
         TerminalText(r.Operator.value_or("-")), TerminalText(r.Order.value_or("-")),
         Seconds(r.DurationMs) + " s",
         r.LimitsName ? TerminalText(LimitsLabel(r)) : std::string("-"),
         r.CarriedSha256 ? TerminalText(r.CarriedSha256->substr(0, 12)) : std::string("-"),
         r.Bundle ? TerminalText(BundleLabel(*r.Bundle)) : std::string("-"),
         r.RunId.empty() ? std::string("-") : TerminalText(r.RunId), TerminalText(failure)});
    // Runs of the spool's older form go to the first central store that opens it.
    if (destinations)
      rows.back().insert(rows.back().end() - 1,
                         r.Destination ? TerminalText(*r.Destination) : "(first store to open it)");
  }
  // Before the failure text, which stays last.
  if (destinations) head.insert(head.end() - 1, "WAITS FOR");
  std::vector<std::size_t> width(head.size());
  for (std::size_t c = 0; c < head.size(); ++c)
    width[c] = Width(head[c]);
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size(); ++c)
      width[c] = std::max(width[c], Width(row[c]));
  std::vector<bool> shown(head.size(), true);
  const std::size_t failure = head.size() - 1;
  // Columns give way while the failure text would have less than this.
  const std::size_t failureRoom = std::min<std::size_t>(width[failure], 32);
  const auto lineWidth = [&] {
    std::size_t w = failureRoom;
    for (std::size_t c = 0; c < failure; ++c)
      if (shown[c]) w += width[c] + 2;
    return w;
  };
  std::string leftOut;
  if (fitTo) {
    // On a terminal a line too long wraps and the columns no longer line up: the columns a
    // person reads least give way first (the run id, the image and limits, who and for what order,
    // where), then the failure text is cut.
    for (const char* name :
         {"RUN ID", "BUNDLE", "IMAGE", "LIMITS", "ORDER", "OPERATOR", "STATION", "PORT"}) {
      if (lineWidth() <= *fitTo) break;
      const auto c =
          static_cast<std::size_t>(std::find(head.begin(), head.end(), name) - head.begin());
      shown[c] = false;
      leftOut += (leftOut.empty() ? "" : ", ") + head[c];
    }
    const std::size_t others = lineWidth() - failureRoom;
    const std::size_t room = std::max<std::size_t>(*fitTo > others ? *fitTo - others : 0, 8);
    width[failure] = std::min(width[failure], room);
  }
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (!shown[c]) continue;
      std::string cell = cells[c];
      if (c == failure && Width(cell) > width[c]) {
        // Cut between characters, the last one an ellipsis.
        std::size_t kept = 0, at = 0;
        while (at < cell.size()) {
          const std::size_t n = std::max<std::size_t>(Utf8Length(cell, at), 1);
          const std::size_t columns = DisplayColumns(std::string_view(cell).substr(at, n));
          if (kept + columns > width[c] - 1) break;
          kept += columns;
          at += n;
        }
        cell = cell.substr(0, at) + "\xE2\x80\xA6";
      }
      s += cell;
      if (c != failure) s += std::string(width[c] - Width(cell) + 2, ' ');
    }
    while (!s.empty() && s.back() == ' ')
      s.pop_back();
    out << s << "\n";
  };
  line(head);
  for (const auto& row : rows)
    line(row);
  if (rows.empty()) out << "(no runs)\n";
  if (!leftOut.empty()) out << "(--wide shows " << leftOut << ")\n";
}

void WriteTotals(std::ostream& out, const std::vector<TRunRecord>& runs) {
  // Counted as the station's figures are, over the whole selection rather than one day.
  TDayTally tally(std::numeric_limits<std::int64_t>::min());
  for (const TRunRecord& r : runs)
    tally.Add({r.StartedMs, r.Serial.value_or(""), LaneVerdictOf(r.Verdict), r.Job == TJob::Test});
  const TDayCounts c = tally.Counts();
  out << "runs " << c.Runs << ": PASS " << c.Passed << ", FAIL " << c.Failed << ", ERROR "
      << c.Errors << "; first-pass yield ";
  if (const auto percent = c.YieldPercent())
    out << *percent << " % (" << c.FirstPassed << " of " << c.Programmers
        << " programmers tested), final yield "
        << *TYieldCount::Percent(c.FinalPassed, c.Programmers) << " % (" << c.FinalPassed << " of "
        << c.Programmers << ")\n";
  else
    out << "- (no programmer tested)\n";
}

void WriteCsv(std::ostream& out, const std::vector<TRunRecord>& runs) {
  out << "id,started_utc,duration_ms,station,program_version,port,job,verdict,failure_text,"
         "serial,programmer_version,sys_code,supply,voltage,tolerance,failed_lines,"
         "version_before,version_after,carried_version,blocks_total,blocks_written,forced,"
         "run_uuid,operator,order\r\n";
  for (const TRunRecord& r : runs) {
    out << r.Id << ',' << Csv(IsoTime(r.StartedMs)) << ',' << r.DurationMs << ',' << Csv(r.Station)
        << ',' << Csv(r.ProgramVersion) << ',' << Csv(r.Port) << ',' << Csv(JobName(r)) << ','
        << Csv(VerdictName(r)) << ',' << Csv(r.FailureText) << ',' << Csv(r.Serial.value_or(""))
        << ',' << Opt(r.ProgrammerVersion) << ',' << Opt(r.SysCode) << ','
        << Csv(SupplyText(r.PowerIndex)) << ',' << Opt(r.Voltage) << ',' << Opt(r.Tolerance) << ','
        << Csv(FailedPins(r)) << ',' << Opt(r.VersionBefore) << ',' << Opt(r.VersionAfter) << ','
        << Opt(r.CarriedVersion) << ',' << Opt(r.BlocksTotal) << ',' << Opt(r.BlocksWritten) << ','
        << Opt(r.Forced) << ',' << Csv(r.RunId) << ',' << Csv(r.Operator.value_or("")) << ','
        << Csv(r.Order.value_or("")) << "\r\n";
  }
}

void WriteReadingsCsv(std::ostream& out, const std::vector<TRunRecord>& runs) {
  out << "run_id,started_utc,serial,seq,pin,line,command,channel,drive_word,centivolts,low,high,"
         "passed,run_uuid\r\n";
  for (const TRunRecord& r : runs) {
    const std::string head = std::to_string(r.Id) + ',' + Csv(IsoTime(r.StartedMs)) + ',' +
                             Csv(r.Serial.value_or("")) + ',';
    for (const TStoredReading& rd : r.Readings)
      out << head << rd.Seq << ',' << rd.Pin << ',' << Csv(rd.Pin ? LineOf(r, rd.Pin) : "") << ','
          << Csv(rd.Command == 0xA5 ? "A5" : "A3") << ',' << Opt(rd.Channel) << ','
          << Csv(HexWord(rd.DriveWord)) << ',' << rd.Centivolts << ',' << Opt(rd.Low) << ','
          << Opt(rd.High) << ',' << Opt(rd.Passed) << ',' << Csv(r.RunId) << "\r\n";
  }
}

void WriteJsonLines(std::ostream& out, const std::vector<TRunRecord>& runs) {
  for (const TRunRecord& r : runs)
    out << JsonText(RunObject(r)) << "\n";
}

std::string XmlText(const std::string& text) {
  static constexpr const char* Replacement = "\xEF\xBF\xBD";  // U+FFFD
  const std::string clean = CleanText(text);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const char c = clean[i];
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\r':
        // The failure texts' "\r\n" reads as one line end.
        break;
      case '\xEF':
        // U+FFFE and U+FFFF are UTF-8 but no XML character: a reader refuses the whole file.
        if (i + 2 < clean.size() && clean[i + 1] == '\xBF' &&
            (clean[i + 2] == '\xBE' || clean[i + 2] == '\xBF')) {
          out += Replacement;
          i += 2;
        } else {
          out.push_back(c);
        }
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t')
          out.push_back(c);
        else
          out += Replacement;
    }
  }
  return out;
}

namespace {

// One test suite of the JUnit file: its cases as they are added, and their counts.
class TSuite {
 public:
  explicit TSuite(std::string className) : Class(std::move(className)) {}

  void Pass(const std::string& name) { Case(name, "/>\n"); }
  void Skip(const std::string& name, const std::string& why) {
    Case(name, ">\n      <skipped message=\"" + XmlText(why) + "\"/>\n    </testcase>\n");
    ++Skipped;
  }
  void Fail(const std::string& name, const std::string& message, const std::string& body) {
    Case(name, ">\n      <failure message=\"" + XmlText(message) + "\">" + XmlText(body) +
                   "</failure>\n    </testcase>\n");
    ++Failures;
  }

  std::string Cases;
  int Tests = 0, Failures = 0, Skipped = 0;

 private:
  void Case(const std::string& name, const std::string& rest) {
    Cases +=
        "    <testcase classname=\"" + XmlText(Class) + "\" name=\"" + XmlText(name) + "\"" + rest;
    ++Tests;
  }
  std::string Class;
};

// A test run: one case per pin, and the run's failure when it ended before its verdict.
void TestCases(const TRunRecord& r, TSuite& suite) {
  for (const TStoredPin& p : r.Pins) {
    const std::string name = "pin " + std::to_string(p.Pin) + " " + p.Line;
    if (p.Passed == false) {
      std::string body = p.Line + ": " + p.Label + "\n";
      for (const TStoredReading& rd : r.Readings)
        if (rd.Pin == p.Pin) body += ReadingText(rd) + "\n";
      suite.Fail(name, p.Line + " failed: " + p.Label, body);
    } else if (p.Passed) {
      suite.Pass(name);
    } else {
      suite.Skip(name, "not checked");
    }
  }
  if (!r.FailureText.empty()) suite.Fail("run", FirstLine(r.FailureText), r.FailureText);
}

// The steps of an update, in the order it takes them.
const char* const BootLoaderStep = "boot loader";
const char* const VersionStep = "firmware version";
const char* const WriteStep = "write";
const char* const VersionAfterStep = "version after the write";

// An update: one case per step - the boot loader's answer, the version it reports, the write and
// the version read back - each passed, failed with the run's failure where the run ended, or
// skipped where the run never got to it or had nothing to do.
void UpdateCases(const TRunRecord& r, TSuite& suite) {
  const bool upToDate = r.Verdict == TVerdict::UpToDate;
  const bool newerKept = r.Verdict == TVerdict::NewerKept;
  const bool written = r.Verdict == TVerdict::Written;
  const std::string why = FirstLine(r.FailureText);
  bool ended = false;  // the step that failed has been told; the rest were not reached
  const auto step = [&](const std::string& name, bool done, const std::string& detail = "") {
    if (ended) return suite.Skip(name, "not reached");
    if (done) return suite.Pass(name);
    ended = true;
    suite.Fail(name, why.empty() ? name + " failed" : why,
               (detail.empty() ? "" : detail + "\n") + r.FailureText);
  };
  step(BootLoaderStep, r.Serial.has_value());
  step(VersionStep, r.VersionBefore.has_value());
  if (upToDate || newerKept) {
    suite.Skip(WriteStep, upToDate ? "up to date: nothing written"
                                   : "newer than the image, kept: nothing written");
    suite.Skip(VersionAfterStep, "nothing written");
    return;
  }
  const std::string blocks = std::to_string(r.BlocksWritten.value_or(0)) + " of " +
                             std::to_string(r.BlocksTotal.value_or(0)) + " blocks written";
  step(WriteStep, written, blocks);
  if (ended) return suite.Skip(VersionAfterStep, "not reached");
  if (r.VersionAfter && r.CarriedVersion && *r.VersionAfter != *r.CarriedVersion)
    return suite.Fail(VersionAfterStep, "the programmer reports another version",
                      "version after " + std::to_string(*r.VersionAfter) + ", carried " +
                          std::to_string(*r.CarriedVersion));
  step(VersionAfterStep, r.VersionAfter.has_value());
}

}  // namespace

std::string FailedUpdateStep(const TRunRecord& r) {
  if (!r.Serial) return BootLoaderStep;
  if (!r.VersionBefore) return VersionStep;
  if (r.Verdict != TVerdict::Written && r.Verdict != TVerdict::UpToDate) return WriteStep;
  return VersionAfterStep;
}

void WriteJUnit(std::ostream& out, const std::vector<TRunRecord>& runs) {
  std::vector<TSuite> suites;
  int tests = 0, failures = 0;
  for (const TRunRecord& r : runs) {
    const std::string serial = r.Serial.value_or("unidentified");
    TSuite& suite = suites.emplace_back("kivprog." + JobName(r) + "." + serial);
    if (r.Job == TJob::Test)
      TestCases(r, suite);
    else
      UpdateCases(r, suite);
    tests += suite.Tests;
    failures += suite.Failures;
  }
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites name=\"kivprog\" tests=\"" << tests << "\" failures=\"" << failures
      << "\">\n";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const TRunRecord& r = runs[i];
    const TSuite& suite = suites[i];
    const std::string serial = r.Serial.value_or("unidentified");
    out << "  <testsuite name=\"" << XmlText(JobName(r) + " " + serial + " " + IsoTime(r.StartedMs))
        << "\" id=\"" << r.Id << "\" tests=\"" << suite.Tests << "\" failures=\"" << suite.Failures
        << "\" errors=\"0\" skipped=\"" << suite.Skipped << "\" timestamp=\""
        << IsoTime(r.StartedMs).substr(0, 19) << "\" hostname=\"" << XmlText(r.Station)
        << "\" time=\"" << Seconds(r.DurationMs) << "\">\n"
        << "    <properties>\n"
        << "      <property name=\"runId\" value=\"" << XmlText(r.RunId) << "\"/>\n"
        << "      <property name=\"verdict\" value=\"" << XmlText(VerdictName(r)) << "\"/>\n"
        << "      <property name=\"port\" value=\"" << XmlText(r.Port) << "\"/>\n"
        << "      <property name=\"programVersion\" value=\"" << XmlText(r.ProgramVersion)
        << "\"/>\n";
    for (const auto& [name, value] :
         {std::pair{"operator", &r.Operator}, std::pair{"order", &r.Order},
          std::pair{"limitsName", &r.LimitsName}, std::pair{"limitsVersion", &r.LimitsVersion},
          std::pair{"limitsSha256", &r.LimitsSha256}, std::pair{"imageSha256", &r.CarriedSha256}})
      if (*value)
        out << "      <property name=\"" << name << "\" value=\"" << XmlText(**value) << "\"/>\n";
    if (r.Bundle)
      out << "      <property name=\"bundleName\" value=\"" << XmlText(r.Bundle->Name) << "\"/>\n"
          << "      <property name=\"bundleVersion\" value=\"" << r.Bundle->Version << "\"/>\n"
          << "      <property name=\"bundleSha256\" value=\"" << XmlText(r.Bundle->Sha256)
          << "\"/>\n";
    else
      out << "      <property name=\"bundle\" value=\"none\"/>\n";
    out << "    </properties>\n" << suite.Cases << "  </testsuite>\n";
  }
  out << "</testsuites>\n";
}

}  // namespace kiv::results
