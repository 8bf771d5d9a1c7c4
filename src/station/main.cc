// The program's entry: the platform options, the virtual PC with its host backends (the
// terminal or the batch operator, the serial devices or the simulated device), the run, and
// the way back to a usable terminal and sane serial devices with the exit status that tells
// the ending, followed by the outcome line and the run log's line.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/host_stdin.h"
#include "host/list_ports.h"
#include "host/serial_device.h"
#include "host/signals.h"
#include "host/terminal.h"
#include "host/wire_trace.h"
#include "pc/dos_stream.h"
#include "pc/machine.h"
#include "run/platform_options.h"
#include "run/run_driver.h"
#include "sim/sim_backend.h"
#include "station/image_check.h"
#include "station/image_convert.h"
#include "station/image_pin.h"
#include "station/options_file.h"
#include "station/precheck.h"
#include "station/station.h"
#include "station/unit_run.h"
#include "station/written_files.h"
#include "station/yield_report.h"
#include "version.h"

namespace {

using station::kPortLabels;

std::unique_ptr<pc::SerialBackend> OpenBackend(int index, const std::string& device,
                                               const pc::Clock& clock, std::string& error) {
  std::unique_ptr<pc::SerialBackend> backend;
  std::string sim_options;
  if (IsSimulatedDevice(device, sim_options)) {
    backend = sim::CreateSimBackend(sim_options, clock, error);
    if (!backend) {
      error = std::string("flashtx: ") + kPortLabels[index] + " (" + EscapeForTerminal(device) +
              "): " + error;
      return nullptr;
    }
  } else {
    backend = std::make_unique<host::SerialDevice>(kPortLabels[index], device);
  }
  return backend;
}

// A station may start the program with standard input, output or error closed. The next file
// opened would then take that descriptor, and the events written to standard error would land
// in the run log or the wire trace: /dev/null holds the place instead.
void KeepStandardDescriptorsTaken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  KeepStandardDescriptorsTaken();
  // The commands that run no transfer and take options of their own.
  if (argc > 1 && std::strcmp(argv[1], "report") == 0) {
    return station::ReportCommand(argc - 1, argv + 1, stdout, stderr);
  }
  PlatformOptions options;
  std::string error;
  std::vector<std::string> expanded;
  if (const int status = station::ExpandOptionsFile(argc, argv, expanded, error); status != 0) {
    std::fprintf(stderr, "flashtx: %s\n", error.c_str());
    return status;
  }
  std::vector<const char*> expanded_argv;
  for (const std::string& argument : expanded) expanded_argv.push_back(argument.c_str());
  if (!ParsePlatformOptions(static_cast<int>(expanded_argv.size()), expanded_argv.data(), options,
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
  if (options.list_ports) return host::ListPorts(stdout);
  station::UnitPlan unit_plan;
  if (!station::PlanUnit(options, unit_plan, error)) {
    std::fprintf(stderr, "flashtx: %s\n%s", error.c_str(), UsageText());
    return kExitUsage;
  }
  if (options.check) {
    // A report into a pipe that closed early fails with EPIPE and ends with 74, as a run's
    // output that cannot be written does.
    signal(SIGPIPE, SIG_IGN);
    if (!unit_plan.active && options.expect_sha256.empty()) {
      return station::CheckImages(options.arguments, options.json, stdout, stderr);
    }
    if (!options.json) {
      const int checked = station::CheckImages(options.arguments, false, stdout, stderr);
      return std::max(checked, station::CheckUnitAndDigest(options, unit_plan, stdout, stderr));
    }
    // One JSON object an image: what the board's data and the digest add joins the check's.
    station::MemoryFile check;
    station::MemoryFile unit;
    const int checked = station::CheckImages(options.arguments, true, check.stream(), stderr);
    const int added = station::CheckUnitAndDigest(options, unit_plan, unit.stream(), stderr);
    if (!station::PrintJoinedJsonLines(check.Text(), unit.Text(), stdout)) {
      return pc::kDeviceUnavailableStatus;
    }
    return std::max(checked, added);
  }
  if (options.convert) {
    // A conversion is a run of its own: a signal ends it with nothing left behind, a file size
    // limit is an error it reports.
    host::InstallSignalHandlers();
    return station::ConvertImage(options, stdout, stderr);
  }

  if (!options.setup.empty()) {
    // The settings take the setup file's place in memory: the file is neither read nor
    // written.
    std::string fields[6];
    std::string problem;
    if (!station::ParseSetupFields(options.setup, fields, problem)) {
      std::fprintf(stderr, "flashtx: option --setup: %s\n%s", problem.c_str(), UsageText());
      return kExitUsage;
    }
    if (ImageArgumentAccepted(options)) {
      std::string content;
      for (const std::string& field : fields) content += (content.empty() ? "" : " ") + field;
      content += "\r\n\x1a";
      char name[kNameSize];
      DeriveSetupFileName(options.arguments[0].c_str(), name);
      if (!pc::DosProvideFile(name, content.data(), content.size())) {
        std::fprintf(stderr, "flashtx: option --setup: %s\n", std::strerror(errno));
        return kExitDeviceUnavailable;
      }
    }
  }

  // Shared by the traces of both ports, which the machine keeps to its end.
  host::TraceLimit trace_limit{options.trace_max};
  pc::Machine machine(std::make_unique<pc::RealClock>());
  pc::Machine::SetCurrent(&machine);
  station::Station station(options, machine.clock());
  // Every argument is judged before a file is opened or created: a run that ends with a usage
  // error, or with 5 for its image argument, has emptied or appended to nothing.
  std::unique_ptr<pc::SerialBackend> backends[2];
  for (int index = 0; index < 2; ++index) {
    backends[index] = OpenBackend(index, options.com[index], machine.clock(), error);
    if (!backends[index]) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return station.Finish(kExitUsage, error);
    }
  }
  // The signals are the run's from here on: one that comes while an output is opened ends the
  // run with its status and the outcome line, as one that comes later does.
  host::InstallSignalHandlers();
  station.InstallFailHandler(machine);
  const bool image_accepted = ImageArgumentAccepted(options);
  if (image_accepted && !station::WrittenFilesSpareTheInputs(options, error)) {
    std::fprintf(stderr, "flashtx: %s\n%s", error.c_str(), UsageText());
    return kExitUsage;
  }
  if (image_accepted && !station.OpenFiles(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitDeviceUnavailable;
  }
  pc::Machine::EndOnPendingSignal();
  // A batch run judges the whole image before it opens a port: nothing is sent of an image
  // that would be refused on the way, and a missing one ends the run before the reset.
  if (options.batch) {
    if (const int ended = station::PinImage(options, station); ended >= 0) return ended;
  }
  if (options.batch && !options.no_check) {
    const int ended = station::PrecheckImage(options, station);
    if (ended >= 0) return ended;
  }
  // The board's value is taken last, when nothing else can end the run before it is sent.
  if (image_accepted) {
    if (const int ended = station::TakeUnit(options, unit_plan, station); ended >= 0) return ended;
  }
  for (int index = 0; index < 2; ++index) {
    host::WireTrace* traced = nullptr;
    if (station.trace()) {
      auto wire_trace =
          std::make_unique<host::WireTrace>(std::move(backends[index]), kPortLabels[index],
                                            station.trace(), machine.clock(), &trace_limit);
      traced = wire_trace.get();
      backends[index] = std::move(wire_trace);
    }
    machine.AttachSerial(index, station.Watch(index, std::move(backends[index]), traced));
  }

  // The terminal and each serial device add their own emergency restore when they open.
  if (options.batch) {
    // No terminal at all, whether or not one is there: a batch run is the same from a shell,
    // cron, systemd or CI.
    machine.AttachConsole(station.Console(nullptr));
    machine.SetStdin(station.OperatorInput());
  } else {
    auto terminal = host::Terminal::Open(error);
    if (!terminal) {
      std::fprintf(stderr,
                   "flashtx: %s\nflashtx: run it in a terminal of at least 80x24, or use --batch\n",
                   error.c_str());
      return station.Finish(kExitDeviceUnavailable, "flashtx: " + error);
    }
    host::Terminal* const shown = terminal.get();
    machine.AttachConsole(station.Console(std::move(terminal)));
    machine.SetStdin(host::OpenStdin());
    shown->AwaitRoom(machine, kExitAborted);
  }

  std::vector<const char*> arguments;
  for (const std::string& argument : options.arguments) arguments.push_back(argument.c_str());
  int status = RunFlashTransmitter(static_cast<int>(arguments.size()), arguments.data());
  machine.FlushScreen();
  machine.RestoreHost();
  status = station.Finish(status);
  machine.SetFailHandler(nullptr);
  pc::Machine::SetCurrent(nullptr);
  return status;
}
