// A virtual PC with a temporary folder that holds the setup file, for the tests of the setup
// file and the setup editor. Files are compared byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "pc/dos_stream.h"
#include "pc/key_codes.h"
#include "run/run_driver.h"
#include "setup/setup_record.h"
#include "support/virtual_pc.h"

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::DosCloseAll();
    ResetSetupState();
    // A test whose editor never sees its ESC ends instead of waiting for ever.
    pc_.machine().SetVirtualTimeLimit(600 * pc::kSecond);
    std::string pattern = (std::filesystem::temp_directory_path() / "setup_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    UseSetupFile(Path("BOOT.cfg"));
  }
  void TearDown() override {
    pc::DosCloseAll();
    ResetSetupState();
    std::filesystem::remove_all(folder_);
  }

  std::string Path(const std::string& name) const { return (folder_ / name).string(); }
  void UseSetupFile(const std::string& name) {
    std::snprintf(SetupFileName, sizeof SetupFileName, "%s", name.c_str());
  }
  void WriteSetup(const std::string& bytes) const {
    std::ofstream(SetupFileName, std::ios::binary) << bytes;
  }
  std::string SetupBytes() const {
    std::ifstream in(SetupFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool SetupExists() const { return std::filesystem::exists(SetupFileName); }

  static std::array<std::string, kSetupFieldCount> Record() {
    std::array<std::string, kSetupFieldCount> fields;
    for (int i = 0; i < kSetupFieldCount; ++i) fields[i] = SetupRecord[i];
    return fields;
  }

  // Keys typed one after another, a millisecond apart, so the keyboard buffer never overflows.
  void Keys(std::initializer_list<pc::KeyCode> keys) {
    pc::Nanos when = pc_.Now();
    for (pc::KeyCode key : keys) {
      when += pc::kMillisecond;
      pc_.TypeKeyAt(when, key);
    }
  }
  // A key that comes a second from now: after a message box has dropped typed-ahead keys.
  void LateKey(pc::KeyCode key) { pc_.TypeKeyAt(pc_.Now() + pc::kSecond, key); }

  VirtualPc pc_;
  std::filesystem::path folder_;
};
