// Every link fault the stand-in offers, at every command of both runs.
#include <gtest/gtest.h>

#include "CarriedImage.h"
#include "RunFixture.h"

using namespace kiv;
using kiv::test::TRunFixture;

namespace {

struct TCommand {
  // Two commands are expected to show one text only by their table row, so a new command of either
  // run needs a row here. The restart command F1 has none, since faults there do not end the run;
  // it has its own test below.
  std::uint8_t Code;
  bool Update;
  std::size_t AnswerData;  // data bytes of its answer
  std::string Prefix;      // what the run puts before the result's text
  bool WholeText = false;  // the run shows its own text instead of the result's
};

// The expected message is the prefix with the result's text straight after it, so a prefix that is
// not empty ends in its own line break. The F2 text has none because WholeText drops the result's
// text.
const TCommand Commands[] = {
    {0xA0, false, 20,
     "Can't connect to Programmer\r\nVerbindung zum Programmer nicht m\xC3\xB6glich\r\n"},
    {0xA1, false, 0, "Can't set Leds\r\n"},
    {0xA2, false, 0, ""},
    {0xA3, false, 2, ""},
    {0xA4, false, 0, ""},
    {0xA5, false, 2, ""},
    {0xF2, true, 48, "KIV-PROG not found", true},
    {0xF3, true, 32, "Error Reading System-Data\r\n"},
    {0xF5, true, 12, "Error Reading System-Data\r\n"},
    {0xF9, true, 0, "Error writing Flash\r\n"},
};

struct TFault {
  std::string Switch;                                  // before "@CMD"
  std::function<std::string(std::size_t)> ResultText;  // by the answer's data bytes
};

// Two upper-case digits and the terminating zero just fill the three bytes; 0xA0 gives "A0".
std::string Hex(std::uint8_t c) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", c);
  return b;
}

// Only "stop:6" uses the count: at A0 with 20 data bytes it expects "RECEIVE DATA CORRUPTED", at
// A1 with none "WRONG CHECKSUM".
const std::vector<TFault>& Faults() {
  const auto fixed = [](const char* t) { return [t](std::size_t) { return std::string(t); }; };
  static const std::vector<TFault> faults{
      {"silence", fixed("NO ANSWER")},
      {"first", fixed("NO ANSWER")},
      {"stop:1", fixed("RECEIVE DATA CORRUPTED")},
      {"stop:4", fixed("RECEIVE DATA CORRUPTED")},
      {"stop:5", fixed("WRONG CHECKSUM")},
      {"stop:6",
       [](std::size_t n) { return std::string(n ? "RECEIVE DATA CORRUPTED" : "WRONG CHECKSUM"); }},
      {"seq", fixed("WRONG SEQUENCE")},
      {"sep", fixed("WRONG CHECKSUM")},
      {"xsum", fixed("WRONG CHECKSUM")},
      {"status:192", fixed("UNKNOWN COMMAND")},
      {"status:193", fixed("UNKNOWN FUNCTION")},
      {"status:194", fixed("WRONG PARAMETER COUNT")},
      {"status:195", fixed("CRYPT ERROR")},
      {"status:196", fixed("VALUE/RANGE ERROR")},
      {"status:1", fixed("01")},
      {"status:255", fixed("FF")},
      {"oversize", fixed("RECEIVE DATA CORRUPTED")},
      {"late:600", fixed("NO ANSWER")},
  };
  return faults;
}

// The image source is set before the image info is loaded, for test runs too, so both kinds of run
// start from the same bench.
struct TMatrixRun : TRunFixture {
  explicit TMatrixRun(const std::string& switches) : TRunFixture(switches) {
    Bench.ImageSource = CarriedImageBytes;
    Bench.LoadImageInfo();
  }
};

}  // namespace

TEST(FaultMatrix, EveryFaultAtEveryCommandEndsTheRunCleanly) {
  for (const TCommand& cmd : Commands) {
    for (const TFault& fault : Faults()) {
      const std::string sw = fault.Switch + "@" + Hex(cmd.Code);
      SCOPED_TRACE(sw);
      // A new fixture for each pair keeps messages and sent commands of one run out of the next;
      // 10 commands by 18 faults make 180 runs.
      TMatrixRun f(sw);
      if (cmd.Update)
        f.RunUpdate();
      else
        f.RunTest();

      // Must stop here on a wrong count, since the first message is read next.
      ASSERT_EQ(f.View.Messages.size(), 1u);
      const auto& m = f.View.Messages[0];
      // For example "status:1" at A1 gives "Can't set Leds\r\n01", while at F2 it gives just
      // "KIV-PROG not found".
      EXPECT_EQ(m.Text, cmd.WholeText ? cmd.Prefix : cmd.Prefix + fault.ResultText(cmd.AnswerData));
      EXPECT_EQ(m.Type, mtError);
      EXPECT_EQ(m.Caption, "Error");
      // "ERROR" is what the status showed while the message was up; once the run is over the
      // status is empty again.
      EXPECT_EQ(m.StatusWhileShown, "ERROR");
      EXPECT_EQ(f.View.Status, "");
      EXPECT_FALSE(f.Line.IsOpen());
      EXPECT_TRUE(f.View.Enabled[TControl::butStart]);
      EXPECT_TRUE(f.View.Enabled[TControl::cbPort]);
      EXPECT_TRUE(f.View.Enabled[TControl::ButExit]);
      if (!cmd.Update) {
        EXPECT_TRUE(f.View.Enabled[TControl::cbPower]);
      }
      // The faulty exchange was the last: nothing is sent after a failure.
      const auto commands = f.Commands();
      ASSERT_FALSE(commands.empty());
      EXPECT_EQ(commands.back(), cmd.Code);
      EXPECT_EQ(f.Device.Restarts, 0);
    }
  }
}

// A first byte that is late but within the time-out is no fault at all.
TEST(FaultMatrix, LateAnswersWithinTheirTimeOutPass) {
  for (const TCommand& cmd : Commands) {
    // With "late:600" expected to fail at every command, this holds the time-out of F9 between 450
    // and 600, and that of the others between 150 and 600.
    const int late = cmd.Code == 0xF9 ? 450 : 150;
    const std::string sw = "late:" + std::to_string(late) + "@" + Hex(cmd.Code);
    TMatrixRun f(sw);
    if (cmd.Update)
      f.RunUpdate();
    else
      f.RunTest();
    EXPECT_EQ(f.View.Status, "OK") << sw;
    EXPECT_TRUE(f.View.Messages.empty()) << sw;
  }
}

// The restart's answer is never looked at: whatever happens to it, the run goes on.
TEST(FaultMatrix, FaultsAtTheRestartAreIgnored) {
  for (const TFault& fault : Faults()) {
    for (const char* flash : {"fwversion=46", "fwversion=47"}) {
      const std::string sw = std::string(flash) + "," + fault.Switch + "@F1";
      TMatrixRun f(sw);
      f.RunUpdate();
      // Version 47 ends with one information message, 46 with none and "OK"; neither may turn into
      // an error because of the fault.
      ASSERT_EQ(f.View.Messages.size(), std::string(flash) == "fwversion=47" ? 1u : 0u) << sw;
      if (!f.View.Messages.empty()) {
        EXPECT_EQ(f.View.Messages[0].Type, mtInformation) << sw;
      } else {
        EXPECT_EQ(f.View.Status, "OK") << sw;
      }
      EXPECT_FALSE(f.Line.IsOpen()) << sw;
    }
  }
}
