#include "internal/components/component-manager/managed_config.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/channel.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/tenant-logger/tenant_logger.h"

namespace tarvo::component_manager {

ManagedConfigOption WithRetryCooldownPeriod(std::chrono::nanoseconds period) {
  return [period](Timing& t) { t.retryCooldownPeriod = period; };
}

ManagedConfigOption WithStopTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Timing& t) { t.stopTimeout = timeout; };
}

Result<std::shared_ptr<ManagedConfig>> ManagedConfig::New(const Context& manager_ctx,
                                                          std::shared_ptr<const types::ComponentConfig> config,
                                                          const logging::Logger& manager_log,
                                                          factory::RegistryPtr factory,
                                                          const std::vector<ManagedConfigOption>& options) {
  if (config == nullptr || factory == nullptr) {
    return Fail("component configuration and definition are required");
  }
  if (!config->Enabled) {
    return Fail("attempting to manage disabled component {}", config->ConfigName()->String());
  }
  Timing timing;
  for (const auto& option : options) {
    option(timing);
  }
  // The registry keeps the record under its own (non-const) type.
  auto own = std::make_shared<types::ComponentConfig>(*config);
  return std::make_shared<ManagedConfig>(Private{}, manager_ctx, std::move(own), manager_log, std::move(factory),
                                         timing);
}

ManagedConfig::ManagedConfig(Private, const Context& manager_ctx, std::shared_ptr<types::ComponentConfig> config,
                             const logging::Logger& manager_log, factory::RegistryPtr factory, Timing timing)
    : log_(manager_log.with({{"component", config->ConfigName()->String()}})),
      factory_(std::move(factory)),
      config_(std::move(config)),
      name_(factory_->Name(*config_)),
      key_(name_->String()),
      timing_(timing) {
  std::tie(ctx_, cancel_) = WithCancel(dependency::Inherit(manager_ctx));
  std::tie(done_, closeDone_) = WithCancel(Context::Background());

  auto component_log = dependency::Get<tenant_logger::TenantLogger>(ctx_)->Root().with({{"component", key_}});
  if (config_->Settings != nullptr && config_->Settings->is_object()) {
    if (auto level = config_->Settings->find("logLevel"); level != config_->Settings->end() && level->is_number()) {
      component_log = component_log.with_level(logging::ConvertFloat64ToLoggerLevel(level->get<double>()));
    }
  }
  // The component scope of the instance: the factory, the adaptor and the
  // component find these three there.
  registry::Register(ctx_, std::make_shared<logging::Logger>(std::move(component_log)));
  registry::Register(ctx_, config_);
  registry::Register(ctx_, name_);
}

ManagedConfig::~ManagedConfig() {
  cancel_();
  // A run still going here was abandoned after its stop limit (or never
  // stopped, when the instance goes without Cancel and Start): it may never
  // return, and this destructor runs wherever the last reference drops,
  // which must not hang.
  runs_.abandon();
}

types::ManagedConfigDiagnosticInfo ManagedConfig::DiagInfo() {
  std::lock_guard lock(state_->lock);
  return {state_->state, state_->retries, state_->lastError};
}

void ManagedConfig::Cancel() {
  log_.info("stopping component", {{"id", key_}});
  cancel_();
}

Status ManagedConfig::Start() {
  if (done_.done()) {
    return Fail("managed config can only be started once");
  }
  Attempt last;
  for (;;) {
    last = RunAttempt();
    {
      std::lock_guard lock(state_->lock);
      state_->lastError = last.result ? std::string() : last.result.error().what();
    }
    if (!last.retry) {
      break;
    }
    state_->Set(kStateRetrying);
    log_.info("backing off before restart", {{"id", key_}});
    if (!ctx_.wait_for(timing_.retryCooldownPeriod)) {
      closeDone_();  // stopped during the cooldown: the state stays "retrying"
      return Ok();
    }
    log_.info("attempting to start again", {{"id", key_}});
    std::lock_guard lock(state_->lock);
    ++state_->retries;
  }
  state_->Set(kStateUnrecoverable);
  closeDone_();
  return last.result;
}

ManagedConfig::Attempt ManagedConfig::RunAttempt() {
  auto [attempt_ctx, cancel_attempt] = WithCancel(ctx_);
  auto made = factory_->Create(attempt_ctx);
  if (!made) {
    cancel_attempt();
    if (made.error().is(factory::ErrRecoverableInstantiation)) {
      return {true, Fail(made.error())};
    }
    return {false, Fail(made.error(), "unable to create component")};
  }
  const factory::ComponentPtr component = *made;
  auto finish = [&](bool retry, Status result) {
    if (auto disposed = factory_->Dispose(config_->ID, component); !disposed) {
      log_.error("could not dispose of component", {{"id", key_}, {"err", disposed.error()}});
    }
    cancel_attempt();
    return Attempt{retry, std::move(result)};
  };

  log_.info("starting component", {{"id", key_}});
  // Room for the one result, so that the run never waits to hand it over;
  // a result nobody takes any more goes with the queue.
  auto results = std::make_shared<Channel<Status>>(1);
  // The run keeps what it uses by value or shared: it may outlive this
  // instance when it is abandoned.
  runs_.spawn([log = log_, key = key_, state = state_, component, attempt_ctx, results](const Context&) {
    results->send(RunAndJudge(log, key, *state, *component, attempt_ctx));
    results->close();
  });

  if (auto result = results->receive(ctx_)) {
    if (attempt_ctx.done()) {
      return finish(false, Ok());
    }
    const bool retry = !*result && result->error().is(types::ErrRecoverable);
    return finish(retry, std::move(*result));
  }

  // A stop was requested: the component has a limited time to return.
  auto [wait_ctx, cancel_wait] = WithTimeout(Context::Background(), timing_.stopTimeout);
  auto result = results->receive(wait_ctx);
  cancel_wait();
  if (!result) {
    log_.error("timed out waiting for component to stop", {{"id", key_}});
    return finish(false, Fail("component failed to stop"));
  }
  return finish(false, Ok());
}

Status ManagedConfig::RunAndJudge(const logging::Logger& log, const std::string& key, Supervision& state,
                                  types::Component& component, const Context& attempt_ctx) {
  state.Set(kStateRunning);
  Status ran = component.Run(attempt_ctx);
  Status result = ran;
  if (attempt_ctx.done()) {
    if (ran || ran.error().is(core::ErrCanceled)) {
      log.debug("component stopped without error", {{"id", key}});
    } else {
      log.warn("component stopped as expected; but reported an error", {{"id", key}, {"err", ran.error()}});
    }
  } else if (!ran) {
    log.error("component stopped due to an error", {{"id", key}, {"err", ran.error()}});
  } else {
    log.error("component stopped unepectedly without error", {{"id", key}});
    result = Fail("component stopped unepectedly without error");
  }
  state.Set(kStateStopped);
  return result;
}

}  // namespace tarvo::component_manager
