#pragma once

#include <optional>

#include "ComIo.h"
#include "uDebug.h"
#include "uMain.h"
#include "uMessageBox.h"

namespace kiv {

// The workbench window with the objects it works with, built in the one order the program has
// always had: the main window, the debug log (hidden, and only when first needed), the message
// dialog (hidden) and the link, which asks the window for its port each time it opens. The program
// and the window tests build it alike, so no one ever sees a window without its link or dialogs.
class TAssembly {
 public:
  TAssembly(TSerialLine& line, TClock& clock, TWindowSetup setup);
  TAssembly(const TAssembly&) = delete;
  TAssembly& operator=(const TAssembly&) = delete;

  TMain& Main() { return MainWindow; }
  TMsgBox& MsgBox() { return Box; }
  TComIo& Io() { return Link; }
  // The debug log, built when it is first asked for (the hidden start option or a run's first
  // line): most starts never need it, and it is a good part of the start-up time.
  TDebug& Debug();
  // The debug log if something has asked for it.
  TDebug* BuiltDebug() { return DebugWindow ? &*DebugWindow : nullptr; }

 private:
  // Declared in the order of building; each one is gone before the ones above it.
  TMain MainWindow;
  std::optional<TDebug> DebugWindow;
  TMsgBox Box;
  TComIo Link;
};

}  // namespace kiv
