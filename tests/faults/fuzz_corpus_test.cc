// The committed seeds and findings of every fuzz target, replayed through the same entry
// functions the fuzzers drive: a case that once crashed stays fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "faults/fuzz_entries.h"

namespace fuzz_entries {

// A target shows as its name in a failure, not as the bytes of its function pointer.
void PrintTo(const Target& target, std::ostream* out) {
  *out << target.name;
}

}  // namespace fuzz_entries

namespace {

class FuzzCorpusTest : public ::testing::TestWithParam<fuzz_entries::Target> {};

TEST_P(FuzzCorpusTest, EveryCorpusFileRunsClean) {
  const fuzz_entries::Target target = GetParam();
  const std::filesystem::path folder =
      std::filesystem::path(FLASHTX_SOURCE_DIR) / "fuzz" / "corpus" / target.name;
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no seeds in " << folder;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    target.run(bytes.data(), bytes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpusTest, ::testing::ValuesIn(fuzz_entries::kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
