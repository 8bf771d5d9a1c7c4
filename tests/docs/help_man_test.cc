// The documentation agrees with the programs: every option that `flashtx --help` and
// `flashtx-sim --help` list has an entry in the man page source (doc/*.scd) and in the bash
// completion, every option entry of a man page is one the program lists, and the exit statuses
// of the man page are those of the help.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Program {
  const char* name;
  const char* binary;
  const char* man_source;  // relative to the source tree
};

void PrintTo(const Program& program, std::ostream* out) {
  *out << program.name;
}

const Program kPrograms[] = {
    {"flashtx", FLASHTX_BINARY, "doc/flashtx.1.scd"},
    {"flashtx-sim", FLASHTX_SIM_BINARY, "doc/flashtx-sim.1.scd"},
};

constexpr char kCompletion[] = "contrib/flashtx.bash-completion";

std::string ReadSourceFile(const std::string& relative) {
  std::ifstream in(std::string(FLASHTX_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Standard output of `binary --help`; fails the test when it does not exit with 0.
std::string HelpOf(const char* binary) {
  const std::string command = std::string("'") + binary + "' --help 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ": status " << status;
  return text;
}

// The options a help text lists as entries of its own: flashtx's "  --com1 DEV  ..." lines and
// its arguments (IMAGE, /S), flashtx-sim's "  peripheral=N|none  ..." lines (options of the
// command line as --peripheral and of sim: as peripheral=) and its "  help, version" line.
std::set<std::string> HelpOptions(const std::string& help) {
  static const std::regex kFlashtxEntry(R"(^  (--[a-z0-9-]*|IMAGE|/S)(\s|$))");
  static const std::regex kSimEntry(R"(^  ([a-z][a-z0-9-]*)(=|,|\s|$))");
  std::set<std::string> options;
  bool sim_options = false;
  for (const std::string& line : Lines(help)) {
    std::smatch match;
    if (line == "Options:") sim_options = true;
    if (line.rfind("exit status", 0) == 0) break;
    if (std::regex_search(line, match, kFlashtxEntry)) {
      options.insert(match[1]);
    } else if (sim_options && std::regex_search(line, match, kSimEntry)) {
      options.insert("--" + match[1].str());
      // "help, version": more names, each after a comma.
      static const std::regex kMore(R"(^\s*([a-z][a-z0-9-]*)(,?))");
      std::string rest = match.suffix();
      for (bool more = match[2] == ","; more && std::regex_search(rest, match, kMore);) {
        options.insert("--" + match[1].str());
        more = match[2] == ",";
        rest = match.suffix();
      }
    }
  }
  return options;
}

// The first word of each entry of a man page source's ARGUMENTS and OPTIONS sections: a
// line that starts with a bold or underlined word ("*--com1* _DEV_, ...", "_IMAGE_").
std::set<std::string> ManOptions(const std::string& source) {
  static const std::regex kEntry(R"(^[*_]([^*_]+)[*_])");
  std::set<std::string> options;
  bool in_section = false;
  for (const std::string& line : Lines(source)) {
    if (line.rfind("# ", 0) == 0) in_section = line == "# OPTIONS" || line == "# ARGUMENTS";
    std::smatch match;
    if (in_section && std::regex_search(line, match, kEntry)) options.insert(match[1]);
  }
  return options;
}

// The first column of a help's "exit status:" list ("  0   FILE TRANSFER COMPLETE").
std::set<std::string> HelpExitStatuses(const std::string& help) {
  static const std::regex kRow(R"(^  ([0-9]+(\+N)?)\s)");
  std::set<std::string> statuses;
  bool in_list = false;
  for (const std::string& line : Lines(help)) {
    if (line.rfind("exit status", 0) == 0) in_list = true;
    std::smatch match;
    if (in_list && std::regex_search(line, match, kRow)) statuses.insert(match[1]);
  }
  return statuses;
}

// The first column of the table in a man page source's EXIT STATUS section ("|  0").
std::set<std::string> ManExitStatuses(const std::string& source) {
  static const std::regex kRow(R"(^\|\s+(\S+))");
  std::set<std::string> statuses;
  bool in_section = false;
  for (const std::string& line : Lines(source)) {
    if (line.rfind("# ", 0) == 0) in_section = line == "# EXIT STATUS";
    std::smatch match;
    if (in_section && std::regex_search(line, match, kRow)) statuses.insert(match[1]);
  }
  return statuses;
}

std::string Joined(const std::set<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

class HelpManTest : public ::testing::TestWithParam<Program> {};

TEST_P(HelpManTest, EveryHelpOptionHasAManPageEntryAndNoOther) {
  const Program& program = GetParam();
  const std::set<std::string> help = HelpOptions(HelpOf(program.binary));
  const std::string source = ReadSourceFile(program.man_source);
  ASSERT_FALSE(source.empty()) << program.man_source;
  // The listing itself is checked too: a parser that finds nothing would agree with anything.
  EXPECT_TRUE(help.count("--help") && help.count("--version")) << Joined(help);
  const std::set<std::string> man = ManOptions(source);
  for (const std::string& option : help) {
    EXPECT_TRUE(man.count(option)) << program.man_source << " has no entry for " << option << " of "
                                   << program.name << " --help (entries: " << Joined(man) << ")";
  }
  for (const std::string& option : man) {
    EXPECT_TRUE(help.count(option)) << program.man_source << " documents " << option << ", which "
                                    << program.name << " --help does not list";
  }
}

TEST_P(HelpManTest, TheBashCompletionOffersEveryOption) {
  const Program& program = GetParam();
  const std::string completion = ReadSourceFile(kCompletion);
  ASSERT_FALSE(completion.empty()) << kCompletion;
  for (const std::string& option : HelpOptions(HelpOf(program.binary))) {
    if (option.rfind("--", 0) != 0) continue;  // IMAGE and /S are not typed as they stand
    const std::regex word("(^|[\\s'\"|(])" + option + "([\\s'\")|]|$)");
    EXPECT_TRUE(std::regex_search(completion, word))
        << kCompletion << " does not offer " << option << " of " << program.name;
  }
}

// What the completion offers for a command line, run by bash in a folder that holds an image
// and a file of another name: the words it offers, one a line.
std::string Offered(const std::string& folder, const std::string& line) {
  const std::string script = "cd '" + folder + "' && . '" + FLASHTX_SOURCE_DIR + "/" + kCompletion +
                             "' && COMP_LINE='" + line +
                             "' && read -ra COMP_WORDS <<< \"$COMP_LINE\" && "
                             "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('') ; "
                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _flashtx; "
                             "printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::string quoted;
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::FILE* pipe = popen(("bash --norc -c '" + quoted + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return "";
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  pclose(pipe);
  return text;
}

TEST(BashCompletionTest, CheckAndConvertAreOfferedFilesOfAnyName) {
  char pattern[] = "/tmp/flashtx_completion_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  std::ofstream(folder + "/BOOT.PPR") << "S9030000FC\r\n";
  std::ofstream(folder + "/firmware.hex") << ":00000001FF\n";
  const struct {
    const char* line;
    bool other_files;  // firmware.hex is offered, not only the image
  } cases[] = {
      {"flashtx --check ", true},   {"flashtx --check --json ", true},
      {"flashtx --convert ", true}, {"flashtx --convert firmware.hex ", true},
      {"flashtx --batch ", false},  {"flashtx --log runs.jsonl ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string offered = Offered(folder, c.line);
    EXPECT_NE(offered.find("BOOT.PPR\n"), std::string::npos) << offered;
    EXPECT_EQ(offered.find("firmware.hex\n") != std::string::npos, c.other_files) << offered;
  }
  std::system(("rm -rf '" + folder + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(Programs, HelpManTest, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) {
                           return std::string(info.param.name) == "flashtx" ? "Flashtx"
                                                                            : "FlashtxSim";
                         });

TEST(HelpManExitStatusTest, TheManPageHasTheExitStatusesOfTheHelp) {
  const std::set<std::string> help = HelpExitStatuses(HelpOf(FLASHTX_BINARY));
  EXPECT_TRUE(help.count("0") && help.count("74") && help.count("128+N")) << Joined(help);
  EXPECT_EQ(Joined(ManExitStatuses(ReadSourceFile("doc/flashtx.1.scd"))), Joined(help));
}

}  // namespace
