// Images from real toolchains, made at test time with objcopy (from a binary and from an
// object compiled here), srec_cat (its default, S2 and S3 addresses, blocks of 16, 32 and 100
// bytes, with and without a start address) and as Intel HEX and raw binaries, through the real
// program: --convert, --check of what it wrote, and a batch transfer to the simulated device.
// srec_cmp and srec_cat (Debian's srecord) are the judges of the data. Each input as it is,
// named as an image, goes through --check (with a port that does not exist, which the check
// never opens, nor a setup file) and a batch run: one the device cannot take is refused by the
// run's check with nothing on the wire, one it can is sent whole. What the tools write: srec_cat
// S0, S1, S5, and S9 only when given a start address; objcopy CR LF, S0, S1, S9, and S2 and S8
// above 64 KiB. Skipped where a tool is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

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
  // What --check tells of the input as it is, named as an image, and its status: 7 when the
  // device cannot take it, 0 when the transfer sends it as it is.
  std::vector<const char*> raw_check = {};
  int raw_status = 7;
  const char* srec_info = nullptr;  // what srec_info says of the input's data, when it matters
};

void PrintTo(const Input& input, std::ostream* out) {
  *out << input.name;
}

constexpr char kUnit[] =
    "const char banner[] = \"flashtx\";\n"
    "int counter = 3;\n"
    "int step(int x) { return x * counter + banner[x & 7]; }\n";

const Input kInputs[] = {
    {"objcopy_binary",
     "objcopy -I binary -O srec firmware.bin in.srec",
     "in.srec",
     "",
     "",
     true,
     "0x0000",
     "0x0000",
     nullptr,
     // CR LF reads as LF: no blank, no bad hex digit; the header is the one problem.
     {"records: S0 1, S1 19, S9 1\n", "end record: line 21\n", "result: refused, 1 problem\n",
      "problem: line 1: S0 record"}},
    {"objcopy_object_text",
     "gcc -c -O2 -o unit.o unit.c && objcopy -O srec -j .text unit.o in.srec", "in.srec", "", "",
     false, "0x0000", "0x0000", nullptr},
    {"srec_cat_default",
     "srec_cat firmware.bin -binary -o in.srec",
     "in.srec",
     "",
     "",
     true,
     "0x0000",
     "0x0000",
     nullptr,
     {"records: S0 1, S1 10, S5 1\n", "data bytes: 300\n", "address range: 0x0000-0x012B\n",
      "end record: none\n",
      "problem: line 1: S0 record, the device takes only S1 and S9 records: device error 1, "
      "\"FIRST COMAND ERRONEOUS\"\n",
      "problem: line 12: S5 record", "problem: line 12: no end record (S9)"}},
    {"srec_cat_clean_start",
     "srec_cat firmware.bin -binary -o in.srec -disable=header -disable=data-count "
     "-execution-start-address=0",
     "in.srec",
     "",
     "",
     true,
     "0x0000",
     "0x0000",
     nullptr,
     {"records: S1 10, S9 1\n", "result: ok\n"},
     0},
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
    // Records too long to send are counted, with the range srec_info gives.
    {"srec_cat_block100_cropped",
     "srec_cat firmware.bin -binary -crop 0 200 -o in.srec -obs=100",
     "in.srec",
     "",
     "",
     false,
     "0x0000",
     "0x0000",
     nullptr,
     {"records: S0 1, S1 2, S5 1\n", "data bytes: 200\n", "address range: 0x0000-0x00C7\n",
      "problem: lines 2 and 3: more than 199 characters before the line feed: the image is "
      "refused before anything is sent, \"IMAGE LINE TOO LONG\" (line 2: 210 characters"},
     7,
     "Data:   0000 - 00C7"},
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
     "objcopy -I binary -O srec --change-addresses 0x10000 firmware.bin in.srec",
     "in.srec",
     "",
     "",
     false,
     "",
     "",
     "line 2: data at 0x10000-0x1000F lies above 0xFFFF",
     {"address range: 0x010000-0x01012B\n",
      // One problem for the 19 S2 records, with the first line numbers.
      "problem: lines 2, 3, 4, 5, 6 and 14 more: S2 record",
      // Its end record is an S8, which the transfer does not take for one.
      "problem: line 21: S8 record", "end record: none\n"}},
    // Lines after the end record refuse a conversion, not an image: the transfer stops there.
    {"srec_cat_lines_after_the_end",
     "srec_cat firmware.bin -binary -o in.srec -disable=header -disable=data-count "
     "-execution-start-address=0x0010 && echo 'trailing notes' >>in.srec",
     "in.srec",
     "",
     "",
     true,
     "0x0000",
     "0x0010",
     "line 12: after the end record of line 11",
     {"start address: 0x0010\n",
      "note: line 12 comes after the end record of line 11: the transfer does not send it\n"},
     0},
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
    for (const char* tool : {"srec_cat", "srec_cmp", "srec_info", "objcopy", "gcc"}) {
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

  if (input.srec_info != nullptr) {
    const Outcome info = Run(std::string("srec_info ") + input.file);
    EXPECT_NE(info.output.find(input.srec_info), std::string::npos) << info.output;
  }

  // The input as it is, under an image's name.
  std::filesystem::copy_file(folder_ / input.file, folder_ / "RAW.PPR");
  const Outcome checked = Flashtx("--com1 /dev/flashtx-no-such-port --check RAW.PPR");
  EXPECT_EQ(checked.status, input.raw_status) << checked.output;
  for (const char* told : input.raw_check) {
    EXPECT_NE(checked.output.find(told), std::string::npos) << told << "\n" << checked.output;
  }
  EXPECT_EQ(checked.output.find("/dev/flashtx-no-such-port"), std::string::npos) << checked.output;
  EXPECT_FALSE(std::filesystem::exists(folder_ / "RAW.cfg")) << "the check made a setup file";

  const Outcome raw = Transfer("RAW.PPR");
  if (input.raw_status != 0) {
    // The batch run's check refuses it before it opens the port, so the device hears nothing
    // and writes no flash.
    EXPECT_EQ(raw.status, 7) << raw.output;
    EXPECT_NE(raw.output.find("flashtx: problem: line "), std::string::npos) << raw.output;
    EXPECT_EQ(ReadFile("trace.txt"), "") << raw.output;
    EXPECT_FALSE(std::filesystem::exists(folder_ / "flash.bin"));
  } else {
    EXPECT_EQ(raw.status, 0) << raw.output;
    EXPECT_EQ(ReadFile("flash.bin"), ReadFile("firmware.bin"));
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ImageToolchainTest, ::testing::ValuesIn(kInputs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
