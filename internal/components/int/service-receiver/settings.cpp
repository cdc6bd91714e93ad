#include "internal/components/int/service-receiver/settings.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace tarvo::kinds::service_receiver {

Settings ReadSettings(const nlohmann::json& settings) {
  Settings out;
  if (!settings.is_object()) {
    return out;
  }
  if (auto name = settings.find("name"); name != settings.end() && name->is_string()) {
    out.name = name->get<std::string>();
  }
  if (auto size = settings.find("chunkSize"); size != settings.end() && size->is_number()) {
    const double value = size->get<double>();
    // Truncated; a size beyond any payload is held at the largest integer.
    if (value >= 1 && std::isfinite(value)) {
      out.chunkSize = value >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
                          ? std::numeric_limits<std::int64_t>::max()
                          : static_cast<std::int64_t>(value);
    }
  }
  if (auto address = settings.find("address"); address != settings.end() && address->is_string()) {
    out.address = address->get<std::string>();
  }
  return out;
}

}  // namespace tarvo::kinds::service_receiver
