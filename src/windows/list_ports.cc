/*
 * Collects serial ports from two sources and prints them as one sorted list. SetupAPI comes first
 * because it supplies the friendly name, USB ids and latency timer; the DOS device names then add
 * only ports whose exact name is not in the list yet. UsbIdsOf parses instance IDs as plain
 * strings and touches no device. A source that cannot be queried contributes nothing, and the
 * listing still returns 0.
 */
#include "windows/list_ports.h"

// clang-format off
#include <windows.h>
#include <devguid.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <vector>

#include "windows/system_text.h"

namespace windows {
namespace {

// An FTDI adapter holds received bytes back for this long when they do not fill a packet:
// each reply waits for it.
constexpr DWORD kFastLatency = 1;

struct Port {
  std::string name;  // "COM3"
  std::string details;
  std::string latency;  // milliseconds, or empty
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The hexadecimal digits after a key ("VID_" or "VID&"), or empty.
std::string IdAfter(const std::string& text, const std::string& key) {
  // Exactly four digits are needed and reading stops there: "VID_0403+PID" gives "0403", while
  // "VID_40&" stops at '&' with two digits and gives an empty string.
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return {};
  std::string id;
  for (std::size_t i = at + key.size(); i < text.size() && id.size() < 4; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) break;
    id.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[i]))));
  }
  return id.size() == 4 ? id : std::string();
}

std::string RegistryText(HKEY key, const wchar_t* value) {
  wchar_t buffer[512] = {};
  // One wchar_t less than the buffer is offered, so the zeroed last element still terminates a
  // value stored without its null.
  DWORD size = sizeof buffer - sizeof(wchar_t);
  DWORD type = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  return Narrow(buffer);
}

bool RegistryNumber(HKEY key, const wchar_t* value, DWORD& number) {
  DWORD size = sizeof number;
  DWORD type = 0;
  return RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&number), &size) ==
             ERROR_SUCCESS &&
         type == REG_DWORD;
}

std::vector<Port> SetupApiPorts() {
  std::vector<Port> ports;
  // DIGCF_PRESENT leaves out adapters that were installed once but are not plugged in now.
  HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) return ports;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
    Port port;
    HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    port.name = RegistryText(key, L"PortName");
    DWORD latency = 0;
    if (RegistryNumber(key, L"LatencyTimer", latency)) port.latency = std::to_string(latency);
    RegCloseKey(key);
    if (port.name.rfind("COM", 0) != 0) continue;  // a printer port (LPT1)
    wchar_t text[512] = {};
    if (SetupDiGetDeviceRegistryPropertyW(devices, &device, SPDRP_FRIENDLYNAME, nullptr,
                                          reinterpret_cast<BYTE*>(text), sizeof text - 2,
                                          nullptr)) {
      port.details = Narrow(text);
    }
    wchar_t instance[512] = {};
    if (SetupDiGetDeviceInstanceIdW(devices, &device, instance, 511, nullptr)) {
      UsbIds ids;
      if (UsbIdsOf(Narrow(instance), ids)) {
        // The separator appears only after a friendly name: "USB Serial Port (COM3), USB
        // 0403:6001", or just "USB 0403:6001" without one.
        port.details +=
            (port.details.empty() ? "" : ", ") + std::string("USB ") + ids.vid + ":" + ids.pid;
        if (!ids.serial.empty()) port.details += " serial " + ids.serial;
      }
    }
    ports.push_back(port);
  }
  SetupDiDestroyDeviceInfoList(devices);
  return ports;
}

// The COM names the system's DOS devices hold.
std::vector<std::string> DosDevicePorts() {
  std::vector<std::string> names;
  std::vector<wchar_t> buffer(65536);
  const DWORD length = QueryDosDeviceW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // The result is a run of null-terminated names closed by an empty one; each step skips a name
  // and its null, so "COM3" moves the index by 5. A failed query gives length 0 and the loop never
  // starts.
  for (DWORD at = 0; at < length && buffer[at] != 0;) {
    const std::wstring name(buffer.data() + at);
    at += static_cast<DWORD>(name.size()) + 1;
    if (name.size() > 3 && name.compare(0, 3, L"COM") == 0 &&
        std::all_of(name.begin() + 3, name.end(),
                    [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
      names.push_back(Narrow(name));
    }
  }
  return names;
}

// COM2 before COM10.
bool ByNumber(const Port& a, const Port& b) {
  // Shorter names go first, which orders by number as long as the digits have no leading zeros:
  // COM9 (4 characters) precedes COM10 (5), and names of equal length compare digit by digit.
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

}  // namespace

bool UsbIdsOf(const std::string& instance_id, UsbIds& ids) {
  // The upper-case copy serves the key searches; the serial number is cut from instance_id, so it
  // keeps its case.
  const std::string upper = Upper(instance_id);
  ids.vid = IdAfter(upper, "VID_");
  ids.pid = IdAfter(upper, "PID_");
  ids.serial.clear();
  if (ids.vid.empty() || ids.pid.empty()) return false;
  if (upper.rfind("FTDIBUS\\", 0) == 0) {
    // FTDIBUS\VID_0403+PID_6001+A50285BIA\0000: the serial number with the port's letter.
    const std::size_t plus = instance_id.find('+', instance_id.find("PID_") + 4);
    const std::size_t slash = instance_id.find('\\', plus == std::string::npos ? 0 : plus);
    if (plus != std::string::npos && slash != std::string::npos) {
      // In the example above the '+' found is the second one, so this takes "A50285BIA", and
      // dropping the port letter below leaves "A50285BI".
      ids.serial = instance_id.substr(plus + 1, slash - plus - 1);
      // The driver's last letter names the port of a multi-port chip (A, B, ...).
      if (ids.serial.size() > 1) ids.serial.pop_back();
    }
  } else {
    const std::size_t last = instance_id.rfind('\\');
    const std::string tail = last == std::string::npos ? "" : instance_id.substr(last + 1);
    // A tail with '&' leaves the serial empty, as cleared above; the ids still count, so the
    // result stays true.
    if (tail.find('&') == std::string::npos) ids.serial = tail;
  }
  return true;
}

int ListPorts(std::FILE* out) {
  std::vector<Port> ports = SetupApiPorts();
  for (const std::string& name : DosDevicePorts()) {
    const bool known = std::any_of(ports.begin(), ports.end(),
                                   [&](const Port& port) { return port.name == name; });
    if (!known) ports.push_back(Port{name, "", ""});
  }
  std::sort(ports.begin(), ports.end(), ByNumber);
  if (ports.empty()) {
    std::fprintf(out, "No serial ports found.\n");
    return 0;
  }
  std::fprintf(out, "Serial ports:\n");
  for (const Port& port : ports) {
    std::fprintf(out, "  %-7s %s\n", port.name.c_str(), port.details.c_str());
    // Ports without a LatencyTimer value skip both lines; one that reads 16 gets the value and the
    // hint, one at 1 the value alone.
    if (!port.latency.empty()) {
      std::fprintf(out, "  %-7s latency timer %s ms\n", "", port.latency.c_str());
      if (port.latency != std::to_string(kFastLatency)) {
        std::fprintf(out,
                     "  %-7s hint: set it to 1 ms in the Device Manager: the port's Properties, "
                     "Port Settings, Advanced, Latency Timer\n",
                     "");
      }
    }
  }
  return 0;
}

}  // namespace windows
