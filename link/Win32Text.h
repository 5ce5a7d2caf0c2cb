// Text at the edge of the Win32 API: its wide strings are UTF-16, ours are UTF-8.
#pragma once

#include <string>

namespace kiv::win32 {

std::wstring Wide(const std::string& utf8);
std::string Utf8(const wchar_t* text, int length);
std::string Utf8(const std::wstring& wide);
// The system's words for an error number of GetLastError.
std::string Reason(unsigned long error);

}  // namespace kiv::win32
