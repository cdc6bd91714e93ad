// Fuzz target: the SBF decoders on any body. The first two bytes are the
// block's ID, the rest its body; the target writes the length and the CRC,
// so that every input reaches the decoder through the machine.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corelib/core/fatal.h"
#include "internal/gnss/framing_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::gnss;
  if (size < 2 || size > 60000) {
    return 0;
  }
  const auto id = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const std::vector<std::uint8_t> body(data + 2, data + size);
  const auto block = testutil::SbfBlockOf(id & 0x1fff, static_cast<std::uint8_t>(id >> 13), body);
  testutil::Recorder recorder;
  SeptentrioMachine machine(tarvo::logging::Nop(), recorder);
  machine.Process(block);
  if (recorder.seen.size() != 1 || recorder.seen[0].bytes != block) {
    tarvo::core::Fatal("a block with a good CRC was not handed on whole");
  }
  return 0;
}
