#include "UpdateRun.h"

#include <algorithm>

#include "Crypt.h"
#include "Format.h"

namespace kiv {

namespace {

constexpr int BootSettleMs = 100;    // after the boot loader's opening
constexpr int RestartPauseMs = 200;  // after the restart command
constexpr int KeyPauseMs = 200;      // after the key was derived
constexpr int BlockPauseMs = 25;     // after each acknowledged block

}  // namespace

TUpdateRun::TUpdateRun(TWorkbench& bench, TUpdateOutcome& outcome)
    : TRun(bench, outcome), Out(outcome) {}

void TUpdateRun::Run() {
  // The run writes the image it starts with, whatever the window loads meanwhile.
  const TImagePtr image = Bench.rs;
  Attempt(Out.Verdict, true, [&] {
    if (!image) throw ERunError(std::string("Resource ") + ImageResourceName + " not found");
    Steps(*image);
  });
  Controls(true, false);
  Finish();
}

void TUpdateRun::Steps(const TImage& image) {
  using namespace ImageFormat;
  Out.CarriedVersion = image.Info.Version;
  Out.CarriedInfo = Text16(image.Info.ProgInfo);
  Out.CarriedEndOffset = image.Info.EndOffset();

  Controls(false, false);
  View.SetVersion(Text::NoValue);
  View.SetSerial(Text::NoValue);
  View.SetStatus(Text::Connecting);
  View.Pump();

  Io.Connect(Baud::BootLoader);
  Clock.Sleep(BootSettleMs);

  Io.NewOut(BootCmd::BootInfo);
  if (Io.ComAction(RequestTimeoutMs) != 0) throw ERunError(Text::NotFound);
  CopyAnswer(Bench.BufBootInfo, Io.InMsg.Data.data(), Io.InMsg.Count);
  Out.Serial = Text16(Bench.BufBootInfo.Snr);

  Out.VersionBefore = ReadVersion();
  View.SetVersion(VersionText(*Out.VersionBefore));
  View.SetSerial(*Out.Serial);
  View.Pump();

  if (*Out.VersionBefore == image.Info.Version) {
    if (!View.LeftShiftDown()) {
      Restart();
      View.Message(Text::UpToDate, mtInformation, Text::InfoCaption, MsgBut(mbClose), true);
      View.SetStatus("");
      Out.Verdict = TUpdateVerdict::UpToDate;
      return;
    }
    Out.Forced = true;
  }

  Io.NewOut(BootCmd::Challenge);
  Exchange(Text::ReadingSystemData);
  std::array<std::uint8_t, 12> challenge;
  std::copy_n(Io.InMsg.Data.begin(), challenge.size(), challenge.begin());
  Io.Crypt = DeriveCrypt(challenge);
  const std::uint16_t key = KeyWord(Io.Crypt);
  Clock.Sleep(KeyPauseMs);

  View.SetStatus(Text::Updating);
  View.Pump();

  const std::uint32_t end = image.Info.EndOffset();
  if (end < FlashOffset) throw ERunError(Text::RangeError(end, FlashOffset));
  View.SetProgressRange(0, static_cast<int>(end - FlashOffset));
  View.SetProgress(0);
  Out.BlocksTotal = static_cast<int>((end - FlashOffset + BlockSize - 1) / BlockSize);

  for (std::uint32_t off = FlashOffset; off < end; off += BlockSize) {
    View.SetProgress(static_cast<int>(off + BlockSize - FlashOffset));
    View.Pump();
    const auto block = ImageBlock(image, off);
    Io.NewOut(BootCmd::WriteBlock);
    Io.AddOut(TWidth::TLONG, FlashBase + off);
    Io.AddOut(TWidth::TWORD, key);
    Io.AddData(block.data(), static_cast<std::uint16_t>(block.size()));
    Exchange(Text::WritingFlash, BlockTimeoutMs);
    ++Out.BlocksWritten;
    Clock.Sleep(BlockPauseMs);
    StopPoint();
  }

  Out.VersionAfter = ReadVersion();
  View.SetVersion(VersionText(*Out.VersionAfter));
  View.Pump();

  Restart();
  View.SetProgress(0);
  View.SetStatus(Text::Ok);
  Out.Verdict = TUpdateVerdict::Written;
}

std::uint8_t TUpdateRun::ReadVersion() {
  Io.NewOut(BootCmd::SystemData);
  Exchange(Text::ReadingSystemData);
  CopyAnswer(Bench.BufBiosInfo, Io.InMsg.Data.data(), Io.InMsg.Count);
  return Bench.BufBiosInfo.Version;
}

void TUpdateRun::Restart() {
  Io.NewOut(BootCmd::Restart);
  Io.AddOut(TWidth::TBYTE, BootCmd::RestartCode);
  Io.ComAction(RequestTimeoutMs);  // the programmer may well be gone before it answers
  Clock.Sleep(RestartPauseMs);
  Io.DisConnect();
}

}  // namespace kiv
