// The input surfaces of flashtx as plain functions of a byte string, for the libFuzzer targets
// in fuzz/ and for the regression test that replays their committed corpus. Each runs one
// bounded case on a fresh headless machine (virtual clock, a scripted person who answers each
// message box as it appears and presses ESC once the case's time is up) and aborts when an
// invariant of the surface does not hold, so a finding is a crash under both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Aborts with the place and the condition when an invariant does not hold: a finding.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace fuzz_entries {

// The setup file as loaded: the bytes as the file, LoadSetup, the editor drawing and saving it.
void SetupFile(const std::uint8_t* data, std::size_t size);
// The bytes from the device through the UART model, the receive buffers, PollLine and the
// judging of replies while a short image is transferred on the virtual clock.
void TransferReplies(const std::uint8_t* data, std::size_t size);
// The same device answering the connection: the addressed reset and the power-cycle loop.
void ConnectionReplies(const std::uint8_t* data, std::size_t size);
// The image file through the too-long check (OpenImageFile) and ReadImageLine.
void ImageFile(const std::uint8_t* data, std::size_t size);
// The image file through the image check's one reading (ExamineImage), which must agree with
// the run driver's test of the same file, and its text and JSON reports.
void ImageCheck(const std::uint8_t* data, std::size_t size);
// The converter's input side: the first byte chooses the format and the record size, the rest
// is the input; what it reads must become an image that passes the check with all its data.
void ConvertInputFile(const std::uint8_t* data, std::size_t size);
// --convert's output writing: the first byte chooses what stands under the output's name
// before (nothing, a plain file and its mode, a link, a FIFO, a read-only file) and whether the
// check refuses, the rest is what is written: the whole of it under the name, or nothing
// changed, and no other name left in the folder.
void ConvertOutputFile(const std::uint8_t* data, std::size_t size);
// Terminal input through the key decoder, in bursts at fuzzed times.
void KeyDecoderInput(const std::uint8_t* data, std::size_t size);
// The command line (NUL-separated arguments) through ParseStationOptions.
void StationOptionsText(const std::uint8_t* data, std::size_t size);
// Simulator options (up to the first NUL) and a host byte stream for the device they make.
void SimOptionsText(const std::uint8_t* data, std::size_t size);

// The texts a station writes (tests/faults/fuzz_entries_texts.cc): the run log's line from
// NUL-separated names, setup fields and command; and the escapes of one text for the terminal
// and standard error, the log, the window title and the wire trace.
void RunLogLineText(const std::uint8_t* data, std::size_t size);
// --check --json of one image whose name (up to the first NUL) and bytes are fuzzed: one line
// of JSON without a raw bidirectional control, the name read back to its bytes.
void CheckJsonNames(const std::uint8_t* data, std::size_t size);
void TextEscapes(const std::uint8_t* data, std::size_t size);
// Well-formed UTF-8 without a character that a terminal acts on (a control, a bidirectional
// control): what may be shown on a terminal as it is.
bool ShowsNoControl(std::string_view text);

// The targets by name, for the corpus test and the fuzzer mains.
struct Target {
  const char* name;
  void (*run)(const std::uint8_t* data, std::size_t size);
};
inline constexpr Target kTargets[] = {
    {"setup_file", &SetupFile},
    {"transfer_replies", &TransferReplies},
    {"connection_replies", &ConnectionReplies},
    {"image_file", &ImageFile},
    {"image_check", &ImageCheck},
    {"convert_input", &ConvertInputFile},
    {"convert_output", &ConvertOutputFile},
    {"key_decoder", &KeyDecoderInput},
    {"platform_options", &StationOptionsText},
    {"sim_options", &SimOptionsText},
    // The texts a station writes.
    {"run_log_line", &RunLogLineText},
    {"check_json", &CheckJsonNames},
    {"text_escapes", &TextEscapes},
};

}  // namespace fuzz_entries
