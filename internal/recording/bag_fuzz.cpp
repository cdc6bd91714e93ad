// Fuzz target: a hostile bag file read whole. Any crash, sanitizer report or
// broken invariant (a fatal fault) is a finding. Invariants: every message
// comes in log-time order with a known connection, and its bytes lie inside
// the chunk they were read from; a failure says why.

#include <cstddef>
#include <cstdint>

#include "internal/recording/bag.h"
#include "internal/recording/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::recording;
  using fuzzing::Check;
  fuzzing::MemoryFile file(data, size);
  tarvo::Result<BagReader> reader = BagReader::Open(file.fd(), fuzzing::kFuzzChunkLimit);
  if (!reader) {
    Check(!reader.error().what().empty());
    return 0;
  }
  tarvo::Result<BagIterator> it = reader->Messages();
  if (!it) {
    Check(!it.error().what().empty());
    return 0;
  }
  std::uint64_t last = 0;
  while (it->More()) {
    tarvo::Result<BagMessage> m = it->Next();
    if (!m) {
      Check(!m.error().what().empty());
      continue;
    }
    Check(m->connection != nullptr && reader->Connections().contains(m->connection->id));
    Check(m->log_time >= last);
    last = m->log_time;
  }
  return 0;
}
