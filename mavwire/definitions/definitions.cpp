#include "mavwire/definitions/definitions.h"

#include <cstddef>

// Defined by the generated resource (common_resource.cpp).
extern "C" const char tarvo_mavlink_common_begin[];
extern "C" const char tarvo_mavlink_common_end[];

namespace tarvo::mavwire {

std::string_view CommonDefinitions() {
  return {tarvo_mavlink_common_begin, static_cast<std::size_t>(tarvo_mavlink_common_end - tarvo_mavlink_common_begin)};
}

}  // namespace tarvo::mavwire
