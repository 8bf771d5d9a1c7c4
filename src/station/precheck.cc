/*
 * Examines a batch run's image file and decides whether the run goes on or ends through
 * Station::Finish. An unchanged image without problems has its identity handed to the image tap.
 * For a refused or missing one, the problems go to standard error and then to the station before
 * Finish gets the summary.
 */
#include "station/precheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/image_tap.h"
#include "run/run_driver.h"
#include "tools/convert_hint.h"
#include "tools/image_check.h"
#include "tools/image_text.h"

namespace station {

void Station::SetImageProblems(std::vector<std::string> problems) {
  image_problems_ = std::move(problems);
}

void Station::ExpectImage(const ImageIdentity& identity) {
  // Without a tap the identity is dropped.
  if (image_tap_) image_tap_->Expect(identity);
}

int PrecheckImage(const StationOptions& options, Station& station) {
  // No image, a wrong extension or a name too long: the system refuses those itself, before
  // anything is sent.
  if (!ImageArgumentAccepted(options)) return -1;
  const std::string& path = options.arguments[0];
  ImageIdentity identity;
  const ImageFindings findings = ExamineImage(path, &identity);
  if (findings.status == kExitComplete && findings.changed.empty()) {
    // The transfer sends this file, or none.
    station.ExpectImage(identity);
    return -1;
  }
  // Complete here means that changed is not empty, so the findings may not describe the file as it
  // is now.
  if (findings.status == kExitComplete) {
    return station.Finish(kExitImageChanged, "flashtx: IMAGE CHANGED WHILE IT WAS CHECKED: " +
                                                 findings.changed + "; nothing was sent");
  }
  std::vector<std::string> problems;
  if (findings.status == kExitImageMissing) {
    // A file that could not be opened gives one entry, its open error.
    problems.push_back(EscapeForTerminal(path) + ": " + ImageOpenErrorText(findings.open_error));
  } else {
    for (const ProblemGroup& group : findings.problems) problems.push_back(ProblemText(group));
  }
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "flashtx: problem: %s\n", problem.c_str());
  }
  std::fflush(stderr);
  // The count is problem_lines, not the number of groups printed: 1 gives "1 problem", 3 gives "3
  // problems".
  const std::string message = findings.status == kExitImageMissing
                                  ? "flashtx: image missing, nothing sent"
                                  : "flashtx: image refused, " +
                                        std::to_string(findings.problem_lines) +
                                        (findings.problem_lines == 1 ? " problem" : " problems") +
                                        ", nothing sent" + ConvertHint(findings, path);
  // This moves the vector away, so the printing above has to come first.
  station.SetImageProblems(std::move(problems));
  return station.Finish(findings.status, message);
}

}  // namespace station
