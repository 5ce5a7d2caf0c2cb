// The C library's Unicode case table, through a UTF-8 locale of its own: the program's locale,
// whatever the user set, does not change how port names compare.
#include <locale.h>
#include <wctype.h>

#include "UpperCase.h"

namespace kiv {

namespace {

locale_t Utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Without a UTF-8 locale on the system: Basic Latin and Latin-1 at least.
char16_t Latin1Upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  if (c == 0xFF) return 0x178;
  return c;
}

}  // namespace

char16_t UpperCase(char16_t c) {
  // Halves of surrogate pairs are no characters of their own.
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const locale_t loc = Utf8Locale();
  if (!loc) return Latin1Upper(c);
  const wint_t up = towupper_l(static_cast<wint_t>(c), loc);
  // An upper case outside the 16-bit range has no place in a 16-bit string.
  return up <= 0xFFFF ? static_cast<char16_t>(up) : c;
}

}  // namespace kiv
