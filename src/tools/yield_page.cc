/*
 * Turns a yield report in JSON into one HTML page with its styles and pictures inline, and writes
 * it to a file. YieldPage joins a summary line, two SVG charts and three tables, each built as a
 * string by a helper that reads its own part of the report. Text from the report passes through
 * Escaped before it enters the markup, and yields arrive as fractions that are scaled to percent
 * or to chart height. CausesByCount supplies the order of the failure bars.
 */
#include "tools/yield_page.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace station {
namespace {

using Json = nlohmann::ordered_json;

// Serves as both the picture width and the viewBox width, so the coordinates computed below are
// pixels at the picture's natural size.
constexpr int kWidth = 760;
constexpr const char* kFirstPassColour = "#1f5fbf";
constexpr const char* kFinalColour = "#2e8b3e";
constexpr const char* kFailureColour = "#c0392b";

// Works byte by byte and leaves everything but these four characters alone, so UTF-8 text passes
// through unchanged, matching the charset the page declares.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// snprintf cuts the result to 31 characters rather than run past the buffer.
std::string Number(double value, const char* format = "%.1f") {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Takes a fraction, not a percentage: 0.985 gives "98.5%".
std::string Percent(const Json& share) {
  return Number(100.0 * share.get<double>()) + "%";
}

// An SVG picture's opening, white behind it, with its title for a screen reader.
std::string SvgStart(int height, const char* title) {
  // The title goes in unescaped, so it must hold no markup characters; both callers pass plain
  // literals.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
         "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) +
         " " + std::to_string(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n<title>" +
         title + "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
}

// The first-pass and the final yield of each hour, as two lines over a grid of 0 to 100%.
std::string YieldOverTime(const Json& hours) {
  constexpr int kHeight = 280, kLeft = 56, kRight = 20, kTop = 20, kBottom = 50;
  // The plot is 760 - 56 - 20 = 684 wide and 280 - 20 - 50 = 210 high; the margins hold the
  // percent labels, the hour labels and the legend.
  const int plot_width = kWidth - kLeft - kRight;
  const int plot_height = kHeight - kTop - kBottom;
  std::string svg = SvgStart(kHeight, "Yield over time");
  for (int percent = 0; percent <= 100; percent += 25) {
    // SVG's y grows downwards, so 0% lies at 230 and 100% at 20. Integer division puts 25% at 230
    // - 52 = 178.
    const int y = kTop + plot_height - plot_height * percent / 100;
    svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(y) + "\" x2=\"" +
           std::to_string(kLeft + plot_width) + "\" y2=\"" + std::to_string(y) +
           "\" stroke=\"#d0d0d0\"/>\n<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" +
           std::to_string(y + 4) + "\" text-anchor=\"end\">" + std::to_string(percent) +
           "%</text>\n";
  }
  const std::size_t count = hours.size();
  // Spaces the hours evenly by index, so hours absent from the report leave no gap. Three hours
  // fall at 56, 398 and 740; a single one goes to the middle, which also avoids dividing by count
  // - 1 = 0.
  const auto x_of = [&](std::size_t i) {
    return kLeft +
           (count <= 1 ? plot_width / 2.0 : plot_width * static_cast<double>(i) / (count - 1));
  };
  // A share of 0.9 lies at 230 - 189 = 41. Shares outside 0 to 1 are not clamped and would leave
  // the grid.
  const auto y_of = [&](const Json& share) {
    return kTop + plot_height - plot_height * share.get<double>();
  };
  // The final yield is drawn second and so covers the first-pass line where the two coincide.
  for (const auto& [key, colour] :
       {std::pair{"first_pass_yield", kFirstPassColour}, std::pair{"final_yield", kFinalColour}}) {
    std::string points;
    for (std::size_t i = 0; i < count; ++i) {
      points += (i ? " " : "") + Number(x_of(i)) + "," + Number(y_of(hours[i][key]));
    }
    svg += "<polyline fill=\"none\" stroke=\"" + std::string(colour) +
           "\" stroke-width=\"2.5\" points=\"" + points + "\"/>\n";
    // Dots are dropped for long reports, where they would crowd: 60 hours are already only about
    // 11.6 apart. For a single hour the dot is the only visible mark, since a line through one
    // point draws nothing.
    if (count <= 60) {
      for (std::size_t i = 0; i < count; ++i) {
        svg += "<circle cx=\"" + Number(x_of(i)) + "\" cy=\"" + Number(y_of(hours[i][key])) +
               "\" r=\"3.5\" fill=\"" + colour + "\"/>\n";
      }
    }
  }
  if (count > 0) {
    const std::string first = hours[0]["hour"].get<std::string>();
    const std::string last = hours[count - 1]["hour"].get<std::string>();
    const int y = kTop + plot_height + 18;
    svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(y) + "\">" +
           Escaped(first) + ":00</text>\n";
    // A single hour would otherwise get the same label at both ends.
    if (count > 1) {
      svg += "<text x=\"" + std::to_string(kLeft + plot_width) + "\" y=\"" + std::to_string(y) +
             "\" text-anchor=\"end\">" + Escaped(last) + ":00</text>\n";
    }
  }
  const int legend = kHeight - 10;
  svg += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(legend - 10) +
         "\" width=\"14\" height=\"10\" fill=\"" + kFirstPassColour + "\"/>\n<text x=\"" +
         std::to_string(kLeft + 20) + "\" y=\"" + std::to_string(legend) +
         "\">first-pass yield</text>\n<rect x=\"" + std::to_string(kLeft + 150) + "\" y=\"" +
         std::to_string(legend - 10) + "\" width=\"14\" height=\"10\" fill=\"" + kFinalColour +
         "\"/>\n<text x=\"" + std::to_string(kLeft + 170) + "\" y=\"" + std::to_string(legend) +
         "\">final yield</text>\n</svg>\n";
  return svg;
}

// The failures of every cause as bars, the most first.
std::string FailuresByCause(const Json& failures) {
  const std::vector<std::pair<long, std::string>> causes = CausesByCount(failures);
  constexpr int kBar = 22, kLabel = 180, kTop = 16;
  // Keeps room for one row even without causes, for the "no failures" text: 2 * 16 + 22 = 54.
  const int height = kTop * 2 + kBar * static_cast<int>(std::max<std::size_t>(causes.size(), 1));
  std::string svg = SvgStart(height, "Failures by cause");
  if (causes.empty()) {
    svg += "<text x=\"" + std::to_string(kLabel) + "\" y=\"" + std::to_string(kTop + 14) +
           "\">no failures</text>\n";
  }
  // The causes come sorted, so the first has the largest count and sets the scale. The 1 merely
  // avoids reading the front of an empty list.
  const long most = causes.empty() ? 1 : causes.front().first;
  // The 80 held back leaves space for the count printed to the right of the longest bar, which is
  // 500 wide.
  const int room = kWidth - kLabel - 80;
  for (std::size_t i = 0; i < causes.size(); ++i) {
    const int y = kTop + kBar * static_cast<int>(i);
    // With a maximum of 40, a cause with 10 runs gets 500 * 10 / 40 = 125. The minimum of 2 keeps
    // rare causes visible: 1 run against 400 would come to 1.
    const int width = std::max(2, static_cast<int>(room * causes[i].first / most));
    svg += "<text x=\"" + std::to_string(kLabel - 8) + "\" y=\"" + std::to_string(y + 15) +
           "\" text-anchor=\"end\">" + Escaped(causes[i].second) + "</text>\n<rect x=\"" +
           std::to_string(kLabel) + "\" y=\"" + std::to_string(y + 3) + "\" width=\"" +
           std::to_string(width) + "\" height=\"" + std::to_string(kBar - 6) + "\" fill=\"" +
           kFailureColour + "\"/>\n<text x=\"" + std::to_string(kLabel + width + 6) + "\" y=\"" +
           std::to_string(y + 15) + "\">" + std::to_string(causes[i].first) + "</text>\n";
  }
  return svg + "</svg>\n";
}

// The dimension is both the heading of the first column and the key under which each row holds its
// name, so it must match the report's spelling exactly.
std::string GroupTable(const Json& rows, const char* dimension) {
  std::string html = "<table>\n<tr><th>" + std::string(dimension) +
                     "</th><th>runs</th><th>boards</th><th>first-pass yield</th><th>final "
                     "yield</th><th>retries / 1000 lines</th><th>no replies / 1000 "
                     "lines</th><th>failures</th></tr>\n";
  for (const Json& row : rows) {
    std::string name = row[dimension].get<std::string>();
    // Rows with a path show only the first 16 characters of the name, followed by the path; a
    // shorter name is kept whole.
    if (row.contains("path")) name = name.substr(0, 16) + " " + row["path"].get<std::string>();
    std::string failures;
    // Lists the causes in the report's own order, not sorted as in the bar chart. The joined text
    // is escaped once, when it enters the row.
    for (const auto& [cause, runs] : row["failures"].items()) {
      failures += (failures.empty() ? "" : ", ") + cause + " " + std::to_string(runs.get<long>());
    }
    html += "<tr><td>" + Escaped(name) + "</td><td>" + std::to_string(row["runs"].get<long>()) +
            "</td><td>" + std::to_string(row["boards"].get<long>()) + "</td><td>" +
            Percent(row["first_pass_yield"]) + "</td><td>" + Percent(row["final_yield"]) +
            "</td><td>" + Number(row["retries_per_1000_lines"].get<double>()) + "</td><td>" +
            Number(row["no_reply_per_1000_lines"].get<double>()) + "</td><td>" + Escaped(failures) +
            "</td></tr>\n";
  }
  return html + "</table>\n";
}

}  // namespace

// Puts the count first in each pair and breaks ties by name, so equal counts come out the same way
// whatever the report's order: b 2, a 2, c 5 gives c, a, b.
std::vector<std::pair<long, std::string>> CausesByCount(const Json& failures) {
  std::vector<std::pair<long, std::string>> causes;
  for (const auto& [cause, runs] : failures.items()) causes.emplace_back(runs.get<long>(), cause);
  std::sort(causes.begin(), causes.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  return causes;
}

// The report must hold every key read here and in the helpers: indexing a const JSON object with
// an absent key is undefined, not an error that can be caught. A value of the wrong type throws
// from get instead.
std::string YieldPage(const Json& report) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
      "<title>flashtx yield report</title>\n<style>\n"
      "body { font-family: sans-serif; margin: 2em; color: #202020; }\n"
      "table { border-collapse: collapse; margin-bottom: 2em; }\n"
      "th, td { border: 1px solid #c8c8c8; padding: 0.25em 0.6em; text-align: right; }\n"
      "th:first-child, td:first-child { text-align: left; font-family: monospace; }\n"
      "</style>\n</head>\n<body>\n<h1>flashtx yield report</h1>\n<p>";
  html += std::to_string(report["runs"].get<long>()) + " runs, " +
          std::to_string(report["boards"].get<long>()) + " boards, first-pass yield " +
          Percent(report["first_pass_yield"]) + ", final yield " + Percent(report["final_yield"]) +
          ", " + Number(report["retries_per_1000_lines"].get<double>()) + " retries and " +
          Number(report["no_reply_per_1000_lines"].get<double>()) +
          " missing replies per 1000 lines.</p>\n";
  // by_hour is used twice, for this chart and for the last table, and both show the hours in the
  // order the report has them.
  html += "<h2>Yield over time</h2>\n" + YieldOverTime(report["by_hour"]);
  html += "<h2>Failures by cause</h2>\n" + FailuresByCause(report["failures"]);
  html += "<h2>By image</h2>\n" + GroupTable(report["by_image"], "image");
  html += "<h2>By station</h2>\n" + GroupTable(report["by_station"], "station");
  html += "<h2>By hour</h2>\n" + GroupTable(report["by_hour"], "hour");
  return html + "</body>\n</html>\n";
}

// The page is built before the file is opened, so an exception over a malformed report leaves an
// existing file at the path untouched.
bool WriteYieldPage(const std::string& path, const Json& report, std::string& reason) {
  const std::string page = YieldPage(report);
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    reason = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(page.data(), 1, page.size(), file) == page.size();
  // Saved at once because fclose may change errno before a short write is reported.
  const int error = errno;
  // fclose comes first in the test so that the file is closed even after a short write. Its own
  // result matters too: buffered data may reach the disk only here, and a full disk may show only
  // now.
  if (std::fclose(file) != 0 || !written) {
    reason = std::strerror(written ? errno : error);
    return false;
  }
  return true;
}

}  // namespace station
