/*
 * Reads and writes Motorola S-records and holds the rules for which lines a transfer sends. Read
 * fills a Record step by step and stops at the first flaw, and LoaderError turns the result into
 * the device's answer. TransferLines needs one Line call for each line in file order and then End;
 * once it is done, further calls change nothing. S1Record and S9Record share one builder.
 */
#include "srecord/srecord.h"

namespace srecord {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHex(std::string& text, unsigned byte) {
  text += kHexDigits[(byte >> 4) & 0x0F];
  text += kHexDigits[byte & 0x0F];
}

// "S", the type, the count, the address of `address_size` bytes, the data and the checksum.
std::string MakeRecord(char type, std::uint32_t address, int address_size, const std::uint8_t* data,
                       std::size_t size) {
  // The count takes in the address, the data and the checksum but not itself: 16 data bytes in an
  // S1 record give 2 + 16 + 1 = 19, written 13.
  const unsigned count = static_cast<unsigned>(address_size + size + 1);
  std::string line = {'S', type};
  line.reserve(4 + 2 * (count + 1));
  AppendHex(line, count);
  unsigned sum = count;
  for (int i = address_size - 1; i >= 0; --i) {
    const unsigned byte = (address >> (8 * i)) & 0xFF;
    AppendHex(line, byte);
    sum += byte;
  }
  for (std::size_t i = 0; i < size; ++i) {
    AppendHex(line, data[i]);
    sum += data[i];
  }
  // The checksum is the one's complement of the sum's low byte. An S9 record with start 0 has the
  // sum 3, which gives FC and the line S9030000FC.
  AppendHex(line, ~sum & 0xFF);
  return line;
}

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::size_t FirstNonHexDigit(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0) return i;
  }
  return text.size();
}

bool IsEndRecord(std::string_view line) {
  return line.size() >= 2 && line[1] == '9';
}

void TransferLines::Line(std::string_view start, std::size_t length) {
  if (done_) return;
  // The length is tested before the end record, so an end record that is itself too long refuses
  // the image.
  if (!LineFits(length)) {
    fits_ = false;
    done_ = true;
    return;
  }
  ++lines_;
  if (IsEndRecord(start)) {
    has_end_ = true;
    done_ = true;
  }
}

void TransferLines::End(std::string_view start, std::size_t length) {
  if (done_) return;
  done_ = true;
  if (!LineFits(length)) {
    fits_ = false;
    return;
  }
  // The read that meets the end of the file ends the last line: the transfer sends it, or
  // the lone line feed when the file ends with one.
  ++lines_;
  has_end_ = IsEndRecord(start);
}

int AddressSize(char type) {
  switch (type) {
    case '2':
    case '6':
    case '8':
      return 3;
    case '3':
    case '7':
      return 4;
    case '4':
      return 0;
    default:
      return 2;
  }
}

Record Read(std::string_view line) {
  Record record;
  // The flaw keeps its default kNotARecord here, and the type stays 0.
  if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9') return record;
  record.type = line[1];
  record.address_size = AddressSize(record.type);
  if (const std::size_t bad = FirstNonHexDigit(line, 2); bad < line.size()) {
    record.flaw = Flaw::kBadHexDigit;
    record.flaw_at = bad;
    return record;
  }
  if ((line.size() - 2) % 2 != 0) {
    record.flaw = Flaw::kOddDigits;
    return record;
  }
  record.bytes = (line.size() - 2) / 2;
  if (record.bytes < 2) {
    record.flaw = Flaw::kNoCount;
    return record;
  }
  const auto byte = [&](std::size_t k) { return HexByte(line, 2 + 2 * k); };
  record.count = byte(0);
  // A one-byte count that matches keeps `bytes` at 256 or less, so the data read below fits its
  // array.
  if (record.count != record.bytes - 1) {
    record.flaw = Flaw::kCountWrong;
    return record;
  }
  // The 2 stands for the count and the checksum; an S1 record therefore needs at least 4 bytes.
  if (record.bytes < static_cast<std::size_t>(record.address_size) + 2) {
    record.flaw = Flaw::kShortAddress;
    return record;
  }
  unsigned sum = record.count;
  std::size_t k = 1;
  for (int i = 0; i < record.address_size; ++i, ++k) {
    const unsigned value = byte(k);
    record.address = (record.address << 8) | value;
    sum += value;
  }
  record.data_size = record.bytes - 2 - static_cast<std::size_t>(record.address_size);
  for (std::size_t i = 0; i < record.data_size; ++i, ++k) {
    const unsigned value = byte(k);
    record.data[i] = static_cast<std::uint8_t>(value);
    sum += value;
  }
  // Both loops moved `k` on, so it now stands at the last byte.
  record.checksum = byte(k);
  record.sum = ~sum & 0xFF;
  record.flaw = Flaw::kNone;
  return record;
}

int LoaderError(const Record& record, bool first_line) {
  // The type is judged before the flaw, so an S0 first line gets the first-command error even when
  // it cannot be read.
  if (record.type != '1' && record.type != '9') {
    return first_line ? kFirstCommandErroneous : kFormatError;
  }
  if (!record.read()) return kFormatError;
  if (record.type == '9') return record.count == 3 && record.checksum_good() ? 0 : kFormatError;
  return record.checksum_good() ? 0 : kCommandChecksum;
}

std::string S1Record(std::uint16_t address, const std::uint8_t* data, std::size_t size) {
  return MakeRecord('1', address, 2, data, size);
}

std::string S9Record(std::uint16_t start) {
  return MakeRecord('9', start, 2, nullptr, 0);
}

}  // namespace srecord
