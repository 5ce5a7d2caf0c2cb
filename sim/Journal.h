#pragma once

#include <cstdint>
#include <vector>

namespace kiv::sim {

// What the device saw on its line or did of itself.
enum class TEvent {
  Open,  // Value: the rate
  Close,
  Break,  // Value: 1 on, 0 off
  Rts,    // Value: 1 on, 0 off
  Dtr,    // Value: 1 on, 0 off
  Discard,
  Request,   // Value: the command; Sequence and Data as received
  BadFrame,  // Value: the command when the header was whole, else 0
  Restart,   // the boot loader handed over to the application
};

// The event's short name, for logs.
const char* EventName(TEvent event);

// What happened on the line, in order, with the device's time.
struct TJournalEntry {
  std::int64_t TimeMs = 0;
  TEvent Event = TEvent::Open;
  std::uint32_t Value = 0;
  std::uint8_t Sequence = 0;
  std::vector<std::uint8_t> Data;
};

}  // namespace kiv::sim
