#include <windows.h>

#include "UpperCase.h"

namespace kiv {

char16_t UpperCase(char16_t c) {
  WCHAR w = static_cast<WCHAR>(c);
  CharUpperBuffW(&w, 1);
  return static_cast<char16_t>(w);
}

}  // namespace kiv
