// The serial ports as Windows lists them: the registry's device map; what they are from the
// device manager's Ports class (SetupAPI).
#include <windows.h>
// After windows.h, which it needs.
#include <devguid.h>
#include <setupapi.h>

#include <cwctype>
#include <map>

#include "PortList.h"
#include "Win32Text.h"

namespace kiv {

namespace {

// "VID_0403" in an instance id: the four hex digits after the tag, in lower case; empty if none.
std::string HexAfter(const std::wstring& id, const wchar_t* tag) {
  const std::size_t at = id.find(tag);
  if (at == std::wstring::npos || at + 8 > id.size()) return {};
  std::string hex;
  for (std::size_t i = at + 4; i < at + 8; ++i) {
    if (!std::iswxdigit(id[i])) return {};
    hex.push_back(static_cast<char>(std::towlower(id[i])));
  }
  return hex;
}

// Each COM port of the Ports class by its name: the USB-enumerated ones (the USB bus's own
// enumerator, or FTDI's, which enumerates its adapters itself) with their ids.
std::map<std::string, TPortInfo> PortsClass() {
  std::map<std::string, TPortInfo> found;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return found;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t), type = 0;
    const bool named = RegQueryValueExW(key, L"PortName", nullptr, &type,
                                        reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS &&
                       type == REG_SZ;
    RegCloseKey(key);
    wchar_t id[512] = {};
    if (!named || !SetupDiGetDeviceInstanceIdW(set, &device, id, 511, nullptr)) continue;
    const std::wstring instance(id);
    TPortInfo info;
    info.Name = win32::Utf8(name, static_cast<int>(wcsnlen(name, 63)));
    const std::wstring bus = instance.substr(0, instance.find(L'\\'));
    info.Usb = bus == L"USB" || bus == L"FTDIBUS";
    const std::string vid = HexAfter(instance, L"VID_"), pid = HexAfter(instance, L"PID_");
    if (!vid.empty() && !pid.empty()) info.VidPid = vid + ":" + pid;
    // USB\VID_0403&PID_6001\A12345: the last part is the device's serial number, unless the
    // system made one up for a device without (it then holds '&').
    const std::size_t last = instance.rfind(L'\\');
    if (bus == L"USB" && last != std::wstring::npos &&
        instance.find(L'&', last) == std::wstring::npos)
      info.Serial =
          win32::Utf8(instance.c_str() + last + 1, static_cast<int>(instance.size() - last - 1));
    found[info.Name] = info;
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

}  // namespace

std::optional<std::vector<TPortInfo>> DescribePorts() {
  const auto names = EnumeratePorts();
  if (!names) return std::nullopt;
  const auto known = PortsClass();
  std::vector<TPortInfo> ports;
  for (const std::string& name : *names) {
    const auto at = known.find(name);
    TPortInfo info = at != known.end() ? at->second : TPortInfo{};
    info.Name = name;
    ports.push_back(info);
  }
  return ports;
}

TPortInfo DescribePort(const std::string& port) {
  for (const TPortInfo& p : DescribePorts().value_or(std::vector<TPortInfo>{}))
    if (p.Name == port) return p;
  TPortInfo info;
  info.Name = port;
  return info;
}

std::string PortPlace(const std::string& port) {
  // The port's name. Windows keeps a COM number per USB port for an adapter without a serial
  // number, but per device for one with it: such a programmer keeps its slot wherever it is
  // plugged in. The USB port itself would need the device's location path looked up.
  return port;
}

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
    if (length > 0) ports.push_back(win32::Utf8(data.data(), length));
  }
  RegCloseKey(key);
  SortIgnoringCase(ports);
  return ports;
}

}  // namespace kiv
