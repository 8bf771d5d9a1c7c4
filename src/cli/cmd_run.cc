// A transfer run: the virtual PC with its host backends (the terminal or the batch operator,
// the serial devices or the simulated device), the station that listens to the run, the run
// of the system, and the way back to a usable terminal and sane serial devices with the exit
// status that tells the ending, followed by the outcome line and the run log's line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/run_host.h"
#include "files/written_files.h"
#include "host/signals.h"
#include "host/wire_trace.h"
#include "pc/dos_stream.h"
#include "pc/machine.h"
#include "pc/serial_backend_decorator.h"
#include "run/run_driver.h"
#include "setup/setup_record.h"
#include "sim/sim_backend.h"
#include "station/image_pin.h"
#include "station/precheck.h"
#include "station/station.h"
#include "station/unit_run.h"

namespace cli {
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
    backend = OpenHostSerialPort(kPortLabels[index], device);
  }
  return backend;
}

// A port that goes away ends the run at once: nothing more can reach the device, and every
// further try would only wait for its timeout. It wraps the station's watch, which has told the
// run record by then.
class EndRunWhenGone final : public pc::SerialBackendDecorator {
 public:
  using SerialBackendDecorator::SerialBackendDecorator;

 private:
  void DeviceGone() override {
    if (pc::Machine::HasCurrent()) pc::Machine::Current().Fail(kExitDeviceUnavailable, "");
  }
};

// The names the run reads and writes, the simulated device's left out: it is no file.
station::RunFileNames RunFileNamesOf(const StationOptions& options) {
  station::RunFileNames names{options.arguments.at(0), options.trace, options.log, {}};
  for (int port = 0; port < 2; ++port) {
    std::string ignored;
    if (!IsSimulatedDevice(options.com[port], ignored)) names.devices[port] = options.com[port];
  }
  return names;
}

}  // namespace

bool PlanUnitOrTell(const StationOptions& options, station::UnitPlan& plan) {
  std::string error;
  if (station::PlanUnit(options, plan, error)) return true;
  std::fprintf(stderr, "flashtx: %s\n%s", error.c_str(), UsageText());
  return false;
}

int RunCommand(const StationOptions& options) {
  std::string error;
  station::UnitPlan unit_plan;
  if (!PlanUnitOrTell(options, unit_plan)) return kExitUsage;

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
      const std::string content = SetupFileText(fields);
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
  if (image_accepted && !station::WrittenFilesSpareTheInputs(RunFileNamesOf(options), error)) {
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
  // A batch run's setup file is judged before the run, as the setup phase will read it.
  if (options.batch && options.setup.empty() && image_accepted) {
    char setup_name[kNameSize];
    DeriveSetupFileName(options.arguments[0].c_str(), setup_name);
    char found[kNameSize];
    SetupField read[kSetupFieldCount];
    if (PeekSetupFile(setup_name, found, read)) {
      std::string fields[kSetupFieldCount];
      for (int field = 0; field < kSetupFieldCount; ++field) fields[field] = read[field];
      if (const int ended = station.RefuseSetup(found, fields); ended >= 0) return ended;
    }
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
    machine.AttachSerial(index, std::make_unique<EndRunWhenGone>(
                                    station.Watch(index, std::move(backends[index]), traced)));
  }

  // The terminal and each serial device add their own emergency restore when they open.
  if (options.batch) {
    // No terminal at all, whether or not one is there: a batch run is the same from a shell,
    // cron, systemd or CI.
    machine.AttachConsole(station.Console(nullptr));
    machine.SetStdin(station.OperatorInput());
  } else {
    std::string hint;
    if (!AttachHostScreen(machine, station, kExitAborted, error, hint)) {
      std::fprintf(stderr, "flashtx: %s\nflashtx: %s\n", error.c_str(), hint.c_str());
      return station.Finish(kExitDeviceUnavailable, "flashtx: " + error);
    }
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

}  // namespace cli
