// One libFuzzer target: FLASHTX_FUZZ_ENTRY names the entry function of tests/faults/fuzz_entries.h
// that it drives.
#include <cstddef>
#include <cstdint>

#include "faults/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_entries::FLASHTX_FUZZ_ENTRY(data, size);
  return 0;
}
