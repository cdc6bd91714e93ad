// Fuzz target: the NMEA parser on any text; a sentence it accepts gives a
// record that the canonical writer can write.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/fatal.h"
#include "internal/gnss/nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::gnss;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)NmeaName(text);
  auto parsed = ParseNmea(text);
  if (parsed && !tarvo::canonical_json::Encode(NmeaRecord(*parsed))) {
    tarvo::core::Fatal("a parsed sentence's record cannot be written");
  }
  return 0;
}
