#include "internal/components/int/service-receiver/settings.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::service_receiver {
namespace {

// The settings as declared; "chunkSize" is a number here, truncated below,
// and "address" is kept only when it was given as a text.
struct Declared {
  std::string name;
  double chunkSize = 0;
  std::string address;
};

const settings::Spec<Declared>& DeclaredSpec() {
  // Every setting is silent: a missing or unusable value only takes the default.
  static const settings::Spec<Declared> spec{
      settings::InstanceName(&Declared::name).OnInvalid(settings::Policy::kSilent),
      settings::Number("chunkSize", &Declared::chunkSize)
          .Default(static_cast<double>(kDefaultChunkSize))
          .Min(1)
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::String("address", &Declared::address)
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
  };
  return spec;
}

}  // namespace

Settings ReadSettings(const nlohmann::json& settings) {
  Settings out;
  if (!settings.is_object()) {
    return out;
  }
  const auto decoded = DeclaredSpec().Decode(settings);
  out.name = decoded.value.name;
  // Truncated; a size beyond any payload is held at the largest integer.
  const double size = decoded.value.chunkSize;
  if (std::isfinite(size)) {
    out.chunkSize = size >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
                        ? std::numeric_limits<std::int64_t>::max()
                        : static_cast<std::int64_t>(size);
  }
  if (decoded.given("address")) {
    out.address = decoded.value.address;
  }
  return out;
}

}  // namespace tarvo::kinds::service_receiver
