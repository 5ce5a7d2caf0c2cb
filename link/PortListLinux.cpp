// The serial ports as Linux shows them in sysfs.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "PortList.h"
#include "PortListLinux.h"

namespace kiv {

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
  serial_struct info{};
  const bool known = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != UnknownUartType;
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

namespace {

// The names in devRoot/serial/FOLDER whose links reach the device, sorted: udev may give one
// device two names there (an old and a new form of its USB path); the first is taken.
std::vector<std::string> LinksTo(const fs::path& device, const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code broken;
    if (fs::canonical(it->path(), broken) == device && !broken)
      names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The first line of a small sysfs attribute; printable ASCII only, at most 64 characters.
std::string Attribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char buf[65] = {};
  in.read(buf, 64);
  const std::string line(buf, static_cast<std::size_t>(in.gcount()));
  std::string out;
  for (char c : line.substr(0, line.find('\n')))
    if (c > ' ' && c < 0x7F) out.push_back(c);
  return out;
}

bool IsHexWord(const std::string& s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

// The USB device above a tty's device in sysfs: the nearest folder that has a vendor id.
void AddUsbParent(TPortInfo& info, const fs::path& ttyEntry, const fs::path& sysRoot) {
  std::error_code ec;
  const fs::path top = fs::canonical(sysRoot, ec);
  if (ec) return;
  const std::string inside = top.string() + "/";
  for (fs::path at = fs::canonical(ttyEntry / "device", ec);
       !ec && at.string().rfind(inside, 0) == 0; at = at.parent_path()) {
    std::error_code missing;
    if (!fs::exists(at / "idVendor", missing)) continue;
    info.Usb = true;
    const std::string vid = Attribute(at / "idVendor"), pid = Attribute(at / "idProduct");
    if (IsHexWord(vid) && IsHexWord(pid)) info.VidPid = vid + ":" + pid;
    info.Serial = Attribute(at / "serial");
    return;
  }
}

}  // namespace

TPortInfo DescribePortIn(const std::string& port, const std::string& sysRoot,
                         const std::string& devRoot) {
  TPortInfo info;
  info.Name = port;
  std::error_code ec;
  const fs::path device = fs::canonical(port, ec);
  if (ec) return info;
  const std::vector<std::string> ids = LinksTo(device, fs::path(devRoot) / "serial" / "by-id");
  if (!ids.empty()) {
    info.ById = ids.front();
    info.Usb = true;
  }
  const fs::path entry = fs::path(sysRoot) / "class" / "tty" / device.filename();
  if (fs::exists(fs::symlink_status(entry / "device", ec))) AddUsbParent(info, entry, sysRoot);
  return info;
}

std::optional<std::vector<TPortInfo>> DescribePortsIn(const std::string& sysRoot,
                                                      const std::string& devRoot,
                                                      const TUartProbe& probe) {
  const auto names =
      EnumeratePortsIn((fs::path(sysRoot) / "class" / "tty").string(), devRoot, probe);
  if (!names) return std::nullopt;
  std::vector<TPortInfo> ports;
  for (const std::string& name : *names)
    ports.push_back(DescribePortIn(name, sysRoot, devRoot));
  return ports;
}

std::string PortPlaceIn(const std::string& port, const std::string& devRoot) {
  const std::string own = fs::path(port).filename().string();
  std::error_code ec;
  const fs::path device = fs::canonical(port, ec);
  if (ec) return own;
  for (const char* folder : {"by-path", "by-id"}) {
    const auto names = LinksTo(device, fs::path(devRoot) / "serial" / folder);
    if (!names.empty()) return names.front();
  }
  return own;
}

std::optional<std::vector<std::string>> EnumeratePorts() {
  return EnumeratePortsIn("/sys/class/tty", "/dev");
}

std::optional<std::vector<TPortInfo>> DescribePorts() {
  return DescribePortsIn("/sys", "/dev");
}

TPortInfo DescribePort(const std::string& port) {
  return DescribePortIn(port, "/sys", "/dev");
}

std::string PortPlace(const std::string& port) {
  return PortPlaceIn(port, "/dev");
}

}  // namespace kiv
