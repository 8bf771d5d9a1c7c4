// The shift's yield from the run log: the report over a generated log of 100,000 runs equals
// an independent count (tests/tools/yield_report_check.py, by the report's definitions), its
// memory stays far below the log's size, and the HTML page's pictures render (rsvg-convert)
// at their size and not blank. A few cases of small logs pin the definitions and the errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/folder_test.h"
#include "support/shell_command.h"

namespace {

class YieldReportTest : public support::FolderTest {
 protected:
  YieldReportTest() : FolderTest("flashtx-yield-report") {}
  support::Outcome Report(const std::string& arguments) const {
    return support::RunCommand("cd '" + folder_.string() + "' && '" + FLASHTX_BINARY + "' report " +
                               arguments + " </dev/null");
  }
};

TEST_F(YieldReportTest, AHundredThousandRunsAgreeWithAnIndependentCount) {
  if (!support::Installed("rsvg-convert")) {
    GTEST_SKIP() << "rsvg-convert is not installed (Debian package librsvg2-bin)";
  }
  const support::Outcome checked = support::RunCommand(
      std::string("python3 '") + FLASHTX_SOURCE_DIR + "/tests/tools/yield_report_check.py' '" +
      FLASHTX_BINARY + "' '" + folder_.string() + "' 100000");
  ASSERT_EQ(checked.status, 0) << checked.output;
  // The log is some 65 MB; the report keeps a few dozen bytes a board (88,000 of them).
  const std::size_t at = checked.output.find("max_rss_kib ");
  ASSERT_NE(at, std::string::npos) << checked.output;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine (256 MiB) and shadows the rest: the
  // program's own figure is measured in the plain build.
#else
  EXPECT_LT(std::stol(checked.output.substr(at + 12)), 48 * 1024) << checked.output;
#endif
}

TEST_F(YieldReportTest, ABoardFlashedAgainCountsOnceAndItsFirstRunDecidesTheFirstPass) {
  const auto run = [](const char* unit, int status, const char* tag, const char* hour) {
    return std::string("{\"host\":\"h\",\"tag\":") +
           (tag ? std::string("\"") + tag + "\"" : "null") +
           ",\"unit\":" + (unit ? std::string("\"") + unit + "\"" : "null") +
           ",\"start\":\"2027-01-04T" + hour + ":10:00.000+01:00\",\"image\":{\"sha256\":\"ab\"," +
           "\"path\":\"BOOT.PPR\"},\"lines_sent\":10,\"exit_status\":" + std::to_string(status) +
           ",\"device_error\":" + (status == 2 ? "4" : "null") +
           ",\"line\":" + (status == 0 ? "10" : "3") +
           ",\"counts\":{\"tries\":14,\"no_reply\":2,\"erase_pauses\":1}}\n";
  };
  // A fails, then passes at another station an hour later; B passes; C fails twice; a run
  // without a unit passes.
  WriteFile("a.jsonl", run("A", 1, "f1", "07") + run("B", 0, "f1", "07") + "garbage\n");
  WriteFile("b.jsonl", run("A", 0, "f2", "08") + run("C", 2, "f2", "08") + run("C", 2, "f2", "08") +
                           run(nullptr, 0, nullptr, "08"));
  const support::Outcome out = Report("--json a.jsonl b.jsonl");
  ASSERT_EQ(out.status, 0) << out.output;
  const nlohmann::json report = nlohmann::json::parse(out.output);
  EXPECT_EQ(report["runs"], 6);
  EXPECT_EQ(report["boards"], 4);
  EXPECT_EQ(report["first_pass"], 2);  // B and the one without a unit
  EXPECT_EQ(report["final_pass"], 3);  // and A
  EXPECT_DOUBLE_EQ(report["first_pass_yield"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(report["final_yield"].get<double>(), 0.75);
  EXPECT_EQ(report["lines_skipped"], 1);
  EXPECT_EQ(report["failures"], nlohmann::json::parse(R"({"device error 4":2,"timeout":1})"));
  EXPECT_EQ(report["failures_by_line"], nlohmann::json::parse(R"({"3":3})"));
  EXPECT_EQ(report["retries"], 6 * 3);  // 14 tries of 10 lines, one of them for erasing
  EXPECT_DOUBLE_EQ(report["no_reply_per_1000_lines"].get<double>(), 200.0);
  // By station: A counts as a board at both; its first run (and so its first pass) is f1's.
  const nlohmann::json& stations = report["by_station"];
  ASSERT_EQ(stations.size(), 3u);
  EXPECT_EQ(stations[0]["station"], "h");
  EXPECT_EQ(stations[1]["station"], "h/f1");
  EXPECT_EQ(stations[1]["boards"], 2);
  EXPECT_EQ(stations[1]["first_boards"], 2);
  EXPECT_EQ(stations[1]["final_pass"], 2);
  EXPECT_EQ(stations[2]["boards"], 2);
  EXPECT_EQ(stations[2]["first_boards"], 1);  // C
  EXPECT_EQ(report["by_hour"][0]["hour"], "2027-01-04T07");

  const support::Outcome table = Report("a.jsonl b.jsonl");
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.output.rfind("runs 6, boards 4, first-pass yield 50.0%, final yield 75.0%", 0),
            0u)
      << table.output;
  EXPECT_NE(table.output.find("failures by cause: device error 4 2, timeout 1\n"),
            std::string::npos)
      << table.output;
}

TEST_F(YieldReportTest, WrongOptionsAndUnreadableLogsEndWithTheReason) {
  const struct {
    const char* arguments;
    int status;
    const char* said;
  } cases[] = {
      {"", 64, "flashtx: report: no log\n"},
      {"--pdf x.jsonl", 64, "flashtx: report: unknown option --pdf\n"},
      {"--html", 64, "option --html needs a value"},
      {"missing.jsonl", 74, "flashtx: report: missing.jsonl: No such file or directory\n"},
      {"--html no/such/page.html a.jsonl", 74,
       "flashtx: report: no/such/page.html: No such file or directory\n"},
  };
  WriteFile("a.jsonl", "");
  for (const auto& c : cases) {
    const support::Outcome out = Report(c.arguments);
    EXPECT_EQ(out.status, c.status) << c.arguments << "\n" << out.output;
    EXPECT_NE(out.output.find(c.said), std::string::npos) << out.output;
  }
}

}  // namespace
