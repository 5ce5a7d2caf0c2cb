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

TUpdateRun::TUpdateRun(TWorkbench& bench, TUpdateOutcome& outcome, const TRunOptions& options)
    : TRun(bench, outcome, options), Out(outcome) {}

void TUpdateRun::Run() {
  // The run writes the image it starts with, whatever the window loads meanwhile.
  const TImagePtr image = Bench.rs;
  Attempt(Out.Verdict, true, [&] {
    if (!image)
      throw ERunError(std::string("Resource ") + ImageResourceName + " not found",
                      TFailureKind::Image);
    Steps(*image);
  });
  Finish();
  Controls(true, false);
}

void TUpdateRun::Steps(const TImage& image) {
  using namespace ImageFormat;
  Out.CarriedVersion = image.Info.Version;
  Out.CarriedInfo = Text16(image.Info.ProgInfo);
  Out.CarriedEndOffset = image.Info.EndOffset();
  Out.CarriedSha256 = image.Sha256;

  Controls(false, false);
  Emit({.Kind = TRunEvent::TKind::ProgrammerUnknown});
  Status(Text::Connecting);
  Pump();

  Io.Connect(Baud::BootLoader);
  Clock.Sleep(BootSettleMs);

  Io.NewOut(BootCmd::BootInfo);
  const TReply info = Io.Request(RequestTimeoutMs);
  if (!info.Ok()) throw ERunError(Text::NotFound, FailureKindOf(info.Result));
  CopyAnswer(Bench.BufBootInfo, info.Data(), info.Count());
  Out.Serial = Text16(Bench.BufBootInfo.Snr);

  Out.VersionBefore = ReadVersion();
  Emit({.Kind = TRunEvent::TKind::Identified, .Text = *Out.Serial, .Version = *Out.VersionBefore});
  Pump();

  if (*Out.VersionBefore == image.Info.Version) {
    if (!(Options.Force && Options.Force())) {
      Restart();
      Out.Verdict = TUpdateVerdict::UpToDate;
      Finish();
      Emit({.Kind = TRunEvent::TKind::Notice, .Text = Text::UpToDate, .Detail = Text::InfoCaption});
      Status("");
      return;
    }
    Out.Forced = true;
  }
  if (*Out.VersionBefore > image.Info.Version && Options.NoDowngrade) {
    Restart();
    Out.Verdict = TUpdateVerdict::NewerKept;
    Finish();
    Emit({.Kind = TRunEvent::TKind::Notice,
          .Text = Text::NewerKept(*Out.VersionBefore, image.Info.Version),
          .Detail = Text::InfoCaption});
    Status("");
    return;
  }

  Io.NewOut(BootCmd::Challenge);
  const TReply challengeReply = Exchange(Text::ReadingSystemData);
  std::array<std::uint8_t, 12> challenge;
  std::copy_n(challengeReply.Answer.Data.begin(), challenge.size(), challenge.begin());
  Io.Crypt = DeriveCrypt(challenge);
  const std::uint16_t key = KeyWord(Io.Crypt);
  Clock.Sleep(KeyPauseMs);

  Status(Text::Updating);
  Pump();

  const std::uint32_t end = image.Info.EndOffset();
  if (end < FlashOffset) throw ERunError(Text::RangeError(end, FlashOffset), TFailureKind::Image);
  Emit({.Kind = TRunEvent::TKind::ProgressRange, .Maximum = static_cast<int>(end - FlashOffset)});
  Emit({.Kind = TRunEvent::TKind::Progress, .Position = 0});
  Out.BlocksTotal = static_cast<int>(BlockCount(end));

  for (std::uint32_t off = FlashOffset; off < end; off += BlockSize) {
    Emit({.Kind = TRunEvent::TKind::Progress,
          .Position = static_cast<int>(off + BlockSize - FlashOffset)});
    Pump();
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
  Emit({.Kind = TRunEvent::TKind::FirmwareWritten, .Version = *Out.VersionAfter});
  Pump();

  Restart();
  Emit({.Kind = TRunEvent::TKind::Progress, .Position = 0});
  Status(Text::Ok);
  Out.Verdict = TUpdateVerdict::Written;
}

std::uint8_t TUpdateRun::ReadVersion() {
  Io.NewOut(BootCmd::SystemData);
  const TReply reply = Exchange(Text::ReadingSystemData);
  CopyAnswer(Bench.BufBiosInfo, reply.Data(), reply.Count());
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
