// Fuzz target: the UBX decoders on any payload. The first two bytes are the
// class and ID, the rest the payload; the target writes the length and the
// checksum, so that every input reaches the decoder through the machine.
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
  const std::vector<std::uint8_t> payload(data + 2, data + size);
  const auto message = testutil::UbxOf(data[0], data[1], payload);
  testutil::Recorder recorder;
  UbloxMachine machine(tarvo::logging::Nop(), recorder);
  machine.Process(message);
  if (recorder.seen.size() != 1 || recorder.seen[0].bytes != message) {
    tarvo::core::Fatal("a message with a good checksum was not handed on whole");
  }
  return 0;
}
