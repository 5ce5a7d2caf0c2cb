// Bytes from a serial server, read by the telnet receiver of the remote line.
//
// Input layout:
//   byte 0     the size of the pieces the bytes arrive in (1 to 256)
//   the rest   what the server sends
// Besides taking anything apart without harm, the receiver must give back exactly the data that
// the encoders put between commands.
#include <string>
#include <vector>

#include "FuzzTargets.h"
#include "Telnet.h"

namespace kiv::fuzz {

namespace {

class TCount final : public TTelnetSink {
 public:
  void OnData(std::uint8_t byte) override { Data.push_back(byte); }
  void OnOption(std::uint8_t verb, std::uint8_t) override {
    KIV_FUZZ_CHECK(verb >= Telnet::Will && verb <= Telnet::Dont);
    ++Events;
  }
  void OnComPort(std::uint8_t, const std::uint8_t*, std::size_t count) override {
    KIV_FUZZ_CHECK(count < TTelnetReceiver::MaxSubnegotiation);
    ++Events;
  }
  std::vector<std::uint8_t> Data;
  std::size_t Events = 0;
};

}  // namespace

int FuzzTelnet(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::uint8_t* bytes = data + 1;
  const std::size_t count = size - 1;

  TTelnetReceiver receiver;
  TCount found;
  for (std::size_t i = 0; i < count; i += piece)
    receiver.Feed(bytes + i, std::min(piece, count - i), found);
  // Every data byte and every event costs at least one input byte, commands two or more.
  KIV_FUZZ_CHECK(found.Data.size() + 2 * found.Events <= count);

  // The input as data, with a com port command on either side: all of it comes back, once.
  std::vector<std::uint8_t> stream;
  const std::uint8_t purge = ComPort::PurgeBoth;
  AppendComPortCommand(stream, ComPort::PurgeData, &purge, 1);
  AppendTelnetData(stream, bytes, count);
  AppendComPortCommand(stream, ComPort::SetBaudRate, bytes, std::min<std::size_t>(count, 4));
  TTelnetReceiver again;
  TCount back;
  for (std::size_t i = 0; i < stream.size(); i += piece)
    again.Feed(stream.data() + i, std::min(piece, stream.size() - i), back);
  KIV_FUZZ_CHECK(back.Data == std::vector<std::uint8_t>(bytes, bytes + count));
  KIV_FUZZ_CHECK(back.Events == 2);
  return 0;
}

}  // namespace kiv::fuzz
