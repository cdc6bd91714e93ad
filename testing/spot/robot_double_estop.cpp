/*
 * Plays the robot's side of the E-Stop service: a configuration of slots by role, the endpoints
 * registered for them, and a challenge that each endpoint must answer to keep motor power. A
 * client sets a configuration, registers an endpoint under its id, then checks in again and again,
 * each reply carrying the challenge for the next check-in. Whether the motors may run is worked
 * out from the time of the last valid check-ins whenever it is asked, so a timeout needs no timer.
 * Handlers and model share one State under one mutex.
 */
#include "testing/spot/robot_double_estop.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/duration.pb.h>

#include "bosdyn/api/estop.pb.h"
#include "corelib/core/mutex.h"
#include "testing/spot/robot_double.h"

namespace tarvo::testing {
namespace {

namespace api = bosdyn::api;

// Splits into whole seconds and the rest: 2.5 s gives 2 and 500000000. Division and remainder both
// round toward zero, so a negative value gets the same sign in both fields, as the protobuf type
// requires.
google::protobuf::Duration ToDuration(std::chrono::nanoseconds d) {
  google::protobuf::Duration out;
  out.set_seconds(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  out.set_nanos(static_cast<std::int32_t>((d % std::chrono::seconds(1)).count()));
  return out;
}

// Reads whole seconds only; nanos are dropped, so 2.5 s becomes 2 s. Timeouts from requests are
// stored and compared at that grain.
std::chrono::seconds FromDuration(const google::protobuf::Duration& d) { return std::chrono::seconds(d.seconds()); }

}  // namespace

struct EstopModel::State {
  // An endpoint starts without a valid check-in and at the cut level, so registering alone never
  // lets the motors run. challenged tells whether a challenge was handed out yet; until then the 0
  // in challenge must not count as one.
  struct Registered {
    Endpoint endpoint;
    std::uint64_t challenge = 0;
    bool challenged = false;
    std::optional<core::SteadyClock::time_point> last_valid;
    api::EstopStopLevel level = api::ESTOP_LEVEL_CUT;
  };

  mutable core::Mutex mu;
  bool active TARVO_GUARDED_BY(mu) = false;
  std::string config_id TARVO_GUARDED_BY(mu);
  int configs TARVO_GUARDED_BY(mu) = 0;
  int ids TARVO_GUARDED_BY(mu) = 0;
  std::vector<Slot> slots TARVO_GUARDED_BY(mu);
  // By unique id.
  std::map<std::string, Registered> registered TARVO_GUARDED_BY(mu);
  bool motors_powered TARVO_GUARDED_BY(mu) = false;
  int cuts TARVO_GUARDED_BY(mu) = 0;
  std::uint64_t next_challenge TARVO_GUARDED_BY(mu) = 0x1234;
  std::function<void()> on_cut TARVO_GUARDED_BY(mu);

  // Drops every registered endpoint, so clients have to register again under the new
  // configuration. The counter rises only for active configurations and never goes back, so an old
  // id such as "config-1" cannot match a later one.
  void Replace(const std::vector<Slot>& s, bool is_active) TARVO_REQUIRES(mu) {
    active = is_active;
    slots = s;
    config_id = is_active ? "config-" + std::to_string(++configs) : "";
    registered.clear();
  }

  // The pointer leads into slots: use it only while mu is held and before the next Replace.
  const Slot* SlotOf(const std::string& role) const TARVO_REQUIRES(mu) {
    for (const auto& slot : slots) {
      if (slot.role == role) {
        return &slot;
      }
    }
    return nullptr;
  }

  // Returns the first match in id order, as RegisterOther can add a second endpoint for a role.
  Registered* HolderOf(const std::string& role) TARVO_REQUIRES(mu) {
    for (auto& [id, r] : registered) {
      if (r.endpoint.role == role) {
        return &r;
      }
    }
    return nullptr;
  }

  // The limit is inclusive: with a 5 s timeout a check-in exactly 5 s old still holds. An endpoint
  // whose role has no slot is never valid.
  bool Valid(const Registered& r, core::SteadyClock::time_point now) const TARVO_REQUIRES(mu) {
    const Slot* slot = SlotOf(r.endpoint.role);
    return slot != nullptr && r.last_valid.has_value() && now - *r.last_valid <= slot->timeout;
  }

  // Each slot needs at least one endpoint of its role that is valid and at ESTOP_LEVEL_NONE; one
  // silent or stopped role cuts power for all. An inactive configuration never lets the motors
  // run, while an active one without slots does.
  bool MayRun(core::SteadyClock::time_point now) const TARVO_REQUIRES(mu) {
    if (!active) {
      return false;
    }
    for (const auto& slot : slots) {
      bool ok = false;
      for (const auto& [id, r] : registered) {
        ok = ok || (r.endpoint.role == slot.role && Valid(r, now) && r.level == api::ESTOP_LEVEL_NONE);
      }
      if (!ok) {
        return false;
      }
    }
    return true;
  }

  // The counter survives Replace, so the id of a dropped endpoint is never given to a new one.
  std::string Register(const std::string& role, const std::string& name) TARVO_REQUIRES(mu) {
    const std::string id = "endpoint-" + std::to_string(++ids);
    Registered r;
    r.endpoint = Endpoint{id, role, name};
    registered[id] = std::move(r);
    return id;
  }

  api::EstopEndpoint ToApi(const Registered& r) const TARVO_REQUIRES(mu) {
    api::EstopEndpoint e;
    e.set_role(r.endpoint.role);
    e.set_name(r.endpoint.name);
    e.set_unique_id(r.endpoint.unique_id);
    // The timeouts belong to the slot, so an endpoint whose role has none is reported without
    // them.
    if (const Slot* slot = SlotOf(r.endpoint.role)) {
      *e.mutable_timeout() = ToDuration(slot->timeout);
      *e.mutable_cut_power_timeout() = ToDuration(slot->cut_power_timeout);
    }
    return e;
  }

  api::EstopConfig ConfigToApi() const TARVO_REQUIRES(mu) {
    api::EstopConfig config;
    config.set_unique_id(config_id);
    for (const auto& slot : slots) {
      auto* e = config.add_endpoints();
      e->set_role(slot.role);
      *e->mutable_timeout() = ToDuration(slot.timeout);
      *e->mutable_cut_power_timeout() = ToDuration(slot.cut_power_timeout);
    }
    return config;
  }
};

EstopModel::EstopModel(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<EstopModel> EstopModel::Install(RobotDouble& robot) {
  auto state = std::make_shared<State>();
  using Reply = RobotDouble::Reply;
  robot.Handle("/bosdyn.api.EstopService/GetEstopConfig", [state](const RobotDouble::Call&) {
    api::GetEstopConfigResponse response;
    const core::MutexLock held(state->mu);
    if (state->active) {
      *response.mutable_active_config() = state->ConfigToApi();
    }
    return Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.EstopService/GetEstopSystemStatus", [state](const RobotDouble::Call&) {
    api::GetEstopSystemStatusResponse response;
    const core::MutexLock held(state->mu);
    // Read once, so that the endpoints' levels and the overall level are judged at the same
    // instant.
    const auto now = core::SteadyClock::now();
    auto* status = response.mutable_status();
    for (const auto& [id, r] : state->registered) {
      auto* entry = status->add_endpoints();
      *entry->mutable_endpoint() = state->ToApi(r);
      // An overdue endpoint is reported as cut, though r.level still holds the level it last sent.
      entry->set_stop_level(state->Valid(r, now) ? r.level : api::ESTOP_LEVEL_CUT);
      if (r.last_valid.has_value()) {
        *entry->mutable_time_since_valid_response() = ToDuration(now - *r.last_valid);
      }
    }
    const bool may_run = state->MayRun(now);
    status->set_stop_level(may_run ? api::ESTOP_LEVEL_NONE : api::ESTOP_LEVEL_CUT);
    status->set_stop_level_details(may_run ? "" : "motor power cut");
    return Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.EstopService/SetEstopConfig", [state](const RobotDouble::Call& call) {
    api::SetEstopConfigRequest request;
    (void)call.Request(request);
    api::SetEstopConfigResponse response;
    const core::MutexLock held(state->mu);
    // Powered motors block a change before any id is looked at. After that the target id counts
    // only while a configuration is active; without one, any target id is accepted.
    if (state->motors_powered) {
      response.set_status(api::SetEstopConfigResponse::STATUS_MOTORS_ON);
    } else if (state->active && request.target_config_id() != state->config_id) {
      response.set_status(api::SetEstopConfigResponse::STATUS_INVALID_ID);
    } else {
      std::vector<Slot> slots;
      for (const auto& e : request.config().endpoints()) {
        slots.push_back({e.role(), FromDuration(e.timeout()), FromDuration(e.cut_power_timeout())});
      }
      state->Replace(slots, true);
      response.set_status(api::SetEstopConfigResponse::STATUS_SUCCESS);
    }
    // Sent after a refusal too, so a caller with a stale id learns the current one.
    if (state->active) {
      *response.mutable_active_config() = state->ConfigToApi();
    }
    return Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.EstopService/RegisterEstopEndpoint", [state](const RobotDouble::Call& call) {
    api::RegisterEstopEndpointRequest request;
    (void)call.Request(request);
    api::RegisterEstopEndpointResponse response;
    const core::MutexLock held(state->mu);
    // Looked up before the active check because an inactive configuration keeps its slots; the
    // branches below still refuse it first.
    const Slot* slot = state->SlotOf(request.new_endpoint().role());
    if (!state->active || request.target_config_id() != state->config_id) {
      response.set_status(api::RegisterEstopEndpointResponse::STATUS_CONFIG_MISMATCH);
    } else if (slot == nullptr || request.target_endpoint().role() != request.new_endpoint().role() ||
               FromDuration(request.new_endpoint().timeout()) != slot->timeout) {
      response.set_status(api::RegisterEstopEndpointResponse::STATUS_INVALID_ENDPOINT);
    } else if (State::Registered* holder = state->HolderOf(slot->role);
               holder != nullptr && holder->endpoint.unique_id != request.target_endpoint().unique_id()) {
      response.set_status(api::RegisterEstopEndpointResponse::STATUS_ENDPOINT_MISMATCH);
    } else {
      // holder comes from the condition above and is null for a free role. A held role changes
      // hands only when the request names the holder's id as its target. The newcomer has no valid
      // check-in yet, so a takeover cuts power until it completes one.
      if (holder != nullptr) {
        state->registered.erase(holder->endpoint.unique_id);
      }
      const std::string id = state->Register(slot->role, request.new_endpoint().name());
      *response.mutable_new_endpoint() = state->ToApi(state->registered[id]);
      response.set_status(api::RegisterEstopEndpointResponse::STATUS_SUCCESS);
    }
    return Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.EstopService/DeregisterEstopEndpoint", [state](const RobotDouble::Call& call) {
    api::DeregisterEstopEndpointRequest request;
    (void)call.Request(request);
    api::DeregisterEstopEndpointResponse response;
    const core::MutexLock held(state->mu);
    if (!state->active || request.target_config_id() != state->config_id) {
      response.set_status(api::DeregisterEstopEndpointResponse::STATUS_CONFIG_MISMATCH);
    } else if (state->registered.erase(request.target_endpoint().unique_id()) == 0) {
      // erase gives 0 for an id that is not registered. Removing a role's only endpoint leaves its
      // slot unfilled, which cuts power.
      response.set_status(api::DeregisterEstopEndpointResponse::STATUS_ENDPOINT_MISMATCH);
    } else {
      response.set_status(api::DeregisterEstopEndpointResponse::STATUS_SUCCESS);
    }
    return Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.EstopService/EstopCheckIn", [state](const RobotDouble::Call& call) {
    api::EstopCheckInRequest request;
    (void)call.Request(request);
    api::EstopCheckInResponse response;
    std::function<void()> observer;
    {
      const core::MutexLock held(state->mu);
      const auto it = state->registered.find(request.endpoint().unique_id());
      if (it == state->registered.end()) {
        response.set_status(api::EstopCheckInResponse::STATUS_ENDPOINT_UNKNOWN);
        return Reply::Of(response);
      }
      State::Registered& r = it->second;
      // The answer is the challenge with all its bits flipped: 0x1234 needs 0xFFFFFFFFFFFFEDCB. An
      // endpoint's first check-in always fails, having no challenge to answer, and serves to fetch
      // one.
      const bool valid = r.challenged && request.challenge() == r.challenge && request.response() == ~r.challenge;
      if (valid) {
        r.last_valid = core::SteadyClock::now();
        r.level = request.stop_level();
        response.set_status(api::EstopCheckInResponse::STATUS_OK);
        // Counts each valid check-in at the cut level, repeats included. Power lost through a
        // timeout or a takeover neither counts nor calls the observer.
        if (request.stop_level() == api::ESTOP_LEVEL_CUT) {
          ++state->cuts;
          observer = state->on_cut;
        }
      } else {
        response.set_status(api::EstopCheckInResponse::STATUS_INCORRECT_CHALLENGE_RESPONSE);
      }
      // Renewed after a failure as well, so each challenge is good for one try. A failed try
      // leaves last_valid and level alone: the earlier check-in holds until it times out.
      r.challenge = state->next_challenge++;
      r.challenged = true;
      response.set_challenge(r.challenge);
    }
    // Called after mu is released, so the observer may call the model, for example MotorsMayRun(),
    // which locks mu.
    if (observer) {
      observer();
    }
    return Reply::Of(response);
  });
  return std::make_shared<EstopModel>(std::move(state));
}

void EstopModel::SetConfig(const std::vector<Slot>& slots, bool active) {
  const core::MutexLock held(state_->mu);
  state_->Replace(slots, active);
}

std::string EstopModel::ConfigId() const {
  const core::MutexLock held(state_->mu);
  return state_->config_id;
}

std::vector<EstopModel::Slot> EstopModel::Config() const {
  const core::MutexLock held(state_->mu);
  return state_->slots;
}

// Adds an endpoint that counts as just checked in and allows power, without a challenge. Its hold
// ends at the slot's timeout unless it checks in itself. Call it after the configuration is set,
// since Replace drops it.
std::string EstopModel::RegisterOther(const std::string& role, const std::string& name) {
  const core::MutexLock held(state_->mu);
  const std::string id = state_->Register(role, name);
  auto& r = state_->registered[id];
  r.last_valid = core::SteadyClock::now();
  r.level = api::ESTOP_LEVEL_NONE;
  return id;
}

// Only decides whether SetEstopConfig is refused; MotorsMayRun() does not look at it.
void EstopModel::SetMotorsPowered(bool on) {
  const core::MutexLock held(state_->mu);
  state_->motors_powered = on;
}

// Sorted by id as text, not by registration order: "endpoint-10" comes before "endpoint-2".
std::vector<EstopModel::Endpoint> EstopModel::Endpoints() const {
  const core::MutexLock held(state_->mu);
  std::vector<Endpoint> out;
  for (const auto& [id, r] : state_->registered) {
    out.push_back(r.endpoint);
  }
  return out;
}

// The answer can turn false between two calls with no request in between, once a check-in grows
// too old.
bool EstopModel::MotorsMayRun() const {
  const core::MutexLock held(state_->mu);
  return state_->MayRun(core::SteadyClock::now());
}

int EstopModel::CutCheckIns() const {
  const core::MutexLock held(state_->mu);
  return state_->cuts;
}

void EstopModel::OnCut(std::function<void()> observer) {
  const core::MutexLock held(state_->mu);
  state_->on_cut = std::move(observer);
}

}  // namespace tarvo::testing
