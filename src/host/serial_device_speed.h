// Line speeds that termios has no constant for. Linux sets any rate through termios2 and
// BOTHER; this lives apart from the termios code because the kernel's termios2 header and the
// C library's <termios.h> cannot be included together.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// Sets the exact rate (input and output) on an open tty whose other settings are already
// applied. 0, or the errno of the refusal; EINVAL when the driver runs at another rate. EINTR
// when a signal cut a request short: the caller makes the whole request again.
int SetCustomSpeed(int fd, std::uint32_t baud);

// The output rate the tty reports, standard or not; 0 when it cannot be read.
std::uint32_t ReadSpeed(int fd);

// A tty's settings in the kernel's own form, both ways a device can read: raw, every byte as
// it comes, and line mode, canonical input in which only the line feed means anything (no
// echo, no signals, no editing, no end-of-file character). Taken once the line is set, so
// that a switch between the two is one request, with the exact rate as it was set.
class InputModes {
 public:
  // Takes the settings applied now as the raw mode. 0, or the errno of the failure.
  int Load(int fd);
  // 0, or the errno of the failure (EINTR too: the caller asks again).
  int Apply(int fd, bool line_mode) const;

 private:
  static constexpr std::size_t kSize = 64;  // room for the kernel's termios2
  alignas(8) unsigned char raw_[kSize] = {};
  alignas(8) unsigned char line_[kSize] = {};
};

}  // namespace host
