/*
 * Runs whole firmware updates against a simulated programmer and checks what reached its flash,
 * which commands it saw and what the window showed. TUpdate builds the bench, hands it an image
 * and loads it; a test then sets shift keys, callbacks or options and calls RunUpdate or
 * RunUpdateWith. The switches string plants faults and version numbers in the device. Afterwards
 * the tests read the device's journal and flash, the view's history, the clock's sleeps and the
 * returned outcome. Device, view and flash live as long as the fixture, so a second run on the
 * same fixture starts from what the first one left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "CarriedImage.h"
#include "ExitStatus.h"
#include "RunFixture.h"
#include "Sha256.h"

using namespace kiv;
using kiv::test::TRunFixture;

namespace {

// Added to the image start 8192 this gives the end offset in the carried record: 8192 + 18920 =
// 27112, or 0x0069E8.
constexpr std::size_t CarriedLength = 18920;

// Fixture for one programmer and one image. An empty image argument stands for the carried image,
// so a test cannot pass in a truly empty one. Without an fwversion switch the device reports 46
// against the image's 47, which is why a plain TUpdate takes the writing path.
struct TUpdate : TRunFixture {
  explicit TUpdate(const std::string& switches = "", std::vector<std::uint8_t> image = {})
      : TRunFixture(switches), Image(image.empty() ? CarriedImageBytes() : std::move(image)) {
    // The source has to be in place before LoadImageInfo asks for the image. It captures this, so
    // a TUpdate must stay where it was built: a copied or moved one would leave the lambda
    // pointing at the old object. Every call returns a fresh copy, so the image can be loaded
    // again in mid-run.
    Bench.ImageSource = [this] { return Image; };
    Bench.LoadImageInfo();
  }

  // Collects the target address of every write request, read little-endian from the first four
  // data bytes. Requests are counted whether or not they succeed: a refusal of the fifth block
  // gives five addresses here but only four in BlocksWritten.
  std::vector<std::uint32_t> BlockAddresses() const {
    std::vector<std::uint32_t> a;
    for (const auto& e : Device.Journal)
      if (e.Event == sim::TEvent::Request && e.Value == 0xF9) a.push_back(Le::Get32(e.Data.data()));
    return a;
  }
  // Flash index 8192 corresponds to device address 0x08002000, where the first block goes. Only
  // the image's own length is compared; the filler after a short last block is not looked at.
  bool FlashHoldsImage() const {
    return std::equal(Image.begin(), Image.end(), Device.Flash.begin() + 8192);
  }

  std::vector<std::uint8_t> Image;
};

// The carried image with another end offset in its record.
std::vector<std::uint8_t> WithFileSize(std::uint32_t fileSize) {
  auto bytes = CarriedImageBytes();
  // The record is stored scrambled inside the image, so it has to be decoded, changed and encoded
  // back into the same bytes.
  TBiosInfo info = UnscrambleRecord(bytes.data(), bytes.size());
  info.FileSize = fileSize;
  ScrambleRecord(bytes.data(), bytes.size(), info);
  return bytes;
}

}  // namespace

TEST(UpdateRun, WritesTheCarriedImageBlockByBlock) {
  TUpdate f;
  // The constructor has already loaded the image, so its version is known before any run. The
  // number holds tenths: 47 is shown as v4.7.
  EXPECT_EQ(f.Bench.RsBiosInfo.Version, 47);
  f.RunUpdate();

  EXPECT_TRUE(f.FlashHoldsImage());
  const auto blocks = f.BlockAddresses();
  ASSERT_EQ(blocks.size(), 74u);  // 18,920 bytes: 73 full blocks and a short one
  // The last of the 74 addresses is 0x08002000 + 73 * 256 = 0x08006900.
  for (std::size_t k = 0; k < blocks.size(); ++k)
    EXPECT_EQ(blocks[k], 0x08002000u + 256 * k);

  const auto first = std::find_if(f.Device.Journal.begin(), f.Device.Journal.end(),
                                  [](const auto& e) { return e.Value == 0xF9; });
  // 262 bytes are a header of 6, starting with the four address bytes, and 256 bytes of image
  // data.
  ASSERT_EQ(first->Data.size(), 262u);
  EXPECT_TRUE(std::equal(first->Data.begin() + 6, first->Data.end(), f.Image.begin()));
  // The last block carries the image's last 232 bytes, then erased flash.
  const auto last = std::find_if(f.Device.Journal.rbegin(), f.Device.Journal.rend(),
                                 [](const auto& e) { return e.Value == 0xF9; });
  EXPECT_TRUE(
      std::equal(last->Data.begin() + 6, last->Data.begin() + 6 + 232, f.Image.end() - 232));
  EXPECT_TRUE(std::all_of(last->Data.end() - 24, last->Data.end(),
                          [](std::uint8_t b) { return b == 0xFF; }));

  EXPECT_EQ(f.Openings(), (std::vector<std::uint32_t>{1066368}));
  // The second 0xF3, after the blocks, is the repeated version read; 0xF1 is the restart and must
  // come last.
  std::vector<std::uint8_t> expectedCommands{0xF2, 0xF3, 0xF5};
  expectedCommands.insert(expectedCommands.end(), 74, 0xF9);
  expectedCommands.insert(expectedCommands.end(), {0xF3, 0xF1});
  EXPECT_EQ(f.Commands(), expectedCommands);
  EXPECT_EQ(f.Device.Restarts, 1);
  EXPECT_FALSE(f.Line.IsOpen());

  EXPECT_EQ(f.View.ProgressMin, 0);
  EXPECT_EQ(f.View.ProgressMax, 18920);
  // One entry before the blocks, one for each of the 74 blocks and one for the reset at the end.
  // Progress counts whole blocks, so the last step is 74 * 256 = 18944 although the image has
  // 18920 bytes.
  ASSERT_EQ(f.View.ProgressHistory.size(), 1u + 74 + 1);
  EXPECT_EQ(f.View.ProgressHistory[1], 256);
  EXPECT_EQ(f.View.ProgressHistory[74], 18944);  // beyond the maximum: the bar shows full
  EXPECT_EQ(f.View.Progress, 0);
  EXPECT_EQ(f.View.StatusHistory, (std::vector<std::string>{"Connecting...", "Update...", "OK"}));
  EXPECT_EQ(f.View.Version, "v4.7");  // read again after the write
  EXPECT_EQ(f.View.Serial, "KP-000123");
  EXPECT_TRUE(f.View.Messages.empty());
  EXPECT_TRUE(f.View.Enabled[TControl::butStart]);
  EXPECT_TRUE(f.View.Enabled[TControl::cbPort]);
  EXPECT_TRUE(f.View.Enabled[TControl::ButExit]);

  // Waits: break pulse, settle, key, 25 ms after each block, restart.
  std::vector<int> waits{20, 20, 100, 200};
  waits.insert(waits.end(), 74, 25);
  waits.push_back(200);
  EXPECT_EQ(f.Clock.Sleeps, waits);
}

TEST(UpdateRun, EqualVersionsOnlyRestartUnlessLeftShiftIsHeld) {
  for (bool shift : {false, true}) {
    TUpdate f("fwversion=47");
    f.View.LeftShift = shift;
    f.RunUpdate();
    // Shift forces the write despite equal versions, so this pass ends like a normal update. The
    // checks below the branch belong to the pass without shift.
    if (shift) {
      EXPECT_EQ(f.BlockAddresses().size(), 74u);
      EXPECT_EQ(f.View.Status, "OK");
      continue;
    }
    EXPECT_EQ(f.Commands(), (std::vector<std::uint8_t>{0xF2, 0xF3, 0xF1}));
    ASSERT_EQ(f.View.Messages.size(), 1u);
    const auto& m = f.View.Messages[0];
    EXPECT_EQ(m.Text, "Firmware is up to date\r\nFirmware ist auf dem aktuellen Stand");
    EXPECT_EQ(m.Type, mtInformation);
    EXPECT_EQ(m.Caption, "INFO");
    EXPECT_TRUE(m.Beep);
    EXPECT_EQ(f.View.Status, "");
    EXPECT_TRUE(f.View.ProgressHistory.empty());
    // No 25 ms block waits, and one 200 ms wait fewer than in a run that writes.
    EXPECT_EQ(f.Clock.Sleeps, (std::vector<int>{20, 20, 100, 200}));
    EXPECT_FALSE(f.Line.IsOpen());
  }
}

// The window's left Shift key counts as it is when the versions are compared, not at the click.
TEST(UpdateRun, TheForceIsAskedWhenTheVersionsAreCompared) {
  TUpdate f("fwversion=47");
  std::vector<std::vector<std::uint8_t>> asked;
  // The callback stores the commands sent so far each time it is asked. A single entry of 0xF2,
  // 0xF3 therefore proves two things: it was asked exactly once, and after the version was read
  // but before anything else was sent.
  f.RunUpdateWith({{}, [&] {
                     asked.push_back(f.Commands());
                     return false;
                   }});
  EXPECT_EQ(asked, (std::vector<std::vector<std::uint8_t>>{{0xF2, 0xF3}}));
  // Different versions write without asking.
  TUpdate g("fwversion=46");
  // The callback records a test failure if it is called at all; the comma operator then still
  // supplies the bool it must return.
  g.RunUpdateWith({{}, [&] { return ADD_FAILURE(), true; }});
  EXPECT_EQ(g.BlockAddresses().size(), 74u);
}

// A run's duration is its own work: the dialog at its end waits for the technician, not for the
// programmer.
TEST(UpdateRun, TheDurationEndsBeforeTheDialog) {
  for (const char* switches : {"fwversion=47", "silence@F3"}) {
    SCOPED_TRACE(switches);
    TUpdate f(switches);
    // The dialog advances the fixture's clock by 39 seconds. If that time were counted, the
    // duration would break the 1000 ms limit below by far.
    f.View.OnMessage = [&] { f.Clock.Sleep(39'000); };
    const TUpdateOutcome out = f.RunUpdate();
    ASSERT_EQ(f.View.Messages.size(), 1u);
    EXPECT_GT(out.DurationMs, 0);
    EXPECT_LT(out.DurationMs, 1000);
  }
  TRunFixture t("silence@A0");
  t.View.OnMessage = [&] { t.Clock.Sleep(39'000); };
  EXPECT_EQ(t.RunTest().DurationMs, 500 + 100 + 100 + 20 + 200);  // the waits up to the failure
}

// Without the downgrade policy any difference in version leads to a write, so 50 on the device is
// replaced by 47.
TEST(UpdateRun, ANewerProgrammerIsWrittenToo) {
  TUpdate f("fwversion=50");
  f.RunUpdate();

  EXPECT_TRUE(f.FlashHoldsImage());
  EXPECT_EQ(f.View.Status, "OK");
}

// With the downgrade policy, a programmer running newer firmware than the image is left as it
// is: nothing is written, it is restarted and the verdict says so. Equal and older ones are
// treated as without it.
TEST(UpdateRun, NoDowngradeKeepsANewerProgrammer) {
  // The cases sit on both sides of the image's version 47, with 48 as the closest newer one.
  const struct {
    const char* Switches;
    TUpdateVerdict Verdict;
    bool Written;
  } cases[] = {
      {"fwversion=50", TUpdateVerdict::NewerKept, false},
      {"fwversion=48", TUpdateVerdict::NewerKept, false},
      {"fwversion=47", TUpdateVerdict::UpToDate, false},
      {"fwversion=46", TUpdateVerdict::Written, true},
  };
  for (const auto& c : cases) {
    TUpdate f(c.Switches);
    TRunOptions options = f.Options();
    options.NoDowngrade = true;
    const TUpdateOutcome out = f.RunUpdateWith(options);
    EXPECT_EQ(out.Verdict, c.Verdict) << c.Switches;
    EXPECT_EQ(f.FlashHoldsImage(), c.Written) << c.Switches;
    EXPECT_EQ(f.BlockAddresses().empty(), !c.Written) << c.Switches;
    if (c.Verdict == TUpdateVerdict::NewerKept) {
      EXPECT_EQ(out.BlocksWritten, 0);
      // The version is not read again when nothing was written, so there is no value for
      // afterwards. Keeping the newer firmware still counts as success in the exit status.
      EXPECT_EQ(out.VersionAfter, std::nullopt);
      EXPECT_EQ(f.Commands().back(), BootCmd::Restart);
      EXPECT_EQ(ExitStatus(out), 0);
    }
  }
}

// An image from outside is checked whole before anything is sent; the carried one passes.
TEST(UpdateRun, AnImageIsCheckedWholeBeforeItIsWritten) {
  const auto carried = CarriedImageBytes();
  // Gives a copy of the carried image in which the record alone was changed, so each case below
  // departs from a good image at one field.
  const auto withRecord = [&](auto change) {
    auto bytes = carried;
    TBiosInfo info = UnscrambleRecord(bytes.data(), bytes.size());
    change(info);
    ScrambleRecord(bytes.data(), bytes.size(), info);
    return bytes;
  };
  auto damaged = carried;
  // Byte 1000 lies behind the record, which ends at 288, and the length stays the same, so the CRC
  // is what must catch this flipped bit.
  damaged[1000] ^= 1;
  auto padded = carried;
  // 18920 + 24 = 18944 = 74 * 256. The record's end offset stays as it was, but the CRC is taken
  // again over the padded length, so filler up to the block boundary is accepted. The case with
  // 300 surplus bytes is refused: 18620 bytes round up to 18688, still short of 18920.
  padded.resize(carried.size() + 24, 0xFF);  // up to the end of its last block
  TBiosInfo paddedInfo = UnscrambleRecord(padded.data(), padded.size());
  paddedInfo.FileCrc = ImageCrc(padded.data(), padded.size());
  ScrambleRecord(padded.data(), padded.size(), paddedInfo);
  const std::string hash = Sha256Hex(carried.data(), carried.size());
  std::string upper = hash;
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // An empty Sha256 means no hash is asked for. Reason is compared as a prefix, which lets the
  // damaged case leave out the CRC values.
  const struct {
    const char* What;
    std::vector<std::uint8_t> Bytes;
    std::string Sha256;
    std::string Reason;  // empty: it may be written
  } cases[] = {
      {"carried", carried, "", ""},
      {"carried, hash given in capitals", carried, upper, ""},
      {"padded to its last block", padded, "", ""},
      {"another hash", carried, std::string(64, '0'),
       "its SHA-256 is " + hash + ", not " + std::string(64, '0')},
      {"empty", {}, "", "0 bytes are too short for an image: its record ends at 288"},
      {"cut in its record",
       {carried.begin(), carried.begin() + 287},
       "",
       "287 bytes are too short for an image: its record ends at 288"},
      {"another type", withRecord([](TBiosInfo& i) { i.SysCode = 0x1234; }), "",
       "its record names system code 0x1234, not the programmer's 0x4580 (not an image of this "
       "programmer, or not an image)"},
      {"erased version", withRecord([](TBiosInfo& i) { i.Version = 0xFF; }), "",
       "its record's version 0xFF is no firmware version"},
      {"version 0", withRecord([](TBiosInfo& i) { i.Version = 0; }), "",
       "its record's version 0x00 is no firmware version"},
      {"control bytes in its info", withRecord([](TBiosInfo& i) { i.ProgInfo[3] = 0x1B; }), "",
       "its record's info text holds control bytes"},
      {"ends before it starts", withRecord([](TBiosInfo& i) { i.FileSize = 0x2000; }), "",
       "its record's end offset 0x002000 lies at or below the image's start 0x002000"},
      {"longer than its record says", withRecord([](TBiosInfo& i) { i.FileSize -= 300; }), "",
       "its record's end offset 0x0068BC wants 18620 bytes, the file has 18920"},
      {"shorter than its record says", withRecord([](TBiosInfo& i) { i.FileSize += 1; }), "",
       "its record's end offset 0x0069E9 wants 18921 bytes, the file has 18920"},
      {"damaged", damaged, "", "its CRC is "},
  };
  for (const auto& c : cases) {
    const auto why = CheckImage(c.Bytes, c.Sha256);
    if (c.Reason.empty()) {
      EXPECT_EQ(why, std::nullopt) << c.What;
    } else {
      ASSERT_TRUE(why) << c.What;
      EXPECT_EQ(why->substr(0, c.Reason.size()), c.Reason) << c.What;
    }
  }
}

TEST(UpdateRun, EndOffsets) {
  {  // equal to 8192: nothing to write, but the version is read again and the programmer restarts
    // The run accepts an end offset equal to the start, whereas CheckImage refuses it.
    TUpdate f("", WithFileSize(8192));
    f.RunUpdate();
    EXPECT_TRUE(f.BlockAddresses().empty());
    EXPECT_EQ(f.Commands(), (std::vector<std::uint8_t>{0xF2, 0xF3, 0xF5, 0xF3, 0xF1}));
    EXPECT_EQ(f.View.Status, "OK");
  }
  {  // below 8192: fails before any block
    TUpdate f("", WithFileSize(8191));
    f.RunUpdate();
    EXPECT_TRUE(f.BlockAddresses().empty());
    ASSERT_EQ(f.View.Messages.size(), 1u);
    EXPECT_EQ(f.View.Messages[0].Text,
              "Invalid firmware image\r\nEnd offset 0x001FFF lies below the image start 0x002000");
    EXPECT_EQ(f.View.Status, "");
  }
  {  // the top byte of FileSize is no part of the end offset
    // Only the low 24 bits count: 0x002200 - 0x002000 = 512 bytes, which is two blocks.
    TUpdate f("", WithFileSize(0xAB000000 | (8192 + 512)));
    f.RunUpdate();
    EXPECT_EQ(f.BlockAddresses().size(), 2u);
  }
}

TEST(UpdateRun, FailuresShowTheirText) {
  struct Case {
    const char* Switches;
    std::string Text;
    std::size_t Blocks;
  };
  // The part after @ names the command that fails and #n picks its nth request. The second 0xF3
  // comes after the write, so that case fails with all 74 blocks sent.
  const Case cases[] = {
      {"silence@F2", "KIV-PROG not found", 0},
      {"status:192@F2", "KIV-PROG not found", 0},
      {"xsum@F3", "Error Reading System-Data\r\nWRONG CHECKSUM", 0},
      {"status:193@F5", "Error Reading System-Data\r\nUNKNOWN FUNCTION", 0},
      {"status:196@F9#5", "Error writing Flash\r\nVALUE/RANGE ERROR", 5},
      {"late:501@F9#2", "Error writing Flash\r\nNO ANSWER", 2},
      {"seq@F3#2", "Error Reading System-Data\r\nWRONG SEQUENCE", 74},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Switches);
    TUpdate f(c.Switches);
    f.RunUpdate();
    ASSERT_EQ(f.View.Messages.size(), 1u);
    EXPECT_EQ(f.View.Messages[0].Text, c.Text);
    EXPECT_EQ(f.View.Messages[0].Caption, "Error");
    EXPECT_EQ(f.View.Messages[0].StatusWhileShown, "ERROR");
    EXPECT_EQ(f.View.Status, "");
    EXPECT_EQ(f.View.Progress, 0);
    EXPECT_EQ(f.BlockAddresses().size(), c.Blocks);
    EXPECT_EQ(f.Device.Restarts, 0);  // no restart after a failure
    EXPECT_FALSE(f.Line.IsOpen());
    EXPECT_TRUE(f.View.Enabled[TControl::butStart]);
  }
}

// By the time the restart is refused the image is written and its version read back, so the error
// is not shown, unlike the failures above.
TEST(UpdateRun, AFailingRestartAfterTheWriteStillEndsOk) {
  TUpdate f("status:200@F1");
  f.RunUpdate();
  EXPECT_EQ(f.View.Status, "OK");
  EXPECT_TRUE(f.View.Messages.empty());
}

TEST(UpdateRun, ShortAndLongBootInfoAnswers) {
  TUpdate f("bootlen=10");
  // The run does not clear this buffer first. A ten-byte answer fills SysId but does not reach
  // Snr, so the old serial shows through.
  f.Bench.BufBootInfo.Snr = {'O', 'L', 'D'};
  f.RunUpdate();
  EXPECT_EQ(f.View.Serial, "OLD");  // bytes beyond a short answer keep their contents
  EXPECT_EQ(f.Bench.BufBootInfo.SysId, 0x00045800u);

  TUpdate g("bootlen=60");
  g.RunUpdate();
  EXPECT_EQ(g.View.Serial, "KP-000123");
  EXPECT_EQ(g.View.Status, "OK");
}

TEST(UpdateRun, AnUpdateCutOffAtAnyBlockIsMendedByTheNextRun) {
  for (int k = 1; k <= 74; ++k) {
    TUpdate f("silence@F9#" + std::to_string(k));
    f.RunUpdate();
    ASSERT_EQ(f.View.Messages.size(), 1u) << k;
    // The device keeps its half-written flash; only the planted fault is removed for the second
    // run.
    f.Device.Config.LinkFaults.clear();
    f.RunUpdate();
    // A silenced last block was written all the same: then the image is complete already.
    if (k < 74) {
      // Only a run that has written shows OK; an up-to-date one leaves the status empty. So this
      // also proves that an incomplete image is not taken for version 47.
      EXPECT_EQ(f.View.Status, "OK") << k;
    } else {
      EXPECT_EQ(f.View.Messages.back().Type, mtInformation);
    }
    EXPECT_TRUE(f.FlashHoldsImage()) << k;
  }
}

TEST(UpdateRun, TheRunKeepsItsImageWhileTheWindowLoadsAnother) {
  TUpdate f;
  int loads = 0;
  f.View.OnPump = [&] {
    if (loads++ < 3) f.Bench.LoadImageInfo();  // a tab switch while the run pumps
  };
  // Kept for comparing addresses only and never dereferenced, since the image may be gone once the
  // window has loaded another.
  const TImage* started = f.Bench.rs.get();
  f.RunUpdate();
  EXPECT_NE(f.Bench.rs.get(), started);
  EXPECT_TRUE(f.FlashHoldsImage());
}

TEST(UpdateRun, AnUnpluggedProgrammerEndsTheRunAndTheNextRunWritesItAll) {
  TUpdate f("unplug@F9#30");
  f.RunUpdate();
  ASSERT_EQ(f.View.Messages.size(), 1u);
  EXPECT_EQ(f.View.Messages[0].Text, "ReadFile function failed (Error: 5)");
  EXPECT_FALSE(f.Line.IsOpen());
  // The fault settings are not cleared here: the unplugging happens once and does not hit the
  // second run.
  f.RunUpdate();
  EXPECT_EQ(f.View.Status, "OK");
  EXPECT_TRUE(f.FlashHoldsImage());
}

TEST(UpdateRun, TheOutcomeSaysWhatWasWritten) {
  struct Case {
    const char* Switches;
    bool Shift;
    TUpdateVerdict Verdict;
    std::optional<std::uint8_t> After;
    int Blocks;
    bool Forced;
    std::string FailureText;
  };
  const Case cases[] = {
      {"", false, TUpdateVerdict::Written, 47, 74, false, ""},
      {"fwversion=47", false, TUpdateVerdict::UpToDate, std::nullopt, 0, false, ""},
      {"fwversion=47", true, TUpdateVerdict::Written, 47, 74, true, ""},
      {"status:196@F9#5", false, TUpdateVerdict::Failed, std::nullopt, 4, false,
       "Error writing Flash\r\nVALUE/RANGE ERROR"},
  };
  const auto start = std::chrono::system_clock::time_point(std::chrono::hours(500'000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Switches);
    TUpdate f(c.Switches);
    f.View.LeftShift = c.Shift;
    // The start time comes from this fixed wall clock, while the duration comes from the simulated
    // clock that counts the waits.
    f.Bench.WallClock = [&] { return start; };
    const TUpdateOutcome out = f.RunUpdate();
    EXPECT_EQ(out.Verdict, c.Verdict);
    EXPECT_EQ(out.Port, "SIM");
    EXPECT_EQ(out.StartedAt, start);
    EXPECT_EQ(out.DurationMs, f.Clock.Now);
    EXPECT_EQ(out.Serial, "KP-000123");
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    EXPECT_EQ(out.VersionBefore, c.Switches == std::string("fwversion=47") ? 47 : 46);
    EXPECT_EQ(out.VersionAfter, c.After);
    EXPECT_EQ(out.CarriedVersion, 47);
    EXPECT_EQ(out.CarriedInfo, f.View.FirmwareInfo);
    EXPECT_EQ(out.CarriedEndOffset, 8192u + CarriedLength);
    EXPECT_EQ(out.BlocksTotal, c.Verdict == TUpdateVerdict::UpToDate ? 0 : 74);
    EXPECT_EQ(out.BlocksWritten, c.Blocks);
    EXPECT_EQ(out.Forced, c.Forced);
    EXPECT_EQ(out.FailureText, c.FailureText);
  }
  TUpdate silent("silence@F2");
  const TUpdateOutcome out = silent.RunUpdate();
  EXPECT_EQ(out.FailureText, "KIV-PROG not found");
  // The run failed at its first command, so serial and version were never read and stay without a
  // value.
  EXPECT_FALSE(out.Serial);
  EXPECT_FALSE(out.VersionBefore);
}

// A stop is looked at after each acknowledged block only: the run closes the port at once, with
// no restart and no dialog, and the next run mends the flash.
TEST(UpdateRun, AStopEndsTheWriteAfterAnAcknowledgedBlock) {
  for (int at : {1, 30, 74}) {
    SCOPED_TRACE(at);
    TUpdate f;
    int asked = 0;
    // The counter matches the number of acknowledged blocks, since the question comes once after
    // each. With 74 the stop still wins after the last block: no second version read and no
    // restart follow.
    f.Bench.StopRequested = [&] { return ++asked == at; };
    const TUpdateOutcome out = f.RunUpdate();
    EXPECT_EQ(out.Verdict, TUpdateVerdict::Interrupted);
    EXPECT_EQ(out.FailureText, "Interrupted");
    EXPECT_EQ(out.FailureKind, TFailureKind::Interrupted);
    EXPECT_EQ(out.BlocksWritten, at);
    EXPECT_FALSE(out.VersionAfter);
    EXPECT_EQ(f.BlockAddresses().size(), static_cast<std::size_t>(at));
    EXPECT_EQ(f.Commands().back(), 0xF9);
    EXPECT_EQ(f.Device.Restarts, 0);
    EXPECT_FALSE(f.Line.IsOpen());
    EXPECT_TRUE(f.View.Messages.empty());
    EXPECT_EQ(f.View.Status, "");
    EXPECT_EQ(f.View.Progress, 0);
    EXPECT_TRUE(f.View.Enabled[TControl::butStart]);

    // Stopped after the last block, the image is complete already.
    f.Bench.StopRequested = nullptr;
    EXPECT_EQ(f.RunUpdate().Verdict, at < 74 ? TUpdateVerdict::Written : TUpdateVerdict::UpToDate);
    EXPECT_TRUE(f.FlashHoldsImage());
  }
}
