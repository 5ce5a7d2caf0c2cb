#include "StrNatComp.h"

#include <algorithm>

#include "UpperCase.h"

namespace kiv {

namespace {

char16_t At(std::u16string_view s, std::size_t pos) {
  // Positions count from 1; outside the string reads as 0, the end mark.
  return pos >= 1 && pos <= s.size() ? s[pos - 1] : u'\0';
}

bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}
bool IsSpace(char16_t c) {
  return c >= 1 && c <= 32;
}

int CompareRunLength(std::u16string_view a, std::size_t i, std::u16string_view b, std::size_t j) {
  for (;; ++i, ++j) {
    const bool da = IsDigit(At(a, i)), db = IsDigit(At(b, j));
    if (!da && !db) return 0;
    if (!da) return -1;
    if (!db) return +1;
  }
}

int CompareLeadingZero(std::u16string_view a, std::size_t i, std::u16string_view b, std::size_t j) {
  for (;; ++i, ++j) {
    const char16_t ca = At(a, i), cb = At(b, j);
    const bool da = IsDigit(ca), db = IsDigit(cb);
    if (!da && !db) return 0;
    if (!da) return -1;
    if (!db) return +1;
    if (ca < cb) return -1;
    if (ca > cb) return +1;
  }
}

}  // namespace

int NaturalCompare(std::u16string_view A, std::u16string_view B, bool caseSensitive) {
  std::size_t i = 0, j = 0;
  for (;;) {
    ++i;
    ++j;
    char16_t a = At(A, i), b = At(B, j);
    while (IsSpace(a))
      a = At(A, ++i);
    while (IsSpace(b))
      b = At(B, ++j);
    if (IsDigit(a) && IsDigit(b)) {
      const int r =
          (a == u'0' || b == u'0') ? CompareLeadingZero(A, i, B, j) : CompareRunLength(A, i, B, j);
      if (r != 0) return r;
    }
    if (a == 0 && b == 0) return 0;
    if (!caseSensitive) {
      a = UpperCase(a);
      b = UpperCase(b);
    }
    if (a < b) return -1;
    if (a > b) return +1;
  }
}

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      out.push_back(0xFFFD);
      ++k;
      continue;
    }
    if (k + len > s.size()) {
      out.push_back(0xFFFD);
      break;
    }
    bool ok = true;
    for (std::size_t m = 1; m < len; ++m) {
      const unsigned char cc = static_cast<unsigned char>(s[k + m]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++k;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    k += len;
  }
  return out;
}

int NaturalCompare(std::string_view a, std::string_view b, bool caseSensitive) {
  return NaturalCompare(Utf8ToUtf16(a), Utf8ToUtf16(b), caseSensitive);
}

TNaturalKey::TNaturalKey(std::string_view name) : Name(name), Key(Utf8ToUtf16(name)) {}

bool NaturalBefore(const TNaturalKey& a, const TNaturalKey& b) {
  const int order = NaturalCompare(a.Key, b.Key, false);
  return order != 0 ? order < 0 : a.Name < b.Name;
}

void SortPortList(std::vector<std::string>& items) {
  std::vector<std::pair<std::u16string, std::string>> tmp;
  tmp.reserve(items.size());
  for (auto& s : items)
    tmp.emplace_back(Utf8ToUtf16(s), std::move(s));
  std::stable_sort(tmp.begin(), tmp.end(), [](const auto& x, const auto& y) {
    return NaturalCompare(x.first, y.first, false) < 0;
  });
  items.clear();
  for (auto& p : tmp)
    items.push_back(std::move(p.second));
}

int SelectAfterFill(const std::vector<std::string>& items, std::string_view wanted) {
  const std::u16string w = Utf8ToUtf16(wanted);
  for (std::size_t k = 0; k < items.size(); ++k) {
    const std::u16string it = Utf8ToUtf16(items[k]);
    if (it.size() == w.size() &&
        std::equal(it.begin(), it.end(), w.begin(),
                   [](char16_t x, char16_t y) { return UpperCase(x) == UpperCase(y); }))
      return static_cast<int>(k);
  }
  return items.empty() ? -1 : 0;
}

}  // namespace kiv
