/*
 * Turns an S-record, Intel HEX or raw binary file into a text of S1 records closed by an S9
 * record. ConvertImage drives the work: ReadConvertInput opens the input, FormatOf picks a reader,
 * and the reader fills a ConvertInput, whose data ConvertedImage renders for WriteOutputFile. The
 * readers share AddData, which puts a clash or an address out of range into words. Refusals travel
 * as strings, empty meaning success, and become an exit status in ReadConvertInput or
 * ConvertImage. FormatOf must look at the file without moving its read position, because
 * ReadBinary goes on from there.
 */
#include "tools/image_convert.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "files/image_file.h"
#include "files/output_file.h"
#include "files/shown_text.h"
#include "run/run_driver.h"
#include "srecord/image_data.h"
#include "srecord/intel_hex.h"
#include "srecord/srecord.h"
#include "tools/image_check.h"
#include "tools/image_text.h"

namespace station {
namespace {

// No record of either format is longer than this.
constexpr std::size_t kLongestInputLine = 1024;
constexpr std::size_t kReadSize = 1 << 16;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string Range(std::uint64_t first, std::uint64_t last) {
  return first == last ? Hex(first) : Hex(first) + "-" + Hex(last);
}

// Why the input cannot be converted, and the status that says so.
struct Refusal {
  int status = 0;
  std::string text;
};

class InputFile {
 public:
  ~InputFile() {
    if (fd_ >= 0) CloseFile(fd_);
  }
  bool Open(const std::string& path, FileStatus& status) {
    fd_ = OpenToRead(path);
    if (fd_ < 0 || !StatusOf(fd_, status)) return false;
    if (status.kind != FileStatus::Kind::kPlain) {
      // Opening succeeded here, so no system call has set an error; one is set by hand that
      // ImageOpenErrorText shows as "not a regular file".
      errno = NotPlainFileError(status);
      return false;
    }
    return true;
  }
  // Up to `size` bytes; -1 on an error.
  std::int64_t Read(char* buffer, std::size_t size) {
    std::int64_t n;
    do {
      n = ReadSome(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  // Up to `size` bytes from `offset`, leaving the reading where it is; -1 on an error.
  std::int64_t Peek(char* buffer, std::size_t size, std::int64_t offset) {
    std::int64_t n;
    do {
      n = ReadAt(fd_, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  // Each line of the text without its line end (LF or CR LF) to `line`, which returns a
  // refusal's text or empty; the first refusal ends the reading. The text is read as --check
  // and the transfer read an image (a Ctrl-Z ends the data), after a UTF-8 byte-order mark.
  std::string ForEachLine(const std::function<std::string(std::size_t, std::string_view)>& line) {
    // ImageText gets a descriptor of its own and closes it when this method ends, while fd_ stays
    // open until the InputFile goes. It also drops the CR of each CR LF and stops at a Ctrl-Z, so
    // the loop below looks for LF alone.
    ImageText text;
    if (!text.Adopt(DuplicateToRead(fd_))) {
      return std::string("cannot be read: ") + std::strerror(errno);
    }
    std::string pending;
    std::size_t number = 0;
    bool first_block = true;
    std::string_view block;
    while (text.Next(block)) {
      if (first_block && block.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        block.remove_prefix(kByteOrderMark.size());
      }
      first_block = false;
      while (!block.empty()) {
        const std::size_t feed = block.find('\n');
        const std::string_view part = block.substr(0, feed);
        // Keeps no more than 1026 characters of a line, so a file without any LF cannot fill the
        // memory. With 1000 characters pending 26 more are taken, with 1026 none, and the rest of
        // the line is passed over. The room above the limit lets Line tell a line that is too long
        // from one of exactly 1024.
        pending.append(part.substr(
            0, kLongestInputLine + 2 - std::min(pending.size(), kLongestInputLine + 2)));
        if (feed == std::string_view::npos) break;
        if (std::string refused = Line(++number, pending, line); !refused.empty()) return refused;
        pending.clear();
        block.remove_prefix(feed + 1);
      }
    }
    // Next returns false both at the end and on a read error, so the two are told apart here,
    // before a line cut off by the error could be handed on as a whole one.
    if (text.failed()) return std::string("cannot be read: ") + std::strerror(errno);
    if (!pending.empty()) return Line(++number, pending, line);
    return "";
  }

 private:
  static std::string Line(std::size_t number, std::string& text,
                          const std::function<std::string(std::size_t, std::string_view)>& line) {
    // Trailing blanks go before the length is measured, so they do not count towards the limit. A
    // CR can still stand here although ImageText joins CR LF, as in a line that ends in CR CR LF.
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
      text.pop_back();
    if (text.size() > kLongestInputLine) {
      return "line " + std::to_string(number) + ": longer than any record";
    }
    return line(number, text);
  }
  int fd_ = -1;
};

// `place` comes back as trouble.earlier when later data hits the same address, so the message
// needs it to be a line number. ReadBinary passes its offset plus one instead, but its addresses
// only rise, so the pieces of one binary do not collide.
std::string AddData(ConvertInput& input, std::uint64_t address, const std::uint8_t* data,
                    std::size_t size, std::uint64_t place, const std::string& where) {
  srecord::ImageData::Trouble trouble;
  switch (input.data.Add(address, data, size, place, trouble)) {
    case srecord::ImageData::Added::kAdded:
      return "";
    case srecord::ImageData::Added::kAbove:
      return where + ": data at " + Range(trouble.first, trouble.last) +
             " lies above 0xFFFF, which S1 records cannot address";
    case srecord::ImageData::Added::kGivenBefore:
      return where + ": data at " + Range(trouble.first, trouble.last) +
             " was given before by line " + std::to_string(trouble.earlier);
  }
  return "";
}

std::string ReadSRecords(InputFile& file, ConvertInput& input) {
  std::size_t data_records = 0;
  std::size_t end_line = 0;
  return file.ForEachLine([&](std::size_t number, std::string_view text) -> std::string {
    const std::string where = "line " + std::to_string(number);
    if (text.empty()) return "";
    if (end_line != 0) {
      return where + ": after the end record of line " + std::to_string(end_line);
    }
    if (text.size() >= 2 && text[0] == 's' && text[1] >= '0' && text[1] <= '9') {
      return where + ": lower-case \"s" + text[1] +
             "\" record: an S-record begins with a capital S (objcopy and srec_cat refuse it "
             "too)";
    }
    const srecord::Record record = srecord::Read(text);
    switch (record.flaw) {
      case srecord::Flaw::kNone:
        break;
      case srecord::Flaw::kNotARecord:
        return where + ": not an S-record";
      case srecord::Flaw::kBadHexDigit:
        return where + ": bad hex digit at column " + std::to_string(record.flaw_at + 1) +
               CarriageReturnNote(text, record.flaw_at);
      case srecord::Flaw::kOddDigits:
        return where + ": odd number of hex digits";
      case srecord::Flaw::kNoCount:
        return where + ": no byte count and checksum";
      case srecord::Flaw::kCountWrong:
        // record.bytes includes the count byte itself, which the count does not cover. With 18
        // bytes in the record 17 follow the count, so a correct count is 0x11.
        return where + ": byte count " + Hex(record.count, 2) + ", but " +
               std::to_string(record.bytes - 1) + " bytes follow it";
      case srecord::Flaw::kShortAddress:
        return where + ": too short for its address";
    }
    if (!record.checksum_good()) {
      return where + ": checksum " + Hex(record.checksum, 2) + " wrong, the record's bytes give " +
             Hex(record.sum, 2);
    }
    const std::string type = std::string("S") + record.type;
    if (record.type == '4') return where + ": S4 record, a type no toolchain writes";
    if (record.is_data()) {
      ++data_records;
      return AddData(input, record.address, record.data.data(), record.data_size, number, where);
    }
    // Data records have returned above, so this concerns the count and end types. An S0 header may
    // carry data, which is dropped.
    if (record.data_size != 0 && record.type != '0') {
      return where + ": " + type + " record with data, it holds an address only";
    }
    // A count record keeps its number in the address field. After 18 data records an address of
    // 0x0012 passes, while 0x0013 is refused because one record is missing.
    if (record.is_count() && record.address != data_records) {
      return where + ": the count record says " + std::to_string(record.address) +
             " data records, " + std::to_string(data_records) + " came before it";
    }
    if (record.is_count()) input.has_count = true;
    if (record.is_start()) {
      end_line = number;
      input.has_start = true;
      input.start = record.address;
      input.start_place = where;
    }
    return "";
  });
}

std::string ReadIntelHexFile(InputFile& file, ConvertInput& input) {
  std::uint64_t base = 0;
  std::size_t end_line = 0;
  std::string refused =
      file.ForEachLine([&](std::size_t number, std::string_view text) -> std::string {
        const std::string where = "line " + std::to_string(number);
        if (text.empty()) return "";
        if (end_line != 0) {
          return where + ": after the end-of-file record of line " + std::to_string(end_line);
        }
        const srecord::HexRecord record = srecord::ReadIntelHex(text);
        if (record.flaw != srecord::HexFlaw::kNone) {
          return where + ": " + srecord::HexFlawText(record, text);
        }
        switch (record.type) {
          case 0x00:
            return AddData(input, base + record.offset, record.data.data(), record.data_size,
                           number, where);
          case 0x01:
            end_line = number;
            return "";
          case 0x02:
            // Type 02 gives a segment, worth 16 bytes a unit: 0x0F00 makes the base 0xF000, and a
            // record at offset 0x0010 lands at 0xF010. The base holds until the next record of
            // type 02 or 04.
            base = static_cast<std::uint64_t>(record.Value()) << 4;
            return "";
          case 0x04:
            // Type 04 gives the upper 16 bits of the address: 0x0001 makes the base 0x10000, which
            // is refused only once data follows.
            base = static_cast<std::uint64_t>(record.Value()) << 16;
            return "";
          case 0x03:
            // Segment and offset share one value, the segment in the upper half: 0x00100020 gives
            // 0x0010 * 16 + 0x0020 = 0x0120.
            input.start = (record.Value() >> 16) * 16 + (record.Value() & 0xFFFF);
            break;
          case 0x05:
            input.start = record.Value();
            break;
        }
        input.has_start = true;
        input.start_place = where;
        return "";
      });
  if (refused.empty() && end_line == 0) {
    refused = "no end-of-file record (type 01): the file may be cut short";
  }
  return refused;
}

// The size test refuses a file that is too large before any of it is read, and names the whole
// stretch that does not fit: 512 bytes from 0xFF00 end at 0x100FF, so the message says
// 0x10000-0x100FF. An empty file passes here and is refused later by ReadConvertInput.
std::string ReadBinary(InputFile& file, const FileStatus& status, std::uint64_t address,
                       ConvertInput& input) {
  const std::uint64_t size = static_cast<std::uint64_t>(status.size);
  if (size > 0 && address + size > srecord::kAddressSpace) {
    return "data at " + Range(std::max(address, srecord::kAddressSpace), address + size - 1) +
           " lies above 0xFFFF, which S1 records cannot address (" + std::to_string(size) +
           " bytes from " + Hex(address) + ")";
  }
  char buffer[kReadSize];
  std::uint64_t offset = 0;
  for (;;) {
    const std::int64_t n = file.Read(buffer, sizeof buffer);
    if (n < 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (n == 0) break;
    const std::string refused =
        AddData(input, address + offset, reinterpret_cast<const std::uint8_t*>(buffer),
                static_cast<std::size_t>(n), offset + 1, "offset " + std::to_string(offset));
    if (!refused.empty()) return refused;
    offset += static_cast<std::uint64_t>(n);
  }
  return "";
}

// What the magic number at the start of a file says it is, when it is an object file or an
// archive of them; nullptr for anything else.
const char* ObjectFormat(std::string_view start) {
  // The first four Mach-O entries are the 32-bit and 64-bit magic numbers, each in both byte
  // orders. The ELF text is split into two literals because a \x escape takes in every hex digit
  // that follows it, and E is one.
  constexpr struct {
    std::string_view magic;
    const char* name;
  } kMagic[] = {
      {"\x7F"
       "ELF",
       "an ELF object file"},
      {"MZ", "a PE/COFF (MZ) executable"},
      {"\xFE\xED\xFA\xCE", "a Mach-O object file"},
      {"\xFE\xED\xFA\xCF", "a Mach-O object file"},
      {"\xCE\xFA\xED\xFE", "a Mach-O object file"},
      {"\xCF\xFA\xED\xFE", "a Mach-O object file"},
      {"\xCA\xFE\xBA\xBE", "a Mach-O universal file"},
      {"!<arch>\n", "an ar archive"},
  };
  for (const auto& [magic, name] : kMagic) {
    if (start.substr(0, magic.size()) == magic) return name;
  }
  return nullptr;
}

// The name, without a folder, with its last extension replaced by `extension`.
std::string WithExtension(const std::string& path, const char* extension) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The folder is cut off first, so a dot in its name is not taken for an extension. out/fw.elf
  // gives fw.srec, fw gives fw.srec, and .fw, whose dot stands first, gives .fw.srec.
  const std::size_t dot = name.rfind('.');
  return (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + extension;
}

bool EndsWithBin(const std::string& path) {
  return path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".bin") == 0;
}

// The format of the input: an object file is known by its magic number and refused (it holds
// more than data); a name ending in .bin is a raw binary; else the first character after a
// byte-order mark and blank lines tells: "S" (or "s", which the reader refuses) and a digit
// are S-records, ":" is Intel HEX, and anything else is refused. --from binary takes the
// bytes as they are, any other --from only skips the guess. nullptr, with the reason, when
// the input is none of them.
const char* FormatOf(InputFile& file, const ConvertOptions& options, const std::string& path,
                     std::string& reason) {
  // Comes before the magic number test, so --from binary can take even an object file's bytes;
  // --from srec and --from ihex still have to pass that test.
  if (options.from == "binary") return "binary";
  char buffer[4096];
  const std::int64_t head = file.Peek(buffer, sizeof buffer, 0);
  if (head < 0) {
    reason = std::string("cannot be read: ") + std::strerror(errno);
    return nullptr;
  }
  if (const char* object = ObjectFormat(std::string_view(buffer, static_cast<std::size_t>(head)))) {
    reason = std::string("is ") + object +
             ", not an image's data: make S-records of the program first (objcopy -O srec " +
             EscapeForTerminal(path) + " " + EscapeForTerminal(WithExtension(path, ".srec")) +
             ") and convert those";
    return nullptr;
  }
  if (!options.from.empty()) return options.from.c_str();
  if (EndsWithBin(path)) return "binary";
  std::int64_t offset = 0;
  std::string_view text(buffer, static_cast<std::size_t>(head));
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
    offset = static_cast<std::int64_t>(kByteOrderMark.size());
  }
  for (;;) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos) {
      const char c = text[first];
      // When the S is the last byte in the buffer, the character after it is out of sight; taking
      // it for a digit leaves the decision to ReadSRecords.
      const char next = first + 1 < text.size() ? text[first + 1] : '0';
      if (c == ':') return "ihex";
      if ((c == 'S' || c == 's') && next >= '0' && next <= '9') return "srec";
      reason =
          "neither S-records nor Intel HEX: a raw binary is read only with --from binary or "
          "under a name ending in .bin";
      return nullptr;
    }
    offset += static_cast<std::int64_t>(text.size());
    const std::int64_t n = file.Peek(buffer, sizeof buffer, offset);
    if (n < 0) {
      reason = std::string("cannot be read: ") + std::strerror(errno);
      return nullptr;
    }
    if (n == 0) break;
    text = std::string_view(buffer, static_cast<std::size_t>(n));
  }
  reason = "holds no data";
  return nullptr;
}

}  // namespace

int ReadConvertInput(const ConvertOptions& options, const std::string& path, ConvertInput& input,
                     std::string& reason) {
  InputFile file;
  FileStatus status;
  if (!file.Open(path, status)) {
    const int error = errno;
    reason = ImageOpenErrorText(error);
    return kExitImageMissing;
  }
  const char* const detected = FormatOf(file, options, path, reason);
  if (detected == nullptr) return kExitImageRefused;
  const std::string format = detected;
  if (options.address >= 0 && format != "binary") {
    reason = "option --address is for a binary input, and this one reads as " + format;
    return kExitUsage;
  }
  if (format == "srec") {
    input.format = "S-records";
    reason = ReadSRecords(file, input);
  } else if (format == "ihex") {
    input.format = "Intel HEX";
    reason = ReadIntelHexFile(file, input);
  } else {
    input.format = "binary";
    reason = ReadBinary(file, status, options.address >= 0 ? options.address : 0, input);
  }
  if (reason.empty() && input.data.size() == 0) reason = "holds no data";
  if (reason.empty() && format == "srec" && !input.has_count && !input.has_start &&
      options.start < 0) {
    // objcopy ends its records with an end record, srec_cat with a count record: a file with
    // neither may have been cut off anywhere, its last data lost without a trace.
    reason =
        "no count record (S5, S6) and no end record (S7, S8, S9): the file may be cut short; "
        "give --start ADDR if it is whole";
  }
  return reason.empty() ? kExitComplete : kExitImageRefused;
}

// `records` is set to 0 and then counts the S1 records, not the S9 record. A 16-bit address is
// enough, because data above 0xFFFF was refused while reading. S1Record and S9Record leave the
// line end to this function.
std::string ConvertedImage(const srecord::ImageData& data, std::size_t record_size,
                           std::uint16_t start, std::size_t& records) {
  std::string image;
  records = 0;
  data.ForEachPiece(record_size,
                    [&](std::uint16_t address, const std::uint8_t* bytes, std::size_t size) {
                      image += srecord::S1Record(address, bytes, size) + "\r\n";
                      ++records;
                    });
  return image + srecord::S9Record(start) + "\r\n";
}

int ConvertImage(const ConvertOptions& options, const std::string& input_path,
                 const std::string& output_path, std::FILE* out, std::FILE* errors) {
  const std::string input_name = EscapeForTerminal(input_path);
  const std::string output_name = EscapeForTerminal(output_path);
  const auto refuse = [&](int status, const std::string& name, const std::string& text) {
    std::fprintf(errors, "flashtx: %s: %s\n", name.c_str(), text.c_str());
    return status;
  };
  if (!HasAcceptedExtension(output_path.c_str())) {
    return refuse(kExitWrongExtension, output_name,
                  "an image's name ends in .ppr or .a21 (any letter case)");
  }
  FileStatus input_status;
  FileStatus output_status;
  // Compares the files and not the names, so another path to the same file is caught. An output
  // that does not exist yet has no status and passes; a missing input passes too and is reported
  // by ReadConvertInput.
  if (StatusOfName(input_path, input_status) && StatusOfName(output_path, output_status) &&
      SameFile(output_status, input_status)) {
    return refuse(kExitUsage, output_name, "is the input: the output must be another file");
  }
  ConvertInput input;
  std::string reason;
  if (const int status = ReadConvertInput(options, input_path, input, reason); status != 0) {
    return refuse(status, input_name, reason);
  }
  // The order is --start, then the input's own address, then 0, which is what a raw binary gets.
  // The range test below covers the input's address, so a --start value must be within 16 bits
  // when it arrives.
  std::uint64_t start = 0;
  if (options.start >= 0) {
    start = static_cast<std::uint64_t>(options.start);
  } else if (input.has_start) {
    start = input.start;
    if (start > 0xFFFF) {
      return refuse(kExitImageRefused, input_name,
                    input.start_place + ": start address " + Hex(start) +
                        " does not fit an S9 record: give --start ADDR");
    }
  }
  std::size_t records = 0;
  const std::string image =
      ConvertedImage(input.data, static_cast<std::size_t>(options.record_size),
                     static_cast<std::uint16_t>(start), records);

  // The callback runs the same examination as --check on the written file, under the name it is
  // given, and returns an empty string to accept it. Findings without a problem group have no
  // first entry, hence the test before problems[0].
  const OutputWritten written =
      WriteOutputFile(output_path, image, [](const std::string& readable) -> std::string {
        const ImageFindings findings = ExamineImage(readable);
        if (findings.status == kExitComplete) return "";
        return "the image made of it would not pass --check: " +
               (findings.problems.empty() ? std::string("not readable")
                                          : ProblemText(findings.problems[0]));
      });
  // Tested first because the blame differs: a failed check is put down to the input, any other
  // failure to the output file.
  if (written.refused_by_check) return refuse(kExitImageRefused, input_name, written.reason);
  if (written.status != 0) return refuse(written.status, output_name, written.reason);
  // The range runs from the lowest to the highest address and may hold gaps, so it can span more
  // than the byte count. There is at least one byte here, because ReadConvertInput refuses an
  // input without data.
  std::fprintf(out,
               "flashtx: %s: %zu data bytes at %s in %zu S1 records, start address %s, from %s "
               "%s\n",
               output_name.c_str(), input.data.size(),
               Range(input.data.lowest(), input.data.highest()).c_str(), records,
               Hex(start).c_str(), input.format, input_name.c_str());
  // The image is already written at this point; a failure here means that the line about it did
  // not get out.
  return std::fflush(out) == 0 ? kExitComplete : kExitDeviceUnavailable;
}

}  // namespace station
