#include "internal/shared/service-stream/link_settings.h"

#include <nlohmann/json.hpp>
#include <string>

#include "corelib-shared/v2/types/services.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::service_stream {
namespace {

struct LinkSettings {
  std::string name;
  std::string address;
};

// Both settings are silent; each is applied only when it was given as a text,
// so a missing one leaves what the component had.
const settings::Spec<LinkSettings>& LinkSpec() {
  static const settings::Spec<LinkSettings> spec{
      settings::InstanceName(&LinkSettings::name).OnInvalid(settings::Policy::kSilent),
      settings::String("address", &LinkSettings::address)
          .Describe("The platform endpoint: a host with an optional port, or a URL.")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
  };
  return spec;
}

}  // namespace

Status ApplyLinkSettings(const types::v1::ComponentConfig& config, types::v1::DefaultComponent& component,
                         embedded_types::DefaultPlatformer& platform) {
  if (config.Settings == nullptr || !config.Settings->is_object()) {
    return Ok();
  }
  const auto read = LinkSpec().Decode(*config.Settings);
  if (read.given("name")) {
    component.SetInstanceName(read.value.name);
  }
  if (read.given("address")) {
    auto parsed = types::ParseAddress(read.value.address, "dns");
    if (!parsed) {
      return Fail("failed to parse address");
    }
    platform.SetAddress(*parsed);
  }
  return Ok();
}

}  // namespace tarvo::service_stream
