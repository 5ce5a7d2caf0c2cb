/*
 * Drives the request and answer exchange of TComIo against a scripted line and a virtual clock, so
 * bytes, time-outs and delays can be compared exactly. A test builds a request with NewOut, AddOut
 * or AddData and queues the answer; ComAction then sends the frame and returns 0, a negative
 * receive error or the answer's status byte. Each ComAction uses up one sequence number, so an
 * answer must carry the number of the coming request. The port has to be open before that.
 */
#include <gtest/gtest.h>

#include "ComIo.h"
#include "ScriptedLine.h"

using namespace kiv;
using kiv::test::AnswerFrame;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Io works on Line and Clock by reference, so both stay declared before it. SetUp opens the port
// because ComAction throws on a closed one.
struct ComIoFixture : ::testing::Test {
  TVirtualClock Clock;
  kiv::test::TScriptedLine Line{Clock};
  std::string Port = "/dev/ttyUSB0";
  TComIo Io{Line, Clock, [this] { return Port; }};

  void SetUp() override { Io.ConTest(); }
};

}  // namespace

// The last byte is the XOR of all bytes before it: 1B^01^00^00^10^0E = 04. The count in bytes 2
// and 3 covers data only, so the word 0x1234 gives 02 00 and travels as 34 12.
TEST_F(ComIoFixture, FirstTwoRequestsAreFramedWithSequenceCountAndXor) {
  Io.NewOut(0x10);
  Line.Queue(AnswerFrame(1, 0, {}));
  EXPECT_EQ(Io.ComAction(200), 0);
  Io.NewOut(0x10);
  Io.AddOut(TWidth::TWORD, 0x1234);
  Line.Queue(AnswerFrame(2, 0, {}));
  EXPECT_EQ(Io.ComAction(200), 0);
  ASSERT_EQ(Line.Written.size(), 2u);
  EXPECT_EQ(Line.Written[0], (Bytes{0x1B, 0x01, 0x00, 0x00, 0x10, 0x0E, 0x04}));
  EXPECT_EQ(Line.Written[1], (Bytes{0x1B, 0x02, 0x02, 0x00, 0x10, 0x0E, 0x34, 0x12, 0x23}));
}

TEST_F(ComIoFixture, WidthsAreLittleEndianAndRequestIsKeptForResending) {
  Io.NewOut(0xF9);
  Io.AddOut(TWidth::TLONG, 0x08002000);
  Io.AddOut(TWidth::TWORD, 0xABCD);
  Io.AddOut(TWidth::TBYTE, 0x1FF);
  const std::uint8_t extra[] = {7, 8};
  Io.AddData(extra, 2);
  Line.Queue(AnswerFrame(1, 0, {}));
  Io.ComAction(500);
  // No NewOut comes before the second ComAction, so the same data must go out again, now under
  // sequence 2.
  Line.Queue(AnswerFrame(2, 0, {}));
  Io.ComAction(500);
  const Bytes data{0x00, 0x20, 0x00, 0x08, 0xCD, 0xAB, 0xFF, 7, 8};
  for (int k = 0; k < 2; ++k) {
    const Bytes& w = Line.Written[k];
    ASSERT_EQ(w.size(), data.size() + 7);
    EXPECT_EQ(w[1], k + 1);
    EXPECT_EQ(w[2], data.size());
    EXPECT_EQ(w[4], 0xF9);
    EXPECT_EQ(Bytes(w.begin() + 6, w.end() - 1), data);
  }
}

TEST_F(ComIoFixture, EmptyAnswerLeavesDataUntouched) {
  Io.InMsg.Data[0] = 0x55;
  Io.NewOut(0x10);
  Line.Queue({0x1B, 0x01, 0x00, 0x00, 0x00, 0x0E, 0x14});
  EXPECT_EQ(Io.ComAction(200), 0);
  EXPECT_EQ(Io.InMsg.Count, 0);
  EXPECT_EQ(Io.InMsg.Data[0], 0x55);
}

TEST_F(ComIoFixture, SequenceWrapsAfter255AndSurvivesReopeningAndFailures) {
  for (int k = 1; k <= 257; ++k) {
    Io.NewOut(0xA0);
    if (k == 100) Io.ConTest();  // reopening does not reset the sequence
    Io.ComAction(200);           // no answer: a failure does not touch it either
    // The number is a single byte: request 255 carries FF, 256 carries 0 and 257 carries 1.
    EXPECT_EQ(Line.Written.back()[1], k % 256) << "request " << k;
  }
}

TEST_F(ComIoFixture, ReadsFirstByteWithCallersTimeoutAndEveryOtherWith200) {
  Io.NewOut(0xF9);
  Line.Queue(AnswerFrame(1, 0, {1, 2}));
  EXPECT_EQ(Io.ComAction(500), 0);
  // Nine bytes arrive, six of header, two of data and the checksum: one wait of 500 and eight of
  // 200.
  EXPECT_EQ(Line.ReadTimeouts, (std::vector<int>{500, 200, 200, 200, 200, 200, 200, 200, 200}));
  EXPECT_EQ(Line.Events.back(), "discard");  // stale input goes before every request
}

// A 2-byte answer cut off after k bytes: which result each missing byte gives.
TEST_F(ComIoFixture, EveryMissingByteGivesItsResult) {
  // The index is the number of bytes that did arrive. A missing sixth byte (index 5) or checksum
  // (index 8) counts as a wrong checksum, -4; the other gaps after the first byte give -1.
  const std::vector<int> expected{-2, -1, -1, -1, -1, -4, -1, -1, -4};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    Io.NewOut(0xA3);
    // Seq holds the last number used, and failed requests advance it too.
    const Bytes full = AnswerFrame(static_cast<std::uint8_t>(Io.Seq + 1), 0, {0x4A, 0x01});
    Line.Queue(Bytes(full.begin(), full.begin() + static_cast<long>(k)));
    EXPECT_EQ(Io.ComAction(200), expected[k]) << "cut after " << k << " bytes";
  }
}

TEST_F(ComIoFixture, CorruptedFramesGiveTheirResults) {
  struct Case {
    const char* What;
    std::size_t Index;
    std::uint8_t Value;
    int Result;
  };
  const Case cases[] = {
      {"first byte not ESC", 0, 0x1C, -2},
      {"sixth byte not 0x0E", 5, 0x0F, -4},
      {"checksum wrong", 8, 0x00, -4},
  };
  for (const Case& c : cases) {
    Io.NewOut(0xA3);
    Bytes f = AnswerFrame(static_cast<std::uint8_t>(Io.Seq + 1), 0, {0x4A, 0x01});
    // Should the right byte happen to equal the replacement, one is added so that the frame really
    // differs.
    f[c.Index] = c.Value == f[c.Index] ? static_cast<std::uint8_t>(c.Value + 1) : c.Value;
    Line.Queue(f);
    EXPECT_EQ(Io.ComAction(200), c.Result) << c.What;
  }
}

TEST_F(ComIoFixture, WrongFirstByteIsNotResyncedAndLeavesInMsgAlone) {
  Io.NewOut(0xA0);
  Io.InMsg.Sequence = 77;
  Bytes f{0x00};
  const Bytes valid = AnswerFrame(1, 0, {9});
  f.insert(f.end(), valid.begin(), valid.end());
  Line.Queue(f);
  EXPECT_EQ(Io.ComAction(200), -2);
  EXPECT_EQ(Io.InMsg.Sequence, 77);
  // One read only: the valid frame behind the stray 00 is not searched for.
  EXPECT_EQ(Line.ReadTimeouts.size(), 1u);
}

TEST_F(ComIoFixture, WrongSequenceStopsAtOnceAndKeepsTheNumber) {
  Io.NewOut(0xA0);
  Line.Queue(AnswerFrame(9, 0, {1, 2, 3}));
  EXPECT_EQ(Io.ComAction(200), -3);
  EXPECT_EQ(Io.InMsg.Sequence, 9);
  // Ten bytes were queued and two read, ESC and the sequence number, which is stored before it is
  // compared.
  EXPECT_EQ(Line.Input.size(), 8u);  // the rest waits for the next discard
}

TEST_F(ComIoFixture, StatusByteIsTheResult) {
  Io.NewOut(0xF9);
  Line.Queue(AnswerFrame(1, 0xC3, {}));
  const int r = Io.ComAction(500);
  EXPECT_EQ(r, 195);
  EXPECT_EQ(TComIo::ErrToStr(r), "CRYPT ERROR");
}

TEST_F(ComIoFixture, AnswerAnnouncingMoreThan268BytesIsRefusedBeforeStoringAny) {
  Io.InMsg.Data.fill(0xEE);
  Io.NewOut(0xA0);
  Bytes f{0x1B, 0x01, 0x0D, 0x01, 0x00, 0x0E};  // 269 data bytes announced
  f.resize(f.size() + 270, 0x11);
  Line.Queue(f);
  EXPECT_EQ(Io.ComAction(200), -1);
  EXPECT_LE(Io.InMsg.Count, 268);
  EXPECT_EQ(Io.InMsg.Data[0], 0xEE);

  Io.NewOut(0xA0);  // exactly 268 is fine
  Bytes full(268, 0x22);
  Line.Queue(AnswerFrame(2, 0, full));
  EXPECT_EQ(Io.ComAction(200), 0);
  EXPECT_EQ(Io.InMsg.Count, 268);
  EXPECT_EQ(Io.InMsg.Data[267], 0x22);
}

TEST_F(ComIoFixture, RequestPastTheDataAreaIsRefusedWithoutWriting) {
  Io.NewOut(0xF9);
  Bytes block(262, 0xAA);
  Io.AddData(block.data(), 262);
  // 262 + 4 + 2 = 268 fills the data area exactly, so one more byte must throw by either method
  // and leave OutPos where it was.
  Io.AddOut(TWidth::TLONG, 0);
  Io.AddOut(TWidth::TWORD, 0);
  EXPECT_THROW(Io.AddOut(TWidth::TBYTE, 0), EComError);
  EXPECT_THROW(Io.AddData(block.data(), 1), EComError);
  EXPECT_EQ(Io.OutPos, 268);
  Bytes tooLong(269, 0xBB);
  Io.NewOut(0xF9);
  EXPECT_THROW(Io.AddData(tooLong.data(), 269), EComError);
  EXPECT_EQ(Io.OutPos, 0);
}

// Codes without a text become upper-case hex of at least two digits, negative ones as 32-bit two's
// complement: -5 gives FFFFFFFB.
TEST(ErrToStr, TextsAndHexFallback) {
  const std::pair<int, const char*> table[] = {
      {-1, "RECEIVE DATA CORRUPTED"},
      {-2, "NO ANSWER"},
      {-3, "WRONG SEQUENCE"},
      {-4, "WRONG CHECKSUM"},
      {192, "UNKNOWN COMMAND"},
      {193, "UNKNOWN FUNCTION"},
      {194, "WRONG PARAMETER COUNT"},
      {195, "CRYPT ERROR"},
      {196, "VALUE/RANGE ERROR"},
      {1, "01"},
      {197, "C5"},
      {200, "C8"},
      {255, "FF"},
      {-5, "FFFFFFFB"},
      {0x1234, "1234"},
  };
  for (auto& [code, text] : table)
    EXPECT_EQ(TComIo::ErrToStr(code), text) << code;
}

TEST(ComIoOpening, ConTestReopensAndRaisesRtsThenDtrAfter100ms) {
  TVirtualClock clock;
  kiv::test::TScriptedLine line{clock};
  TComIo io{line, clock, [] { return std::string("COM3"); }};
  io.ConTest();
  io.ConTest();
  // The second ConTest starts at 120 ms, after sleeps of 100 and 20, so its lines rise at 220.
  EXPECT_EQ(line.Events,
            (std::vector<std::string>{"open COM3 1197440", "rts on @100", "dtr on @100", "close",
                                      "open COM3 1197440", "rts on @220", "dtr on @220"}));
  EXPECT_EQ(clock.Sleeps, (std::vector<int>{100, 20, 100, 20}));
}

TEST(ComIoOpening, ConnectGivesA20msBreakAfter20ms) {
  TVirtualClock clock;
  kiv::test::TScriptedLine line{clock};
  TComIo io{line, clock, [] { return std::string("COM3"); }};
  io.Connect(1066368);
  EXPECT_EQ(line.Events,
            (std::vector<std::string>{"open COM3 1066368", "break on @20", "break off @40"}));
  io.DisConnect();
  io.DisConnect();  // harmless when closed
  EXPECT_FALSE(io.IsOpen());
}

TEST(ComIoOpening, FailedOpenLeavesPortClosedAndComActionSaysNotOpen) {
  TVirtualClock clock;
  kiv::test::TScriptedLine line{clock};
  line.FailOpen = true;
  TComIo io{line, clock, [] { return std::string(); }};
  EXPECT_THROW(
      {
        try {
          io.Connect(115200);
        } catch (const EComError& e) {
          EXPECT_STREQ(e.what(), "Unable to open com port (Error: 2)");
          // Thrown again so that EXPECT_THROW still sees it once the text is checked.
          throw;
        }
      },
      EComError);
  EXPECT_FALSE(io.IsOpen());
  io.NewOut(0xA0);
  try {
    io.ComAction(200);
    FAIL();
  } catch (const EComError& e) {
    EXPECT_STREQ(e.what(), "Port Not Open");
  }
}
