#include "corelib-shared/v2/types/component.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "corelib-shared/v2/types/component_json.h"

namespace tarvo::types {
namespace {

class componentName final : public ComponentName {
 public:
  componentName(std::string id, std::string name) : I(std::move(id)), N(std::move(name)) {}
  std::string ID() const override { return I; }
  std::string Name() const override { return N; }
  std::string String() const override { return I + ":" + N; }

 private:
  std::string I;
  std::string N;
};

class tenant final : public Tenant {
 public:
  tenant(std::string project, std::string callsign, std::string subsystem)
      : P(std::move(project)), C(std::move(callsign)), S(std::move(subsystem)) {}
  std::string Callsign() const override { return C; }
  std::string Project() const override { return P; }
  std::string String() const override { return S.empty() ? C + "." + P : S + "." + C + "." + P; }
  std::string Subsystem() const override { return S; }

 private:
  std::string P;
  std::string C;
  std::string S;
};

}  // namespace

const ErrorKind ErrRecoverable("recoverable error");

std::shared_ptr<ComponentName> NewComponentName(std::string id, std::string name) {
  return std::make_shared<componentName>(std::move(id), std::move(name));
}

std::shared_ptr<Tenant> NewTenant(std::string project, std::string callsign, std::string subsystem) {
  return std::make_shared<tenant>(std::move(project), std::move(callsign), std::move(subsystem));
}

std::shared_ptr<ComponentName> ComponentConfig::ConfigName() const {
  if (Settings != nullptr && Settings->is_object()) {
    auto it = Settings->find("name");
    if (it != Settings->end() && it->is_string()) {
      return NewComponentName(ID, it->get<std::string>());
    }
  }
  return NewComponentName(ID, ID);
}

Error NewRecoverableError(const Error& err) {
  // The cause's text as this error's own message, with no wrapped cause:
  // the chain holds ErrRecoverable and nothing of err's kinds.
  return Error(ErrRecoverable, err.what());
}

void to_json(nlohmann::json& j, const ComponentConfig& config) {
  j = nlohmann::json::object();
  j["id"] = config.ID;
  j["enabled"] = config.Enabled;
  j["settings"] = config.Settings != nullptr ? *config.Settings : nlohmann::json(nullptr);
}

void from_json(const nlohmann::json& j, ComponentConfig& config) {
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    config.ID = it->get<std::string>();
  }
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    config.Enabled = it->get<bool>();
  }
  if (auto it = j.find("settings"); it != j.end()) {
    if (it->is_null()) {
      config.Settings = nullptr;
    } else if (it->is_object()) {
      config.Settings = std::make_shared<const nlohmann::json>(*it);
    } else {
      throw nlohmann::json::type_error::create(302, "settings must be an object", &*it);
    }
  }
}

}  // namespace tarvo::types
