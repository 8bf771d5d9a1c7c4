// --list-ports against a made-up /dev and /sys in a temporary directory, laid out as the
// kernel lays them out: class/tty entries link to the device, a usb-serial port sits below
// its interface, which sits below the USB device with the ids and strings.
#include "host/list_ports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace host {
namespace {

namespace fs = std::filesystem;

// Owns a new temporary directory for as long as the object lives. Paths given to its methods begin
// with a slash and are appended to the root, so "/dev/ttyS0" lands inside the tree and not in the
// machine's own /dev.
class FakeTree {
 public:
  FakeTree() {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char name[] = "/tmp/flashtx-ports-XXXXXX";
    root_ = mkdtemp(name);
  }
  // remove_all deletes symbolic links themselves and does not follow them.
  ~FakeTree() { fs::remove_all(root_); }
  const std::string& root() const { return root_; }

  void File(const std::string& path, const std::string& content = "") {
    const fs::path full = root_ + path;
    fs::create_directories(full.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the listing reads it.
    std::ofstream(full) << content;
  }
  void Link(const std::string& path, const std::string& target) {
    const fs::path full = root_ + path;
    fs::create_directories(full.parent_path());
    // Each Uart call asks for the same serial8250 driver link, and create_symlink would throw on
    // the second. symlink_status looks at the link itself, so one whose target is missing counts
    // as present too. An existing link keeps its old target.
    if (!fs::is_symlink(fs::symlink_status(full))) fs::create_symlink(target, full);
  }
  void Dir(const std::string& path) { fs::create_directories(root_ + path); }

  // A 16550A at the usual place.
  void Uart(const std::string& name, int type, const std::string& port, int irq) {
    File("/dev/" + name);
    const std::string sys = "/sys/class/tty/" + name;
    // In the expected listing, type 4 reads as 16550A, 1 as 8250, and 0 means no UART.
    File(sys + "/type", std::to_string(type) + "\n");
    File(sys + "/port", port + "\n");
    File(sys + "/irq", std::to_string(irq) + "\n");
    Dir("/sys/devices/platform/serial8250");
    Dir("/sys/bus/platform/drivers/serial8250");
    // A relative target is resolved from the directory that holds the link: three levels up from
    // serial8250 is /sys.
    Link("/sys/devices/platform/serial8250/driver", "../../../bus/platform/drivers/serial8250");
    Link(sys + "/device", "../../../devices/platform/serial8250");
  }

  // A USB device with one interface; for a usb-serial adapter the port directory lies below
  // the interface and holds the latency timer.
  void Usb(const std::string& name, const std::string& usb_device, const std::string& driver,
           bool usb_serial, const std::string& vendor, const std::string& product_id,
           const std::string& manufacturer, const std::string& product, const std::string& serial,
           const std::string& latency) {
    File("/dev/" + name);
    const std::string device = "/sys/devices/pci0000:00/usb1/" + usb_device;
    File(device + "/idVendor", vendor + "\n");
    File(device + "/idProduct", product_id + "\n");
    if (!manufacturer.empty()) File(device + "/manufacturer", manufacturer + "\n");
    if (!product.empty()) File(device + "/product", product + "\n");
    if (!serial.empty()) File(device + "/serial", serial + "\n");
    const std::string interface = device + "/" + usb_device + ":1.0";
    // For ttyUSB0 on 1-1 this gives 1-1/1-1:1.0/ttyUSB0, two levels below the directory with the
    // ids; for ttyACM0 it is the interface itself, one level below.
    const std::string port = usb_serial ? interface + "/" + name : interface;
    Dir(port);
    if (!latency.empty()) File(port + "/latency_timer", latency + "\n");
    Dir("/sys/bus/usb/drivers/" + driver);
    // An absolute target needs the root in front, or the link would lead to the real /sys.
    Link(port + "/driver", root_ + "/sys/bus/usb/drivers/" + driver);
    // For ttyUSB0 this works out as ../../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0.
    Link("/sys/class/tty/" + name + "/device",
         fs::relative(root_ + port, root_ + "/sys/class/tty/" + name).string());
  }

 private:
  std::string root_;
};

std::string ListPortsText(const std::string& root, int* status = nullptr) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  const int result = ListPorts(out, root);
  // The buffer and its size are sure to be up to date only after a flush or close, so the stream
  // is closed before they are read. The buffer then belongs to the caller, who frees it.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  if (status) *status = result;
  return text;
}

TEST(ListPortsTest, ShowsStableNamesThenEachDeviceWithWhatSysfsKnows) {
  FakeTree tree;
  tree.Uart("ttyS0", 4, "0x3F8", 4);
  tree.Uart("ttyS1", 0, "0x2F8", 3);  // no UART there: not shown
  tree.Uart("ttyS10", 0, "0x0", 0);   // nor here
  tree.Uart("ttyS2", 1, "0x3E8", 4);  // an old 8250, listed before ttyS10 would be
  // A port as newer kernels show it, below serial-base devices of its controller.
  tree.Uart("ttyS3", 4, "0x2E8", 3);
  // The two nearest driver links, port and ctrl, belong to the serial-base bus. The expected name,
  // "serial", comes from the pnp driver two levels above the port.
  tree.Dir("/sys/bus/serial-base/drivers/port");
  tree.Dir("/sys/bus/serial-base/drivers/ctrl");
  tree.Dir("/sys/bus/pnp/drivers/serial");
  tree.Dir("/sys/devices/pnp0/00:03/00:03:0/00:03:0.0");
  tree.Link("/sys/devices/pnp0/00:03/00:03:0/00:03:0.0/driver",
            "../../../../../bus/serial-base/drivers/port");
  tree.Link("/sys/devices/pnp0/00:03/00:03:0/driver", "../../../../bus/serial-base/drivers/ctrl");
  tree.Link("/sys/devices/pnp0/00:03/driver", "../../../bus/pnp/drivers/serial");
  // Uart has already made this link, and Link would leave it as it is, so it has to go before the
  // new target can be set.
  fs::remove(tree.root() + "/sys/class/tty/ttyS3/device");
  tree.Link("/sys/class/tty/ttyS3/device", "../../../devices/pnp0/00:03/00:03:0/00:03:0.0");
  tree.Usb("ttyUSB0", "1-1", "ftdi_sio", true, "0403", "6001", "FTDI", "FT232R USB UART",
           "A50285BI", "16");
  // With a latency timer of 1 ms the hint is absent, and the missing manufacturer leaves no gap
  // between the commas.
  tree.Usb("ttyUSB1", "1-3", "ch341-uart", true, "1a86", "7523", "", "USB Serial", "", "1");
  tree.Usb("ttyACM0", "1-2", "cdc_acm", false, "2341", "0043", "Arduino (www.arduino.cc)", "",
           "75439313737351F0B1C1", "");
  tree.File("/dev/tty0");     // not a serial port
  tree.File("/dev/ttyUSBX");  // not a port name
  // The FTDI link is made first but expected second: the names are listed in sorted order, not in
  // order of creation.
  tree.Link("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");
  tree.Link("/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75439313737351F0B1C1-if00",
            "../../ttyACM0");

  int status = -1;
  const std::string text = ListPortsText(tree.root(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text,
            "Serial ports by id:\n"
            "  /dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75439313737351F0B1C1-if00"
            " -> /dev/ttyACM0\n"
            "  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 -> /dev/ttyUSB0\n"
            "\n"
            "Serial devices:\n"
            "  /dev/ttyS0    serial8250, 16550A at I/O 0x3F8 IRQ 4\n"
            "  /dev/ttyS2    serial8250, 8250 at I/O 0x3E8 IRQ 4\n"
            "  /dev/ttyS3    serial, 16550A at I/O 0x2E8 IRQ 3\n"
            "  /dev/ttyUSB0  ftdi_sio, USB 0403:6001, FTDI, FT232R USB UART, serial A50285BI\n"
            "                latency timer 16 ms\n"
            "                hint: set it to 1 ms with: echo 1 | sudo tee "
            "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer (or a udev rule)\n"
            "  /dev/ttyUSB1  ch341-uart, USB 1a86:7523, USB Serial\n"
            "                latency timer 1 ms\n"
            "  /dev/ttyACM0  cdc_acm, USB 2341:0043, Arduino (www.arduino.cc), serial "
            "75439313737351F0B1C1\n"
            "  (2 more ttyS ports without a UART not shown)\n");
}

TEST(ListPortsTest, NothingThere) {
  FakeTree empty;
  EXPECT_EQ(ListPortsText(empty.root()), "No serial ports found.\n");

  FakeTree only_placeholders;
  // With nothing but ports without a UART, the result is the plain message, without the count of
  // ports not shown.
  only_placeholders.Uart("ttyS0", 0, "0x3F8", 4);
  only_placeholders.Uart("ttyS1", 0, "0x2F8", 3);
  EXPECT_EQ(ListPortsText(only_placeholders.root()), "No serial ports found.\n");
}

TEST(ListPortsTest, DeviceWithoutSysfsIsStillListed) {
  FakeTree tree;
  // No type file is not the same as type 0: ttyS4 is listed here, while a port of type 0 is
  // hidden. Names are padded to the longest plus two spaces, even with nothing after them.
  tree.File("/dev/ttyUSB3");  // a container's /dev without the matching /sys
  tree.File("/dev/ttyS4");
  EXPECT_EQ(ListPortsText(tree.root()),
            "Serial devices:\n"
            "  /dev/ttyS4    \n"
            "  /dev/ttyUSB3  \n");
}

}  // namespace
}  // namespace host
