// Bytes arriving on the line, read as answers by TComIo::ComAction.
//
// Input layout:
//   byte 0      the request's command
//   byte 1      the sequence number before the exchange (so that its wrap is reached too)
//   byte 2      bits 0-2: number of request-building steps; bit 3: record a trace
//   steps       two bytes each: the kind (AddOut of 1, 2 or 4 bytes, or AddData) and a value
//               (for AddData: half the length)
//   the rest    what the programmer sends back, for up to four exchanges of the same request
#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "ComIo.h"
#include "FuzzTargets.h"

namespace kiv::fuzz {

namespace {

// Hands out the fuzz input as received bytes. A read finds nothing once the input is used up and
// lets its time-out pass on the virtual clock. Nothing is discarded: every answer arrives after
// the request that asked for it.
class TFeedLine final : public TSerialLine {
 public:
  TFeedLine(TClock& clock, const std::uint8_t* data, std::size_t size)
      : Clock(clock), Data(data), Size(size) {}

  void Open(const std::string&, std::uint32_t) override { Opened = true; }
  void Close() override { Opened = false; }
  bool IsOpen() const override { return Opened; }
  void SetBreak(bool) override {}
  void SetRts(bool) override {}
  void SetDtr(bool) override {}
  void Discard() override {}
  void Write(const std::uint8_t* data, std::size_t count) override {
    KIV_FUZZ_CHECK(Opened);
    Written.assign(data, data + count);
  }
  int ReadByte(int timeoutMs) override {
    KIV_FUZZ_CHECK(Opened);
    if (Pos < Size) return Data[Pos++];
    Clock.Pass(timeoutMs);
    return -1;
  }

  TClock& Clock;
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t Pos = 0;
  bool Opened = false;
  std::vector<std::uint8_t> Written;  // the last frame sent
};

std::uint8_t Xor(const std::uint8_t* p, std::size_t n) {
  return std::accumulate(p, p + n, std::uint8_t{0},
                         [](std::uint8_t x, std::uint8_t b) { return std::uint8_t(x ^ b); });
}

// One request-building step. A step is refused exactly when it would pass the request area's
// end, and a refused step leaves the request as it was.
void BuildStep(TComIo& io, std::uint8_t kind, std::uint8_t value) {
  static const std::array<std::uint8_t, 2 * 255> pattern = [] {
    std::array<std::uint8_t, 2 * 255> p{};
    for (std::size_t i = 0; i < p.size(); ++i)
      p[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return p;
  }();
  const std::int32_t before = io.OutPos;
  std::size_t n = 0;
  try {
    switch (kind & 3) {
      case 0:
        n = 1;
        io.AddOut(TWidth::TBYTE, value);
        break;
      case 1:
        n = 2;
        io.AddOut(TWidth::TWORD, value * 0x0101u);
        break;
      case 2:
        n = 4;
        io.AddOut(TWidth::TLONG, value * 0x01010101u);
        break;
      default:
        n = 2u * value;
        io.AddData(pattern.data(), static_cast<std::uint16_t>(n));
        break;
    }
  } catch (const EComError&) {
    KIV_FUZZ_CHECK(io.OutPos == before);
    KIV_FUZZ_CHECK(before + n > Frame::MaxData);
    return;
  }
  KIV_FUZZ_CHECK(static_cast<std::size_t>(io.OutPos) == before + n);
  KIV_FUZZ_CHECK(io.OutPos <= static_cast<std::int32_t>(Frame::MaxData));
  if ((kind & 3) == 3 && n > 0)
    KIV_FUZZ_CHECK(std::memcmp(io.OutBuf.data() + before, pattern.data(), n) == 0);
}

}  // namespace

int FuzzReceiver(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t command = data[0];
  const std::uint8_t firstSeq = data[1];
  const unsigned steps = data[2] & 7u;
  const bool trace = data[2] & 8u;
  std::size_t pos = 3;

  TVirtualClock clock;
  TFeedLine line(clock, data, size);
  TComIo io(line, clock, [] { return std::string("fuzz"); });
  std::vector<std::uint8_t> traced;
  if (trace)
    io.Trace = [&](bool sent, const std::uint8_t* p, std::size_t n) {
      if (!sent) traced.assign(p, p + n);
    };
  io.Connect(Baud::BootLoader);
  io.Seq = firstSeq;
  io.NewOut(command);
  for (unsigned s = 0; s < steps && pos + 2 <= size; ++s, pos += 2)
    BuildStep(io, data[pos], data[pos + 1]);
  line.Pos = pos;

  for (int exchange = 0; exchange < 4 && (exchange == 0 || line.Pos < size); ++exchange) {
    const std::size_t from = line.Pos;
    const std::uint8_t seqBefore = io.Seq;
    traced.clear();
    const int r = io.ComAction(200);

    // The frame that went out: header, the request's bytes, a checksum over all of it.
    const std::vector<std::uint8_t>& f = line.Written;
    const std::size_t count = static_cast<std::size_t>(io.OutPos);
    KIV_FUZZ_CHECK(f.size() == count + Frame::Overhead);
    KIV_FUZZ_CHECK(f[0] == Frame::Start && f[1] == io.Seq && f[4] == command &&
                   f[5] == Frame::Separator);
    KIV_FUZZ_CHECK(io.Seq == static_cast<std::uint8_t>(seqBefore + 1));
    KIV_FUZZ_CHECK((f[2] | f[3] << 8) == static_cast<int>(count));
    KIV_FUZZ_CHECK(std::memcmp(f.data() + Frame::HeaderSize, io.OutBuf.data(), count) == 0);
    KIV_FUZZ_CHECK(Xor(f.data(), f.size()) == 0);

    // What came back.
    KIV_FUZZ_CHECK((r >= 0 && r <= 255) || (r >= Result::WrongChecksum && r <= Result::Corrupted));
    KIV_FUZZ_CHECK(io.InMsg.Count <= Frame::MaxData);
    KIV_FUZZ_CHECK(!TComIo::ErrToStr(r).empty());
    const std::size_t used = line.Pos - from;
    if (trace) {
      KIV_FUZZ_CHECK(traced.size() == used);
      KIV_FUZZ_CHECK(used == 0 || std::memcmp(traced.data(), data + from, used) == 0);
    }
    if (r >= 0) {
      // Accepted: exactly one whole, well-formed frame of this exchange was read.
      KIV_FUZZ_CHECK(r == io.InMsg.Status);
      KIV_FUZZ_CHECK(io.InMsg.Sequence == io.Seq);
      KIV_FUZZ_CHECK(used == io.InMsg.Count + Frame::Overhead);
      const std::uint8_t* a = data + from;
      KIV_FUZZ_CHECK(a[0] == Frame::Start && a[1] == io.Seq && a[5] == Frame::Separator);
      KIV_FUZZ_CHECK((a[2] | a[3] << 8) == io.InMsg.Count);
      KIV_FUZZ_CHECK(Xor(a, used) == 0);
      KIV_FUZZ_CHECK(io.InMsg.Count == 0 ||
                     std::memcmp(io.InMsg.Data.data(), a + Frame::HeaderSize, io.InMsg.Count) == 0);
    }
  }
  io.DisConnect();
  KIV_FUZZ_CHECK(!io.IsOpen());
  return 0;
}

}  // namespace kiv::fuzz
