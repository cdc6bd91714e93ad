#include "internal/shared/service-stream/link_settings.h"

#include <algorithm>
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

bool Given(const std::vector<settings::Problem>& problems, std::string_view path) {
  return std::none_of(problems.begin(), problems.end(), [&](const settings::Problem& p) { return p.path == path; });
}

}  // namespace

Status ApplyLinkSettings(const types::v1::ComponentConfig& config, types::v1::DefaultComponent& component,
                         embedded_types::DefaultPlatformer& platform) {
  if (config.Settings == nullptr || !config.Settings->is_object()) {
    return Ok();
  }
  const auto read = LinkSpec().Decode(*config.Settings);
  if (Given(read.problems, "name")) {
    component.SetInstanceName(read.value.name);
  }
  if (Given(read.problems, "address")) {
    auto parsed = types::ParseAddress(read.value.address, "dns");
    if (!parsed) {
      return Fail("failed to parse address");
    }
    platform.SetAddress(*parsed);
  }
  return Ok();
}

}  // namespace tarvo::service_stream
