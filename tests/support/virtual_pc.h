// A fresh virtual PC for a test: virtual clock, headless screen, scripted keys and standard
// input, installed as the current machine, with the system's modules reset to their state at
// program start.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "pc/cpu.h"
#include "pc/machine.h"
#include "run/system_state.h"

// What a machine that ends the program throws in a test.
struct MachineFailure : std::runtime_error {
  MachineFailure(int status, const std::string& message)
      : std::runtime_error(message), status(status) {}
  int status;
};

[[noreturn]] inline void ThrowMachineFailure(int status, const std::string& message) {
  throw MachineFailure(status, message);
}

class VirtualPc {
 public:
  VirtualPc() : machine_(std::make_unique<pc::VirtualClock>()) {
    pc::Machine::SetCurrent(&machine_);
    machine_.SetFailHandler(&ThrowMachineFailure);
    ResetSystemState();
  }
  ~VirtualPc() { pc::Machine::SetCurrent(nullptr); }

  pc::Machine& machine() { return machine_; }
  pc::TextScreen& screen() { return machine_.screen(); }
  pc::Nanos Now() { return machine_.clock().Now(); }

  void TypeKey(pc::KeyCode key) { machine_.TypeKey(key); }
  void TypeKeyAt(pc::Nanos when, pc::KeyCode key) { machine_.TypeKeyAt(when, key); }
  void TypeText(const std::string& text) { machine_.TypeText(text); }
  void SetStdin(const std::string& text) {
    machine_.SetStdin(std::make_unique<pc::ScriptedStdin>(text));
  }

  // 1-based positions, as the system passes them.
  std::string Text(int row, int column, int length) const {
    std::string text;
    for (int i = 0; i < length; ++i) {
      text.push_back(static_cast<char>(machine_.screen().At(row - 1, column - 1 + i).character));
    }
    return text;
  }
  std::string Row(int row) const { return Text(row, 1, pc::kScreenColumns); }
  std::uint8_t Attribute(int row, int column) const {
    return machine_.screen().At(row - 1, column - 1).attribute;
  }
  // True when every cell of the run has the attribute.
  bool AllAttributes(int row, int column, int count, std::uint8_t attribute) const {
    for (int i = 0; i < count; ++i) {
      if (Attribute(row, column + i) != attribute) return false;
    }
    return true;
  }
  // The whole screen as 25 lines of text.
  std::string Dump() const {
    std::string text;
    for (int row = 1; row <= pc::kScreenRows; ++row) text += Row(row) + "\n";
    return text;
  }

 private:
  pc::Machine machine_;
};
