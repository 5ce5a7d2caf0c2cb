#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Telnet.h"

namespace kiv {
namespace {

// Writes what the receiver found as text: data bytes as hex, "WILL 2c" for a verb, "CP 65[..]"
// for a com port answer with its value.
class TRecorder final : public TTelnetSink {
 public:
  void OnData(std::uint8_t byte) override { Add("%02x", byte); }
  void OnOption(std::uint8_t verb, std::uint8_t option) override {
    const char* name = verb == Telnet::Will   ? "WILL"
                       : verb == Telnet::Wont ? "WONT"
                       : verb == Telnet::Do   ? "DO"
                                              : "DONT";
    Add("%s", name);
    Text += " ";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x", option);
    Text += buf;
  }
  void OnComPort(std::uint8_t command, const std::uint8_t* value, std::size_t count) override {
    Add("CP %02x[", command);
    for (std::size_t i = 0; i < count; ++i) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02x", value[i]);
      Text += buf;
    }
    Text += "]";
  }

  std::string Text;

 private:
  template <typename... T>
  void Add(const char* format, T... args) {
    if (!Text.empty()) Text += " ";
    char buf[16];
    std::snprintf(buf, sizeof buf, format, args...);
    Text += buf;
  }
};

struct TCase {
  const char* What;
  std::vector<std::uint8_t> Bytes;
  const char* Found;
};

std::string Receive(const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
  TTelnetReceiver receiver;
  TRecorder recorder;
  for (std::size_t i = 0; i < bytes.size(); i += chunk)
    receiver.Feed(bytes.data() + i, std::min(chunk, bytes.size() - i), recorder);
  return recorder.Text;
}

TEST(TelnetReceiver, SplitsDataVerbsAndComPortAnswers) {
  const TCase cases[] = {
      {"plain data", {0x1b, 0x01, 0x00}, "1b 01 00"},
      {"doubled 0xFF is one data byte", {0x41, 0xff, 0xff, 0x42}, "41 ff 42"},
      {"verbs",
       {0xff, 0xfd, 0x2c, 0xff, 0xfb, 0x00, 0xff, 0xfe, 0x01, 0xff, 0xfc, 0x03},
       "DO 2c WILL 00 DONT 01 WONT 03"},
      {"rate confirmed",
       {0xff, 0xfa, 0x2c, 0x65, 0x00, 0x12, 0x45, 0x80, 0xff, 0xf0},
       "CP 65[00124580]"},
      {"0xFF doubled inside a value",
       {0xff, 0xfa, 0x2c, 0x65, 0x00, 0xff, 0xff, 0x00, 0x01, 0xff, 0xf0},
       "CP 65[00ff0001]"},
      {"purge acknowledged between data",
       {0x10, 0xff, 0xfa, 0x2c, 0x70, 0x03, 0xff, 0xf0, 0x11},
       "10 CP 70[03] 11"},
      {"NOP, go ahead, data mark and a stray SE are passed over",
       {0xff, 0xf1, 0x01, 0xff, 0xf9, 0xff, 0xf2, 0xff, 0xf0, 0x02},
       "01 02"},
      {"another option's subnegotiation is passed over",
       {0xff, 0xfa, 0x18, 0x01, 0xff, 0xf0, 0x07},
       "07"},
      {"an empty com port subnegotiation is passed over",
       {0xff, 0xfa, 0x2c, 0xff, 0xf0, 0x07},
       "07"},
      {"an overlong subnegotiation is dropped, the data after it kept",
       {0xff, 0xfa, 0x2c, 0x00, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41,
        0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0xff, 0xf0, 0x09},
       "09"},
      {"an unterminated subnegotiation ends at the next command",
       {0xff, 0xfa, 0x2c, 0x69, 0x05, 0xff, 0xfd, 0x2c, 0x33},
       "DO 2c 33"},
      {"a verb at the very end waits for its option", {0xff, 0xfb}, ""},
  };
  for (const TCase& c : cases) {
    // Whole, and one byte at a time: a chunk boundary anywhere changes nothing.
    EXPECT_EQ(Receive(c.Bytes, c.Bytes.size() + 1), c.Found) << c.What;
    EXPECT_EQ(Receive(c.Bytes, 1), c.Found) << c.What << " (byte by byte)";
  }
}

TEST(TelnetReceiver, EncodersDoubleEveryIac) {
  std::vector<std::uint8_t> out;
  const std::uint8_t data[] = {0x00, 0xff, 0x7f, 0xff, 0xff};
  AppendTelnetData(out, data, sizeof data);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x00, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff}));

  out.clear();
  const std::uint8_t rate[] = {0x00, 0x00, 0x00, 0xff};
  AppendComPortCommand(out, ComPort::SetBaudRate, rate, sizeof rate);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xff, 0xfa, 0x2c, 0x01, 0x00, 0x00, 0x00, 0xff, 0xff,
                                            0xff, 0xf0}));
  // What the encoders make, the receiver reads back.
  EXPECT_EQ(Receive(out, 3), "CP 01[000000ff]");
}

}  // namespace
}  // namespace kiv
