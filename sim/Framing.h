#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The frame as the programmer reads and writes it, and the ways a test makes the link misbehave.
namespace kiv::sim {

// A request frame as it arrived. A bad one is reported too, so the journal shows it.
struct TReceivedFrame {
  bool Good = false;
  std::uint8_t Sequence = 0;
  std::uint8_t Command = 0;  // 0 when the header itself was bad
  std::vector<std::uint8_t> Data;
};

// Collects request bytes as the host writes them and cuts them into frames. Bytes before a frame
// start are line noise and dropped; a header that cannot start a frame (a count beyond the
// largest frame, a wrong separator) costs its first byte, and the hunt goes on after it.
class TFrameReader {
 public:
  std::vector<TReceivedFrame> Take(const std::uint8_t* data, std::size_t count);
  void Clear() { Pending.clear(); }

 private:
  std::vector<std::uint8_t> Pending;
};

// An answer frame: header, data and the XOR of every byte before the checksum.
std::vector<std::uint8_t> BuildFrame(std::uint8_t sequence, std::uint8_t status,
                                     const std::vector<std::uint8_t>& data);

// A fault of the link, for one command: every time (Occurrence 0) or only its n-th request.
struct TLinkFault {
  enum TKind {
    Silence,         // no answer at all
    WrongFirst,      // first byte is not ESC
    StopAfter,       // only the first Arg bytes of the answer
    WrongSequence,   // another sequence number
    WrongSeparator,  // sixth byte is not 0x0E
    WrongChecksum,   // checksum off by one bit pattern
    Status,          // status byte Arg
    Oversize,        // announces Arg (> 268) data bytes and sends them
    Late,            // first byte Arg ms late
    Unplug,          // the device is pulled off the port instead of answering
  };
  TKind Kind = Silence;
  int Arg = 0;
  std::uint8_t Command = 0;
  int Occurrence = 0;
};

// The fault that strikes the nth request (counted from 1) of command, if any; a later entry
// wins over an earlier one.
const TLinkFault* FaultFor(const std::vector<TLinkFault>& faults, std::uint8_t command, int nth);

// An answer the device sends, and how late its first byte is.
struct TAnswerBytes {
  std::vector<std::uint8_t> Bytes;
  int DelayMs = 0;
};

// The answer to a request as the fault (none: nullptr) lets it out; nullopt when nothing is sent.
std::optional<TAnswerBytes> ShapeAnswer(const TLinkFault* fault, std::uint8_t sequence,
                                        std::uint8_t status, std::vector<std::uint8_t> data);

}  // namespace kiv::sim
