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
  auto status = diag::ReadStatusSettings(settings);
  if (!status) {
    return Fail(std::move(status.error()));
  }
  return Settings{.status = std::move(*status)};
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
