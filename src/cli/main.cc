// The program's entry: it reads the command line (and an options file it names) and hands it
// to the command it asks for (cli/commands.h).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/options_file.h"
#include "cli/run_host.h"
#include "run/run_driver.h"
#include "version.h"

int main(int argc, char** argv) {
  cli::KeepStandardStreamsTaken();
  // A command that takes options of its own.
  if (argc > 1 && std::strcmp(argv[1], "report") == 0)
    return cli::ReportCommand(argc - 1, argv + 1);
  StationOptions options;
  std::string error;
  std::vector<std::string> expanded;
  if (const int status = station::ExpandOptionsFile(argc, argv, expanded, error); status != 0) {
    std::fprintf(stderr, "flashtx: %s\n", error.c_str());
    return status;
  }
  std::vector<const char*> expanded_argv;
  for (const std::string& argument : expanded) expanded_argv.push_back(argument.c_str());
  if (!ParseStationOptions(static_cast<int>(expanded_argv.size()), expanded_argv.data(), options,
                           error)) {
    std::fprintf(stderr, "flashtx: %s\n%s", error.c_str(), UsageText());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(HelpText(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("flashtx %s\n", FLASHTX_VERSION);
    return 0;
  }
  for (const cli::Command& command : cli::kCommands) {
    if (options.*command.chosen) return command.run(options);
  }
  return cli::RunCommand(options);
}
