#include <gtest/gtest.h>

#include "CarriedImage.h"
#include "Crypt.h"
#include "EventLog.h"
#include "Format.h"
#include "Image.h"
#include "ScriptedLine.h"
#include "Workbench.h"

using namespace kiv;

TEST(Format, VoltsRoundHalvesUp) {
  const std::pair<std::uint16_t, const char*> table[] = {
      {0, "0.0"}, {330, "3.3"},   {334, "3.3"},   {335, "3.4"},     {412, "4.1"}, {5, "0.1"},
      {4, "0.0"}, {1331, "13.3"}, {1199, "12.0"}, {65535, "655.4"}, {115, "1.2"}, {499, "5.0"}};
  for (auto [cv, text] : table)
    EXPECT_EQ(FormatVolts(cv), text) << cv;
}

TEST(Format, VersionAndTitle) {
  EXPECT_EQ(VersionText(0), "v0.0");
  EXPECT_EQ(VersionText(7), "v0.7");
  EXPECT_EQ(VersionText(47), "v4.7");
  EXPECT_EQ(VersionText(255), "v25.5");
  EXPECT_EQ(TWorkbench::TitleFor(0), "KIV-PROG Tool v0.0.5");
  EXPECT_EQ(TWorkbench::TitleFor(47), "KIV-PROG Tool v4.7.5");
  EXPECT_EQ(TWorkbench::TitleFor(255), "KIV-PROG Tool v25.5.5");
}

TEST(Format, SixteenByteTexts) {
  TText16 full;
  full.fill('A');
  EXPECT_EQ(Text16(full), std::string(16, 'A'));
  TText16 empty{};
  empty[1] = 'B';
  EXPECT_EQ(Text16(empty), "");
  TText16 ansi{'K', 0xFC, 0x80, 0x81, 0};  // ü, the euro sign, an unassigned code
  EXPECT_EQ(Text16(ansi), "K\xC3\xBC\xE2\x82\xAC\xC2\x81");
}

TEST(Format, TerminalTextEscapesWhatATerminalWouldActOn) {
  const std::pair<std::string, std::string> cases[] = {
      {"KP-000123", "KP-000123"},
      // A title, a cleared screen and a line of its own: one line, nothing for the terminal.
      {"X\x1b]0;pwn\x07\x1b[2J\nOK", "X\\x1b]0;pwn\\x07\\x1b[2J\\x0aOK"},
      {std::string("A\0B\r\t\x7f", 6), "A\\x00B\\x0d\\x09\\x7f"},
      // Printable UTF-8 stays, a no-break space (U+00A0) just past the C1 controls too.
      {"\xC2\xB5V \xE2\x82\xAC \xF0\x9F\x94\x8C \xC2\xA0",
       "\xC2\xB5V \xE2\x82\xAC \xF0\x9F\x94\x8C \xC2\xA0"},
      {"\xC2\x80|\xC2\x9B|\xC2\x9F", "\\u0080|\\u009b|\\u009f"},
      // Bytes that are not UTF-8: 8-bit CSI, Latin-1, cut short, overlong, surrogate, too high.
      {"\x9BK", "\\x9bK"},
      {"\xB5V", "\\xb5V"},
      {"\xE2\x82-", "\\xe2\\x82-"},
      {"\xC0\x80", "\\xc0\\x80"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xF5", "\\xf5"},
      // A backslash stays: a path reads as written.
      {"C:\\x1b\\Line3", "C:\\x1b\\Line3"},
      // The way in from the device: its 16 bytes read as Windows-1252, where 0x9D has no
      // character of its own and stays the C1 control U+009D.
      {Text16(TText16{'X', 0x1B, 0x9D, 0}), "X\\x1b\\u009d"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(TerminalText(in), out) << out;

  // Whatever comes in, nothing that a terminal acts on comes out.
  for (int b = 0; b < 256; ++b)
    for (const std::string& in : {std::string(1, char(b)), "\xC2" + std::string(1, char(b))}) {
      const std::string shown = TerminalText(in);
      for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto c = static_cast<unsigned char>(shown[i]);
        EXPECT_FALSE(c < 0x20 || c == 0x7F) << b;
        if (c == 0xC2 && i + 1 < shown.size()) {
          EXPECT_GE(static_cast<unsigned char>(shown[i + 1]), 0xA0) << b;
        }
      }
    }
}

TEST(Crypt, Crc32WordsOfOneWord) {
  const std::uint8_t word[] = {0x78, 0x56, 0x34, 0x12};  // 0x12345678, little-endian
  EXPECT_EQ(Crc32Words(word, 4), 0xDF8A8A2Bu);
  EXPECT_EQ(Crc32Words(word, 0), 0xFFFFFFFFu);
}

TEST(Crypt, KeyWordIsTheLowHalfOfTheThirdEntry) {
  const std::array<std::uint8_t, 12> challenge{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const TCryptEntries crypt = DeriveCrypt(challenge);
  // Entry 2 is the CRC over the words c2, c0 ^ c1, c1 + c2.
  std::uint8_t bytes[12];
  Le::Put32(bytes, 0x0C0B0A09);
  Le::Put32(bytes + 4, 0x04030201 ^ 0x08070605);
  Le::Put32(bytes + 8, 0x08070605 + 0x0C0B0A09);
  const std::uint32_t entry2 = Crc32Words(bytes, 12);
  EXPECT_EQ(crypt[2][0], entry2 >> 16);
  EXPECT_EQ(crypt[2][1], entry2 & 0xFFFF);
  EXPECT_EQ(KeyWord(crypt), entry2 & 0xFFFF);
  EXPECT_NE(KeyWord(DeriveCrypt({})), KeyWord(crypt));
}

// The derivation is shared with the programmer's boot loader and with the stand-in, so a change
// to it would pass every run against the stand-in and fail on every real programmer. Its
// results are pinned here as computed once; a challenge with every bit set and one whose words
// carry over in c1 + c2 and borrow in c2 - c0 cover the combined words' wrap-around.
TEST(Crypt, GoldenTableOfChallengesEntriesAndKeyWords) {
  struct Case {
    std::array<std::uint8_t, 12> Challenge;
    TCryptEntries Entries;  // {high, low} halves
    std::uint16_t Key;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       {{{0x099C, 0x5421}, {0x099C, 0x5421}, {0x099C, 0x5421}, {0x099C, 0x5421}}},
       0x5421},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       {{{0xAE00, 0x6622}, {0x6904, 0xBB59}, {0xC3C5, 0xC0CC}, {0x2995, 0x88F5}}},
       0xC0CC},
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B},
       {{{0xEAD5, 0x6648}, {0x37EB, 0x989B}, {0x1040, 0x0D26}, {0x761C, 0xAFF5}}},
       0x0D26},
      {{0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A, 0x01, 0x00, 0x00, 0x80},
       {{{0xBC52, 0x1695}, {0xDF25, 0x4E65}, {0x8ECB, 0x7570}, {0x7771, 0x2F74}}},
       0x7570},
      {{0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0xFF},
       {{{0x81BE, 0xD731}, {0x998A, 0xF847}, {0xB5F7, 0xEBE3}, {0x65F6, 0x1D9A}}},
       0xEBE3},
  };
  for (const Case& c : cases) {
    const TCryptEntries entries = DeriveCrypt(c.Challenge);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(entries[k][0], c.Entries[k][0]) << "entry " << k << " high, key " << c.Key;
      EXPECT_EQ(entries[k][1], c.Entries[k][1]) << "entry " << k << " low, key " << c.Key;
    }
    EXPECT_EQ(KeyWord(entries), c.Key);
  }
}

TEST(Image, TheCarriedImageAndItsRecord) {
  const auto bytes = CarriedImageBytes();
  ASSERT_EQ(bytes.size(), 18920u);
  const TBiosInfo info = UnscrambleRecord(bytes.data(), bytes.size());
  EXPECT_EQ(info.Version, 47);
  EXPECT_EQ(info.EndOffset(), 8192u + 18920u);
  EXPECT_EQ(info.SysCode, 0x4580);
  EXPECT_EQ(Text16(info.ProgInfo), "KIV-PROG FW 4.7");
  EXPECT_EQ(info.FileCrc, ImageCrc(bytes.data(), bytes.size()));
}

TEST(Image, UnscramblingFollowsTheKeyRows) {
  // With key rows of zero, byte i is stored as rec[i] + (i + subtrahend) - (i + addend).
  std::vector<std::uint8_t> image(300, 0);
  image[256] = 0x10;
  image[257] = 0x00;
  const TBiosInfo r = UnscrambleRecord(image.data(), image.size());
  const auto b = r.ToBytes();
  EXPECT_EQ(b[0], static_cast<std::uint8_t>(0x10 + 0 + 0x5A - (0 + 0x3C)));
  EXPECT_EQ(b[1], static_cast<std::uint8_t>(0x00 + 1 + 0x5A - (1 + 0x3C)));
  // A key row byte takes part once in each of its XOR steps.
  image[192 + 5] = 0x80;  // key row 1 only
  EXPECT_EQ(UnscrambleRecord(image.data(), image.size()).ToBytes()[5],
            static_cast<std::uint8_t>((0x5A - 0x3C) ^ 0x80));
}

TEST(Image, ScrambleRoundTripAndShortImages) {
  TBiosInfo rec;
  rec.Version = 255;
  rec.FileSize = 0xAB002000;
  rec.ProgInfo.fill('x');
  std::vector<std::uint8_t> image(400);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(i * 31);
  ScrambleRecord(image.data(), image.size(), rec);
  const TBiosInfo back = UnscrambleRecord(image.data(), image.size());
  EXPECT_EQ(back.ToBytes(), rec.ToBytes());
  EXPECT_EQ(back.EndOffset(), 0x2000u);  // the top byte is no part of the end offset

  // A short image gives 0xFF where the record's sources are missing, and reads nothing past it.
  const TBiosInfo cut = UnscrambleRecord(image.data(), 260);
  const auto cb = cut.ToBytes();
  EXPECT_EQ(cb[3], back.ToBytes()[3]);
  EXPECT_EQ(cb[4], 0xFF);
  EXPECT_EQ(UnscrambleRecord(image.data(), 10).ToBytes()[0], 0xFF);
}

TEST(Image, BlocksPastTheImageAreErasedFlash) {
  const TImagePtr image = MakeImage(std::vector<std::uint8_t>(300, 0x11));
  const auto second = ImageBlock(*image, 8192 + 256);
  EXPECT_EQ(second[43], 0x11);
  EXPECT_EQ(second[44], 0xFF);
  EXPECT_EQ(ImageBlock(*image, 8192 + 512)[0], 0xFF);
}

TEST(Image, RecipeErrorsNameTheLine) {
  EXPECT_THROW(ParseRecipe("version = 300\n"), std::runtime_error);
  EXPECT_THROW(ParseRecipe("colour = blue\n"), std::runtime_error);
  EXPECT_THROW(ParseRecipe("info = seventeen chars!!\n"), std::runtime_error);
  EXPECT_THROW(ParseRecipe("length = 100\n"), std::runtime_error);
  const TImageRecipe r = ParseRecipe("# comment\nlength = 400 # bytes\nfileCrc = 0x1234\n");
  EXPECT_EQ(r.Length, 400u);
  EXPECT_FALSE(r.ComputeCrc);
  EXPECT_EQ(r.Record.FileCrc, 0x1234);
}

TEST(LoadImageInfo, HoldsOneImageAndSetsTheLabelsEachTime) {
  TVirtualClock clock;
  test::TScriptedLine line{clock};
  TComIo io{line, clock, [] { return std::string(); }};
  test::TEventLog log;
  TWorkbench wb{log, io, clock};
  wb.ImageSource = CarriedImageBytes;
  wb.LoadImageAndTitle();
  EXPECT_EQ(wb.ProgTitle, "KIV-PROG Tool v4.7.5");
  std::weak_ptr<const TImage> first = wb.rs;
  for (int k = 0; k < 5; ++k) {
    log.Events.clear();
    wb.LoadImageInfo();
    const auto told = log.Of(TRunEvent::TKind::Image);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].Text, "v4.7");
    EXPECT_EQ(told[0].Detail, "KIV-PROG FW 4.7");
  }
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(wb.rs.use_count(), 1);

  wb.ImageSource = []() -> std::vector<std::uint8_t> { throw std::runtime_error("gone"); };
  EXPECT_THROW(wb.LoadImageInfo(), std::runtime_error);
  EXPECT_EQ(wb.RsBiosInfo.Version, 0xFF);
}
