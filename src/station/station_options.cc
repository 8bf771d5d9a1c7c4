#include "station/station_options.h"

#include "run/run_driver.h"

bool ImageArgumentAccepted(const StationOptions& options) {
  if (options.arguments.empty()) return false;
  const std::string& image = options.arguments[0];
  return image.size() < static_cast<std::size_t>(kNameSize) && HasAcceptedExtension(image.c_str());
}

bool IsSimulatedDevice(const std::string& device, std::string& sim_options) {
  if (device == "sim") {
    sim_options.clear();
    return true;
  }
  if (device.rfind("sim:", 0) == 0) {
    sim_options = device.substr(4);
    return true;
  }
  return false;
}
