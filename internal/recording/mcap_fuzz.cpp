// Fuzz target: a hostile MCAP file read to its end or its first error. Any
// crash, sanitizer report or broken invariant (a fatal fault) is a finding.
// Invariants: every message has its channel, and a schema exactly when the
// channel names one; a failure says why; a closed reader refuses to go on.

#include <cstddef>
#include <cstdint>

#include "internal/recording/fuzz_file.h"
#include "internal/recording/mcap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::recording;
  using fuzzing::Check;
  fuzzing::MemoryFile file(data, size);
  tarvo::Result<McapReader> reader = McapReader::Open(file.fd(), fuzzing::kFuzzChunkLimit);
  if (!reader) {
    Check(!reader.error().what().empty());
    return 0;
  }
  McapMessage m;
  for (;;) {
    tarvo::Result<bool> more = reader->Next(m);
    if (!more) {
      Check(!more.error().what().empty());
      break;
    }
    if (!*more) {
      break;
    }
    Check(m.channel != nullptr);
    Check((m.schema != nullptr) == (m.channel->schema_id != 0));
    Check(m.data.data() == m.buffer.data() && m.data.size() == m.buffer.size());
  }
  reader->Close();
  Check(!reader->Next(m));
  return 0;
}
