// Line speeds that termios has no constant for. Linux sets any rate through termios2 and
// BOTHER; this lives apart from the termios code because the kernel's termios2 header and the
// C library's <termios.h> cannot be included together.
#pragma once

#include <cstdint>

namespace host {

// Sets the exact rate (input and output) on an open tty whose other settings are already
// applied. 0, or the errno of the refusal; EINVAL when the driver runs at another rate. EINTR
// when a signal cut a request short: the caller makes the whole request again.
int SetCustomSpeed(int fd, std::uint32_t baud);

// The output rate the tty reports, standard or not; 0 when it cannot be read.
std::uint32_t ReadSpeed(int fd);

}  // namespace host
