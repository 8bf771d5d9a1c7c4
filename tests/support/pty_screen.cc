/*
 * Turns a list of terminal steps into one run of a Python driver and its JSON answer into a
 * Result. The Script methods append one text line per step or set the starting terminal; Run
 * writes the steps to a temporary file, feeds it to the driver through a shell command and reads
 * the driver's standard output to its end. JsonReader parses that output into a Json tree, from
 * which ToPicture and ToModes fill the screens and modes. Failures on the way are reported in
 * Result::error with ok false, not thrown to the test.
 */
#include "support/pty_screen.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace pty_screen {
namespace {

constexpr char kPython[] = "/usr/bin/python3";  // the system's, with python3-pyte
constexpr char kDriver[] = FLASHTX_SOURCE_DIR "/tests/support/screen_driver.py";

// Just enough JSON for the driver's answer.
struct Json {
  // A fresh value is null, so the reader's branch for the word null has nothing to set.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  // A missing member yields a shared null value whose fields are empty, false or 0. Chained
  // lookups such as json["exit"]["code"] therefore need no checks, and looking up does not insert.
  const Json& operator[](const std::string& name) const {
    static const Json null;
    const auto it = members.find(name);
    return it == members.end() ? null : it->second;
  }
};

// A recursive descent parser with one position, at_, that moves forward through the text. It keeps
// a reference, so the text must outlive the reader; errors leave as exceptions, which Script::Run
// catches.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  Json Read() {
    Json value = Value();
    Blanks();
    // Driver output that goes on after the first value is rejected, not silently dropped.
    if (at_ != text_.size()) Fail("trailing text");
    return value;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("bad JSON from the screen driver (" + what + ") at " +
                             std::to_string(at_));
  }
  void Blanks() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // Blanks are skipped even when the character does not match, so after a false the position may
  // have moved, but only past blanks.
  bool Take(char c) {
    Blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Moves on a match alone, which lets Value try true, false and null in turn at the same
  // position.
  bool Word(const char* word) {
    const std::string w(word);
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }

  Json Value() {
    Blanks();
    Json value;
    if (at_ >= text_.size()) Fail("end of text");
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      value.kind = Json::kObject;
      // An empty object is settled here because the loop below insists on at least one name.
      if (Take('}')) return value;
      do {
        Blanks();
        const std::string name = String();
        if (!Take(':')) Fail("':' expected");
        // A name that occurs twice keeps its last value.
        value.members[name] = Value();
      } while (Take(','));
      if (!Take('}')) Fail("'}' expected");
    } else if (c == '[') {
      ++at_;
      value.kind = Json::kArray;
      if (Take(']')) return value;
      do value.items.push_back(Value());
      while (Take(','));
      if (!Take(']')) Fail("']' expected");
    } else if (c == '"') {
      value.kind = Json::kString;
      value.text = String();
    } else if (Word("true")) {
      value.kind = Json::kBool;
      value.boolean = true;
    } else if (Word("false")) {
      value.kind = Json::kBool;
    } else if (Word("null")) {
    } else {
      std::size_t used = 0;
      value.kind = Json::kNumber;
      try {
        // stod reports how much it used: for "25,80" it reads 25 and sets used to 2, leaving the
        // comma for the caller. The cut to 32 characters avoids copying the whole rest of the text
        // for each number.
        value.number = std::stod(text_.substr(at_, 32), &used);
      } catch (const std::exception&) {
        Fail("value expected");
      }
      at_ += used;
    }
    return value;
  }

  unsigned Hex4() {
    if (at_ + 4 > text_.size()) Fail("short \\u escape");
    // stoul throws when there is no hex digit to read; Run catches that just like a Fail.
    const unsigned value = static_cast<unsigned>(std::stoul(text_.substr(at_, 4), nullptr, 16));
    at_ += 4;
    return value;
  }

  // Picks the shortest UTF-8 form by range. U+2588 falls in the third: 0xE0|2, 0x80|0x16 and
  // 0x80|0x08 give E2 96 88.
  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::string String() {
    if (at_ >= text_.size() || text_[at_] != '"') Fail("string expected");
    ++at_;
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c != '\\') {
        // Bytes outside an escape are copied as they are, so UTF-8 in the driver's answer passes
        // through unchanged.
        out += c;
        continue;
      }
      if (at_ >= text_.size()) Fail("escape at the end");
      c = text_[at_++];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned code = Hex4();
          if (code >= 0xD800 && code < 0xDC00 && Word("\\u")) {
            code = 0x10000 + ((code - 0xD800) << 10) + (Hex4() - 0xDC00);
          }
          AppendUtf8(out, code);
          break;
        }
        // Covers the quote, the backslash and the slash, which stand for themselves.
        default:
          out += c;
          break;
      }
    }
    if (at_ >= text_.size()) Fail("unterminated string");
    ++at_;
    return out;
  }

  const std::string& text_;
  std::size_t at_ = 0;
};

// The code points of a UTF-8 text, each as its own UTF-8 piece.
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  for (std::size_t i = 0; i < row.size();) {
    const unsigned char lead = static_cast<unsigned char>(row[i]);
    // The lead byte tells the length of the piece: 0x41 is 1 byte, 0xC3 is 2, 0xE2 is 3 and 0xF0
    // is 4. Columns can then be counted in characters instead of bytes.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    cells.push_back(row.substr(i, length));
    i += length;
  }
  return cells;
}

Picture ToPicture(const Json& json) {
  Picture picture;
  for (const Json& row : json["rows"].items) picture.rows.push_back(row.text);
  for (const Json& row : json["reverse"].items) picture.reverse.push_back(row.text);
  const Json& cursor = json["cursor"];
  // Without a pair the cursor stays at 0, 0, which is no valid place on a 1-based screen.
  if (cursor.items.size() == 2) {
    picture.cursor_row = static_cast<int>(cursor.items[0].number);
    picture.cursor_column = static_cast<int>(cursor.items[1].number);
  }
  picture.cursor_hidden = json["cursor_hidden"].boolean;
  return picture;
}

Modes ToModes(const Json& json) {
  Modes modes;
  modes.echo = json["echo"].boolean;
  modes.icanon = json["icanon"].boolean;
  modes.isig = json["isig"].boolean;
  return modes;
}

// Makes one shell word. A single quote cannot stand inside single quotes, so it closes them, adds
// an escaped quote and reopens: it's becomes 'it'\''s'.
std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Stream formatting drops trailing zeros, so 5.0 is written as 5 and 0.5 as 0.5.
std::string Number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

// Cells outside the row are left out, so the result can be shorter than length: on a row holding
// just "BOOT.PPR", column 6 and length 5 give "PPR". A row off the screen gives an empty text.
std::string Picture::Text(int row, int column, int length) const {
  if (row < 1 || row > static_cast<int>(rows.size())) return "";
  const std::vector<std::string> cells = Cells(rows[row - 1]);
  std::string text;
  for (int i = 0; i < length; ++i) {
    const int index = column - 1 + i;
    if (index >= 0 && index < static_cast<int>(cells.size())) text += cells[index];
  }
  return text;
}

// Marks are one byte per cell, so substr can count columns directly: ".RRR.." from column 2 for 4
// gives "RRR.". The column must lie between 1 and one past the row's end, as substr throws beyond
// it.
std::string Picture::Reverse(int row, int column, int count) const {
  if (row < 1 || row > static_cast<int>(reverse.size())) return "";
  return reverse[row - 1].substr(column - 1, count);
}

// Rows are searched one by one, so a text that wraps onto the next row is not found.
bool Picture::Contains(const std::string& text) const {
  for (const std::string& row : rows) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

// A picture with no rows counts as blank too.
bool Picture::Blank() const {
  for (const std::string& row : rows) {
    if (row.find_first_not_of(' ') != std::string::npos) return false;
  }
  return true;
}

// The bars make spaces at the end of a row visible.
std::string Picture::Dump() const {
  std::string text;
  for (const std::string& row : rows) text += "|" + row + "|\n";
  return text;
}

std::string Result::Describe() const {
  std::ostringstream out;
  out << "driver: " << (ok ? "ok" : error) << "\n";
  out << "exit: " << (exit_code ? std::to_string(*exit_code) : "-") << " signal "
      << (exit_signal ? std::to_string(*exit_signal) : "-")
      << (killed ? " (it did not end in time: SIGTERM, then SIGKILL when still running)" : "")
      << "\n";
  out << "stderr: " << (standard_error.empty() ? "(nothing)" : standard_error) << "\n";
  out << (killed ? "screen before the SIGTERM:\n" : "last screen:\n") << final_screen.Dump();
  // No rows usually means the answer could not be parsed, and then the raw output is the best
  // clue.
  if (final_screen.rows.empty()) out << "driver output: " << raw << "\n";
  return out.str();
}

// The text goes last because it may hold spaces: Wait("Press Enter") becomes "wait 5 Press Enter".
Script& Script::Wait(const std::string& text, double seconds) {
  steps_.push_back("wait " + Number(seconds) + " " + text);
  return *this;
}
Script& Script::WaitAt(int row, int column, const std::string& text, double seconds) {
  steps_.push_back("waitat " + std::to_string(row) + " " + std::to_string(column) + " " +
                   Number(seconds) + " " + text);
  return *this;
}
Script& Script::WaitGone(const std::string& text, double seconds) {
  steps_.push_back("waitgone " + Number(seconds) + " " + text);
  return *this;
}
Script& Script::WaitBlank(double seconds) {
  steps_.push_back("waitblank " + Number(seconds));
  return *this;
}
Script& Script::WaitExit(double seconds) {
  steps_.push_back("waitexit " + Number(seconds));
  return *this;
}
// Backslashes are doubled, so A\B is written as "send A\\B". A line feed in the text would split
// the step in two, since Run writes one step per line.
Script& Script::Send(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  steps_.push_back("send " + escaped);
  return *this;
}
Script& Script::Key(const std::string& name, int count) {
  steps_.push_back("key " + name + " " + std::to_string(count));
  return *this;
}
Script& Script::Sleep(double seconds) {
  steps_.push_back("sleep " + Number(seconds));
  return *this;
}
Script& Script::Dump(const std::string& label) {
  steps_.push_back("dump " + label);
  return *this;
}
Script& Script::Modes(const std::string& label) {
  steps_.push_back("termios " + label);
  return *this;
}
Script& Script::Signal(const std::string& name) {
  steps_.push_back("signal " + name);
  return *this;
}
Script& Script::Resize(int rows, int columns) {
  steps_.push_back("resize " + std::to_string(rows) + " " + std::to_string(columns));
  return *this;
}

Script& Script::HangUp() {
  steps_.push_back("hangup");
  return *this;
}
// Sets the size the terminal starts with and adds no step, so its place in the chain does not
// matter; Resize is the step that changes it during the run.
Script& Script::Size(int rows, int columns) {
  rows_ = rows;
  columns_ = columns;
  return *this;
}
Script& Script::Env(const std::string& name, const std::string& value) {
  env_.push_back(name + "=" + value);
  return *this;
}
Script& Script::NotControlling() {
  controlling_ = false;
  return *this;
}

Result Script::Run(const std::vector<std::string>& command, const std::string& cwd,
                   double grace_seconds) const {
  Result result;
  // mkstemp replaces the X's in place, so this must be a writable array; it then names the file
  // for the writing, the shell line and the unlink.
  char script_name[] = "/tmp/pty_script_XXXXXX";
  const int fd = mkstemp(script_name);
  if (fd < 0) {
    result.error = "cannot create the script file";
    return result;
  }
  close(fd);
  {
    // The inner block closes the stream, and so flushes the steps, before the driver reads the
    // file.
    std::ofstream script(script_name);
    for (const std::string& step : steps_) script << step << "\n";
  }
  // The line goes through a shell, so paths, assignments and command words are quoted; the numbers
  // need no quoting.
  std::string line = Quote(kPython) + " " + Quote(kDriver) + " --grace " + Number(grace_seconds);
  if (!cwd.empty()) line += " --cwd " + Quote(cwd);
  line += " --rows " + std::to_string(rows_) + " --cols " + std::to_string(columns_);
  for (const std::string& assignment : env_) line += " --env " + Quote(assignment);
  if (!controlling_) line += " --no-ctty";
  // Ends the driver's own options, keeping those of the command apart from them.
  line += " --";
  for (const std::string& word : command) line += " " + Quote(word);
  line += " < " + Quote(script_name);

  std::FILE* pipe = popen(line.c_str(), "r");
  if (!pipe) {
    unlink(script_name);
    result.error = "cannot start the screen driver";
    return result;
  }
  char buffer[65536];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.raw.append(buffer, count);
  // Waits for the driver to end, so the script file is removed only after its last use. The exit
  // status is not consulted; the JSON carries the outcome.
  pclose(pipe);
  unlink(script_name);

  try {
    const Json json = JsonReader(result.raw).Read();
    result.ok = json["ok"].boolean;
    result.error = json["error"].text;
    for (const auto& [label, picture] : json["dumps"].members) {
      result.dumps[label] = ToPicture(picture);
    }
    for (const auto& [label, modes] : json["termios"].members) {
      // A label whose modes are not an object is left out of the map, so it is not mistaken for a
      // terminal with every mode off.
      if (modes.kind == Json::kObject) result.modes[label] = ToModes(modes);
    }
    const Json& exit = json["exit"];
    // The kind is tested, not the value, since an exit code of 0 must differ from no exit code.
    if (exit["code"].kind == Json::kNumber)
      result.exit_code = static_cast<int>(exit["code"].number);
    if (exit["signal"].kind == Json::kNumber) {
      result.exit_signal = static_cast<int>(exit["signal"].number);
    }
    result.killed = exit["killed"].boolean;
    result.final_screen = ToPicture(json["final"]);
    if (json["final_termios"].kind == Json::kObject) {
      result.final_modes = ToModes(json["final_termios"]);
    }
    result.standard_error = json["stderr"].text;
  } catch (const std::exception& error) {
    // raw keeps what the driver printed, so Describe can still show it after a parse failure.
    result.ok = false;
    result.error = error.what();
  }
  return result;
}

}  // namespace pty_screen
