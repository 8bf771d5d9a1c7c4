#include "cli/options_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "cli/options.h"
#include "files/shown_text.h"
#include "run/run_driver.h"

namespace station {

int ExpandOptionsFile(int argc, const char* const* argv, std::vector<std::string>& arguments,
                      std::string& error) {
  std::string file;
  std::vector<std::string> given;
  bool ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (!ended && argument == "--options") {
      if (i + 1 >= argc) {
        error = "option --options needs a value";
        return kExitUsage;
      }
      file = argv[++i];
    } else if (!ended && argument.rfind("--options=", 0) == 0) {
      file = argument.substr(10);
    } else {
      ended = ended || argument == "--";
      given.push_back(argument);
    }
  }
  arguments.assign(1, argc > 0 ? argv[0] : "flashtx");
  if (!file.empty()) {
    const std::string named = "options " + EscapeForTerminal(file) + ": ";
    std::ifstream in(file);
    if (!in) {
      error = named + std::strerror(errno);
      return kExitDeviceUnavailable;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      line.erase(0, first);
      const std::size_t blank = line.find_first_of(" \t");
      const std::string option = line.substr(0, blank);
      if (option.rfind("--", 0) != 0 || option == "--" || option.rfind("--options", 0) == 0) {
        error = named + "line " + std::to_string(number) + " is no option of a station: \"" +
                EscapeForTerminal(line) + "\"";
        return kExitUsage;
      }
      // As one word with its value, so that a value beginning with "--" stays the value.
      if (blank == std::string::npos) {
        arguments.push_back(option);
      } else {
        std::string value = line.substr(line.find_first_not_of(" \t", blank));
        value.erase(value.find_last_not_of(" \t") + 1);
        arguments.push_back(option + "=" + value);
      }
    }
    if (in.bad()) {
      error = named + std::strerror(errno);
      return kExitDeviceUnavailable;
    }
  }
  arguments.insert(arguments.end(), given.begin(), given.end());
  return 0;
}

}  // namespace station
