#include "Framing.h"

#include <algorithm>

#include "Protocol.h"

namespace kiv::sim {

std::vector<TReceivedFrame> TFrameReader::Take(const std::uint8_t* data, std::size_t count) {
  using namespace FrameByte;
  Pending.insert(Pending.end(), data, data + count);
  std::vector<TReceivedFrame> frames;
  for (;;) {
    Pending.erase(Pending.begin(), std::find(Pending.begin(), Pending.end(), Start));
    if (Pending.size() < Header) break;
    const std::size_t n = Pending[2] | Pending[3] << 8;
    if (n > MaxData || Pending[5] != Separator) {
      frames.push_back({false, Pending[1], 0, {}});
      Pending.erase(Pending.begin());
      continue;
    }
    if (Pending.size() < Header + n + 1) break;
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < Header + n; ++i)
      x ^= Pending[i];
    TReceivedFrame frame{x == Pending[Header + n],
                         Pending[1],
                         Pending[4],
                         {Pending.begin() + Header, Pending.begin() + Header + n}};
    Pending.erase(Pending.begin(), Pending.begin() + Header + n + 1);
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<std::uint8_t> BuildFrame(std::uint8_t sequence, std::uint8_t status,
                                     const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> f;
  f.reserve(data.size() + FrameByte::Header + 1);
  for (std::uint8_t b : {FrameByte::Start, sequence, static_cast<std::uint8_t>(data.size()),
                         static_cast<std::uint8_t>(data.size() >> 8), status, FrameByte::Separator})
    f.push_back(b);
  f.insert(f.end(), data.begin(), data.end());
  std::uint8_t x = 0;
  for (std::uint8_t b : f)
    x ^= b;
  f.push_back(x);
  return f;
}

const TLinkFault* FaultFor(const std::vector<TLinkFault>& faults, std::uint8_t command, int nth) {
  const TLinkFault* fault = nullptr;
  for (const TLinkFault& f : faults)
    if (f.Command == command && (f.Occurrence == 0 || f.Occurrence == nth)) fault = &f;
  return fault;
}

std::optional<TAnswerBytes> ShapeAnswer(const TLinkFault* fault, std::uint8_t sequence,
                                        std::uint8_t status, std::vector<std::uint8_t> data) {
  if (!fault) return TAnswerBytes{BuildFrame(sequence, status, data), 0};
  // What the frame says is changed before it is built, so its checksum still fits.
  switch (fault->Kind) {
    case TLinkFault::Silence:
    case TLinkFault::Unplug:
      return std::nullopt;
    case TLinkFault::Status:
      status = static_cast<std::uint8_t>(fault->Arg);
      break;
    case TLinkFault::WrongSequence:
      sequence = static_cast<std::uint8_t>(sequence + 1);
      break;
    case TLinkFault::Oversize:
      data.resize(static_cast<std::size_t>(std::max<int>(fault->Arg, FrameByte::MaxData + 1)),
                  0x5A);
      break;
    default:
      break;
  }
  TAnswerBytes a{BuildFrame(sequence, status, data), 0};
  // How the bytes go out is changed after.
  switch (fault->Kind) {
    case TLinkFault::WrongFirst:
      a.Bytes[0] = FrameByte::Start + 1;
      break;
    case TLinkFault::StopAfter:
      a.Bytes.resize(std::min(a.Bytes.size(), static_cast<std::size_t>(std::max(0, fault->Arg))));
      break;
    case TLinkFault::WrongSeparator:
      a.Bytes[5] = FrameByte::Separator + 1;
      break;
    case TLinkFault::WrongChecksum:
      a.Bytes.back() ^= 0xA5;
      break;
    case TLinkFault::Late:
      a.DelayMs = fault->Arg;
      break;
    default:
      break;
  }
  return a;
}

}  // namespace kiv::sim
