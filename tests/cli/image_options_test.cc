// The options of the image check and the conversion: --check takes any number of images (its
// value too), --convert an input and an output, and the options that need another refuse to
// stand alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace {

// The outcome of one parse in one value, so that a test can look at a field of Parse(...)
// directly.
struct Parsed {
  bool ok = false;
  StationOptions options;
  std::string error;
};

// Puts the program's name in front, since the parser is given the arguments as main gets them. The
// vector is taken by value, so the insertion changes only this copy.
Parsed Parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "flashtx");
  Parsed parsed;
  parsed.ok = ParseStationOptions(static_cast<int>(arguments.size()), arguments.data(),
                                  parsed.options, parsed.error);
  return parsed;
}

TEST(ImageOptionsTest, CheckTakesEveryImageInItsOrder) {
  // The value after "=" becomes the first image, ahead of the later ones, and "--" lets an image
  // name start with a dash.
  const Parsed parsed = Parse({"--check=A.PPR", "B.PPR", "--json", "--", "-C.PPR"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_TRUE(parsed.options.check);
  EXPECT_TRUE(parsed.options.json);
  EXPECT_EQ(parsed.options.arguments, (std::vector<std::string>{"A.PPR", "B.PPR", "-C.PPR"}));
  // Written with a space, --check gives the same list: A.PPR is counted as an image, so two are
  // left.
  EXPECT_EQ(Parse({"--check", "A.PPR", "B.PPR"}).options.arguments.size(), 2u);
}

TEST(ImageOptionsTest, ConvertTakesItsOptionsAndTwoFiles) {
  // Mixes both ways to give a value, and both number bases: 0x400 is 1024, while 256 is read as
  // decimal. Only the two file names may remain as arguments.
  const Parsed parsed = Parse({"--convert", "--from", "binary", "--address=0x400", "--start", "256",
                               "--record-size", "16", "in.bin", "OUT.PPR"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.options.conversion.from, "binary");
  EXPECT_EQ(parsed.options.conversion.address, 0x400);
  EXPECT_EQ(parsed.options.conversion.start, 256);
  EXPECT_EQ(parsed.options.conversion.record_size, 16);
  EXPECT_EQ(parsed.options.arguments, (std::vector<std::string>{"in.bin", "OUT.PPR"}));
}

TEST(ImageOptionsTest, WhatDoesNotFitIsAUsageError) {
  struct Case {
    std::vector<const char*> arguments;
    const char* error;
  };
  // Each text is a part of the expected message, so the wording around it may change. The numbers
  // lie just outside their ranges: 0 and 95 around 1 to 94, and 0x10000 one above 0xFFFF. A
  // missing image (--check alone) and an empty value (--check=) have messages of their own.
  for (const Case& c : {
           Case{{"--check"}, "option --check needs an image"},
           Case{{"--check="}, "option --check needs a value"},
           Case{{"--json", "A.PPR"}, "option --json needs --check"},
           Case{{"--check", "--convert", "A", "B.PPR"}, "do not go together"},
           Case{{"--convert", "in.bin"}, "option --convert needs an input and an output file"},
           Case{{"--convert", "a", "b", "c"}, "needs an input and an output file"},
           Case{{"--record-size", "16", "A.PPR"}, "need --convert"},
           Case{{"--convert", "--from", "elf", "a", "B.PPR"},
                "option --from takes srec, ihex or binary, not \"elf\""},
           Case{{"--convert", "--record-size", "95", "a", "B.PPR"}, "from 1 to 94"},
           Case{{"--convert", "--record-size", "0", "a", "B.PPR"}, "from 1 to 94"},
           Case{{"--convert", "--start", "0x10000", "a", "B.PPR"}, "up to 0xFFFF"},
           Case{{"--convert", "--address", "x", "a", "B.PPR"}, "takes an address"},
           Case{{"--convert", "--from", "srec", "--address", "0", "a", "B.PPR"},
                "option --address is for a binary input"},
           Case{{"--no-check", "A.PPR"}, "option --no-check needs --batch"},
       }) {
    const Parsed parsed = Parse(c.arguments);
    EXPECT_FALSE(parsed.ok) << c.arguments[0];
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
  }
  // The counterpart of the last case: with --batch the same option is accepted, so it is the
  // missing --batch that was refused there.
  EXPECT_TRUE(Parse({"--batch", "--no-check", "A.PPR"}).ok);
}

}  // namespace
