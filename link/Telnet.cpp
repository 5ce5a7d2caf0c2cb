#include "Telnet.h"

namespace kiv {

void TTelnetReceiver::Feed(const std::uint8_t* data, std::size_t count, TTelnetSink& sink) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = data[i];
    switch (State) {
      case TState::Data:
        if (b == Telnet::Iac)
          State = TState::Iac;
        else
          sink.OnData(b);
        break;
      case TState::Iac:
        AfterIac(b, sink);
        break;
      case TState::Verb:
        State = TState::Data;
        sink.OnOption(Verb, b);
        break;
      case TState::SbOption:
        Option = b;
        Length = 0;
        Overflow = false;
        State = TState::SbData;
        break;
      case TState::SbData:
      case TState::SbIac:
        if (State == TState::SbData && b == Telnet::Iac) {
          State = TState::SbIac;
          break;
        }
        if (State == TState::SbIac && b != Telnet::Iac) {
          if (b == Telnet::Se) {
            State = TState::Data;
            if (Option == Telnet::ComPort && Length > 0 && !Overflow)
              sink.OnComPort(Buffer[0], Buffer.data() + 1, Length - 1);
          } else {
            // An unterminated subnegotiation: what follows the IAC is a command of its own.
            AfterIac(b, sink);
          }
          break;
        }
        State = TState::SbData;
        if (Length < Buffer.size())
          Buffer[Length++] = b;
        else
          Overflow = true;
        break;
    }
  }
}

void TTelnetReceiver::AfterIac(std::uint8_t b, TTelnetSink& sink) {
  switch (b) {
    case Telnet::Iac:
      State = TState::Data;
      sink.OnData(Telnet::Iac);
      break;
    case Telnet::Will:
    case Telnet::Wont:
    case Telnet::Do:
    case Telnet::Dont:
      Verb = b;
      State = TState::Verb;
      break;
    case Telnet::Sb:
      State = TState::SbOption;
      break;
    default:  // NOP, go ahead, data mark, a stray SE and whatever else: nothing to do
      State = TState::Data;
      break;
  }
}

void AppendTelnetData(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(data[i]);
    if (data[i] == Telnet::Iac) out.push_back(Telnet::Iac);
  }
}

void AppendTelnetOption(std::vector<std::uint8_t>& out, std::uint8_t verb, std::uint8_t option) {
  out.insert(out.end(), {Telnet::Iac, verb, option});
}

void AppendComPortCommand(std::vector<std::uint8_t>& out, std::uint8_t command,
                          const std::uint8_t* value, std::size_t count) {
  out.insert(out.end(), {Telnet::Iac, Telnet::Sb, Telnet::ComPort});
  AppendTelnetData(out, &command, 1);
  AppendTelnetData(out, value, count);
  out.insert(out.end(), {Telnet::Iac, Telnet::Se});
}

}  // namespace kiv
