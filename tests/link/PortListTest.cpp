#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PortList.h"
#include "PortListLinux.h"
#include "TempDir.h"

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

namespace {

// A sysfs tree with its device files and udev's links: two USB adapters, the PC's own UART and
// one whose USB device tells nonsense.
struct TFakeMachine {
  kiv::test::TTempDir Dir;
  fs::path Sys = Dir.Path / "sys", Dev = Dir.Path / "dev";

  TFakeMachine() {
    const fs::path usb = Sys / "devices/pci0000:00/0000:00:14.0/usb1";
    UsbDevice(usb / "1-2", "16c0", "05e1", "KP-000123");
    UsbDevice(usb / "1-3", "0403", "6001", "");
    UsbDevice(usb / "1-4", "zz\x1b[2J", "05e1", "bad\x01serial");
    Tty("ttyACM0", usb / "1-2/1-2:1.0");
    Tty("ttyUSB0", usb / "1-3/1-3:1.0/ttyUSB0");
    Tty("ttyUSB1", usb / "1-4/1-4:1.0/ttyUSB1");
    fs::create_directories(Sys / "devices/platform/serial8250/tty/ttyS0");
    Tty("ttyS0", Sys / "devices/platform/serial8250");
    std::ofstream(Sys / "class/tty/ttyS0/type") << "4\n";
    fs::create_directories(Dev / "serial/by-id");
    fs::create_directories(Dev / "serial/by-path");
    fs::create_symlink("../../ttyACM0", Dev / "serial/by-id/usb-KIV_PROG_KP-000123-if00");
    // Newer udev names a device twice in by-path; the older form sorts first.
    fs::create_symlink("../../ttyACM0", Dev / "serial/by-path/pci-0000:00:14.0-usbv2-0:2:1.0");
    fs::create_symlink("../../ttyACM0", Dev / "serial/by-path/pci-0000:00:14.0-usb-0:2:1.0");
  }
  void UsbDevice(const fs::path& at, const char* vid, const char* pid, const char* serial) {
    fs::create_directories(at);
    std::ofstream(at / "idVendor") << vid << "\n";
    std::ofstream(at / "idProduct") << pid << "\n";
    if (*serial) std::ofstream(at / "serial") << serial << "\n";
  }
  void Tty(const std::string& name, const fs::path& device) {
    fs::create_directories(device);
    fs::create_directories(Sys / "class/tty" / name);
    fs::create_directory_symlink(device, Sys / "class/tty" / name / "device");
    fs::create_directories(Dev);
    kiv::test::WriteText((Dev / name).string(), "");
  }
};

}  // namespace

TEST(PortList, EachPortSaysWhetherItIsAUsbAdapterAndWhichOne) {
  TFakeMachine m;
  const auto ports = DescribePortsIn(m.Sys.string(), m.Dev.string());
  ASSERT_TRUE(ports);
  struct TExpect {
    std::string Name;
    bool Usb;
    const char *VidPid, *Serial, *ById;
  };
  const TExpect expected[] = {
      {"ttyACM0", true, "16c0:05e1", "KP-000123", "usb-KIV_PROG_KP-000123-if00"},
      {"ttyS0", false, "", "", ""},
      {"ttyUSB0", true, "0403:6001", "", ""},
      {"ttyUSB1", true, "", "badserial", ""},  // what sysfs says is not taken blindly
  };
  ASSERT_EQ(ports->size(), std::size(expected));
  for (std::size_t i = 0; i < ports->size(); ++i) {
    const TPortInfo& p = (*ports)[i];
    SCOPED_TRACE(p.Name);
    EXPECT_EQ(p.Name, (m.Dev / expected[i].Name).string());
    EXPECT_EQ(p.Usb, expected[i].Usb);
    EXPECT_EQ(p.VidPid, expected[i].VidPid);
    EXPECT_EQ(p.Serial, expected[i].Serial);
    EXPECT_EQ(p.ById, expected[i].ById);
  }
  // Reached through its by-id link, a port is the same adapter.
  const TPortInfo byId =
      DescribePortIn((m.Dev / "serial/by-id/usb-KIV_PROG_KP-000123-if00").string(), m.Sys.string(),
                     m.Dev.string());
  EXPECT_EQ(byId.VidPid, "16c0:05e1");
  EXPECT_TRUE(byId.Usb);
}

TEST(PortList, APortsPlaceIsItsUsbPortPath) {
  TFakeMachine m;
  const auto place = [&](const fs::path& port) {
    return PortPlaceIn(port.string(), m.Dev.string());
  };
  EXPECT_EQ(place(m.Dev / "serial/by-id/usb-KIV_PROG_KP-000123-if00"),
            "pci-0000:00:14.0-usb-0:2:1.0");
  EXPECT_EQ(place(m.Dev / "ttyACM0"), "pci-0000:00:14.0-usb-0:2:1.0");
  // No path: its own name, also for a link in a folder of one's own or a port that is gone.
  EXPECT_EQ(place(m.Dev / "ttyUSB0"), "ttyUSB0");
  fs::create_symlink(m.Dev / "ttyUSB1", m.Dir.Path / "bench-3");
  EXPECT_EQ(place(m.Dir.Path / "bench-3"), "bench-3");
  EXPECT_EQ(place(m.Dir.Path / "gone"), "gone");
}
