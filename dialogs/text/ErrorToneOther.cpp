#include "ErrorTone.h"

namespace kiv {

bool SoundErrorTone() {
  return false;
}

}  // namespace kiv
