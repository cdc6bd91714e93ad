// Fuzz target: the bytes of a hostile TCPROS peer, cut into frames by the
// frame reader in pieces whose size the first byte picks, each frame then
// decoded as a connection header. Any crash, sanitizer report or broken
// invariant (a fatal fault) is a finding. Invariants: the reader takes
// all it is given until a frame ends and nothing past it; a body never
// holds more memory than twice what arrived of it (and 64 KiB); a header
// that decodes encodes back to the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/core/fatal.h"
#include "roswire/ros/connection_header.h"
#include "roswire/ros/tcpros.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::ros;
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Frames as large as a header may be, so that large lengths are refused
  // and the memory check bites.
  FrameReader reader(static_cast<std::uint32_t>(kMaxConnectionHeader) + 1);
  std::size_t arrived = 0;
  while (!rest.empty()) {
    const std::string_view bytes = rest.substr(0, piece);
    tarvo::Result<std::size_t> took = reader.Feed(bytes);
    if (!took) {
      Check(took.error().is(ErrTCPRosMessageTooLarge));
      return 0;
    }
    // All it is given until a frame ends, and never past that end.
    Check(*took <= bytes.size() && (reader.done() || *took == bytes.size()));
    rest.remove_prefix(*took);
    arrived += *took;
    if (reader.done()) {
      std::string body = reader.Take();
      Check(body.capacity() <= std::max<std::size_t>(64 * 1024, 2 * arrived));
      arrived = 0;
      tarvo::Result<HeaderFields> fields = DecodeConnectionHeaderPayload(body);
      if (fields) {
        Check(EncodeConnectionHeader(*fields) == EncodeFrameLength(static_cast<std::uint32_t>(body.size())) + body);
      }
    }
  }
  return 0;
}
