// A whole run of the system on a virtual PC: the run driver with its real phases, in a
// temporary folder that is the working folder, with a console that keeps a picture of the
// screen every time the machine waits and answers what it shows with keys, as a user would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pc/console_backend.h"
#include "pc/text_screen.h"
#include "run/run_driver.h"
#include "sim/sim_backend.h"
#include "support/virtual_pc.h"

namespace run_test {

// The screen as the console saw it when the machine waited. Positions are 1-based.
struct Picture {
  std::array<std::string, pc::kScreenRows> rows;
  std::array<std::array<std::uint8_t, pc::kScreenColumns>, pc::kScreenRows> attributes{};

  std::string Text(int row, int column, int length) const {
    return rows[row - 1].substr(column - 1, length);
  }
  std::uint8_t Attribute(int row, int column) const { return attributes[row - 1][column - 1]; }
  // A row's attributes as marks: R reverse video, . normal, ? anything else.
  std::string Marks(int row) const {
    std::string marks;
    for (std::uint8_t attribute : attributes[row - 1]) {
      marks += attribute == pc::kReverseAttribute  ? 'R'
               : attribute == pc::kNormalAttribute ? '.'
                                                   : '?';
    }
    return marks;
  }
  bool Contains(const std::string& text) const {
    for (const std::string& row : rows) {
      if (row.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string Dump() const {
    std::string text;
    for (const std::string& row : rows) text += "|" + row + "|\n";
    return text;
  }
};

// The marks of a row with exactly columns first to last in reverse video.
inline std::string MarkedOnly(int first, int last) {
  std::string marks(pc::kScreenColumns, '.');
  for (int column = first; column <= last; ++column) marks[column - 1] = 'R';
  return marks;
}

class WatchingConsole final : public pc::ConsoleBackend {
 public:
  // Each time a changed screen that shows text is drawn, the key is typed.
  struct Answer {
    std::string text;
    std::vector<pc::KeyCode> keys;
    int given = 0;
  };

  void Render(pc::TextScreen& screen) override {
    if (!screen.Dirty()) return;
    screen.ClearDirty();
    Picture picture;
    for (int row = 0; row < pc::kScreenRows; ++row) {
      for (int column = 0; column < pc::kScreenColumns; ++column) {
        picture.rows[row].push_back(static_cast<char>(screen.At(row, column).character));
        picture.attributes[row][column] = screen.At(row, column).attribute;
      }
    }
    for (Answer& answer : answers_) {
      if (picture.Contains(answer.text)) {
        keys_.insert(keys_.end(), answer.keys.begin(), answer.keys.end());
        ++answer.given;
      }
    }
    pictures_.push_back(std::move(picture));
  }
  void SetTitle(const std::string& title) override { titles_.push_back(title); }
  bool TakeKey(pc::KeyCode& key) override {
    if (keys_.empty()) return false;
    key = keys_.front();
    keys_.erase(keys_.begin());
    return true;
  }

  void AnswerWith(const std::string& text, pc::KeyCode key) { answers_.push_back({text, {key}}); }
  // Keys typed together, as one burst.
  void AnswerWith(const std::string& text, std::vector<pc::KeyCode> keys) {
    answers_.push_back({text, std::move(keys)});
  }
  // How often the screen showed the text of an answer.
  int Given(const std::string& text) const {
    for (const Answer& answer : answers_) {
      if (answer.text == text) return answer.given;
    }
    return 0;
  }
  const std::vector<Picture>& pictures() const { return pictures_; }
  // Every host window title the run set, in order.
  const std::vector<std::string>& titles() const { return titles_; }

 private:
  std::vector<Answer> answers_;
  std::vector<std::string> titles_;
  std::vector<pc::KeyCode> keys_;
  std::vector<Picture> pictures_;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A run that waits for a key nobody types ends the program instead of hanging.
    pc_.machine().SetVirtualTimeLimit(3600 * pc::kSecond);
    auto console = std::make_unique<WatchingConsole>();
    console_ = console.get();
    pc_.machine().AttachConsole(std::move(console));
    std::string pattern = (std::filesystem::temp_directory_path() / "run_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    previous_folder_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_folder_);
    std::filesystem::remove_all(folder_);
  }

  // The built-in simulated device behind COM1.
  void AttachDevice(const std::string& options = "") {
    std::string error;
    auto backend = sim::CreateSimBackend(options, pc_.machine().clock(), error);
    ASSERT_TRUE(backend) << error;
    pc_.machine().AttachSerial(0, std::move(backend));
  }

  static void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Exists(const std::string& name) { return std::filesystem::exists(name); }
  // Every file of the folder, for a check that a run created none.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The run with these arguments (the image name first); its exit status.
  int Run(const std::vector<std::string>& arguments) {
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    return RunFlashTransmitter(static_cast<int>(pointers.size()), pointers.data());
  }

  // The first picture that shows the text, or nullptr.
  const Picture* Showing(const std::string& text) const {
    for (const Picture& picture : console_->pictures()) {
      if (picture.Contains(text)) return &picture;
    }
    return nullptr;
  }
  // Where in the order of pictures the text first showed; -1 when never.
  int FirstShown(const std::string& text) const {
    const auto& pictures = console_->pictures();
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      if (pictures[i].Contains(text)) return static_cast<int>(i);
    }
    return -1;
  }
  bool EverShown(const std::string& text) const { return Showing(text) != nullptr; }
  // The first picture from number `from` on that shows the text, or nullptr.
  const Picture* ShownSince(std::size_t from, const std::string& text) const {
    const auto& pictures = console_->pictures();
    for (std::size_t i = from; i < pictures.size(); ++i) {
      if (pictures[i].Contains(text)) return &pictures[i];
    }
    return nullptr;
  }
  std::size_t PictureCount() const { return console_->pictures().size(); }
  std::string AllPictures() const {
    std::string text;
    for (const Picture& picture : console_->pictures()) text += picture.Dump() + "\n";
    return text;
  }

  // After every run: a blank screen of normal cells with the cursor at home.
  void ExpectClearedScreen() {
    for (int row = 1; row <= pc::kScreenRows; ++row) {
      EXPECT_EQ(pc_.Row(row), std::string(pc::kScreenColumns, ' ')) << "row " << row;
      EXPECT_TRUE(pc_.AllAttributes(row, 1, pc::kScreenColumns, pc::kNormalAttribute))
          << "row " << row;
    }
    EXPECT_EQ(pc_.machine().screen().CursorRow(), 0);
    EXPECT_EQ(pc_.machine().screen().CursorColumn(), 0);
  }

  VirtualPc pc_;
  WatchingConsole* console_ = nullptr;
  std::filesystem::path folder_;
  std::filesystem::path previous_folder_;
};

}  // namespace run_test
