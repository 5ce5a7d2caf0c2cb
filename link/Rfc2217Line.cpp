#include "Rfc2217Line.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kiv {

namespace {

std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Options besides the com port that a serial server may ask for and that keep the line
// transparent: 8-bit data both ways, no go-ahead turns. Every other option is refused.
bool Accepted(std::uint8_t option) {
  return option == Telnet::ComPort || option == Telnet::Binary || option == Telnet::SuppressGoAhead;
}

constexpr int CommandWriteMs = 1000;  // a command is a handful of bytes: as a short write

// HOST:PORT for texts, an IPv6 address in brackets.
std::string AddressOf(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

bool IsRemotePortName(const std::string& name) {
  return name.rfind(RemotePortScheme, 0) == 0 || name.rfind(SecureRemotePortScheme, 0) == 0;
}

namespace {
std::mutex CaFileMutex;
std::string CaFile;  // guarded by CaFileMutex
}  // namespace

void SetRemoteCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(CaFileMutex);
  CaFile = path;
}

std::string RemoteCaFile() {
  std::lock_guard<std::mutex> lock(CaFileMutex);
  return CaFile;
}

bool SplitRemotePortName(const std::string& name, std::string& host, std::string& port, bool* tls) {
  if (!IsRemotePortName(name)) return false;
  const bool secure = name.rfind(SecureRemotePortScheme, 0) == 0;
  if (tls) *tls = secure;
  const std::string rest = name.substr(
      std::char_traits<char>::length(secure ? SecureRemotePortScheme : RemotePortScheme));
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = rest.substr(0, colon);
  port = rest.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long number = std::strtol(port.c_str(), nullptr, 10);
  return number >= 1 && number <= 65535;
}

void TRfc2217Line::Fail(const std::string& what, int error) {
  Close();
  const std::string step = "remote port " + Address + " " + what;
  if (error != 0) throw EComError(step, error);
  throw EComError(step);
}

void TRfc2217Line::RequireOpen() const {
  if (!Socket.IsOpen()) ThrowComError(ComText::NotOpen, 0);
}

bool TRfc2217Line::WaitUntil(const std::function<bool()>& done, std::int64_t until) {
  while (!done() && !EndedWhileOpening) {
    const std::int64_t left = until - NowMs();
    if (left <= 0) return false;
    Pump(static_cast<int>(left));
  }
  return done();
}

void TRfc2217Line::AwaitPurge(std::int64_t sentMs) {
  if (PurgesOutstanding == 0) return;
  const std::int64_t roundTrip = std::max<std::int64_t>(0, NowMs() - sentMs);
  WaitUntil([&] { return PurgesOutstanding == 0; },
            NowMs() + std::max<std::int64_t>(20, 2 * roundTrip));
  if (PurgesOutstanding > 0) {
    PurgesOutstanding = 0;
    PurgeAcknowledged = false;
    PurgesUnanswered = true;
  }
}

void TRfc2217Line::Connect(const std::string& host, const std::string& port, bool tls) {
  // A server that still winds up our previous connection to this port (the line closes and
  // opens again between the openings of one run) may take the new one for a second user and
  // hang up at once. Within the time the connection has, that is tried again.
  for (;;) {
    const std::int64_t left = SettleDeadline - NowMs();
    if (const int e = left > 0 ? Socket.Connect(host, port, static_cast<int>(left)) : ETIMEDOUT;
        e != 0) {
      if (e == ETIMEDOUT) Fail("stopped answering");
      Fail("cannot be reached", e);
    }
    if (!tls) return;
    const std::int64_t tlsLeft = SettleDeadline - NowMs();
    std::string why;
    if (tlsLeft <= 0) Fail("stopped answering");
    const int e = Socket.StartTls(host, RemoteCaFile(), static_cast<int>(tlsLeft), why);
    if (e == 0) return;
    // Hung up in the handshake: a server still winding up our previous connection, as below.
    if (e == ECONNRESET && NowMs() + RetryPauseMs < SettleDeadline) {
      Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(RetryPauseMs));
      continue;
    }
    Fail(why, e == ETIMEDOUT || e == EPROTO || e == ECONNRESET ? 0 : e);
  }
}

void TRfc2217Line::Open(const std::string& name, std::uint32_t baud) {
  Close();
  std::string host, port;
  bool tls = false;
  if (!SplitRemotePortName(name, host, port, &tls))
    throw EComError(std::string(ComText::Open) + " " + name + ": a remote port is named " +
                    RemotePortScheme + "HOST:PORT or " + SecureRemotePortScheme + "HOST:PORT");
  Address = AddressOf(host, port);
  Secure = tls;
  SettleHost = host;
  SettlePort = port;
  SettleBaud = baud;
  SettleDeadline = NowMs() + ConnectMs;
  Connect(host, port, tls);
  // The offers and the settings go out together, without waiting for the server to agree
  // first: it reads them in order, the offer before the settings. Nor does the opening wait for
  // the rate's confirmation: the waits that follow an opening start as its settings leave, so
  // at the server they are a local line's waits, and the commands sent meanwhile follow the
  // settings in the stream. The confirmation has come long before the first request (Settle).
  Opening = true;
  EndedWhileOpening = false;
  Settling = true;
  SettleEnteredMs = 0;
  SendOffers();
  SendSettings(baud);
}

void TRfc2217Line::Settle() {
  if (!Settling) return;
  SettleEnteredMs = NowMs();
  for (;;) {
    bool done = WaitUntil([&] { return ComPortRefused || (ComPortAgreed && RateConfirmed); },
                          SettleDeadline);
    // The purge was sent before the rate, so a server that acknowledges purges has done so by
    // now or within a round trip or so of the settings, or of this wait if they came before it.
    if (done && !ComPortRefused && ConfirmedRate == SettleBaud) {
      AwaitPurge(std::max(PurgeSentMs, SettleEnteredMs));
      done = !EndedWhileOpening;
    }
    if (done) break;
    // A server may negotiate the connection before it finds its port still held by the one we
    // closed a moment ago, and then hang up: within the connection's time that is tried again,
    // with the control lines as they were set since.
    if (!EndedWhileOpening || NowMs() + RetryPauseMs >= SettleDeadline) Fail("stopped answering");
    const bool rts = RtsOn, dtr = DtrOn, brk = BreakOn;
    const std::int64_t deadline = SettleDeadline;
    Close();
    SettleDeadline = deadline;
    std::this_thread::sleep_for(std::chrono::milliseconds(RetryPauseMs));
    Connect(SettleHost, SettlePort, Secure);
    Opening = true;
    EndedWhileOpening = false;
    SendOffers();
    SendSettings(SettleBaud);
    if (rts) SetRts(true);
    if (dtr) SetDtr(true);
    if (brk) SetBreak(true);
    SettleEnteredMs = NowMs();
  }
  Opening = false;
  Settling = false;
  if (ComPortRefused) Fail("does not offer serial port control");
  if (ConfirmedRate != SettleBaud)
    Fail("did not take the rate " + std::to_string(SettleBaud) + " (it reports " +
         std::to_string(ConfirmedRate) + ")");
}

void TRfc2217Line::Reopen(const std::string& name, std::uint32_t baud) {
  std::string host, port;
  bool tls = false;
  if (!Socket.IsOpen() || !SplitRemotePortName(name, host, port, &tls) ||
      AddressOf(host, port) != Address || tls != Secure) {
    Open(name, baud);
    return;
  }
  bool kept = false;
  try {
    Settle();
    Opening = true;
    EndedWhileOpening = false;
    // What came since is stale; a connection that ended meanwhile shows its end here.
    while (!EndedWhileOpening && Pump(0)) {
    }
    Received.clear();
    Outgoing.clear();
    if (!EndedWhileOpening) {
      const std::int64_t sentMs = NowMs();
      SendSettings(baud);
      kept = WaitUntil([&] { return RateConfirmed; }, sentMs + ProbeMs) && ConfirmedRate == baud;
      if (kept) AwaitPurge(sentMs);
    }
  } catch (const EComError&) {  // it failed on the way: a fresh connection decides
    kept = false;
  }
  Opening = false;
  if (!kept) Open(name, baud);
}

void TRfc2217Line::SendOffers() {
  std::vector<std::uint8_t> out;
  for (const std::uint8_t option : {Telnet::ComPort, Telnet::Binary, Telnet::SuppressGoAhead}) {
    AppendTelnetOption(out, Telnet::Will, option);
    WillSent[option] = true;
  }
  for (const std::uint8_t option : {Telnet::Binary, Telnet::SuppressGoAhead}) {
    AppendTelnetOption(out, Telnet::Do, option);
    DoSent[option] = true;
  }
  Outgoing.insert(Outgoing.end(), out.begin(), out.end());
}

// Everything an opening sets, in one segment: stale data first, then 8N1 at the rate without
// flow control, RTS, DTR and the break inactive.
void TRfc2217Line::SendSettings(std::uint32_t baud) {
  std::vector<std::uint8_t>& out = Outgoing;
  const std::uint8_t purge = ComPort::PurgeBoth;
  AppendComPortCommand(out, ComPort::PurgeData, &purge, 1);
  const std::uint8_t rate[4] = {
      static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
      static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
  AppendComPortCommand(out, ComPort::SetBaudRate, rate, sizeof rate);
  const std::uint8_t size = 8, parity = ComPort::ParityNone, stop = ComPort::StopOne;
  AppendComPortCommand(out, ComPort::SetDataSize, &size, 1);
  AppendComPortCommand(out, ComPort::SetParity, &parity, 1);
  AppendComPortCommand(out, ComPort::SetStopSize, &stop, 1);
  for (const std::uint8_t control :
       {ComPort::FlowNone, ComPort::DtrOff, ComPort::RtsOff, ComPort::BreakOff})
    AppendComPortCommand(out, ComPort::SetControl, &control, 1);
  RtsOn = DtrOn = BreakOn = false;
  ++RatesAsked;
  RateConfirmed = false;
  PurgesOutstanding = PurgesUnanswered ? 0 : 1;
  PurgeSentMs = NowMs();
  SendOutgoing(CommandWriteMs);
}

void TRfc2217Line::Close() {
  Socket.Close();
  Receiver = TTelnetReceiver();
  Received.clear();
  Replies.clear();
  Outgoing.clear();
  WillSent.fill(false);
  DoSent.fill(false);
  Refused.fill(false);
  ComPortAgreed = ComPortRefused = false;
  RatesAsked = 0;
  RateConfirmed = false;
  PurgesUnanswered = false;
  PurgeAcknowledged = false;
  PurgesOutstanding = 0;
  Opening = Settling = false;
}

void TRfc2217Line::SetBreak(bool on) {
  BreakOn = on;
  SendControl(on ? ComPort::BreakOn : ComPort::BreakOff);
}

void TRfc2217Line::SetRts(bool on) {
  RtsOn = on;
  SendControl(on ? ComPort::RtsOn : ComPort::RtsOff);
}

void TRfc2217Line::SetDtr(bool on) {
  DtrOn = on;
  SendControl(on ? ComPort::DtrOn : ComPort::DtrOff);
}

void TRfc2217Line::SendControl(std::uint8_t value) {
  RequireOpen();
  AppendComPortCommand(Outgoing, ComPort::SetControl, &value, 1);
  SendOutgoing(CommandWriteMs);
}

void TRfc2217Line::Discard() {
  if (!Socket.IsOpen()) return;
  Settle();
  // What has reached us already is stale; so is what the server sends before it has purged.
  while (Pump(0)) {
  }
  Received.clear();
  // Goes out with the request that follows, in one segment.
  const std::uint8_t purge = ComPort::PurgeBoth;
  AppendComPortCommand(Outgoing, ComPort::PurgeData, &purge, 1);
  if (PurgeAcknowledged) {
    ++PurgesOutstanding;
    PurgeSentMs = NowMs();
  }
}

void TRfc2217Line::Write(const std::uint8_t* data, std::size_t count) {
  RequireOpen();
  Settle();
  AppendTelnetData(Outgoing, data, count);
  SendOutgoing(WriteTimeoutMs(count));
}

int TRfc2217Line::ReadByte(int timeoutMs) {
  RequireOpen();
  Settle();
  SendOutgoing(CommandWriteMs);
  const std::int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    if (PurgesOutstanding > 0 && NowMs() - PurgeSentMs > PurgeAckMs) {
      // Its acknowledgement is overdue: hold back nothing more on this connection.
      PurgesOutstanding = 0;
      PurgeAcknowledged = false;
    }
    if (!Received.empty()) {
      const std::uint8_t b = Received.front();
      Received.pop_front();
      return b;
    }
    const std::int64_t left = deadline - NowMs();
    if (left <= 0) break;
    Pump(static_cast<int>(left));
  }
  // Nothing came: the device may be silent, or the link may be gone. The server answers a
  // question for its rate whatever the device does.
  Heard = false;
  const std::uint8_t ask[4] = {0, 0, 0, 0};
  AppendComPortCommand(Outgoing, ComPort::SetBaudRate, ask, sizeof ask);
  ++RatesAsked;
  SendOutgoing(CommandWriteMs);
  const std::int64_t until = NowMs() + ProbeMs;
  while (!Heard) {
    const std::int64_t left = until - NowMs();
    if (left <= 0) Fail("stopped answering");
    Pump(static_cast<int>(left));
  }
  return -1;
}

bool TRfc2217Line::Pump(int timeoutMs) {
  std::uint8_t buffer[4096];
  int error = 0;
  const int n = Socket.Receive(buffer, sizeof buffer, timeoutMs, error);
  if (n < 0 && Opening) {
    EndedWhileOpening = true;
    return false;
  }
  if (n < 0) Fail("stopped answering", error);
  if (n == 0) return false;
  Heard = true;
  Receiver.Feed(buffer, static_cast<std::size_t>(n), *this);
  SendPending();
  return true;
}

void TRfc2217Line::Send(const std::vector<std::uint8_t>& bytes, int timeoutMs) {
  if (const int e = Socket.Send(bytes.data(), bytes.size(), timeoutMs); e != 0) {
    // A server still closing our previous connection resets the new one as it arrives: the
    // opening tries again, as for one that hangs up.
    if (Opening && e != ETIMEDOUT) {
      EndedWhileOpening = true;
      return;
    }
    Fail("stopped answering", e == ETIMEDOUT ? 0 : e);
  }
}

void TRfc2217Line::SendOutgoing(int timeoutMs) {
  if (Outgoing.empty()) return;
  std::vector<std::uint8_t> out;
  out.swap(Outgoing);
  Send(out, timeoutMs);
}

void TRfc2217Line::SendPending() {
  if (Replies.empty()) return;
  std::vector<std::uint8_t> out;
  out.swap(Replies);
  Send(out, CommandWriteMs);
}

void TRfc2217Line::OnData(std::uint8_t byte) {
  if (PurgesOutstanding > 0 || Received.size() >= MaxBuffered) return;
  Received.push_back(byte);
}

// Answers only what changes an option's state, so two ends can never keep each other talking.
void TRfc2217Line::OnOption(std::uint8_t verb, std::uint8_t option) {
  switch (verb) {
    case Telnet::Do:
      if (option == Telnet::ComPort) ComPortAgreed = true;
      if (Accepted(option)) {
        if (!WillSent[option]) AppendTelnetOption(Replies, Telnet::Will, option);
        WillSent[option] = true;
      } else if (!Refused[option]) {
        AppendTelnetOption(Replies, Telnet::Wont, option);
        Refused[option] = true;
      }
      break;
    case Telnet::Dont:
      if (option == Telnet::ComPort) ComPortRefused = true;
      if (WillSent[option]) AppendTelnetOption(Replies, Telnet::Wont, option);
      WillSent[option] = false;
      break;
    case Telnet::Will:
      if (Accepted(option) && option != Telnet::ComPort) {
        if (!DoSent[option]) AppendTelnetOption(Replies, Telnet::Do, option);
        DoSent[option] = true;
      } else if (!Refused[option]) {
        AppendTelnetOption(Replies, Telnet::Dont, option);
        Refused[option] = true;
      }
      break;
    case Telnet::Wont:
      if (DoSent[option]) AppendTelnetOption(Replies, Telnet::Dont, option);
      DoSent[option] = false;
      break;
    default:
      break;
  }
  // A server asking for more than a few refusals in one reply is talking junk; what we owe it is
  // bounded by the 256 options either way.
}

void TRfc2217Line::OnComPort(std::uint8_t command, const std::uint8_t* value, std::size_t count) {
  switch (command) {
    case ComPort::ServerOffset + ComPort::SetBaudRate:
      // Answers come in the order of the questions: the last one answers the rate last set.
      if (RatesAsked > 0) --RatesAsked;
      if (count == 4 && RatesAsked == 0 && !RateConfirmed) {
        ConfirmedRate = static_cast<std::uint32_t>(value[0]) << 24 |
                        static_cast<std::uint32_t>(value[1]) << 16 |
                        static_cast<std::uint32_t>(value[2]) << 8 | value[3];
        RateConfirmed = true;
      }
      break;
    case ComPort::ServerOffset + ComPort::PurgeData:
      PurgeAcknowledged = true;
      if (PurgesOutstanding > 0) --PurgesOutstanding;
      break;
    default:  // settings echoed back, line and modem state: nothing the link waits for
      break;
  }
}

}  // namespace kiv
