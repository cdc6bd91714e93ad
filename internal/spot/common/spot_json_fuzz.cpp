// Fuzz target: the Spot JSON decoder over arbitrary text, into messages of
// every shape the Spot services decode (choices, maps, lists, wrappers,
// Struct). The first byte picks the message. Whatever decodes must encode
// again, and that encoding must decode to the same message. Any crash,
// sanitizer report or broken invariant (a fatal fault) is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bosdyn/api/directory.pb.h"
#include "bosdyn/api/graph_nav/map_processing.pb.h"
#include "bosdyn/api/image.pb.h"
#include "bosdyn/api/mission/mission.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib/core/fatal.h"
#include "internal/spot/common/spot_json.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

std::unique_ptr<google::protobuf::Message> Pick(std::uint8_t b) {
  switch (b % 6) {
    case 0:
      return std::make_unique<bosdyn::api::ListServiceEntriesResponse>();
    case 1:
      return std::make_unique<bosdyn::api::ImageSource>();
    case 2:
      return std::make_unique<bosdyn::api::mission::GetStateResponse>();
    case 3:
      return std::make_unique<bosdyn::api::graph_nav::ProcessAnchoringRequest::Params>();
    case 4:
      return std::make_unique<bosdyn::api::KinematicState>();
    default:
      return std::make_unique<bosdyn::api::ResponseHeader>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto message = Pick(data[0]);
  auto decoded = tarvo::spot::UnmarshalJSON(text, *message);
  if (!decoded || !*decoded) {
    return 0;
  }
  // A decoded float may be a NaN only if the text could say so, which JSON
  // cannot: the encoding never fails.
  auto encoded = tarvo::spot::MarshalJSON(*message);
  Check(encoded.has_value());
  auto again = Pick(data[0]);
  auto round = tarvo::spot::UnmarshalJSON(*encoded, *again);
  Check(round.has_value() && *round);
  auto twice = tarvo::spot::MarshalJSON(*again);
  Check(twice.has_value() && *twice == *encoded);
  return 0;
}
