#include "Clock.h"

#include <chrono>
#include <thread>

namespace kiv {

void TRealClock::Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::int64_t TRealClock::NowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TVirtualClock::Sleep(int ms) {
  Sleeps.push_back(ms);
  if (ms > 0) Now += ms;
}

}  // namespace kiv
