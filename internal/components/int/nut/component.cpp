#include "internal/components/int/nut/component.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "internal/shared/integration/robot.h"
#include "internal/shared/integration/topic.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/retry.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/telemetryhelpers/telemetryhelpers.h"

namespace tarvo::kinds::nut {

std::shared_ptr<const schema::JsonType> UnitSchema() {
  static const auto root = std::make_shared<const schema::JsonObject>(
      schema::JsonObject()
          .WithPatternProperty(".*", schema::JsonString().WithDefault(""))
          .WithAdditionalPropertiesAllowed(false));
  return root;
}

types::TelemetryMessagePtr produceVars(const Context& ctx, tarvo::nut::Client& client, const std::string& ups,
                                       const logging::Logger& log) {
  auto vars = client.listVars(ctx, ups);
  if (!vars) {
    if (ctx.done()) {
      return nullptr;  // the subscription ended under the call
    }
    if (vars.error().is(tarvo::nut::ErrProtocol)) {
      log.debug("upsd returned an error status; skipping tick", {{"ups", ups}, {"error", vars.error()}});
    } else {
      log.warn("failed to read UPS variables; will reconnect", {{"ups", ups}, {"error", vars.error()}});
    }
    return nullptr;
  }
  nlohmann::json payload = nlohmann::json::object();
  for (auto& [name, value] : *vars) {
    payload[name] = std::move(value);
  }
  return types::NewTelemetryMessage(types::NewValuePayload(types::PayloadValue(std::move(payload))));
}

Nut::~Nut() {
  // A run always stops both before it returns; this covers a component
  // that is destroyed without having run to its end.
  if (passes_ != nullptr) {
    passes_->stop();
  }
  if (next_pass_) {
    next_pass_->Stop();
  }
  if (passes_ != nullptr) {
    passes_->stop();
  }
}

Status Nut::Run(const Context& ctx) {
  log_ = *dependency::Get<logging::Logger>(ctx);
  const integration::Robot robot = integration::RobotOf(ctx);
  face_.emplace(*this, robot.project, robot.callsign, integration::Documents{.form = integration::DocumentForm::kDomain});
  const auto config = dependency::Get<types::ComponentConfig>(ctx);
  auto parsed = tarvo::nut::ParseSettings(config->Settings, log_);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  settings_ = std::move(*parsed);
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  if (settings_.UseAuth) {
    auto read = config::helpers::ReadCredentials(ctx, "upsd");
    if (!read.status) {
      return Fail(types::NewRecoverableError(Error("failed to read upsd credentials", read.status.error())));
    }
    creds_ = std::move(read.credentials);
  }
  passes_ = std::make_unique<core::TaskGroup>(ctx, "nut-discovery");
  next_pass_.emplace(settings_.Interval, kMaxDiscoveryPause, core::Jitter::kNone);
  bootstrapTelemetry(ctx);
  ctx.wait();
  // The pass under way ends with the context and arms nothing more once it
  // has; a pass the timer started meanwhile returns at once.
  passes_->wait();
  next_pass_->Stop();
  passes_->wait();
  return Ok();
}

tarvo::nut::ClientOptions Nut::clientOptions() const {
  return {.host = settings_.Host,
          .port = settings_.Port,
          .useAuth = settings_.UseAuth,
          .creds = creds_,
          .timeout = settings_.Interval};
}

void Nut::bootstrapTelemetry(const Context& ctx) {
  if (!settings_.UPSNames.empty()) {
    for (const auto& ups : settings_.UPSNames) {
      advertiseUPS(ctx, ups);
    }
    return;
  }
  startPass();
}

void Nut::startPass() {
  // Refused a thread, the pass is lost with its arming: discovery then
  // stops, as it would with a pass that never returns.
  if (auto started = passes_->spawn("nut-discovery", [this](const Context& ctx) { discover(ctx); }); !started) {
    log_.error("failed to start UPS discovery", {{"error", started.error()}});
  }
}

void Nut::discover(const Context& ctx) {
  if (ctx.done()) {
    return;
  }
  auto names = discoverUPSNames(ctx);
  bool found = false;
  if (names) {
    const std::set<std::string> listed(names->begin(), names->end());
    for (auto it = known_.begin(); it != known_.end();) {
      if (listed.contains(*it)) {
        ++it;
        continue;
      }
      face_->RemoveTopic(this, *it);  // ends its advertisement and the subscriptions to it
      log_.info("UPS no longer listed", {{"ups", *it}});
      it = known_.erase(it);
    }
    for (const auto& ups : *names) {
      if (known_.contains(ups)) {
        continue;
      }
      if (known_.size() >= static_cast<std::size_t>(settings_.MaxUnits)) {
        if (!warnedLimit_) {
          warnedLimit_ = true;
          log_.warn("UPS unit limit reached; further units are left out",
                    {{"limit", settings_.MaxUnits}, {"ups", ups}});
        }
        continue;
      }
      found = true;
      known_.insert(ups);
      advertiseUPS(ctx, ups);
      log_.info("discovered UPS", {{"ups", ups}});
    }
  }
  if (found) {
    next_pass_->Reset();
  }
  if (ctx.done()) {
    return;
  }
  // Armed before the failure is told, so that whoever reads the line may
  // count on the next pass being due.
  const std::chrono::nanoseconds pause = next_pass_->Arm([this] { startPass(); });
  if (!names) {
    log_.debug("UPS discovery failed", {{"error", names.error()}, {"retryIn", core::WaitText(pause)}});
  }
}

Result<std::vector<std::string>> Nut::discoverUPSNames(const Context& ctx) {
  auto [pass, release] = WithTimeout(ctx, kDiscoveryPassTimeout);
  tarvo::nut::Client client(clientOptions());
  auto names = client.listUPS(pass);
  client.close();
  release();
  return names;
}

void Nut::advertiseUPS(const Context& ctx, const std::string& ups) {
  const std::chrono::nanoseconds interval = settings_.Interval;
  // A unit's topic: named after the unit as configured or listed.
  const integration::Topic topic{.name = ups, .schema = UnitSchema};
  // The handler outlives nothing of the component's but what it holds.
  face_->Advertise(
      this, ctx, topic, interval, tarvo::nut::kMinInterval,
      [options = clientOptions(), ups, log = log_, interval](const Context& sub, const types::TarvoURI&,
                                                            types::TelemetryEmitCallback emit) {
        tarvo::nut::Client client(options);
        telemetryhelpers::EmitTelemetryFromProducer(
            sub, emit, [&] { return produceVars(sub, client, ups, log); },
            {telemetryhelpers::WithSkipFloor(interval)});
        client.close();
      });
}

}  // namespace tarvo::kinds::nut
