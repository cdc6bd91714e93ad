#include "internal/webrtc/session_description.h"

namespace tarvo::webrtc {

std::string_view ToString(SDPType type) {
  switch (type) {
    case SDPType::kOffer:
      return "offer";
    case SDPType::kPranswer:
      return "pranswer";
    case SDPType::kAnswer:
      return "answer";
    case SDPType::kRollback:
      return "rollback";
  }
  return "offer";
}

std::optional<SDPType> SDPTypeFromString(std::string_view text) {
  for (const SDPType type : {SDPType::kOffer, SDPType::kPranswer, SDPType::kAnswer, SDPType::kRollback}) {
    if (ToString(type) == text) {
      return type;
    }
  }
  return std::nullopt;
}

}  // namespace tarvo::webrtc
