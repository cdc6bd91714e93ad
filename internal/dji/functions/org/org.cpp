#include "internal/dji/functions/org/org.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dji/functions/section_settings.h"
#include "internal/dji/messaging/v1/messages/messages.h"
#include "internal/dji/messaging/v1/types/types.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::dji::org {

namespace {

using ordered = nlohmann::ordered_json;

// The request data as JSON; a text that does not decode is an error.
Result<nlohmann::json> Decode(const messages::RawJson& data) {
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded()) {
    return Fail("failed to decode request data: invalid JSON");
  }
  if (!j.is_object() && !j.is_null()) {
    return Fail("failed to decode request data: not an object");
  }
  return j;
}

// The text member key of an object (empty when absent or null).
Result<std::string> Text(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) {
    return std::string();
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return std::string();
  }
  if (!it->is_string()) {
    return Fail("failed to decode request data: \"{}\" is not a string", key);
  }
  return it->get<std::string>();
}

// The objects of the list member key (none when absent or null).
Result<std::vector<nlohmann::json>> List(const nlohmann::json& j, const char* key) {
  std::vector<nlohmann::json> out;
  if (!j.is_object()) {
    return out;
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return out;
  }
  if (!it->is_array()) {
    return Fail("failed to decode request data: \"{}\" is not a list", key);
  }
  for (const auto& e : *it) {
    if (!e.is_object() && !e.is_null()) {
      return Fail("failed to decode request data: an element of \"{}\" is not an object", key);
    }
    out.push_back(e);
  }
  return out;
}

std::string Reply(ordered output) {
  ordered reply = ordered::object();
  reply["result"] = 0;
  reply["output"] = std::move(output);
  return reply.dump();
}

struct Manager {
  router::Router* r = nullptr;  // outlives its answerers
  Config config;
  std::atomic<bool> bound{false};

  Result<std::string> BindStatus(const messages::RawJson& data) {
    auto dock = r->GetDockSn();
    if (!dock) {
      return Fail(std::move(dock.error()));
    }
    auto j = Decode(data);
    if (!j) {
      return Fail(std::move(j.error()));
    }
    auto devices = List(*j, "devices");
    if (!devices) {
      return Fail(std::move(devices.error()));
    }
    ordered list = ordered::array();
    const bool is_bound = bound.load();
    for (const auto& d : *devices) {
      auto sn = Text(d, "sn");
      if (!sn) {
        return Fail(std::move(sn.error()));
      }
      ordered status = ordered::object();
      status["sn"] = *sn;
      status["is_device_bind_organization"] = is_bound;
      status["organization_id"] = config.OrganizationID;
      status["organization_name"] = config.OrganizationName;
      status["device_callsign"] = *sn == *dock ? config.DockName : config.AircraftName;
      list.push_back(std::move(status));
    }
    ordered output = ordered::object();
    output["bind_status"] = std::move(list);
    return Reply(std::move(output));
  }

  Result<std::string> OrganizationGet(const messages::RawJson& data) {
    auto j = Decode(data);
    if (!j) {
      return Fail(std::move(j.error()));
    }
    if (auto code = Text(*j, "device_binding_code"); !code) {
      return Fail(std::move(code.error()));
    }
    auto id = Text(*j, "organization_id");
    if (!id) {
      return Fail(std::move(id.error()));
    }
    if (*id != config.OrganizationID) {
      return Fail("unknown organization id: {}", *id);
    }
    ordered output = ordered::object();
    output["organization_name"] = config.OrganizationName;
    return Reply(std::move(output));
  }

  Result<std::string> OrganizationBind(const messages::RawJson& data) {
    auto j = Decode(data);
    if (!j) {
      return Fail(std::move(j.error()));
    }
    auto devices = List(*j, "bind_devices");
    if (!devices) {
      return Fail(std::move(devices.error()));
    }
    std::vector<std::string> sns;
    for (const auto& d : *devices) {
      for (const char* key : {"device_binding_code", "device_callsign", "device_model_key"}) {
        if (auto t = Text(d, key); !t) {
          return Fail(std::move(t.error()));
        }
      }
      auto id = Text(d, "organization_id");
      if (!id) {
        return Fail(std::move(id.error()));
      }
      if (*id != config.OrganizationID) {
        return Fail("unknown organization id in bind request: {}", *id);
      }
      auto sn = Text(d, "sn");
      if (!sn) {
        return Fail(std::move(sn.error()));
      }
      sns.push_back(std::move(*sn));
    }
    ordered infos = ordered::array();
    for (const std::string& sn : sns) {
      ordered info = ordered::object();
      info["err_code"] = 0;
      info["sn"] = sn;
      infos.push_back(std::move(info));
    }
    ordered output = ordered::object();
    output["err_infos"] = std::move(infos);
    std::string reply = Reply(std::move(output));
    bound.store(true);
    return reply;
  }
};

messages::RequestCallback Answer(const std::shared_ptr<Manager>& m,
                                 Result<std::string> (Manager::*answer)(const messages::RawJson&)) {
  return [m, answer](const messages::RawJson& data) -> messages::RequestAnswer {
    auto out = ((*m).*answer)(data);
    if (!out) {
      return {.Data = std::nullopt, .Err = Fail(std::move(out.error()))};
    }
    return {.Data = std::move(*out), .Err = Ok()};
  };
}

}  // namespace

void to_json(nlohmann::json& j, const Config& c) {
  j = nlohmann::json{{"organizationID", c.OrganizationID},
                     {"organizationName", c.OrganizationName},
                     {"dockName", c.DockName},
                     {"aircraftName", c.AircraftName}};
}

namespace {

const settings::Spec<Config>& SectionSpec() {
  static const settings::Spec<Config> spec{
      section::Text("organizationID", &Config::OrganizationID).Default(Config{}.OrganizationID),
      section::Text("organizationName", &Config::OrganizationName).Default(Config{}.OrganizationName),
      section::Text("dockName", &Config::DockName).Describe("The dock's name; the callsign by default."),
      section::Text("aircraftName", &Config::AircraftName).Describe("The aircraft's name; the callsign and \" aircraft\" by default."),
  };
  return spec;
}

}  // namespace

Config Configure(shared::Component& cmpt, const nlohmann::json& settings) {
  const logging::Logger log = cmpt.GetLogger("org");
  const std::string callsign = cmpt.GetCallsign();
  Config cfg;
  cfg.DockName = callsign;
  cfg.AircraftName = callsign + " aircraft";
  const nlohmann::json* section = nullptr;
  if (settings.is_object()) {
    if (auto it = settings.find("org"); it != settings.end() && it->is_object()) {
      section = &*it;
    }
  }
  if (section == nullptr) {
    log.info("no 'org' settings specified in agent settings; using defaults",
             {{"cfg", logging::RawJson{nlohmann::json(cfg).dump()}}});
    return cfg;
  }
  cfg = SectionSpec().DecodeOnto(*section, std::move(cfg), log).value;
  log.trace("parsed org configuration", {{"cfg", logging::RawJson{nlohmann::json(cfg).dump()}}});
  return cfg;
}

Status New(router::Router& router, const Config& config) {
  auto m = std::make_shared<Manager>();
  m->r = &router;
  m->config = config;
  if (auto s = router.RegisterRequestAnswerer(types::RequestType::kAirportBindStatus, Answer(m, &Manager::BindStatus));
      !s) {
    return Fail(std::move(s.error()), "failed to register request answerer for bind status");
  }
  if (auto s = router.RegisterRequestAnswerer(types::RequestType::kAirportOrganizationGet,
                                              Answer(m, &Manager::OrganizationGet));
      !s) {
    return Fail(std::move(s.error()), "failed to register request answerer for organization get");
  }
  if (auto s = router.RegisterRequestAnswerer(types::RequestType::kAirportOrganizationBind,
                                              Answer(m, &Manager::OrganizationBind));
      !s) {
    return Fail(std::move(s.error()), "failed to register request answerer for organization bind");
  }
  return Ok();
}

}  // namespace tarvo::dji::org
