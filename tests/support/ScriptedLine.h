#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Clock.h"
#include "SerialLine.h"

namespace kiv::test {

// A serial line that records what is written and hands out bytes queued by the test. A byte may
// carry a delay: it arrives that many ms after the read asked for it. Time runs on a virtual clock.
class TScriptedLine : public TSerialLine {
 public:
  explicit TScriptedLine(TVirtualClock& clock) : Clock(clock) {}

  struct TByte {
    std::uint8_t Value;
    int DelayMs = 0;
  };

  void Open(const std::string& name, std::uint32_t baud) override {
    Events.push_back("open " + name + " " + std::to_string(baud));
    if (FailOpen) ThrowComError(ComText::Open, 2);
    Opened = true;
  }
  void Close() override {
    if (Opened) Events.push_back("close");
    Opened = false;
  }
  bool IsOpen() const override { return Opened; }
  void SetBreak(bool on) override { Events.push_back(Stamp(on ? "break on" : "break off")); }
  void SetRts(bool on) override { Events.push_back(Stamp(on ? "rts on" : "rts off")); }
  void SetDtr(bool on) override { Events.push_back(Stamp(on ? "dtr on" : "dtr off")); }
  void Discard() override {
    Events.push_back("discard");
    if (DiscardClears) Input.clear();
  }
  void Write(const std::uint8_t* data, std::size_t count) override {
    if (!Opened) throw EComError(ComText::NotOpen);
    Written.emplace_back(data, data + count);
    for (auto& b : OnWrite)
      Input.push_back(b);
    OnWrite.clear();
  }
  int ReadByte(int timeoutMs) override {
    if (!Opened) throw EComError(ComText::NotOpen);
    ReadTimeouts.push_back(timeoutMs);
    if (Input.empty() || Input.front().DelayMs > timeoutMs) {
      if (!Input.empty()) Input.front().DelayMs -= timeoutMs;
      Clock.Pass(timeoutMs);
      return -1;
    }
    const TByte b = Input.front();
    Input.pop_front();
    Clock.Pass(b.DelayMs);
    return b.Value;
  }

  void Queue(const std::vector<std::uint8_t>& bytes) {
    for (auto v : bytes)
      OnWrite.push_back({v, 0});
  }
  std::string Stamp(const std::string& e) const { return e + " @" + std::to_string(Clock.Now); }

  TVirtualClock& Clock;
  bool Opened = false;
  bool FailOpen = false;
  bool DiscardClears = true;
  std::deque<TByte> Input;     // what can be read now
  std::vector<TByte> OnWrite;  // what arrives after the next write
  std::vector<std::vector<std::uint8_t>> Written;
  std::vector<std::string> Events;
  std::vector<int> ReadTimeouts;
};

// A whole answer frame as a programmer would send it. Sized once and filled in place: growing a
// six-byte vector by the data made GCC 12 see a copy past its end in optimised builds.
inline std::vector<std::uint8_t> AnswerFrame(std::uint8_t seq, std::uint8_t status,
                                             const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> f(6 + data.size() + 1);
  f[0] = 0x1B;
  f[1] = seq;
  f[2] = static_cast<std::uint8_t>(data.size());
  f[3] = static_cast<std::uint8_t>(data.size() >> 8);
  f[4] = status;
  f[5] = 0x0E;
  std::copy(data.begin(), data.end(), f.begin() + 6);
  std::uint8_t x = 0;
  for (std::size_t i = 0; i + 1 < f.size(); ++i)
    x ^= f[i];
  f.back() = x;
  return f;
}

}  // namespace kiv::test
