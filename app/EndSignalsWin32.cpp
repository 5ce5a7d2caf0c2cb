// The end signals on Windows: nothing to catch. The windows are GUI programs without a console,
// so no console control event reaches them; a logout or a shutdown reaches them as a window
// message, which Qt turns into the close event that keeps the settings already.
#include "EndSignals.h"

namespace kiv {

void CatchEndSignals() {}

void CloseOnEndSignals(QWidget&) {}

}  // namespace kiv
