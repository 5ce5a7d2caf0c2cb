// Arbitrary bytes as the carried firmware image: loaded the way the window loads it, its record
// unscrambled, and cut into the blocks an update run would send.
#include <algorithm>
#include <string>
#include <vector>

#include "EventLog.h"
#include "Format.h"
#include "FuzzTargets.h"
#include "Image.h"
#include "StrNatComp.h"
#include "Workbench.h"

namespace kiv::fuzz {

namespace {

// Loading an image never touches the line.
class TIdleLine final : public TSerialLine {
 public:
  void Open(const std::string&, std::uint32_t) override { Fail("open", __FILE__, __LINE__); }
  void Close() override {}
  bool IsOpen() const override { return false; }
  void SetBreak(bool) override {}
  void SetRts(bool) override {}
  void SetDtr(bool) override {}
  void Discard() override {}
  void Write(const std::uint8_t*, std::size_t) override { Fail("write", __FILE__, __LINE__); }
  int ReadByte(int) override { return -1; }
};

// Enough blocks to reach past any short image, few enough to keep a run fast.
constexpr int MaxBlocks = 300;

}  // namespace

int FuzzImage(const std::uint8_t* data, std::size_t size) {
  using namespace ImageFormat;
  const std::vector<std::uint8_t> bytes(data, data + size);

  test::TEventLog log;
  TVirtualClock clock;
  TIdleLine line;
  TComIo io(line, clock, {});
  TWorkbench bench(log, io, clock);
  bench.ImageSource = [&] { return bytes; };
  bench.LoadImageAndTitle();

  KIV_FUZZ_CHECK(bench.rs && bench.rs->Bytes == bytes);
  const TImage& image = *bench.rs;
  const TBiosInfo& info = bench.RsBiosInfo;
  KIV_FUZZ_CHECK(info.ToBytes() == image.Info.ToBytes());
  const TRunEvent& shown = log.Events.back();
  KIV_FUZZ_CHECK(shown.Kind == TRunEvent::TKind::Image);
  KIV_FUZZ_CHECK(shown.Text == VersionText(info.Version));
  KIV_FUZZ_CHECK(bench.ProgTitle == TWorkbench::TitleFor(info.Version));
  // The info text is valid UTF-8 of at most 16 characters, whatever the record's bytes.
  const std::u16string infoText = Utf8ToUtf16(shown.Detail);
  KIV_FUZZ_CHECK(infoText.size() <= 16);
  KIV_FUZZ_CHECK(std::find(infoText.begin(), infoText.end(), u'\xFFFD') == infoText.end());

  // Scrambling the record back gives the image's bytes; a short image leaves the record bytes
  // without a source erased.
  const auto rec = info.ToBytes();
  if (size >= RecordEnd) {
    std::vector<std::uint8_t> copy = bytes;
    ScrambleRecord(copy.data(), copy.size(), info);
    KIV_FUZZ_CHECK(copy == bytes);
  } else {
    for (std::size_t i = size > Record ? size - Record : 0; i < rec.size(); ++i)
      KIV_FUZZ_CHECK(rec[i] == Erased);
  }
  (void)ImageCrc(image.Bytes.data(), image.Bytes.size());

  // The blocks of an update run: the image's bytes, erased flash past its end.
  const std::uint32_t end = info.EndOffset();
  int blocks = 0;
  for (std::uint32_t off = FlashOffset; off < end && blocks < MaxBlocks; off += BlockSize) {
    const auto block = ImageBlock(image, off);
    for (std::size_t k = 0; k < block.size(); ++k) {
      const std::size_t at = off - FlashOffset + k;
      KIV_FUZZ_CHECK(block[k] == (at < size ? bytes[at] : Erased));
    }
    ++blocks;
  }
  // Below the image's place in flash there is nothing of it.
  for (const std::uint32_t off : {std::uint32_t{0}, FlashOffset - std::uint32_t{BlockSize}})
    for (const std::uint8_t b : ImageBlock(image, off))
      KIV_FUZZ_CHECK(b == Erased);
  return 0;
}

}  // namespace kiv::fuzz
