#pragma once

#include <cstdint>
#include <vector>

namespace kiv {

// All of the program's fixed waits and the link's read time-outs are measured on this clock, so that
// a whole run can be replayed on virtual time.
class TClock {
 public:
  virtual ~TClock() = default;
  // Blocks the calling thread for ms milliseconds (a virtual clock just moves on).
  virtual void Sleep(int ms) = 0;
  // Milliseconds since an arbitrary fixed point.
  virtual std::int64_t NowMs() const = 0;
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
  // Moves time on without recording a pause (used by stand-ins for time spent waiting on input).
  void Advance(std::int64_t ms) { Now += ms; }

  std::int64_t Now = 0;
  std::vector<int> Sleeps;
};

}  // namespace kiv
