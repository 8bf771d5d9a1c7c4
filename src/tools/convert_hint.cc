#include "tools/convert_hint.h"

#include <string_view>

#include "files/shown_text.h"

namespace station {
namespace {

// The kinds of problem that are the form of the records, not their data.
bool FormOnly(std::string_view kind) {
  const std::string_view base = kind.substr(0, kind.find('/'));
  if (base.size() == 2 && base[0] == 'S') return true;  // S0, S2, S3, S5, S7, S8 records
  for (const std::string_view form :
       {"no-end", "long", "bom", "leading-blank", "trailing-blank", "empty", "end-size"}) {
    if (base == form) return true;
  }
  return false;
}

}  // namespace

std::string ConvertHint(const ImageFindings& findings, const std::string& path) {
  if (findings.problems.empty()) return "";
  bool form = false;
  for (const ProblemGroup& group : findings.problems) {
    // Data given twice or a wrong checksum stays wrong through the conversion.
    if (group.kind == "overlap" || group.kind.rfind("checksum", 0) == 0) return "";
    form = form || FormOnly(group.kind);
  }
  if (!form) return "";
  return "; flashtx --convert " + EscapeForTerminal(path) +
         " OUT.PPR writes it as the device takes it";
}

}  // namespace station
