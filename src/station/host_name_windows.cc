// The host's name on Windows is its DNS host name (what hostname.exe shows), not the NetBIOS
// name cut to 15 upper-case characters.
#include <windows.h>

#include "station/host_name.h"
#include "windows/system_text.h"

namespace station {

std::string HostName() {
  wchar_t host[256] = {};
  DWORD length = sizeof host / sizeof host[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, host, &length)) return "";
  return windows::Narrow(std::wstring_view(host, length));
}

}  // namespace station
