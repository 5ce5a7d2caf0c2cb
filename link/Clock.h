#pragma once

#include <cstdint>
#include <vector>

namespace kiv {

// All of the program's fixed waits and the link's read time-outs are measured on this clock, so
// that a whole run can be replayed on virtual time.
class TClock {
 public:
  virtual ~TClock() = default;
  // Blocks the calling thread for ms milliseconds (a virtual clock just moves on).
  virtual void Sleep(int ms) = 0;
  // Milliseconds since an arbitrary fixed point.
  virtual std::int64_t NowMs() const = 0;
  // Time passing while something waits for input rather than pausing on purpose: a stand-in's
  // line uses it for read time-outs. A virtual clock does not record it as a pause.
  virtual void Pass(int ms) { Sleep(ms); }
};

class TRealClock final : public TClock {
 public:
  void Sleep(int ms) override;
  std::int64_t NowMs() const override;
};

// Time moves only when somebody waits. Every Sleep is recorded, so a test can check each pause.
class TVirtualClock final : public TClock {
 public:
  void Sleep(int ms) override;
  std::int64_t NowMs() const override { return Now; }
  void Pass(int ms) override {
    if (ms > 0) Now += ms;
  }

  std::int64_t Now = 0;
  std::vector<int> Sleeps;
};

}  // namespace kiv
