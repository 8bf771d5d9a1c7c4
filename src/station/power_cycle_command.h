// The command that switches the device off and on (a relay, a switchable USB hub, a lab
// supply): started once through /bin/sh when the power-cycle reset begins, never waited for.
// It runs in a session of its own, without a controlling terminal; its output goes to standard
// error in a batch run and to /dev/null otherwise, so that it never reaches the full screen.
// Its exit status is picked up when it has ended.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace station {

// Tells one event line: its kind and its text.
using EventSink = std::function<void(const char* kind, const std::string& text)>;

class PowerCycleCommand {
 public:
  PowerCycleCommand(std::string command, bool output_to_stderr, EventSink events)
      : command_(std::move(command)),
        output_to_stderr_(output_to_stderr),
        events_(std::move(events)) {}

  // Starts it, once, and tells the event.
  void Start();
  // Picks up its exit status once it has ended, without waiting.
  void Poll();

  const std::string& command() const { return command_; }
  bool started() const { return started_; }
  // The shell's exit status, or 128 + N when a signal ended it; empty while it runs or when
  // it never ran.
  std::optional<int> status() const { return status_; }

 private:
  std::string command_;
  bool output_to_stderr_;
  EventSink events_;
  bool started_ = false;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace station
