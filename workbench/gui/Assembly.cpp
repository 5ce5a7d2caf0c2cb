#include "Assembly.h"

namespace kiv {

// The window keeps the link and the dialog built after it; it first reaches them when it is
// shown, by which time all four exist.
TAssembly::TAssembly(TSerialLine& line, TClock& clock, TWindowSetup setup)
    : MainWindow(
          Link, clock, [this]() -> TDebug& { return Debug(); }, Box, std::move(setup)),
      Box(&MainWindow),
      Link(line, clock, [this] { return MainWindow.PortName(); }) {}

TDebug& TAssembly::Debug() {
  if (!DebugWindow) DebugWindow.emplace();
  return *DebugWindow;
}

}  // namespace kiv
