#include <unistd.h>

#include "station/host_name.h"

namespace station {

std::string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) return host;
  return "";
}

}  // namespace station
