// What stands behind the PC's screen and keyboard on the host: the real terminal (ncurses), or
// nothing at all for a headless machine whose keys a test scripts.
#pragma once

#include <cstdint>
#include <string>

#include "pc/clock.h"
#include "pc/host_wait.h"
#include "pc/key_codes.h"
#include "pc/text_screen.h"

namespace pc {

class ConsoleBackend {
 public:
  virtual ~ConsoleBackend() = default;

  // Draws what changed on the screen since the last call (the screen's Dirty flag), the cursor
  // and any bells rung since. The machine calls it at most about every 10 ms while the program
  // runs, and always before it blocks and at exit.
  virtual void Render(TextScreen& screen) = 0;

  // Keys typed on the host. The machine waits on the input (on Linux a descriptor, for POLLIN)
  // and then calls Pump(now), which decodes what arrived; a lone ESC becomes the Esc key once
  // its short delay has passed, for which NextEvent() names the time. TakeKey hands over one
  // decoded key.
  virtual WaitObject InputWaitable() const { return {}; }
  virtual Nanos NextEvent() const { return kNever; }
  virtual void Pump(Nanos now) { (void)now; }
  virtual bool TakeKey(KeyCode& key) {
    (void)key;
    return false;
  }
  // The host window's title, where the terminal has one; drawn with the next Render.
  virtual void SetTitle(const std::string& title) { (void)title; }

  // True once the host terminal is gone (hang-up, end of input).
  virtual bool InputClosed() const { return false; }

  // Gives the terminal back as it was found: cleared, cursor visible, echo and canonical mode
  // on. Safe to call more than once; also called from the exit path after a signal.
  virtual void Restore() {}
};

}  // namespace pc
