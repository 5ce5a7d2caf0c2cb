/*
 * Queues the device's whole answer at write time, each byte stamped with the clock time at which
 * it becomes readable. Reading passes that same clock until the front byte is due. Transfers and
 * control lines throw on a closed line, and a cut line needs Close before Open makes it usable
 * again.
 */
#include "SimLine.h"

#include <cerrno>

namespace kiv::sim {

void TSimLine::Open(const std::string&, std::uint32_t baud) {
  if (Unplugged) ThrowComError(ComText::Open, ENOENT);
  Opened = true;
  Input.clear();
  Device.Opened(baud, Clock.NowMs());
}

void TSimLine::Close() {
  Cut = false;
  if (!Opened) return;
  Opened = false;
  Input.clear();
  Device.Closed(Clock.NowMs());
}

void TSimLine::CheckOpen() const {
  if (!Opened) throw EComError(ComText::NotOpen);
}

void TSimLine::SetBreak(bool on) {
  CheckOpen();
  Device.Break(on, Clock.NowMs());
}

void TSimLine::SetRts(bool on) {
  CheckOpen();
  Device.Rts(on, Clock.NowMs());
}

void TSimLine::SetDtr(bool on) {
  CheckOpen();
  Device.Dtr(on, Clock.NowMs());
}

void TSimLine::Discard() {
  if (!Opened) return;
  Input.clear();
  Device.Discarded(Clock.NowMs());
}

void TSimLine::Write(const std::uint8_t* data, std::size_t count) {
  CheckOpen();
  if (Unplugged || Cut) ThrowComError(ComText::Write, EIO);
  const std::int64_t now = Clock.NowMs();
  for (const TAnswerBytes& a : Device.Receive(data, count, now))
    for (std::uint8_t b : a.Bytes)
      Input.push_back({now + a.DelayMs, b});
  // Taken once: the answer just queued is dropped with the rest of the input.
  if (Device.UnplugRequested) {
    Device.UnplugRequested = false;
    Cut = true;
    Input.clear();
  }
}

int TSimLine::ReadByte(int timeoutMs) {
  CheckOpen();
  if (Unplugged || Cut) ThrowComError(ComText::Read, EIO);
  const std::int64_t now = Clock.NowMs();
  // Only the front byte counts, and it stays queued on a timeout. Due in 250 ms and read with
  // timeout 100, it gives -1 twice, then arrives after 50 ms more.
  if (Input.empty() || Input.front().ReadyAt > now + timeoutMs) {
    Clock.Pass(timeoutMs);
    return -1;
  }
  if (Input.front().ReadyAt > now) Clock.Pass(static_cast<int>(Input.front().ReadyAt - now));
  const std::uint8_t b = Input.front().Value;
  Input.pop_front();
  return b;
}

}  // namespace kiv::sim
