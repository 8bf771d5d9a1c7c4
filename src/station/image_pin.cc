/*
 * Compares the image's digest with the expected one and, when they differ, has the station record
 * the problem and finish the run.
 */
#include "station/image_pin.h"

#include <cstdio>

#include "files/image_tap.h"
#include "run/run_driver.h"

namespace station {

int PinImage(const StationOptions& options, Station& station) {
  if (options.expect_sha256.empty() || !ImageArgumentAccepted(options)) return -1;
  long long size = 0;
  std::string digest;
  if (!FileDigest(options.arguments[0], size, digest)) return -1;
  // FileDigest gives lower-case hex, so the expected digest must be lower-case too.
  if (digest == options.expect_sha256) return -1;
  std::string problem = EscapeForTerminal(options.arguments[0]) + ": its SHA-256 is " + digest +
                        ", not the expected " + options.expect_sha256;
  std::fprintf(stderr, "flashtx: problem: %s\n", problem.c_str());
  // The text is moved away here, so it is printed first.
  station.SetImageProblems({std::move(problem)});
  return station.Finish(kExitImageRefused,
                        "flashtx: image refused, not the expected image, nothing sent");
}

}  // namespace station
