#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "SerialLine.h"
#include "TcpSocket.h"
#include "Telnet.h"

namespace kiv {

// Port names of this form reach a serial port on a serial server (RFC 2217), the second over
// TLS.
inline constexpr const char* RemotePortScheme = "rfc2217://";
inline constexpr const char* SecureRemotePortScheme = "rfc2217s://";
bool IsRemotePortName(const std::string& name);

// Splits "rfc2217://HOST:PORT" or "rfc2217s://HOST:PORT" (HOST may be a bracketed IPv6
// address); false when the name is not of that form or the port is not 1 to 65535. tls, when
// given, tells which of the two it is.
bool SplitRemotePortName(const std::string& name, std::string& host, std::string& port,
                         bool* tls = nullptr);

// The PEM file of the certificate authorities a serial server's certificate must chain to, for
// every rfc2217s:// port this program opens from now on ([REMOTE] CaFile= in the settings). It
// holds certificates only: nothing secret is read, and only its name reaches a text.
void SetRemoteCaFile(const std::string& path);
inline constexpr const char* RemoteSection = "REMOTE";
std::string RemoteCaFile();

// A serial port on a serial server, reached over TCP with the telnet com port option.
//
// Timing is kept at the server: the settings of an opening go out together and the opening
// returns as they leave, so the link's waits after it reach the server as they were made;
// control lines and the break are sent without waiting for their acknowledgements (TCP keeps
// them in order with the settings and the data), and a server that never sends those costs
// nothing. The rate's confirmation is awaited before the first byte of data goes out or is read
// (Settle), within the opening's ConnectMs; a server that hangs up before it is connected to
// again and given the settings and the control lines as they stand. A purge is confirmed in the
// byte stream: whatever arrives before its acknowledgement is stale and dropped. A server that does
// not acknowledge purges is found out at the opening, within a short bounded wait, and its purges
// are then only sent.
//
// Opened again (another rate within a run), the line keeps its connection when it still carries:
// whatever the server sent since is dropped and the settings of an opening go out again, as on a
// fresh connection. A connection that ended meanwhile, or one that does not confirm the rate
// within ProbeMs, is replaced by a fresh one.
//
// Over TLS the server's certificate is checked against the CA file (SetRemoteCaFile) and the
// host the port names, before a byte of the protocol goes out; a certificate that does not pass
// ends the opening with the reason ("remote port HOST:PORT refused by its certificate: ...").
//
// A read that times out asks the server for its rate; a server that does not answer that
// within ProbeMs has gone away, and the run ends with "remote port HOST:PORT stopped answering".
class TRfc2217Line final : public TSerialLine, private TTelnetSink {
 public:
  static constexpr int ConnectMs = 2000;  // connection, negotiation and the rate's confirmation
  static constexpr int ProbeMs = 1000;
  static constexpr int RetryPauseMs = 20;  // before connecting again to a server that hung up
  static constexpr int PurgeAckMs = 1000;  // longest a purge holds back the data after it
  static constexpr std::size_t MaxBuffered = 65536;  // received and not yet read; more is lost

  TRfc2217Line() = default;
  ~TRfc2217Line() override = default;

  void Open(const std::string& name, std::uint32_t baud) override;
  void Reopen(const std::string& name, std::uint32_t baud) override;
  void Close() override;
  bool IsOpen() const override { return Socket.IsOpen(); }

  void SetBreak(bool on) override;
  void SetRts(bool on) override;
  void SetDtr(bool on) override;
  void Discard() override;
  void Write(const std::uint8_t* data, std::size_t count) override;
  int ReadByte(int timeoutMs) override;

  // Waits for the server to confirm the opening's settings (the rate it took); throws as an
  // opening does when it does not. Data and purges wait for it on their own.
  void Settle();

  // HOST:PORT of the open or last opened port, for texts.
  const std::string& Where() const { return Address; }

 private:
  void OnData(std::uint8_t byte) override;
  void OnOption(std::uint8_t verb, std::uint8_t option) override;
  void OnComPort(std::uint8_t command, const std::uint8_t* value, std::size_t count) override;

  // Receives for up to timeoutMs; false when nothing came. Throws when the connection ended.
  bool Pump(int timeoutMs);
  // Connects within SettleDeadline, TLS included.
  void Connect(const std::string& host, const std::string& port, bool tls);
  void Send(const std::vector<std::uint8_t>& bytes, int timeoutMs);
  void SendControl(std::uint8_t value);
  void SendOffers();
  void SendSettings(std::uint32_t baud);
  // Pumps until done() or until; false when it did not come (or the connection ended while
  // Opening).
  bool WaitUntil(const std::function<bool()>& done, std::int64_t until);
  // A server that acknowledges purges has done so within a round trip or so of sentMs.
  void AwaitPurge(std::int64_t sentMs);
  void SendPending();
  void SendOutgoing(int timeoutMs);
  [[noreturn]] void Fail(const std::string& what, int error = 0);
  void RequireOpen() const;

  TTcpSocket Socket;
  std::string Address;
  bool Secure = false;  // over TLS
  TTelnetReceiver Receiver;
  std::deque<std::uint8_t> Received;
  std::vector<std::uint8_t> Replies;   // negotiation answers waiting to go out
  std::vector<std::uint8_t> Outgoing;  // commands and data for the next send

  // Options: what we said we will do and asked the server to do, and what we refused already.
  std::array<bool, 256> WillSent{};
  std::array<bool, 256> DoSent{};
  std::array<bool, 256> Refused{};
  bool ComPortAgreed = false;
  bool ComPortRefused = false;

  int RatesAsked = 0;  // rate commands and questions sent and not answered yet
  bool RateConfirmed = false;
  std::uint32_t ConfirmedRate = 0;
  bool PurgeAcknowledged = false;  // the server has acknowledged a purge on this connection
  int PurgesOutstanding = 0;
  bool PurgesUnanswered = false;  // this connection's server was found not to acknowledge purges
  std::int64_t PurgeSentMs = 0;
  bool Opening = false;  // a connection that ends now is tried again
  bool EndedWhileOpening = false;
  bool Heard = false;  // bytes came from the server since this was cleared

  // The opening whose confirmation is still to come.
  bool Settling = false;
  std::string SettleHost, SettlePort;
  std::uint32_t SettleBaud = 0;
  std::int64_t SettleDeadline = 0;
  std::int64_t SettleEnteredMs = 0;
  bool RtsOn = false, DtrOn = false, BreakOn = false;  // as set since the opening
};

}  // namespace kiv
