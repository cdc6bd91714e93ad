#include "internal/shared/service-stream/link_settings.h"

#include <nlohmann/json.hpp>
#include <string>

#include "corelib-shared/v2/types/services.h"

namespace tarvo::service_stream {

Status ApplyLinkSettings(const types::v1::ComponentConfig& config, types::v1::DefaultComponent& component,
                         embedded_types::DefaultPlatformer& platform) {
  if (config.Settings == nullptr || !config.Settings->is_object()) {
    return Ok();
  }
  const nlohmann::json& settings = *config.Settings;
  if (auto name = settings.find("name"); name != settings.end() && name->is_string() && !name->empty()) {
    component.SetInstanceName(name->get<std::string>());
  }
  if (auto address = settings.find("address"); address != settings.end() && address->is_string()) {
    auto parsed = types::ParseAddress(address->get<std::string>(), "dns");
    if (!parsed) {
      return Fail("failed to parse address");
    }
    platform.SetAddress(*parsed);
  }
  return Ok();
}

}  // namespace tarvo::service_stream
