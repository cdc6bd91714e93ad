// Fuzz target: the Septentrio machine over any stream, whole and split.
#include <cstddef>
#include <cstdint>

#include "internal/gnss/machine_fuzz_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarvo::gnss::fuzz::RunMachine<tarvo::gnss::SeptentrioMachine>(data, size);
}
