#include <gtest/gtest.h>

#include "Device.h"

namespace kiv::sim {
namespace {

using TBytes = std::vector<std::uint8_t>;

TEST(Framing, TheReaderCutsRequestsAndReportsBadOnes) {
  // A select-channel request (sequence 7, channel 3); its checksum is 0xB2.
  const TBytes good{0x1B, 0x07, 0x01, 0x00, 0xA2, 0x0E, 0x03, 0xB2};
  struct Case {
    const char* Name;
    std::vector<TBytes> Writes;
    std::vector<TReceivedFrame> Expected;
  };
  const Case cases[] = {
      {"whole", {good}, {{true, 7, 0xA2, {3}}}},
      {"noise before it, split in two",
       {{0x00, 0x55, 0x1B, 0x07, 0x01}, {0x00, 0xA2, 0x0E, 0x03, 0xB2}},
       {{true, 7, 0xA2, {3}}}},
      {"wrong checksum",
       {{0x1B, 0x07, 0x01, 0x00, 0xA2, 0x0E, 0x03, 0xB3}},
       {{false, 7, 0xA2, {3}}}},
      // A header that cannot start a frame costs one byte; the hunt finds the good frame after it.
      {"wrong separator, then a good one",
       {{0x1B, 0x09, 0x00, 0x00, 0xA3, 0x0F}, good},
       {{false, 9, 0, {}}, {true, 7, 0xA2, {3}}}},
      {"count beyond the largest frame",
       {{0x1B, 0x01, 0x0D, 0x01, 0xA0, 0x0E}},
       {{false, 1, 0, {}}}},
      {"incomplete", {{0x1B, 0x07, 0x01, 0x00, 0xA2, 0x0E, 0x03}}, {}},
  };
  for (const Case& c : cases) {
    TFrameReader reader;
    std::vector<TReceivedFrame> got;
    for (const TBytes& w : c.Writes)
      for (auto& f : reader.Take(w.data(), w.size()))
        got.push_back(f);
    ASSERT_EQ(got.size(), c.Expected.size()) << c.Name;
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].Good, c.Expected[k].Good) << c.Name;
      EXPECT_EQ(got[k].Sequence, c.Expected[k].Sequence) << c.Name;
      EXPECT_EQ(got[k].Command, c.Expected[k].Command) << c.Name;
      EXPECT_EQ(got[k].Data, c.Expected[k].Data) << c.Name;
    }
  }
}

TEST(Framing, AnswersAsEachFaultShapesThem) {
  // Sequence 5, status 0, data 11 22: checksum 0x21.
  struct Case {
    const char* Switch;
    std::optional<TBytes> Bytes;
    int DelayMs = 0;
  };
  const Case cases[] = {
      {"", TBytes{0x1B, 0x05, 0x02, 0x00, 0x00, 0x0E, 0x11, 0x22, 0x21}},
      {"silence@A3", std::nullopt},
      {"unplug@A3", std::nullopt},
      {"first@A3", TBytes{0x1C, 0x05, 0x02, 0x00, 0x00, 0x0E, 0x11, 0x22, 0x21}},
      {"stop:3@A3", TBytes{0x1B, 0x05, 0x02}},
      {"seq@A3", TBytes{0x1B, 0x06, 0x02, 0x00, 0x00, 0x0E, 0x11, 0x22, 0x22}},
      {"sep@A3", TBytes{0x1B, 0x05, 0x02, 0x00, 0x00, 0x0F, 0x11, 0x22, 0x21}},
      {"xsum@A3", TBytes{0x1B, 0x05, 0x02, 0x00, 0x00, 0x0E, 0x11, 0x22, 0x84}},
      {"status:195@A3", TBytes{0x1B, 0x05, 0x02, 0x00, 0xC3, 0x0E, 0x11, 0x22, 0xE2}},
      {"late:250@A3", TBytes{0x1B, 0x05, 0x02, 0x00, 0x00, 0x0E, 0x11, 0x22, 0x21}, 250},
  };
  for (const Case& c : cases) {
    TConfig config;
    ASSERT_EQ(ApplySwitches(config, c.Switch), "");
    const auto a = ShapeAnswer(FaultFor(config.LinkFaults, 0xA3, 1), 5, 0, {0x11, 0x22});
    ASSERT_EQ(a.has_value(), c.Bytes.has_value()) << c.Switch;
    if (!a) continue;
    EXPECT_EQ(a->Bytes, *c.Bytes) << c.Switch;
    EXPECT_EQ(a->DelayMs, c.DelayMs) << c.Switch;
  }
  TConfig config;
  ASSERT_EQ(ApplySwitches(config, "oversize@A3"), "");
  const auto a = ShapeAnswer(FaultFor(config.LinkFaults, 0xA3, 1), 5, 0, {});
  ASSERT_EQ(a->Bytes.size(), 7u + 300);
  EXPECT_EQ(a->Bytes[2] | a->Bytes[3] << 8, 300);
}

TEST(Framing, AFaultStrikesItsCommandEveryTimeOrOnlyItsNthRequest) {
  TConfig config;
  ASSERT_EQ(ApplySwitches(config, "silence@A3,late:9@A3#2"), "");
  EXPECT_EQ(FaultFor(config.LinkFaults, 0xA3, 1)->Kind, TLinkFault::Silence);
  EXPECT_EQ(FaultFor(config.LinkFaults, 0xA3, 2)->Kind, TLinkFault::Late);  // the later one
  EXPECT_EQ(FaultFor(config.LinkFaults, 0xA3, 3)->Kind, TLinkFault::Silence);
  EXPECT_EQ(FaultFor(config.LinkFaults, 0xA2, 1), nullptr);
}

TEST(Switches, SettingsAndTheirLimits) {
  struct Case {
    const char* Text;
    bool Accepted;
  };
  const Case cases[] = {
      {"supply=5", true},
      {"supply=3.3", true},
      {"supply=12", false},
      {"vcc=412", true},
      {"vcc=65536", false},
      {"hv=0x4E2", true},
      {"syscode=0x8045", true},
      {"identlen=268", true},
      {"identlen=269", false},
      {"version=255", true},
      {"version=-1", false},
      {"serial=", true},
      {"fwversion=47", true},
      {"fwversion=256", false},
      {"bootlen=0", true},
      {"bootlen=x", false},
      {"low=MISO", true},
      {"high=SCK", true},
      {"low=GND", false},
      {"value=MOSI:2:250", true},
      {"value=UPDI:0:1:high", true},
      {"value=MOSI:3:250", false},
      {"value=MOSI:1:5:mid", false},
      {"value=MOSI:1", false},
      {"late:250@A3#2", true},
      {"oversize@F2", true},
      {"status:195@f9", true},
      {"late:x@A3", false},
      {"bogus@A3", false},
      {"late@1A0", false},
      {"silence@A3#-1", false},
      {"nothing", false},
      {"colour=blue", false},
  };
  for (const Case& c : cases) {
    TConfig config;
    const std::string err = ApplySwitch(config, c.Text);
    EXPECT_EQ(err.empty(), c.Accepted) << c.Text;
    if (!c.Accepted) {
      EXPECT_EQ(err, std::string("unknown simulation switch: ") + c.Text);
    }
  }

  TConfig c;
  ASSERT_EQ(ApplySwitches(c,
                          "supply=5,vcc=412,,fwversion=47,bootlen=3,value=UPDI:0:1:high,"
                          "status:195@f9#4"),
            "");
  EXPECT_TRUE(c.Supply5V);
  EXPECT_EQ(c.Vcc, 412);
  EXPECT_EQ(c.FlashVersion, 47);
  EXPECT_EQ(c.BootInfoLength, 3);
  const TLineFault& updi = c.LineFaults.at("UPDI");
  EXPECT_EQ(updi.Kind, TLineFault::Value);
  EXPECT_EQ(updi.Path, 0);
  EXPECT_EQ(updi.Centivolts, 1);
  EXPECT_EQ(updi.Reading, 1);
  ASSERT_EQ(c.LinkFaults.size(), 1u);
  EXPECT_EQ(c.LinkFaults[0].Kind, TLinkFault::Status);
  EXPECT_EQ(c.LinkFaults[0].Arg, 195);
  EXPECT_EQ(c.LinkFaults[0].Command, 0xF9);
  EXPECT_EQ(c.LinkFaults[0].Occurrence, 4);
}

TEST(Switches, TheHelpNamesEverySwitch) {
  const std::string help = SwitchHelp();
  for (const char* name : {"supply=", "vcc=",       "hv=",      "syscode=", "identlen=", "version=",
                           "serial=", "fwversion=", "bootlen=", "low=",     "high=",     "value=",
                           "silence", "first",      "stop:",    "seq",      "sep",       "xsum",
                           "status:", "oversize",   "late:",    "unplug",   "KIND@CMD#N"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
}

TEST(Journal, LineEventsAndRequestsInOrder) {
  TProgrammer device;
  device.Opened(1066368, 10);
  device.Break(true, 11);
  device.Break(false, 31);
  device.Discarded(32);
  const TBytes noise{0x1B, 0x01, 0x00, 0x00, 0xF2, 0x0F};
  device.Receive(noise.data(), noise.size(), 33);
  // The restart request, sequence 2, argument 0x52.
  const TBytes restart{0x1B, 0x02, 0x01, 0x00, 0xF1, 0x0E, 0x52, 0xB5};
  EXPECT_EQ(device.Receive(restart.data(), restart.size(), 40).size(), 1u);
  device.Closed(50);

  const std::vector<std::tuple<std::int64_t, TEvent, std::uint32_t>> expected{
      {10, TEvent::Open, 1066368}, {11, TEvent::Break, 1},    {31, TEvent::Break, 0},
      {32, TEvent::Discard, 0},    {33, TEvent::BadFrame, 0}, {40, TEvent::Request, 0xF1},
      {40, TEvent::Restart, 0},    {50, TEvent::Close, 0}};
  ASSERT_EQ(device.Journal.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const auto& [time, event, value] = expected[k];
    EXPECT_EQ(device.Journal[k].TimeMs, time) << k;
    EXPECT_EQ(device.Journal[k].Event, event) << EventName(device.Journal[k].Event);
    EXPECT_EQ(device.Journal[k].Value, value) << k;
  }
  EXPECT_EQ(device.Journal[5].Data, TBytes{0x52});
  EXPECT_EQ(device.Restarts, 1);
  EXPECT_EQ(device.Mode(), TMode::Off);
}

}  // namespace
}  // namespace kiv::sim
