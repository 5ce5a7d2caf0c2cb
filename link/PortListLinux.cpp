// The serial ports as Linux shows them in sysfs.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

std::optional<std::vector<std::string>> EnumeratePorts() {
  return EnumeratePortsIn("/sys/class/tty", "/dev");
}

}  // namespace kiv
