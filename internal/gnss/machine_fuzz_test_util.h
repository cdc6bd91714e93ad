// What the two machine fuzz targets share: the input's first byte seeds the
// read boundaries, the rest is the stream. The same bytes fed whole and
// split must give the consumer the same frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/fatal.h"
#include "internal/gnss/framing.h"
#include "internal/gnss/framing_test_util.h"

namespace tarvo::gnss::fuzz {

inline std::vector<std::string> Frames(const testutil::Recorder& r) {
  std::vector<std::string> out;
  for (const auto& s : r.seen) {
    std::string f = s.kind + "/" + s.name + "/" + std::string(s.bytes.begin(), s.bytes.end()) + "/" +
                    s.record.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore) + "/" + s.error;
    out.push_back(std::move(f));
  }
  return out;
}

template <class M>
int RunMachine(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint32_t seed = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  testutil::Recorder whole;
  testutil::Recorder split;
  {
    M machine(logging::Nop(), whole);
    machine.Process(stream);
  }
  {
    M machine(logging::Nop(), split);
    std::uint32_t state = seed * 2654435761U + 1;
    std::size_t at = 0;
    while (at < stream.size()) {
      state = state * 1103515245U + 12345U;
      const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % 64, stream.size() - at);
      machine.Process(stream.subspan(at, n));
      at += n;
    }
  }
  if (Frames(whole) != Frames(split)) {
    core::Fatal("the same bytes split otherwise gave other frames");
  }
  return 0;
}

}  // namespace tarvo::gnss::fuzz
