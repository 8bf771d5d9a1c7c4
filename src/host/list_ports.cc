#include "host/list_ports.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

namespace host {
namespace {

namespace fs = std::filesystem;

// The device families listed, in the order shown.
constexpr const char* kFamilies[] = {"ttyS", "ttyUSB", "ttyACM"};
constexpr int kFamilyCount = 3;

struct PortName {
  int family = 0;
  unsigned long number = 0;
  std::string name;
  bool operator<(const PortName& other) const {
    if (family != other.family) return family < other.family;
    return number < other.number;
  }
};

// "ttyUSB3" is family 1, number 3; names of other devices give false.
bool ParsePortName(const std::string& name, PortName& port) {
  for (int family = kFamilyCount - 1; family >= 0; --family) {
    const std::string prefix = kFamilies[family];
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(),
                     [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    port = PortName{family, std::strtoul(digits.c_str(), nullptr, 10), name};
    return true;
  }
  return false;
}

// The first line of a sysfs attribute, without trailing blanks; empty when it cannot be read.
std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

std::vector<std::string> DirectoryNames(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Port types of the serial core that a PC is likely to have (PORT_* in serial_core.h).
std::string UartTypeName(long type) {
  static const char* const kNames[] = {"unknown", "8250",  "16450",   "16550", "16550A",
                                       "Cirrus",  "16650", "16650V2", "16750", "Startech",
                                       "16C950",  "16654", "16850",   "RSA",   "NS16550A"};
  if (type >= 0 && type < static_cast<long>(std::size(kNames))) return kNames[type];
  return "type " + std::to_string(type);
}

void Append(std::string& text, const std::string& part) {
  if (part.empty()) return;
  if (!text.empty()) text += ", ";
  text += part;
}

class PortLister {
 public:
  PortLister(std::FILE* out, const std::string& root) : out_(out), root_(root) {}

  int Run() {
    ListById();
    ListDevices();
    if (!any_) std::fprintf(out_, "No serial ports found.\n");
    return 0;
  }

 private:
  fs::path Root(const std::string& absolute) const { return fs::path(root_ + absolute); }

  void ListById() {
    const std::string by_id = "/dev/serial/by-id";
    const std::vector<std::string> names = DirectoryNames(Root(by_id));
    if (names.empty()) return;
    std::fprintf(out_, "Serial ports by id:\n");
    for (const std::string& name : names) {
      std::error_code error;
      fs::path target = fs::read_symlink(Root(by_id) / name, error);
      std::string shown = "?";
      if (!error) {
        if (target.is_relative()) target = fs::path(by_id) / target;
        shown = target.lexically_normal().string();
      }
      std::fprintf(out_, "  %s/%s -> %s\n", by_id.c_str(), name.c_str(), shown.c_str());
    }
    std::fprintf(out_, "\n");
    any_ = true;
  }

  void ListDevices() {
    std::set<PortName> ports;
    for (const char* directory : {"/dev", "/sys/class/tty"}) {
      for (const std::string& name : DirectoryNames(Root(directory))) {
        PortName port;
        if (ParsePortName(name, port)) ports.insert(port);
      }
    }
    int without_uart = 0;
    bool header = false;
    for (const PortName& port : ports) {
      const fs::path sys = Root("/sys/class/tty/" + port.name);
      std::string details = Driver(sys);
      if (port.family == 0) {
        const std::string type = ReadAttribute(sys / "type");
        // The kernel keeps a ttyS for every possible port; type 0 means no UART answered.
        if (type == "0") {
          ++without_uart;
          continue;
        }
        Append(details, UartDetails(sys, type));
      } else {
        Append(details, UsbDetails(sys));
      }
      if (!header) {
        std::fprintf(out_, "Serial devices:\n");
        header = true;
      }
      const std::string dev = "/dev/" + port.name;
      std::fprintf(out_, "  %-13s %s\n", dev.c_str(), details.c_str());
      if (port.family != 0) LatencyHint(port.name, sys);
      any_ = true;
    }
    if (header && without_uart > 0) {
      std::fprintf(out_, "  (%d more ttyS port%s without a UART not shown)\n", without_uart,
                   without_uart == 1 ? "" : "s");
    }
  }

  // The driver of the port's device. Since Linux 6.5 a serial port hangs below "port" and
  // "ctrl" devices of the serial-base bus; the driver that matters is the one above them.
  static std::string Driver(const fs::path& sys) {
    std::error_code error;
    fs::path at = fs::canonical(sys / "device", error);
    for (int step = 0; !error && step < 4 && !at.empty(); ++step, at = at.parent_path()) {
      const fs::path driver = fs::read_symlink(at / "driver", error);
      if (error) return {};
      if (driver.parent_path().parent_path().filename() != "serial-base") {
        return driver.filename().string();
      }
    }
    return {};
  }

  static std::string UartDetails(const fs::path& sys, const std::string& type) {
    std::string text;
    if (!type.empty()) text = UartTypeName(std::strtol(type.c_str(), nullptr, 10));
    const std::string port = ReadAttribute(sys / "port");
    const std::string irq = ReadAttribute(sys / "irq");
    if (!port.empty()) text += (text.empty() ? "" : " ") + std::string("at I/O ") + port;
    if (!irq.empty()) text += (text.empty() ? "" : " ") + std::string("IRQ ") + irq;
    return text;
  }

  // The USB device is the port's nearest ancestor that has vendor and product ids: the
  // interface's parent for ttyACM, one step further for a usb-serial port.
  std::string UsbDetails(const fs::path& sys) const {
    std::error_code error;
    fs::path at = fs::canonical(sys / "device", error);
    if (error) return {};
    for (int step = 0; step < 4 && !at.empty(); ++step, at = at.parent_path()) {
      const std::string vendor = ReadAttribute(at / "idVendor");
      if (vendor.empty()) continue;
      std::string text = "USB " + vendor + ":" + ReadAttribute(at / "idProduct");
      Append(text, ReadAttribute(at / "manufacturer"));
      Append(text, ReadAttribute(at / "product"));
      const std::string serial = ReadAttribute(at / "serial");
      if (!serial.empty()) Append(text, "serial " + serial);
      return text;
    }
    return {};
  }

  // A USB serial adapter hands received bytes on only when its buffer fills or its latency
  // timer runs out (16 ms by default on FTDI chips), which delays every reply by that much.
  void LatencyHint(const std::string& name, const fs::path& sys) {
    std::string latency = ReadAttribute(sys / "device" / "latency_timer");
    if (latency.empty()) {
      latency = ReadAttribute(Root("/sys/bus/usb-serial/devices/" + name) / "latency_timer");
    }
    if (latency.empty()) return;
    std::fprintf(out_, "  %-13s latency timer %s ms\n", "", latency.c_str());
    if (std::strtol(latency.c_str(), nullptr, 10) > 1) {
      std::fprintf(out_,
                   "  %-13s hint: set it to 1 ms with: echo 1 | sudo tee "
                   "/sys/bus/usb-serial/devices/%s/latency_timer (or a udev rule)\n",
                   "", name.c_str());
    }
  }

  std::FILE* out_;
  std::string root_;
  bool any_ = false;
};

}  // namespace

int ListPorts(std::FILE* out, const std::string& root) {
  return PortLister(out, root).Run();
}

}  // namespace host
