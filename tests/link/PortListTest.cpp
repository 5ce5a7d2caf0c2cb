#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PortList.h"
#include "PortListLinux.h"

namespace fs = std::filesystem;
using namespace kiv;
using Names = std::vector<std::string>;

namespace {

// A stand-in for /sys/class/tty: one folder per entry, with the links the kernel would make.
struct TFakeSysfs {
  fs::path Root = fs::temp_directory_path() / ("kiv-sysfs-" + std::to_string(getpid()));
  fs::path Tty = Root / "class" / "tty";

  TFakeSysfs() { fs::create_directories(Tty); }
  ~TFakeSysfs() { fs::remove_all(Root); }

  void Plain(const std::string& name) { fs::create_directories(Tty / name); }
  void WithDevice(const std::string& name) { fs::create_directories(Tty / name / "device"); }
  // link: "driver" or "subsystem"; target's last part is what the kernel names.
  void Uart(const std::string& name, const char* link, const char* target, const char* type) {
    WithDevice(name);
    fs::create_directory_symlink(Root / target, Tty / name / "device" / link);
    if (type) std::ofstream(Tty / name / "type") << type << "\n";
  }
};

}  // namespace

TEST(PortList, ListsEntriesWithDevicesAndOnlyLegacyUartsThatHaveAChip) {
  TFakeSysfs sys;
  sys.WithDevice("ttyUSB0");
  sys.WithDevice("ttyacm0");
  sys.WithDevice("ttyACM1");
  sys.Plain("ptmx");
  sys.Plain("tty3");
  sys.Plain("ttyp0");
  // Before Linux 6.5 the entry's device is driven by serial8250 itself, later it sits on the
  // serial core's bus; either way sysfs tells the chip type when it can.
  sys.Uart("ttyS0", "driver", "bus/platform/drivers/serial8250", "4");
  sys.Uart("ttyS1", "driver", "bus/platform/drivers/serial8250", "0");
  sys.Uart("ttyS2", "subsystem", "bus/serial-base", nullptr);
  sys.Uart("ttyS3", "subsystem", "bus/serial-base", nullptr);
  sys.Uart("ttyS4", "subsystem", "bus/serial-base", "0");

  Names probed;
  const auto probe = [&](const std::string& dev) {
    probed.push_back(dev);
    return dev == "/dev/ttyS2";
  };
  const auto ports = EnumeratePortsIn(sys.Tty.string(), "/dev", probe);
  ASSERT_TRUE(ports);
  EXPECT_EQ(*ports,
            (Names{"/dev/ttyacm0", "/dev/ttyACM1", "/dev/ttyS0", "/dev/ttyS2", "/dev/ttyUSB0"}));
  // Opening a port to probe it moves its modem lines: only done where sysfs cannot tell.
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (Names{"/dev/ttyS2", "/dev/ttyS3"}));
}

TEST(PortList, UnreadableFolderGivesNoListAndEmptyFolderAnEmptyOne) {
  TFakeSysfs sys;
  EXPECT_EQ(EnumeratePortsIn((sys.Root / "missing").string(), "/dev"), std::nullopt);
  EXPECT_EQ(EnumeratePortsIn(sys.Tty.string(), "/dev"), Names{});
}

TEST(PortList, SystemListNamesDeviceFiles) {
  const auto ports = EnumeratePorts();
  ASSERT_TRUE(ports);
  for (const auto& p : *ports)
    EXPECT_EQ(p.rfind("/dev/", 0), 0u) << p;
}
