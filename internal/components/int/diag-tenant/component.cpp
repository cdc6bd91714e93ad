#include "internal/components/int/diag-tenant/component.h"

#include <utility>

#include "internal/components/int/diag-tenant/definition.h"
#include "internal/diag/status-polling/status_polling.h"

namespace tarvo::kinds::diag_tenant {

using nlohmann::json;

namespace {
constexpr const char* kDraft07 = "http://json-schema.org/draft-07/schema#";
}  // namespace

Result<Settings> ReadSettings(const json& settings) {
  Settings out;
  if (!settings.is_object()) {
    return Fail("failed to unmarshal settings: cannot unmarshal {} into the settings", settings.type_name());
  }
  if (auto it = settings.find("status"); it != settings.end()) {
    auto status = diag::ParseStatusConfig(*it);
    if (!status) {
      return Fail(status.error(), "failed to unmarshal settings");
    }
    out.status = std::move(*status);
  }
  return out;
}

json SettingsSchema() {
  return json{{"$id", kKind},
              {"$schema", kDraft07},
              {"type", "object"},
              {"properties", {{"status", json(diag::StatusConfigSchema())}}}};
}

C::~C() = default;

Status C::Run(const Context& ctx) {
  auto settings = ReadSettings(SettingsJSON(ctx));
  if (!settings) {
    return Fail(std::move(settings.error()));
  }
  InitializeBase(ctx, kKind);
  ApplyStatusConfig(std::move(settings->status));
  return RunBase(ctx, *this);
}

}  // namespace tarvo::kinds::diag_tenant
