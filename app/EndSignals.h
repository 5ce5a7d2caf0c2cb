#pragma once

class QWidget;

// The window programs end on a logout or a kill (SIGTERM, SIGINT, SIGHUP) the way their close box
// ends them, so what they keep when they close (the settings, the window's place) is kept. One
// file per platform.
namespace kiv {

// Catches the signals from now on. Needs no Qt yet: one that arrives before the window exists
// waits until the event loop runs.
void CatchEndSignals();

// Closes window, on the GUI thread, when one of them has come or comes.
void CloseOnEndSignals(QWidget& window);

}  // namespace kiv
