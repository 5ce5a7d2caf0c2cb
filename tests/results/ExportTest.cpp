// History exports and the report, from records made by hand.

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>
#include <sstream>

#include "Export.h"
#include "SampleOutcomes.h"

using namespace kiv;
using namespace kiv::results;

namespace {

constexpr std::int64_t T0 = 1765843200000;  // 2025-12-16 00:00 UTC

std::vector<TRunRecord> Sample() {
  std::vector<TRunRecord> runs = {
      MakeRecord(
          test::SampleFailedTest("COM3", T0 + 3000, "Connection failed\r\nVerbindung, \"kaputt\"")),
      MakeRecord(test::SampleUpdate("KP-1", T0 + 2000, true)),
      MakeRecord(test::SampleTest("KP-<1>&", T0 + 1000, "SCK")),
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].Id = static_cast<std::int64_t>(3 - i);
    runs[i].RunId = "00000000-0000-4000-8000-00000000000" + std::to_string(3 - i);
  }
  return runs;
}

TEST(Export, Dates) {
  struct {
    const char* Text;
    bool EndOfDay;
    std::optional<std::int64_t> Ms;
  } cases[] = {
      {"2025-12-16", false, T0},
      {"2025-12-16", true, T0 + 86400000},
      {"2025-12-16T01:02:03Z", true, T0 + 3723000},
      {"2024-02-29", false, 1709164800000},
      {"2025-02-29", false, std::nullopt},
      {"2025-13-01", false, std::nullopt},
      {"2025-12-16T24:00:00Z", false, std::nullopt},
      {"2025-12-16T01:02:03", false, std::nullopt},
      {"16.12.2025", false, std::nullopt},
      {"2025-1-016", false, std::nullopt},
      {" 2025-12-1", false, std::nullopt},
      {"yesterday", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseDate(c.Text, c.EndOfDay), c.Ms) << c.Text;
}

// Whatever is not UTF-8 (a port name from the file system) becomes U+FFFD, as the JSON writer
// replaces it, so the store and every report agree; PostgreSQL insists on UTF-8 anyway.
TEST(Export, CleanTextKeepsUtf8AndReplacesTheRest) {
  const std::string bad = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"KP-000123", "KP-000123"},
      {"\xC2\xB5V \xE2\x82\xAC \xF0\x9F\x94\x8C", "\xC2\xB5V \xE2\x82\xAC \xF0\x9F\x94\x8C"},
      {"\xB5V", bad + "V"},
      {"/dev/tty\xff\xfe", "/dev/tty" + bad + bad},
      {"\xC0\x80", bad + bad},  // overlong zero
      {"\xE2\x82", bad},        // cut short
      {"\xE2\x82"
       "A",
       bad + "A"},                        // cut short, and the next character kept
      {"\xED\xA0\x80", bad + bad + bad},  // surrogate
      {std::string("A\0B", 3), "AB"},
      {std::string("\xB5\0", 2), bad},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(CleanText(in), out) << in;
}

TEST(Export, CsvOneRowPerRunOrPerReadingQuotedWhereNeeded) {
  std::ostringstream runs, readings;
  WriteCsv(runs, Sample());
  WriteReadingsCsv(readings, Sample());
  const std::string text = runs.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4 + 1);  // header, 3 runs, the text's own
  EXPECT_NE(text.find(",\"Connection failed\r\nVerbindung, \"\"kaputt\"\"\","), std::string::npos);
  EXPECT_NE(text.find("\"2025-12-16T00:00:01.000Z\",7060,"), std::string::npos);
  EXPECT_NE(text.find(",\"KP-<1>&\",47,17792,\"3.3 V\",330,20,\"SCK\","), std::string::npos);
  const std::string r = readings.str();
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 1 + 15);  // header, 15 readings of the test
  // Each row ends with the run's id, so rows of one run from several stations stay apart.
  EXPECT_NE(text.find(",0,\"00000000-0000-4000-8000-000000000002\",\"\",\"\"\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(r.find("1,\"2025-12-16T00:00:01.000Z\",\"KP-<1>&\",10,7,\"SCK\",\"A3\",5,\"0x2000\","
                   "120,310,350,0,\"00000000-0000-4000-8000-000000000001\"\r\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find(",4,\"UPDI\",\"A5\",,\"0x0000\",1220,1150,1300,1,"
                   "\"00000000-0000-4000-8000-000000000001\"\r\n"),
            std::string::npos);
}

// The rows of a CSV text as a spreadsheet reads them: quoted fields may hold commas, quotes and
// line breaks.
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
        rows.back().back() += text[++i];
      else if (c == '"')
        quoted = false;
      else
        rows.back().back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.emplace_back(1);
      ++i;
    } else {
      rows.back().back() += c;
    }
  }
  if (rows.back() == std::vector<std::string>(1)) rows.pop_back();
  return rows;
}

// A programmer names itself: whatever its serial holds, a spreadsheet shows it as text in its own
// column, never as a formula.
TEST(Export, CsvTextsNeverBecomeFormulasNorShiftColumns) {
  const std::pair<std::string, std::string> cases[] = {
      {"=2+5", "'=2+5"},    {"-3+3", "'-3+3"},
      {"+1+1", "'+1+1"},    {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
      {"\t=1", "'\t=1"},    {"\r=1", "'\r=1"},
      {"a,b", "a,b"},       {"a\"b", "a\"b"},
      {"KP-1=2", "KP-1=2"}, {"line\r\nnext", "line\r\nnext"},
  };
  for (const auto& [serial, shown] : cases) {
    TTestOutcome t = test::SampleTest(serial, T0, "SCK");
    t.Port = serial;
    t.FailureText = serial;
    std::ostringstream runs, readings;
    WriteCsv(runs, {MakeRecord(t)});
    WriteReadingsCsv(readings, {MakeRecord(t)});
    const auto r = CsvRows(runs.str());
    ASSERT_EQ(r.size(), 2u) << serial;
    ASSERT_EQ(r[1].size(), r[0].size()) << serial;
    for (const char* column : {"port", "failure_text", "serial"}) {
      const auto at = std::find(r[0].begin(), r[0].end(), column) - r[0].begin();
      EXPECT_EQ(r[1][static_cast<std::size_t>(at)], shown) << column << " " << serial;
    }
    const auto rd = CsvRows(readings.str());
    ASSERT_EQ(rd.size(), 16u) << serial;
    for (const auto& row : rd)
      ASSERT_EQ(row.size(), rd[0].size()) << serial;
    EXPECT_EQ(rd[1][2], shown);
  }
}

TEST(Export, JsonLinesOneObjectPerRun) {
  std::ostringstream out;
  WriteJsonLines(out, Sample());
  std::istringstream in(out.str());
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["verdict"], "failed");
  EXPECT_EQ(lines[0]["programmer"]["serial"], nullptr);
  EXPECT_EQ(lines[1]["update"]["versionAfter"], "v4.7");
  EXPECT_EQ(lines[2]["test"]["pins"][5]["passed"], false);
  EXPECT_EQ(lines[2]["test"]["readings"][0]["driveWord"], "0x0001");
  EXPECT_EQ(lines[2]["test"]["readings"].back()["channel"], nullptr);
}

TEST(Export, JUnitSuitePerRunCasePerPin) {
  std::ostringstream out;
  WriteJUnit(out, Sample());
  const std::string x = out.str();
  EXPECT_EQ(x.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"kivprog\" "
                    "tests=\"21\" failures=\"2\">",
                    0),
            0u)
      << x;
  EXPECT_NE(x.find("<testsuite name=\"test KP-&lt;1&gt;&amp; 2025-12-16T00:00:01.000Z\" id=\"1\" "
                   "tests=\"8\" failures=\"1\""),
            std::string::npos)
      << x;
  // The failing pin carries its label and every reading taken for it.
  EXPECT_NE(x.find("name=\"pin 7 SCK\">\n      <failure message=\"SCK failed: 0.0 V 1.2 V\">SCK: "
                   "0.0 V 1.2 V\nA3 ch 5 drive 0x0020: 0.02 V (-0.20 V to 0.20 V) good\n"
                   "A3 ch 5 drive 0x2000: 1.20 V (3.10 V to 3.50 V) failed\n</failure>"),
            std::string::npos)
      << x;
  // A run that failed before any pin: its text, the carriage returns gone.
  EXPECT_NE(x.find("<failure message=\"Connection failed\">Connection failed\nVerbindung, "
                   "&quot;kaputt&quot;</failure>"),
            std::string::npos);
  EXPECT_NE(x.find("<skipped message=\"not checked\"/>"), std::string::npos);
  EXPECT_NE(x.find("name=\"version after the write\"/>"), std::string::npos);
}

// An update's steps: each passed, failed where the run ended, or skipped where it never got to
// it or had nothing to do.
TEST(Export, JUnitCasePerUpdateStep) {
  struct TCase {
    const char* What;
    std::function<void(TUpdateOutcome&)> Make;
    const char* Steps;  // boot loader, firmware version, write, version after: p f s
  };
  const TCase cases[] = {
      {"written", [](TUpdateOutcome&) {}, "pppp"},
      {"up to date",
       [](TUpdateOutcome& u) {
         u.Verdict = TUpdateVerdict::UpToDate;
         u.VersionAfter.reset();
         u.BlocksWritten = 0;
       },
       "ppss"},
      {"no boot loader",
       [](TUpdateOutcome& u) {
         u = TUpdateOutcome{};
         u.FailureText = "KIV-PROG not found";
       },
       "fsss"},
      {"cut off in the write",
       [](TUpdateOutcome& u) {
         u.Verdict = TUpdateVerdict::Failed;
         u.VersionAfter.reset();
         u.BlocksWritten = 30;
         u.FailureText = "Error writing Flash\r\nNO ANSWER";
       },
       "ppfs"},
      {"another version after the write", [](TUpdateOutcome& u) { u.VersionAfter = 46; }, "pppf"},
  };
  for (const TCase& c : cases) {
    TUpdateOutcome u = test::SampleUpdate("KP-1", T0, true);
    c.Make(u);
    std::ostringstream out;
    WriteJUnit(out, {MakeRecord(u)});
    const std::string x = out.str();
    std::string steps;
    for (const char* name :
         {"\"boot loader\"", "\"firmware version\"", "\"write\"", "\"version after the write\""}) {
      const auto at = x.find(std::string("name=") + name);
      ASSERT_NE(at, std::string::npos) << c.What << x;
      const std::string rest = x.substr(at, x.find("</testcase>", at) - at);
      steps += rest.find("/>\n") == rest.find('>') - 1      ? 'p'
               : rest.find("<failure") != std::string::npos ? 'f'
                                                            : 's';
    }
    EXPECT_EQ(steps, c.Steps) << c.What << "\n" << x;
    if (std::string(c.What) == "cut off in the write") {
      EXPECT_NE(x.find("30 of 74 blocks written\nError writing Flash\nNO ANSWER"),
                std::string::npos)
          << x;
    }
  }
}

// Whatever a device or a port name holds, the file stays XML a reader takes.
TEST(Export, XmlTextReplacesWhatXmlCannotCarry) {
  EXPECT_EQ(XmlText("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
  EXPECT_EQ(XmlText("line\r\nnext\ttab"), "line\nnext\ttab");
  EXPECT_EQ(XmlText(std::string("x\x01y\x1bz", 6)), "x\xEF\xBF\xBDy\xEF\xBF\xBDz");
  EXPECT_EQ(XmlText("\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(XmlText("\xC3\xA4"), "\xC3\xA4");
}

// Every text the JUnit file carries goes through XmlText: the run's texts, the pins' labels and the
// update's, wherever in the file they land.
TEST(Export, JUnitStaysXmlWhateverTheTextsHold) {
  const std::string bad = std::string("x\x01\x1b\x0b\x7f\0", 6) + "\xEF\xBF\xBE\xEF\xBF\xBF<&";
  TTestOutcome t = test::SampleTest("S" + bad, T0, "SCK");
  t.Port = "P" + bad;
  t.FailureText = "F" + bad;
  for (TPinOutcome& p : t.Pins)
    if (p.Line == "SCK") p.Label = "L" + bad;  // the failed pin, whose label the file carries
  TUpdateOutcome u = test::SampleUpdate("U" + bad, T0, false);
  u.Verdict = TUpdateVerdict::Failed;
  u.FailureText = "W" + bad;
  std::vector<TRunRecord> runs = {MakeRecord(t), MakeRecord(u)};
  for (TRunRecord& r : runs) {
    r.Station = "H" + bad;
    r.ProgramVersion = "V" + bad;
  }
  std::ostringstream out;
  WriteJUnit(out, runs);
  const std::string x = out.str();
  for (std::size_t i = 0; i < x.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(x[i]);
    EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\t') << "byte " << int(c) << " at " << i;
    if (c == 0xEF && i + 2 < x.size() && x[i + 1] == '\xBF') {
      EXPECT_TRUE(x[i + 2] != '\xBE' && x[i + 2] != '\xBF') << "U+FFFE/F at " << i;
    }
  }
  // Each text arrived, replaced where it had to be.
  for (const char* lead : {"S", "P", "F", "L", "U", "W", "H", "V"})
    EXPECT_NE(x.find(std::string(lead) + "x\xEF\xBF\xBD"), std::string::npos) << lead << x;
  EXPECT_EQ(x.find("<&"), std::string::npos);
}

TEST(Export, TableNewestFirstOneLinePerRun) {
  std::ostringstream out;
  WriteTable(out, Sample());
  const std::string t = out.str();
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 4);
  EXPECT_LT(t.find("2025-12-16 00:00:03"), t.find("2025-12-16 00:00:01"));
  EXPECT_NE(t.find("errors-found  KP-<1>&"), std::string::npos) << t;
  EXPECT_NE(t.find("Connection failed\n"), std::string::npos);
}

// On a terminal every line fits its width: the columns read least go first, said under the
// table, then the failure text is cut; a wide enough terminal shows the table as a file gets it.
TEST(Export, TableFitsTheTerminal) {
  std::vector<TRunRecord> runs = Sample();
  runs[0].FailureText = "No answer from the programmer at " + std::string(60, 'x') + " \xC3\xA4";
  runs[0].Operator = "Anna B";
  for (TRunRecord& r : runs)
    r.Station = "vm";  // not the host's name, whose length would move the columns
  std::ostringstream whole;
  WriteTable(whole, runs);
  struct {
    std::size_t Columns;
    std::vector<std::string> Shown, LeftOut;
  } cases[] = {
      {1000, {"RUN ID", "LIMITS", "OPERATOR", "FAILURE"}, {}},
      {120, {"STATION", "PORT", "FAILURE"}, {"RUN ID", "LIMITS", "OPERATOR"}},
      {80, {"SERIAL", "VERDICT", "FAILURE"}, {"RUN ID", "LIMITS", "STATION", "PORT"}},
      // Narrower than what is always shown: nothing is lost but the failure text's tail.
      {20, {"STARTED (UTC)", "TIME", "FAILURE"}, {"PORT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Columns);
    std::ostringstream out;
    WriteTable(out, runs, false, c.Columns);
    const std::string t = out.str();
    if (c.LeftOut.empty()) {
      EXPECT_EQ(t, whole.str());
    }
    std::istringstream lines(t);
    std::string head;
    std::getline(lines, head);
    for (const std::string& name : c.Shown)
      EXPECT_NE(head.find(name), std::string::npos) << head;
    for (const std::string& name : c.LeftOut) {
      EXPECT_EQ(head.find(name), std::string::npos) << head;
      EXPECT_NE(t.find("\n(--wide shows "), std::string::npos);
    }
    if (c.Columns >= 80) {
      for (std::string line; std::getline(lines, line) && !line.starts_with("(");) {
        const auto width =
            std::count_if(line.begin(), line.end(), [](char ch) { return (ch & 0xC0) != 0x80; });
        EXPECT_LE(static_cast<std::size_t>(width), c.Columns) << line;
      }
      // Cut between characters, with the rest of the run's row kept.
      EXPECT_NE(t.find(c.Columns == 80 ? "0.812 s  No answer from the\xE2\x80\xA6\n"
                                       : "No answer from the programmer at x"),
                std::string::npos)
          << t;
    }
  }
}

}  // namespace
