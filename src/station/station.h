// One run of the program as a station sees it: the record of the run's events, the batch
// operator, the power-cycle command, the trace file, and the end of every run: one outcome line
// on standard error, after the screen has been given back, and one line in the run log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/image_tap.h"
#include "files/run_log.h"
#include "files/trace_file.h"
#include "files/unit_data.h"
#include "host/wire_trace.h"
#include "pc/clock.h"
#include "pc/console_backend.h"
#include "pc/machine.h"
#include "pc/serial_backend.h"
#include "pc/stdin_source.h"
#include "station/batch_operator.h"
#include "station/outcome.h"
#include "station/power_cycle_command.h"
#include "station/run_record.h"
#include "station/station_options.h"

namespace station {

class Station {
 public:
  // The station listens to the run's events from here on, until it is destroyed.
  Station(const StationOptions& options, const pc::Clock& clock);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Opens the trace and the log; false with a message ("flashtx: log FILE: reason").
  bool OpenFiles(std::string& message);
  std::FILE* trace() const { return trace_.stream(); }

  // The backends, watched for their line settings and for going away; `trace` is the port's
  // wire trace inside it, or nullptr.
  std::unique_ptr<pc::SerialBackend> Watch(int port, std::unique_ptr<pc::SerialBackend> backend,
                                           host::WireTrace* trace);
  // The console: the terminal (interactive) or nullptr (batch, which gets the operator).
  std::unique_ptr<pc::ConsoleBackend> Console(std::unique_ptr<pc::ConsoleBackend> terminal);
  // Standard input of a batch run.
  std::unique_ptr<pc::StdinSource> OperatorInput();

  // Ends the run as the machine's failure handler does: the host restored, the message, the
  // outcome line, the log line, exit with the status. Installed on the machine by main.
  void InstallFailHandler(pc::Machine& machine);

  // The host is restored; prints the outcome line, appends the log line and returns the status
  // the program ends with: the run's own, 8 for a batch power-cycle reset that got no answer,
  // 74 for a complete run whose trace or log could not be written.
  int Finish(int status, const std::string& message = "");
  // Nobody watches a batch run's screen: a setup file that the editor could not have written
  // ends the run with 6 before it begins. -1 when the fields are all right, else the status.
  int RefuseSetup(const std::string& file, const std::string (&fields)[6]);

  // What the check before a batch run found wrong with the image, for the run log
  // (RunReport::image_problems). Defined in precheck.cc.
  void SetImageProblems(std::vector<std::string> problems);
  // The board's own value that the run writes into the image at `format`, where it came from
  // ("given", "counter", "list") and its file. Defined in unit_run.cc.
  void SetUnit(const std::string& value, const std::string& source, const std::string& file,
               const UnitDataFormat& format, std::vector<std::uint8_t> bytes);
  // The file the check judged: the transfer sends it, or the run ends with exit status 10.
  // Defined in precheck.cc.
  void ExpectImage(const ImageIdentity& identity);

 private:
  // What the run told, for its outcome (station/outcome.h).
  RunTold Told(int status, const std::string& message) const;
  // " [tag T, unit U]" after the outcome, or empty.
  std::string Labels() const;
  RunReport Report(int status, const std::string& outcome, const std::string& trace_error) const;

  const StationOptions& options_;
  const pc::Clock& clock_;
  RunRecord record_;
  std::unique_ptr<PowerCycleCommand> command_;
  std::unique_ptr<ImageTap> image_tap_;
  BatchOperator* operator_ = nullptr;
  host::WireTrace* traces_[2] = {};
  // The signal that dismissed the run's last box, once its outcome was known.
  int dismissed_by_ = 0;
  TraceFile trace_;
  RunLog log_;
  std::string start_time_;
  pc::Nanos start_ = 0;
  bool finished_ = false;
  std::vector<std::string> image_problems_;
  std::string unit_value_;
  std::string unit_source_;
  std::string unit_file_;
  std::string unit_data_;
};

}  // namespace station
