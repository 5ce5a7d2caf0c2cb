// The serial ports as Windows lists them: the registry's device map.
#include <windows.h>

#include "PortList.h"

namespace kiv {

namespace {

std::string ToUtf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> EnumeratePorts() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD maxName = 0, maxData = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName,
                       &maxData, nullptr, nullptr) != ERROR_SUCCESS) {
    RegCloseKey(key);
    return std::vector<std::string>{};
  }
  std::vector<wchar_t> name(maxName + 1);
  // One spare character, for data stored without its terminating zero.
  std::vector<wchar_t> data(maxData / sizeof(wchar_t) + 2);
  std::vector<std::string> ports;
  for (DWORD i = 0;; ++i) {
    DWORD nameLen = static_cast<DWORD>(name.size());
    DWORD dataLen = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
    DWORD type = 0;
    // A read error ends the list with the names read so far, as does the end of the values.
    if (RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type,
                      reinterpret_cast<BYTE*>(data.data()), &dataLen) != ERROR_SUCCESS)
      break;
    if (type != REG_SZ) continue;
    int length = static_cast<int>(dataLen / sizeof(wchar_t));
    data[static_cast<std::size_t>(length)] = L'\0';
    while (length > 0 && data[static_cast<std::size_t>(length) - 1] == L'\0')
      --length;
    if (length > 0) ports.push_back(ToUtf8(data.data(), length));
  }
  RegCloseKey(key);
  SortIgnoringCase(ports);
  return ports;
}

}  // namespace kiv
