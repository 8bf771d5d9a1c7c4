#include "faults/fuzz_entries.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "core/run_state.h"
#include "files/output_file.h"
#include "files/written_files.h"
#include "host/key_decoder.h"
#include "pc/clock.h"
#include "pc/dos_stream.h"
#include "pc/serial_backend.h"
#include "protocol/protocol.h"
#include "run/run_driver.h"
#include "screen/console.h"
#include "setup/setup_record.h"
#include "sim/device.h"
#include "sim/options.h"
#include "support/scripted_device.h"
#include "support/virtual_pc.h"
#include "tools/image_check.h"
#include "tools/image_convert.h"
#include "tools/image_report.h"

namespace fuzz_entries {

namespace {

// A case of the system runs for at most this much virtual time before the person at the keys
// gives up and presses ESC; it must then end within kEndAfterEscape, or it is a hang.
// Enough for every try of every line of the short image without an erase pause (about 19 s),
// and some ten erase pauses more.
constexpr pc::Nanos kCaseTime = 30 * pc::kSecond;
constexpr pc::Nanos kEndAfterEscape = 30 * pc::kSecond;

// A file of this process's own in the temporary folder, rewritten for every case.
class ScratchFile {
 public:
  explicit ScratchFile(const char* extension) {
    const char* folder = std::getenv("TMPDIR");
    path_ = std::string(folder != nullptr && *folder != 0 ? folder : "/tmp") + "/flashtx_fuzz_" +
            std::to_string(::getpid()) + extension;
  }
  ~ScratchFile() { ::unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  void Write(const std::uint8_t* data, std::size_t size) const {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    if (size > 0) FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The person at the keys: answers every message box with Enter a little after it appears, ends
// the power-cycle loop with Enter a while after it began, and once the case's time is up
// presses ESC every half second until the run is over. So a case waits for no key longer than
// a person would, and its virtual time is bounded.
class FuzzUser final : public pc::ConsoleBackend {
 public:
  explicit FuzzUser(const pc::Clock& clock) : clock_(clock) {}

  void Render(pc::TextScreen& screen) override {
    screen.ClearDirty();
    const pc::Nanos now = clock_.Now();
    const bool power_cycle = Shows(screen, 15, 22, kPowerCycleHint);
    if (power_cycle && !power_cycle_seen_) Press(pc::kKeyEnter, now + kPowerCycleWait);
    power_cycle_seen_ = power_cycle;
    if (screen.Bells() == bells_answered_ || !Shows(screen, 15, 25, kPressAKey)) return;
    bells_answered_ = screen.Bells();
    Press(pc::kKeyEnter, now + kReaction);
  }
  pc::Nanos NextEvent() const override { return std::min(key_due_, escape_due_); }
  void Pump(pc::Nanos now) override {
    if (now >= key_due_) {
      ready_.push_back(key_);
      key_due_ = pc::kNever;
    }
    if (now >= escape_due_) {
      ready_.push_back(pc::kKeyEscape);
      escape_due_ = now + 500 * pc::kMillisecond;
    }
  }
  bool TakeKey(pc::KeyCode& key) override {
    if (ready_.empty()) return false;
    key = ready_.front();
    ready_.pop_front();
    return true;
  }

 private:
  static constexpr char kPressAKey[] = "      !! PRESS A KEY !!      ";
  static constexpr char kPowerCycleHint[] = "      PRESS A KEY TO FINISH       ";
  static constexpr pc::Nanos kReaction = 300 * pc::kMillisecond;
  // About twenty tries of the general reset.
  static constexpr pc::Nanos kPowerCycleWait = 2 * pc::kSecond;

  // 1-based positions, as the system passes them.
  static bool Shows(const pc::TextScreen& screen, int row, int column, const char* text) {
    for (int i = 0; text[i] != 0; ++i) {
      if (screen.At(row - 1, column - 1 + i).character != static_cast<std::uint8_t>(text[i])) {
        return false;
      }
    }
    return true;
  }
  void Press(pc::KeyCode key, pc::Nanos at) {
    // One key at a time: a box drawn while another key is due takes that one.
    if (key_due_ != pc::kNever) return;
    key_ = key;
    key_due_ = at;
  }

  const pc::Clock& clock_;
  pc::KeyCode key_ = 0;
  pc::Nanos key_due_ = pc::kNever;
  pc::Nanos escape_due_ = kCaseTime;
  unsigned bells_answered_ = 0;
  bool power_cycle_seen_ = false;
  std::deque<pc::KeyCode> ready_;
};

// A fresh headless machine with the person at its keys and its time bounded.
void PrepareMachine(VirtualPc& pc) {
  pc.machine().SetVirtualTimeLimit(kCaseTime + kEndAfterEscape);
  pc.machine().AttachConsole(std::make_unique<FuzzUser>(pc.machine().clock()));
}

void UseDefaultSetup() {
  const char* const fields[kSetupFieldCount] = {"00", "03", "00", "00", "00", "0"};
  for (int i = 0; i < kSetupFieldCount; ++i) {
    std::snprintf(SetupRecord[i], kSetupFieldSize, "%s", fields[i]);
  }
}

// The answers of a device from the fuzzer's bytes. Each line it hears (up to its line feed)
// takes the next answer: [length][delay in 10 ms][error bits][length bytes]. The error bits go
// with the answer's first byte (parity, framing, break, overrun). Once the bytes are used up it
// stays silent.
class FuzzedAnswers {
 public:
  FuzzedAnswers(const std::uint8_t* data, std::size_t size) : data_(data, data + size) {}

  support::Answer Next() {
    if (next_ + 3 > data_.size()) return support::Silence();
    const std::size_t length = data_[next_];
    support::Answer answer;
    answer.delay = data_[next_ + 1] * 10 * pc::kMillisecond;
    answer.first_byte_errors = static_cast<std::uint8_t>((data_[next_ + 2] & 0x0F) << 1);
    next_ += 3;
    for (std::size_t i = 0; i < length && next_ < data_.size(); ++i, ++next_) {
      answer.text.push_back(static_cast<char>(data_[next_]));
    }
    return answer;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t next_ = 0;
};

// Three data records and the end record. Most cases end on the first line, so it is a short
// one; the long second line keeps a reply arriving while a line is still being sent.
constexpr char kShortImage[] =
    "S10500000102F7\n"
    "S1130010101112131415161718191A1B1C1D1E1F64\n"
    "S107002020212223FA\n"
    "S9030000FC\n";

// Runs `body` on a fresh headless machine with the fuzzed device on COM1. A machine that
// gives up (its virtual time limit: a hang) is a finding.
template <typename Body>
void WithFuzzedDevice(const std::uint8_t* data, std::size_t size, Body body) {
  VirtualPc pc;
  PrepareMachine(pc);
  auto device = std::make_unique<support::ScriptedDevice>(pc.machine().clock());
  device->AnswerWith([answers = std::make_shared<FuzzedAnswers>(data, size)](
                         const support::HeardLine&) { return answers->Next(); });
  pc.machine().AttachSerial(0, std::move(device));
  UseDefaultSetup();
  try {
    body(pc);
  } catch (const MachineFailure& failure) {
    std::fprintf(stderr, "machine failure %d: %s\n", failure.status, failure.what());
    std::abort();
  }
  pc::DosCloseAll();
}

}  // namespace

void SetupFile(const std::uint8_t* data, std::size_t size) {
  ScratchFile file(".cfg");
  file.Write(data, size);
  VirtualPc pc;
  PrepareMachine(pc);
  std::snprintf(SetupFileName, sizeof SetupFileName, "%s", file.path().c_str());
  // The editor: Delete to modify, a step on every item, and ESC to save.
  const pc::KeyCode keys[] = {kKeyDelete, kKeyRight, kKeyDown,  kKeyLeft, kKeyDown,
                              kKeyRight,  kKeyDown,  kKeyRight, kKeyDown, kKeyLeft,
                              kKeyDown,   kKeyRight, kKeyEscape};
  pc::Nanos at = pc.Now();
  for (pc::KeyCode key : keys) pc.TypeKeyAt(at += 100 * pc::kMillisecond, key);
  try {
    FUZZ_CHECK(LoadSetup() == 0);
    for (const SetupField& field : SetupRecord) {
      FUZZ_CHECK(strnlen(field, kSetupFieldSize) < kSetupFieldSize);
    }
    EditSetup();
  } catch (const MachineFailure& failure) {
    std::fprintf(stderr, "machine failure %d: %s\n", failure.status, failure.what());
    std::abort();
  }
  pc::DosCloseAll();
  // What was saved loads again as the same record.
  SetupField saved[kSetupFieldCount];
  std::memcpy(saved, SetupRecord, sizeof saved);
  ResetSetupState();
  FUZZ_CHECK(LoadSetup() == 0);
  for (int i = 0; i < kSetupFieldCount; ++i) {
    FUZZ_CHECK(FieldValue(SetupRecord[i]) == FieldValue(saved[i]) ||
               FieldIsNone(SetupRecord[i]) == FieldIsNone(saved[i]));
  }
  pc::DosCloseAll();
  SetupStream = nullptr;
}

void TransferReplies(const std::uint8_t* data, std::size_t size) {
  // The image is only read: written once for all cases.
  static const ScratchFile image(".ppr");
  static const bool written =
      (image.Write(reinterpret_cast<const std::uint8_t*>(kShortImage), sizeof kShortImage - 1),
       true);
  (void)written;
  WithFuzzedDevice(data, size, [&](VirtualPc& pc) {
    ImageStream = pc::DosOpen(image.path().c_str(), "r");
    FUZZ_CHECK(ImageStream != nullptr);
    TransferFile();
    FUZZ_CHECK(!PortIsOpen());
    FUZZ_CHECK(LineNumber >= 1 && LineNumber <= 4);
    // The run ends by one of the protocol's rules.
    FUZZ_CHECK(AbortState == -1 || AbortState == 1 || RetryCount == 0 ||
               (RetryCount == -1 && EndOfImage == -1));
    FUZZ_CHECK(strnlen(ReplyLine, sizeof ReplyLine) < sizeof ReplyLine);
    // The last box, still on the screen, tells that same ending: no failure shown as success,
    // nor the reverse.
    const std::string box = pc.Text(14, 25, 29);
    if (AbortState == 1) {
      FUZZ_CHECK(box == "    PROGRAMMATION ABORTED    ");
    } else if (AbortState == -1) {
      bool device_error = box == kUnknownDeviceErrorText;
      for (const char* text : DeviceErrorTexts) device_error = device_error || box == text;
      FUZZ_CHECK(device_error);
    } else if (RetryCount == 0) {
      FUZZ_CHECK(box == "        TIMEOUT ERROR        ");
    } else {
      FUZZ_CHECK(box == "    FILE TRANSFER COMPLETE   ");
    }
  });
}

void ConnectionReplies(const std::uint8_t* data, std::size_t size) {
  WithFuzzedDevice(data, size, [&](VirtualPc&) {
    ConnectDevice();
    FUZZ_CHECK(!PortIsOpen());
    FUZZ_CHECK(strnlen(ReplyLine, sizeof ReplyLine) < sizeof ReplyLine);
    // One of the connection's endings: answered, ESC during the addressed reset with the tries
    // left, or the power-cycle loop ended by an answer, a key or ESC.
    FUZZ_CHECK((RetryCount == -1 && AbortState == 0) ||
               (RetryCount >= 1 && RetryCount <= 5 && AbortState == 1) ||
               (RetryCount == 0 && (AbortState == 0 || AbortState == 1)));
  });
}

void ImageFile(const std::uint8_t* data, std::size_t size) {
  ScratchFile file(".ppr");
  file.Write(data, size);
  VirtualPc pc;
  PrepareMachine(pc);
  try {
    if (OpenImageFile(file.path().c_str()) != 0) {
      FUZZ_CHECK(ImageStream == nullptr);
      return;
    }
    // Every line up to the end record was found to fit; the reader must end within one
    // line per byte, each line ending in its line feed.
    std::size_t lines = 0;
    while (EndOfImage == 0) {
      ReadImageLine();
      const char* end = static_cast<const char*>(std::memchr(LineBuffer, '\n', kLineBufferSize));
      FUZZ_CHECK(end != nullptr);
      if (LineBuffer[1] == '9') break;
      FUZZ_CHECK(++lines <= size + 1);
    }
  } catch (const MachineFailure& failure) {
    std::fprintf(stderr, "machine failure %d: %s\n", failure.status, failure.what());
    std::abort();
  }
  pc::DosCloseAll();
  ImageStream = nullptr;
}

void ImageCheck(const std::uint8_t* data, std::size_t size) {
  ScratchFile file(".ppr");
  file.Write(data, size);
  const station::ImageFindings findings = station::ExamineImage(file.path());
  FUZZ_CHECK(findings.status == kExitComplete || findings.status == kExitImageRefused);
  FUZZ_CHECK((findings.status == kExitImageRefused) == !findings.problems.empty());
  std::size_t problem_lines = 0;
  for (const station::ProblemGroup& group : findings.problems) {
    FUZZ_CHECK(group.count > 0 && group.lines.size() == std::min<std::size_t>(group.count, 5));
    problem_lines += group.count;
  }
  FUZZ_CHECK(problem_lines == findings.problem_lines);
  // The run driver reads the same lines.
  pc::DosStream* stream = pc::DosOpen(file.path().c_str(), "r");
  FUZZ_CHECK(stream != nullptr);
  const bool fits = ImageLinesFit(stream);
  pc::DosClose(stream);
  FUZZ_CHECK((findings.refusal == nullptr) == (fits && RunDriver.image_has_end));
  if (findings.refusal == nullptr) FUZZ_CHECK(findings.lines_sent == RunDriver.image_lines);
  std::FILE* null = std::fopen("/dev/null", "w");
  FUZZ_CHECK(null != nullptr);
  // The report, as text or as JSON (each reads the file once more).
  FUZZ_CHECK(station::CheckImages({file.path()}, size % 2 == 1, null, null) == findings.status);
  std::fclose(null);
}

void ConvertInputFile(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  static const char* const kFormats[] = {"", "srec", "ihex", "binary"};
  station::ConvertOptions options;
  options.from = kFormats[data[0] & 3];
  options.record_size = 1 + (data[0] >> 2) % 94;
  ScratchFile file(".in");
  file.Write(data + 1, size - 1);
  station::ConvertInput input;
  std::string reason;
  const int status = station::ReadConvertInput(options, file.path(), input, reason);
  FUZZ_CHECK(status == kExitComplete || status == kExitImageRefused);
  FUZZ_CHECK((status == kExitComplete) == reason.empty());
  if (status != kExitComplete) return;
  FUZZ_CHECK(input.data.size() > 0 && input.data.lowest() <= input.data.highest());
  std::size_t records = 0;
  const std::string image =
      station::ConvertedImage(input.data, static_cast<std::size_t>(options.record_size),
                              static_cast<std::uint16_t>(input.start & 0xFFFF), records);
  ScratchFile output(".ppr");
  output.Write(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
  const station::ImageFindings findings = station::ExamineImage(output.path());
  FUZZ_CHECK(findings.status == kExitComplete);
  FUZZ_CHECK(findings.data_bytes == input.data.size());
  FUZZ_CHECK(findings.lines_sent == static_cast<int>(records) + 1);
}

void ConvertOutputFile(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const char* folder_env = std::getenv("TMPDIR");
  const std::string folder = std::string(folder_env && *folder_env ? folder_env : "/tmp") +
                             "/flashtx_fuzz_output_" + std::to_string(::getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/OUT.PPR";
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const unsigned choice = data[0];
  const unsigned kind = choice % 6;
  const mode_t mode = 0600 | ((choice >> 3) & 7) << 3;  // the owner may always read and write
  switch (kind) {
    case 0:  // nothing
      break;
    case 1:  // a plain file the user may write
    case 2: {
      std::FILE* file = std::fopen(path.c_str(), "wb");
      FUZZ_CHECK(file != nullptr && std::fclose(file) == 0);
      FUZZ_CHECK(::chmod(path.c_str(), mode) == 0);
      break;
    }
    case 3:
      FUZZ_CHECK(::symlink("elsewhere.PPR", path.c_str()) == 0);
      break;
    case 4:
      FUZZ_CHECK(::mkfifo(path.c_str(), 0644) == 0);
      break;
    case 5: {
      std::FILE* file = std::fopen(path.c_str(), "wb");
      FUZZ_CHECK(file != nullptr && std::fclose(file) == 0);
      FUZZ_CHECK(::chmod(path.c_str(), 0444) == 0);
      break;
    }
  }
  struct stat before {};
  const bool existed = ::lstat(path.c_str(), &before) == 0;
  const bool refuse = (choice & 0x80) != 0;
  std::string seen;
  const station::OutputWritten written =
      station::WriteOutputFile(path, bytes, [&](const std::string& readable) -> std::string {
        std::FILE* file = std::fopen(readable.c_str(), "rb");
        FUZZ_CHECK(file != nullptr);
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
          seen.append(chunk, n);
        std::fclose(file);
        return refuse ? "refused" : "";
      });
  const bool may_replace = kind <= 2;
  FUZZ_CHECK((written.status == 0) == (may_replace && !refuse));
  FUZZ_CHECK(written.status == 0 || !written.reason.empty());
  if (may_replace) FUZZ_CHECK(seen == bytes);
  struct stat after {};
  const bool exists = ::lstat(path.c_str(), &after) == 0;
  if (written.status == 0) {
    FUZZ_CHECK(exists && S_ISREG(after.st_mode));
    if (existed) FUZZ_CHECK((after.st_mode & 07777) == (before.st_mode & 07777));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    FUZZ_CHECK(file != nullptr);
    std::string content;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
      content.append(chunk, n);
    std::fclose(file);
    FUZZ_CHECK(content == bytes);
  } else {
    FUZZ_CHECK(exists == existed);
    if (existed) FUZZ_CHECK(after.st_ino == before.st_ino && after.st_mode == before.st_mode);
  }
  // No other name: no temporary one left behind.
  std::size_t names = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    FUZZ_CHECK(entry.path().filename() == "OUT.PPR");
    ++names;
  }
  FUZZ_CHECK(names == (exists ? 1u : 0u));
  std::filesystem::remove_all(folder);
}

void KeyDecoderInput(const std::uint8_t* data, std::size_t size) {
  host::KeyDecoder decoder;
  pc::Nanos now = 0;
  std::size_t i = 0;
  std::size_t taken = 0;
  // Bursts: [milliseconds since the last][length][bytes]; every third burst the keys are
  // taken, so the queue both fills and empties.
  for (int burst = 0; i + 2 <= size; ++burst) {
    now += data[i] * pc::kMillisecond;
    const std::size_t length = std::min<std::size_t>(data[i + 1], size - i - 2);
    i += 2;
    decoder.Expire(now);
    decoder.Feed(data + i, length, now);
    i += length;
    FUZZ_CHECK(decoder.NextDeadline() == pc::kNever || decoder.NextDeadline() > now - 1);
    if (burst % 3 == 2) {
      pc::KeyCode key;
      while (decoder.TakeKey(key)) ++taken;
    }
  }
  // Whatever came before, once the escape delay has passed a key typed is seen as itself.
  now += host::KeyDecoder::kEscapeDelay + pc::kMillisecond;
  decoder.Expire(now);
  pc::KeyCode key = 0;
  std::size_t queued = 0;
  while (decoder.TakeKey(key)) ++queued;
  FUZZ_CHECK(queued <= host::KeyDecoder::kMaxQueuedKeys);
  FUZZ_CHECK(decoder.NextDeadline() == pc::kNever);
  decoder.Feed("a", now + pc::kSecond);
  pc::KeyCode last = 0;
  while (decoder.TakeKey(key)) last = key;
  FUZZ_CHECK(last == pc::KeyCodeForAscii('a'));
  (void)taken;
}

void StationOptionsText(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = {"flashtx"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  StationOptions options;
  std::string error;
  if (!ParseStationOptions(argc, argv.data(), options, error)) {
    FUZZ_CHECK(!error.empty());
    // An argument echoed in the error cannot drive the terminal.
    FUZZ_CHECK(ShowsNoControl(error));
    return;
  }
  FUZZ_CHECK(options.arguments.size() < static_cast<std::size_t>(argc));
  FUZZ_CHECK(options.trace_max >= kMinTraceMax && options.trace_max <= (1ULL << 40));
  // The judging of the trace and the log against the inputs (it only looks at names).
  station::RunFileNames names{
      options.arguments.empty() ? "" : options.arguments[0], options.trace, options.log, {}};
  for (int port = 0; port < 2; ++port) {
    std::string ignored;
    if (!IsSimulatedDevice(options.com[port], ignored)) names.devices[port] = options.com[port];
  }
  if (ImageArgumentAccepted(options) && !station::WrittenFilesSpareTheInputs(names, error)) {
    FUZZ_CHECK(ShowsNoControl(error));
  }
  for (const std::string& device : options.com) {
    std::string sim_options;
    if (!IsSimulatedDevice(device, sim_options)) continue;
    sim::Options parsed = sim::ParseOptions(sim_options, error);
    FUZZ_CHECK(parsed.flash_size > 0 && parsed.sector > 0);
  }
}

void SimOptionsText(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* nul =
      size == 0 ? nullptr : static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t text_size = nul != nullptr ? static_cast<std::size_t>(nul - data) : size;
  const std::string text(reinterpret_cast<const char*>(data), text_size);
  std::string error;
  sim::Options options = sim::ParseOptions(text, error);
  FUZZ_CHECK(error.empty() || options.flash_size == sim::Options().flash_size);
  // The same words as a command line of flashtx-sim.
  std::vector<std::string> args;
  std::string arg;
  for (char c : text) {
    if (c == ',') {
      args.push_back("--" + arg);
      arg.clear();
    } else {
      arg.push_back(c);
    }
  }
  if (!arg.empty()) args.push_back("--" + arg);
  std::string argument_error;
  sim::ParseArguments(args, argument_error);

  // The device so set up, fed the rest of the bytes: a general reset first to wake it, then
  // whatever the fuzzer sends at the transfer's line. Files stay unwritten.
  options.flash_out.clear();
  options.report.clear();
  sim::Device device(options);
  FUZZ_CHECK(device.flash().size() == options.flash_size);
  pc::Nanos now = 0;
  const pc::LineSettings reset_line = sim::GeneralResetLine();
  for (int run = 0; run < options.power_cycle_after && run < 8; ++run) {
    for (const char* c = sim::kGeneralReset; *c != 0; ++c) {
      now += reset_line.CharacterTime();
      device.Hear(static_cast<std::uint8_t>(*c), now, reset_line);
    }
  }
  const pc::LineSettings transfer_line = sim::TransferLine();
  for (std::size_t i = text_size + (nul != nullptr ? 1 : 0); i < size; ++i) {
    now += transfer_line.CharacterTime();
    device.Hear(data[i], now, transfer_line);
  }
  sim::Reply reply;
  while (device.TakeReply(reply)) {
    FUZZ_CHECK(!reply.text.empty());
    // Every reply is a whole line, but for hostile bytes sent as a burst (flood).
    if (options.bit_errors == 0 && !reply.burst) FUZZ_CHECK(reply.text.back() == '\n');
  }
  FUZZ_CHECK(device.LowestWritten() > device.HighestWritten() ||
             device.HighestWritten() - options.flash_base < options.flash_size);
}

}  // namespace fuzz_entries
