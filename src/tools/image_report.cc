/*
 * Prints what ExamineImage finds in each image, as text or as one JSON object a line, and sums the
 * results up in one exit status. CheckImages loops over the paths and hands each ImageFindings to
 * PrintText or PrintJson, which judge nothing themselves and show the same findings in two forms.
 * Both depend on the same marks: lowest above highest means no data, and a null refusal means the
 * image would be sent.
 */
#include "tools/image_report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "files/json_text.h"
#include "files/shown_text.h"
#include "run/run_driver.h"
#include "srecord/transfer_line.h"
#include "tools/image_check.h"
#include "tools/image_text.h"

namespace station {

using srecord::kTransferLine;

namespace {

// Widths of 4, 6 and 8 digits match the 2, 3 and 4 address bytes of S1, S2 and S3 records. The
// highest address sets the width for both ends of a range: with 0x12345 as the highest, the lowest
// is padded to six digits too.
int AddressDigits(std::uint64_t highest) {
  return highest > 0xFFFFFF ? 8 : highest > 0xFFFF ? 6 : 4;
}

// Characters times bits per character, divided by the baud rate: at 10 bits and 38400 baud, 7680
// characters take 2 seconds.
double WireSeconds(const ImageFindings& f) {
  return static_cast<double>(f.characters) * kTransferLine.BitsPerCharacter() /
         static_cast<double>(kTransferLine.baud);
}

std::string RecordName(std::size_t index) {
  return index == kOtherRecords ? "other" : "S" + std::to_string(index);
}

void PrintText(const ImageFindings& f, std::FILE* out) {
  std::fprintf(out, "image: %s\n", EscapeForTerminal(f.path).c_str());
  std::fprintf(out, "lines: %zu\n", f.lines);
  std::string records;
  // The bound is inclusive because kOtherRecords is itself a slot, the last one, for lines that
  // are no record.
  for (std::size_t i = 0; i <= kOtherRecords; ++i) {
    if (f.records[i] == 0) continue;
    records += (records.empty() ? "" : ", ") + RecordName(i) + " " + std::to_string(f.records[i]);
  }
  std::fprintf(out, "records: %s\n", records.empty() ? "none" : records.c_str());
  std::fprintf(out, "data bytes: %llu\n", static_cast<unsigned long long>(f.data_bytes));
  if (f.lowest <= f.highest) {
    const int digits = AddressDigits(f.highest);
    std::fprintf(out, "address range: %s-%s\n", Hex(f.lowest, digits).c_str(),
                 Hex(f.highest, digits).c_str());
  } else {
    std::fprintf(out, "address range: none\n");
  }
  if (f.end_line != 0) {
    std::fprintf(out, "end record: line %zu\n", f.end_line);
  } else {
    std::fprintf(out, "end record: none\n");
  }
  std::fprintf(out, "start address: %s\n",
               f.start_address ? Hex(*f.start_address, 4).c_str() : "none");
  if (f.refusal == nullptr) {
    std::fprintf(out, "lines sent: %d\n", f.lines_sent);
    std::fprintf(out, "wire time: %.2f s (%zu characters at %d baud %d%c%d, %d bits each)\n",
                 WireSeconds(f), f.characters, kTransferLine.baud, kTransferLine.data_bits,
                 kTransferLine.parity, kTransferLine.stop_bits, kTransferLine.BitsPerCharacter());
  } else {
    std::fprintf(out, "lines sent: 0 (refused: %s)\n", f.refusal);
    std::fprintf(out, "wire time: none\n");
  }
  for (const std::string& note : f.notes) std::fprintf(out, "note: %s\n", note.c_str());
  for (const ProblemGroup& group : f.problems) {
    std::fprintf(out, "problem: %s\n", ProblemText(group).c_str());
  }
  if (f.problems.empty()) {
    std::fprintf(out, "result: ok\n");
  } else {
    std::fprintf(out, "result: refused, %zu problem%s\n", f.problem_lines,
                 f.problem_lines == 1 ? "" : "s");
  }
}

void PrintJson(const ImageFindings& f, std::FILE* out) {
  using Json = nlohmann::ordered_json;
  Json object = Json::object();
  PutText(object, "image", f.path);
  // An image that could not be opened has no findings to show, so its object ends after the error
  // and the status.
  if (f.status == kExitImageMissing) {
    object["error"] = ImageOpenErrorText(f.open_error);
    object["exit_status"] = f.status;
  } else {
    Json records = Json::object();
    for (std::size_t i = 0; i <= kOtherRecords; ++i) {
      if (f.records[i] != 0) records[RecordName(i)] = f.records[i];
    }
    Json problems = Json::array();
    for (const ProblemGroup& group : f.problems) {
      // "first" falls back to the group's text when there is no separate detail, and a
      // device_error of 0 becomes null, so readers of the JSON find each key in every problem.
      problems.push_back(
          {{"kind", group.kind},
           {"text", group.text},
           {"first", group.detail.empty() ? group.text : group.detail},
           {"device_error", group.device_error ? Json(group.device_error) : Json(nullptr)},
           {"count", group.count},
           {"lines", group.lines}});
    }
    object["lines"] = f.lines;
    object["records"] = records;
    object["data_bytes"] = f.data_bytes;
    object["address_range"] =
        f.lowest <= f.highest ? Json{{"low", f.lowest}, {"high", f.highest}} : Json(nullptr);
    object["end_record"] = f.end_line ? Json(f.end_line) : Json(nullptr);
    object["start_address"] = f.start_address ? Json(*f.start_address) : Json(nullptr);
    object["lines_sent"] = f.refusal ? 0 : f.lines_sent;
    object["refused_on_open"] = f.refusal ? Json(f.refusal) : Json(nullptr);
    object["wire_characters"] = f.refusal ? 0 : f.characters;
    // Rounded to hundredths, as in the text report: 0.2115 s becomes 21.15, then 21, then 0.21. A
    // refused image gets null here, though its character count is 0.
    object["wire_time_s"] =
        f.refusal ? Json(nullptr) : Json(std::round(WireSeconds(f) * 100) / 100);
    object["notes"] = f.notes;
    object["problems"] = problems;
    object["problem_lines"] = f.problem_lines;
    object["result"] = f.problems.empty() ? "ok" : "refused";
    object["exit_status"] = f.status;
  }
  std::fputs(JsonLine(object).c_str(), out);
}

}  // namespace

int CheckImages(const std::vector<std::string>& paths, bool json, std::FILE* out,
                std::FILE* errors) {
  int worst = kExitComplete;
  bool reported = false;
  for (const std::string& path : paths) {
    const ImageFindings findings = ExamineImage(path);
    if (findings.status == kExitImageMissing) {
      std::fprintf(errors, "flashtx: %s: %s\n", EscapeForTerminal(path).c_str(),
                   ImageOpenErrorText(findings.open_error).c_str());
    }
    // With --json a missing image gets an object as well as its line on `errors`; in the text form
    // it has that line alone and does not count as a report for the blank line between two.
    if (json) {
      PrintJson(findings, out);
    } else if (findings.status != kExitImageMissing) {
      if (reported) std::fputc('\n', out);  // a blank line between two reports
      PrintText(findings, out);
      reported = true;
    }
    worst = std::max(worst, findings.status);
  }
  // The results of the single prints are not looked at, so a failed write shows up here, through
  // the flush or the stream's error mark. It outranks `worst`, since a status without its report
  // would mislead. errno is saved before the next print can change it.
  if (std::fflush(out) != 0 || std::ferror(out)) {
    const int error = errno;
    std::fprintf(errors, "flashtx: the report cannot be written: %s\n", std::strerror(error));
    return kExitDeviceUnavailable;
  }
  return worst;
}

int CheckImage(const char* path, std::FILE* out, std::FILE* errors) {
  return CheckImages({path}, false, out, errors);
}

}  // namespace station
