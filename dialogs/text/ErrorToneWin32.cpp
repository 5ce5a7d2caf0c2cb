/*
 * Starts the critical-stop sound through MessageBeep, which returns before it has played.
 */
#include <windows.h>

#include "ErrorTone.h"

namespace kiv {

bool SoundErrorTone() {
  MessageBeep(MB_ICONHAND);
  return true;
}

}  // namespace kiv
