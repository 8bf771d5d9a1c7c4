// The program's commands. The entry reads the command line and hands it to one of them: a
// transfer run (the default), --check, --convert, --list-ports, or report, which is named by
// the first argument and reads options of its own. Each command has its file (cmd_*.cc) and
// returns the exit status.
#pragma once

#include "station/station_options.h"
#include "station/unit_run.h"

namespace cli {

// A command chosen by one of the options.
struct Command {
  const char* name;              // the option that chooses it
  bool StationOptions::*chosen;  // that option's place in the options
  int (*run)(const StationOptions& options);
};

int ListPortsCommand(const StationOptions& options);
int CheckCommand(const StationOptions& options);
int ConvertCommand(const StationOptions& options);
// A transfer: the virtual PC with its backends, the run of the system, the outcome.
int RunCommand(const StationOptions& options);

// The commands an option chooses, in the order they are looked for; none chosen: a run.
inline constexpr Command kCommands[] = {
    {"--list-ports", &StationOptions::list_ports, ListPortsCommand},
    {"--check", &StationOptions::check, CheckCommand},
    {"--convert", &StationOptions::convert, ConvertCommand},
};

// The board's value as --unit-data and --unit plan it (a run and --check take it): false
// when they are wrong, told with the usage text (exit status 64).
bool PlanUnitOrTell(const StationOptions& options, station::UnitPlan& plan);

// The command named by the first argument: "report", with argv[0] its name.
int ReportCommand(int argc, const char* const* argv);

}  // namespace cli
