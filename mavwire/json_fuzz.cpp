// Fuzz target: UnmarshalJSON of arbitrary text into a few messages of the
// common set, then Encode for MAVLink 1 and 2: either an error or a payload
// of the exact field widths, which decodes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corelib/core/fatal.h"
#include "mavwire/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::mavwire;
  static const auto dialect = fuzzutil::CommonDialect();
  // HEARTBEAT, PARAM_VALUE, GPS_RAW_INT, MISSION_ITEM, COMMAND_LONG, STATUSTEXT, GPS_RTCM_DATA.
  static constexpr std::uint32_t kIds[] = {0, 22, 24, 39, 76, 253, 233};
  if (size < 1 || size > 65536) {
    return 0;
  }
  const DialectMessageRT& def = *dialect->MessageById(kIds[data[0] % std::size(kIds)]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto m = def.newMsg();
  (void)m->UnmarshalJSON(text);
  (void)m->MarshalJSON();
  for (const bool v2 : {false, true}) {
    auto payload = def.Encode(*m, v2);
    if (!payload) {
      continue;
    }
    const std::size_t want = v2 ? def.GetSizeExtended() : def.GetSizeNormal();
    if (v2 ? payload->empty() || payload->size() > want : payload->size() != want) {
      tarvo::core::Fatal("a payload of the wrong size");
    }
    if (!def.Decode(*payload, v2)) {
      tarvo::core::Fatal("an encoded payload does not decode");
    }
  }
  return 0;
}
