// The text of a Spot API enumeration value in messages and published values:
// its name ("STATUS_CONFIG_MISMATCH"), or its decimal digits for a number the
// enumeration does not name (a robot newer than these definitions).
#pragma once

#include <string>

#include <google/protobuf/descriptor.h>

namespace tarvo::spot {

inline std::string EnumText(const google::protobuf::EnumDescriptor* descriptor, int number) {
  if (descriptor != nullptr) {
    if (const auto* value = descriptor->FindValueByNumber(number); value != nullptr) {
      return std::string(value->name());
    }
  }
  return std::to_string(number);
}

}  // namespace tarvo::spot
