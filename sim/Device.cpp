#include "Device.h"

#include "Protocol.h"

namespace kiv::sim {

const char* EventName(TEvent event) {
  switch (event) {
    case TEvent::Open:
      return "open";
    case TEvent::Close:
      return "close";
    case TEvent::Break:
      return "break";
    case TEvent::Rts:
      return "rts";
    case TEvent::Dtr:
      return "dtr";
    case TEvent::Discard:
      return "discard";
    case TEvent::Request:
      return "request";
    case TEvent::BadFrame:
      return "bad frame";
    case TEvent::Restart:
      return "restart";
  }
  return "?";
}

TProgrammer::TProgrammer(TConfig config)
    : Config(std::move(config)), Flash(TBootLoader::FactoryFlash(Config)) {}

void TProgrammer::Event(TEvent event, std::uint32_t value, std::int64_t now) {
  Journal.push_back({now, event, value, 0, {}});
}

void TProgrammer::Opened(std::uint32_t baud, std::int64_t now) {
  Event(TEvent::Open, baud, now);
  Rate = baud;
  BreakSeen = RtsOn = DtrOn = false;
  CurrentMode = TMode::Off;
  Reader.Clear();
}

void TProgrammer::Closed(std::int64_t now) {
  Event(TEvent::Close, 0, now);
  RtsOn = DtrOn = false;
}

// A break at the boot loader's rate starts the boot loader; RTS and DTR at the test rate start
// the test firmware. Anything else leaves the programmer deaf.
void TProgrammer::Break(bool on, std::int64_t now) {
  Event(TEvent::Break, on, now);
  if (on) BreakSeen = true;
  if (!on && BreakSeen && Rate == BootRate) CurrentMode = TMode::BootLoader;
}

void TProgrammer::Rts(bool on, std::int64_t now) {
  Event(TEvent::Rts, on, now);
  RtsOn = on;
  if (RtsOn && DtrOn && Rate == TestRate) CurrentMode = TMode::TestFirmware;
}

void TProgrammer::Dtr(bool on, std::int64_t now) {
  Event(TEvent::Dtr, on, now);
  DtrOn = on;
  if (RtsOn && DtrOn && Rate == TestRate) CurrentMode = TMode::TestFirmware;
}

void TProgrammer::Discarded(std::int64_t now) {
  Event(TEvent::Discard, 0, now);
}

void TProgrammer::ModeFromRate(std::uint32_t baud) {
  Rate = baud;
  CurrentMode = baud == TestRate   ? TMode::TestFirmware
                : baud == BootRate ? TMode::BootLoader
                                   : TMode::Off;
}

std::vector<TAnswerBytes> TProgrammer::Receive(const std::uint8_t* data, std::size_t count,
                                               std::int64_t now) {
  std::vector<TAnswerBytes> answers;
  for (TReceivedFrame& frame : Reader.Take(data, count)) {
    Journal.push_back({now, frame.Good ? TEvent::Request : TEvent::BadFrame, frame.Command,
                       frame.Sequence, frame.Data});
    if (!frame.Good) continue;
    if (auto a = Answer(frame.Sequence, frame.Command, frame.Data, now))
      answers.push_back(std::move(*a));
  }
  return answers;
}

std::optional<TAnswerBytes> TProgrammer::Answer(std::uint8_t seq, std::uint8_t cmd,
                                                const std::vector<std::uint8_t>& data,
                                                std::int64_t now) {
  if (CurrentMode == TMode::Off) return std::nullopt;
  const TLinkFault* fault = FaultFor(Config.LinkFaults, cmd, ++Seen[cmd]);
  TReply reply =
      CurrentMode == TMode::TestFirmware ? Test.Command(cmd, data) : Boot.Command(cmd, data);
  if (Boot.RestartRequested()) {
    // The answer goes out, then the programmer restarts into its application and goes deaf.
    Boot.Restarted();
    ++Restarts;
    CurrentMode = TMode::Off;
    Event(TEvent::Restart, 0, now);
  }
  if (fault && fault->Kind == TLinkFault::Unplug) UnplugRequested = true;
  return ShapeAnswer(fault, seq, reply.Status, std::move(reply.Data));
}

}  // namespace kiv::sim
