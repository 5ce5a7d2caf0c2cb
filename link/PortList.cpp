#include "PortList.h"

#include <algorithm>
#include <cctype>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#ifdef __linux__
#include <linux/serial.h>
#endif
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#endif

namespace kiv {

namespace {

std::string Folded(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Names equal but for case keep a fixed order among themselves.
void SortIgnoringCase(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string fa = Folded(a), fb = Folded(b);
    return fa != fb ? fa < fb : a < b;
  });
}

}  // namespace

#ifdef _WIN32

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

#else

namespace fs = std::filesystem;

namespace {

constexpr int UnknownUartType = 0;  // the serial core's PORT_UNKNOWN

// The 8250 driver registers ttyS0 to ttyS31 whether or not a UART answers at the address, so
// such an entry counts only when the serial core reports a known chip type there.
bool IsLegacyUart(const fs::path& entry) {
  std::error_code ec;
  const fs::path device = entry / "device";
  if (fs::read_symlink(device / "driver", ec).filename() == "serial8250") return true;
  // From Linux 6.5 on, the entry's device is a port of the serial core's own bus instead.
  return fs::read_symlink(device / "subsystem", ec).filename() == "serial-base";
}

// The serial core publishes the chip type in sysfs; reading it there spares an open of the port,
// which would raise DTR and RTS on a device that may be attached to it.
std::optional<bool> KnownTypeInSysfs(const fs::path& entry) {
  std::ifstream in(entry / "type");
  int type = 0;
  if (!(in >> type)) return std::nullopt;
  return type != UnknownUartType;
}

}  // namespace

bool ProbeLegacyUart(const std::string& devPath) {
  const int fd = ::open(devPath.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Held exclusively by another program: a port that somebody could open is really there.
  if (fd < 0) return errno == EBUSY;
#ifdef TIOCGSERIAL
  serial_struct info{};
  const bool known = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != UnknownUartType;
#else
  const bool known = true;
#endif
  ::close(fd);
  return known;
}

std::optional<std::vector<std::string>> EnumeratePortsIn(const std::string& sysClassTty,
                                                         const std::string& devDir,
                                                         const TUartProbe& probe) {
  std::error_code ec;
  fs::directory_iterator it(sysClassTty, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> ports;
  // Pseudo-terminals and virtual consoles have no device behind them.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    std::error_code missing;
    if (!fs::exists(fs::symlink_status(entry / "device", missing))) continue;
    const std::string dev = (fs::path(devDir) / entry.filename()).string();
    if (IsLegacyUart(entry)) {
      const std::optional<bool> known = KnownTypeInSysfs(entry);
      if (!(known ? *known : probe ? probe(dev) : ProbeLegacyUart(dev))) continue;
    }
    ports.push_back(dev);
  }
  SortIgnoringCase(ports);
  return ports;
}

std::optional<std::vector<std::string>> EnumeratePorts() {
  return EnumeratePortsIn("/sys/class/tty", "/dev");
}

#endif

}  // namespace kiv
