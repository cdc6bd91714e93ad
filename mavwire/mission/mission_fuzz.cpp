// Fuzz target: convertToMissionItems over arbitrary text, as the platform
// may send it: an error with a text, or items whose every field lies within
// its column's range.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corelib/core/fatal.h"
#include "mavwire/mission/mission.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo;
  if (size > 65536) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto items = mavwire::convertToMissionItems(text, logging::Nop());
  if (!items) {
    if (items.error().what().empty()) {
      core::Fatal("a refusal without a reason");
    }
    return 0;
  }
  // Each item needs at least twelve fields, eleven tabs among them.
  std::size_t tabs = 0;
  for (const char c : text) {
    tabs += c == '\t' ? 1 : 0;
  }
  if (items->size() * 11 > tabs) {
    core::Fatal("more items than the text has records of twelve fields");
  }
  for (const auto& item : *items) {
    if (item.Seq > 255) {
      core::Fatal("a sequence number beyond 255");
    }
    if (item.MissionType != 0 || item.TargetSystem != 0 || item.TargetComponent != 0) {
      core::Fatal("a field the text does not give was set");
    }
  }
  return 0;
}
