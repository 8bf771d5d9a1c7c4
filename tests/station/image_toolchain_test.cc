// Images from real toolchains, made at test time with objcopy (from a binary and from an
// object compiled here), srec_cat (its default, S2 and S3 addresses, blocks of 16, 32 and 100
// bytes, with and without a start address) and as Intel HEX and raw binaries, through the real
// program: --convert, --check of what it wrote, and a batch transfer to the simulated device.
// srec_cmp and srec_cat (Debian's srecord) are the judges of the data. Each input as it is,
// named as an image, is refused by the batch run's check with nothing on the wire. Skipped
// where a tool is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "support/folder_test.h"
#include "support/shell_command.h"

namespace {

using support::Outcome;

struct Input {
  const char* name;
  const char* make;  // a shell command that makes `file` in the folder
  const char* file;
  const char* options;     // of --convert
  const char* srec_input;  // how srec_cmp reads the input (after its name)
  bool firmware;           // the input's data is firmware.bin, from address `low`
  const char* low;         // the lowest address of the data
  const char* start;       // the start address the converted image's end record gives
  const char* refusal;     // nullptr: the input converts; else what --convert says
};

void PrintTo(const Input& input, std::ostream* out) {
  *out << input.name;
}

constexpr char kUnit[] =
    "const char banner[] = \"flashtx\";\n"
    "int counter = 3;\n"
    "int step(int x) { return x * counter + banner[x & 7]; }\n";

const Input kInputs[] = {
    {"objcopy_binary", "objcopy -I binary -O srec firmware.bin in.srec", "in.srec", "", "", true,
     "0x0000", "0x0000", nullptr},
    {"objcopy_object_text",
     "gcc -c -O2 -o unit.o unit.c && objcopy -O srec -j .text unit.o in.srec", "in.srec", "", "",
     false, "0x0000", "0x0000", nullptr},
    {"srec_cat_default", "srec_cat firmware.bin -binary -o in.srec", "in.srec", "", "", true,
     "0x0000", "0x0000", nullptr},
    {"srec_cat_s2", "srec_cat firmware.bin -binary -o in.srec -address-length=3", "in.srec", "", "",
     true, "0x0000", "0x0000", nullptr},
    {"srec_cat_s3_start",
     "srec_cat firmware.bin -binary -offset 0x0200 -o in.srec -address-length=4 "
     "-execution-start-address=0x0210",
     "in.srec", "", "", true, "0x0200", "0x0210", nullptr},
    {"srec_cat_block16", "srec_cat firmware.bin -binary -o in.srec -obs=16", "in.srec", "", "",
     true, "0x0000", "0x0000", nullptr},
    {"srec_cat_block32_start",
     "srec_cat firmware.bin -binary -o in.srec -obs=32 -execution-start-address=0x0100", "in.srec",
     "", "", true, "0x0000", "0x0100", nullptr},
    {"srec_cat_block100", "srec_cat firmware.bin -binary -o in.srec -obs=100", "in.srec",
     "--record-size 94 --start 0x0004", "", true, "0x0000", "0x0004", nullptr},
    {"intel_hex",
     "srec_cat firmware.bin -binary -offset 0x1000 -o in.hex -intel "
     "-execution-start-address=0x1000",
     "in.hex", "", "-intel", true, "0x1000", "0x1000", nullptr},
    {"binary_at_address", "cp firmware.bin in.bin", "in.bin", "--address 0x0400",
     "-binary -offset 0x0400", true, "0x0400", "0x0000", nullptr},
    // What the device cannot take.
    {"objcopy_object", "gcc -c -O2 -o unit.o unit.c && objcopy -O srec unit.o in.srec", "in.srec",
     "", "", false, "", "", "was given before by line"},
    {"objcopy_above_64k",
     "objcopy -I binary -O srec --change-addresses 0x10000 firmware.bin in.srec", "in.srec", "", "",
     false, "", "", "line 2: data at 0x10000-0x1000F lies above 0xFFFF"},
    {"binary_too_large", "head -c 70000 /dev/zero >in.bin", "in.bin", "", "", false, "", "",
     "data at 0x10000-0x1116F lies above 0xFFFF"},
    {"srec_cat_bad_checksum",
     "srec_cat firmware.bin -binary -o in.srec && sed -i '5s/..$/00/' in.srec", "in.srec", "", "",
     false, "", "", "line 5: checksum 0x00 wrong"},
    {"intel_hex_cut_short",
     "srec_cat firmware.bin -binary -o full.hex -intel && head -n 3 full.hex >in.hex", "in.hex", "",
     "", false, "", "", "no end-of-file record"},
};

class ImageToolchainTest : public support::FolderTest, public ::testing::WithParamInterface<Input> {
 protected:
  ImageToolchainTest() : FolderTest("flashtx-toolchain") {}

  void SetUp() override {
    for (const char* tool : {"srec_cat", "srec_cmp", "objcopy", "gcc"}) {
      if (!support::Installed(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    FolderTest::SetUp();
    if (HasFatalFailure()) return;
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    WriteFile("firmware.bin", data);
    WriteFile("unit.c", kUnit);
  }

  Outcome Run(const std::string& command) const {
    return support::RunCommand("cd '" + folder_.string() + "' && " + command);
  }
  // The real program, bounded in time, without a terminal or standard input.
  Outcome Flashtx(const std::string& arguments) const {
    return Run("timeout 60 setsid '" FLASHTX_BINARY "' " + arguments + " </dev/null");
  }
  // A batch run against the simulated device, which writes its flash to flash.bin.
  Outcome Transfer(const std::string& image) const {
    return Flashtx(
        "--batch --create-setup --power-cycle-wait 5 --com1 sim:flash-out=flash.bin "
        "--trace trace.txt " +
        image);
  }
};

TEST_P(ImageToolchainTest, ConvertCheckAndTransferAgreeWithTheInput) {
  const Input& input = GetParam();
  const Outcome made = Run(input.make);
  ASSERT_EQ(made.status, 0) << input.make << "\n" << made.output;

  const Outcome converted =
      Flashtx(std::string("--convert ") + input.options + " " + input.file + " OUT.PPR");
  if (input.refusal != nullptr) {
    EXPECT_EQ(converted.status, 7) << converted.output;
    EXPECT_NE(converted.output.find(input.refusal), std::string::npos) << converted.output;
    EXPECT_FALSE(std::filesystem::exists(folder_ / "OUT.PPR"));
  } else {
    ASSERT_EQ(converted.status, 0) << converted.output;
    const Outcome checked = Flashtx("--check OUT.PPR");
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_NE(checked.output.find("\nresult: ok\n"), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find(std::string("\nstart address: ") + input.start + "\n"),
              std::string::npos)
        << checked.output;
    const std::string image = ReadFile("OUT.PPR");
    EXPECT_EQ(image.find("S0"), std::string::npos) << image;
    EXPECT_EQ(image.substr(image.size() - 2), "\r\n");

    const Outcome same =
        Run(std::string("srec_cmp ") + input.file + " " + input.srec_input + " OUT.PPR");
    EXPECT_EQ(same.status, 0) << same.output;

    const Outcome sent = Transfer("OUT.PPR");
    EXPECT_EQ(sent.status, 0) << sent.output;
    const Outcome flashed = Run(std::string("srec_cmp ") + input.file + " " + input.srec_input +
                                " flash.bin -binary -offset " + input.low);
    EXPECT_EQ(flashed.status, 0) << flashed.output;
    if (input.firmware) {
      EXPECT_EQ(ReadFile("flash.bin"), ReadFile("firmware.bin"));
    }
    std::filesystem::remove(folder_ / "flash.bin");
  }

  // The input as it is, under an image's name: the batch run's check refuses it before it
  // opens the port, so the device hears nothing and writes no flash.
  std::filesystem::copy_file(folder_ / input.file, folder_ / "RAW.PPR");
  const Outcome raw = Transfer("RAW.PPR");
  EXPECT_EQ(raw.status, 7) << raw.output;
  EXPECT_NE(raw.output.find("flashtx: problem: line "), std::string::npos) << raw.output;
  EXPECT_EQ(ReadFile("trace.txt"), "") << raw.output;
  EXPECT_FALSE(std::filesystem::exists(folder_ / "flash.bin"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, ImageToolchainTest, ::testing::ValuesIn(kInputs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
