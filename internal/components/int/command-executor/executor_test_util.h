// What the executor's tests share: a registry like the agent's (p-alpha/
// rover7, the real service and control routers, an "arm" component offering
// services and control handlers, a fake inward telemetry router) and a
// configuration manager whose "commands-v2" group the test fills.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/command-executor/executor.h"
#include "internal/components/int/control-router-in/router.h"
#include "internal/components/int/control-router-out/router.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/components/int/service-router-in/router.h"
#include "internal/components/int/service-router-out/router.h"
#include "internal/config/group/config_manager.h"
#include "internal/config/group/config_manager_test_util.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/init.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::command_executor::testutil {

using namespace std::chrono_literals;
using nlohmann::json;
using service_receiver::testutil::Answer;
using service_receiver::testutil::Service;

// The "commands-v2" group the test fills.
class FakeManager final : public config::testutil::FakeManager {
 public:
  FakeManager() : config::testutil::FakeManager(std::string(kGroup)) {}
};

// The arm: services and control handlers the commands go to.
class Arm final : public types::Component,
                  public embedded_types::DefaultCallable,
                  public embedded_types::DefaultControllable {
 public:
  ~Arm() override { DefaultCallableStop(); }
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  core::Mutex mu;
  std::vector<std::string> payloads TARVO_GUARDED_BY(mu);  // what reached the services and handlers
  void Record(std::string payload) {
    const core::MutexLock lock(mu);
    payloads.push_back(std::move(payload));
  }
  std::vector<std::string> Payloads() {
    const core::MutexLock lock(mu);
    return payloads;
  }
};

// An inward telemetry router whose subscribers the test feeds.
class FeedRouter final : public types::InwardTelemetryRouter {
 public:
  void InwardRouter() override {}
  Status Subscribe(const Context& ctx, const std::string& id, const types::TarvoURI& pattern,
                   types::TelemetryCallback cb) override {
    const core::MutexLock lock(mu);
    subscriber = id;
    source = pattern;
    callback = std::move(cb);
    subscription = ctx;
    return Ok();
  }
  void UnsubscribeAll(const std::string& id) override {
    const core::MutexLock lock(mu);
    unsubscribed.push_back(id);
  }
  // Lets go of the subscription (its context carries the registry).
  void Forget() {
    const core::MutexLock lock(mu);
    callback = nullptr;
    subscription = Context();
  }
  void Feed(const json& value, types::Metadata meta) {
    types::TelemetryCallback cb;
    {
      const core::MutexLock lock(mu);
      cb = callback;
    }
    cb(types::NewTelemetryMessage(types::NewValuePayload(value), std::move(meta)));
  }
  bool Subscribed() {
    const core::MutexLock lock(mu);
    return callback != nullptr;
  }
  core::Mutex mu;
  std::string subscriber;
  std::vector<std::string> unsubscribed;
  types::TarvoURI source;
  types::TelemetryCallback callback TARVO_GUARDED_BY(mu);
  Context subscription;
};

// Records the responses of commands, in order, by transaction id.
class Responses {
 public:
  types::CommandResultCallback Callback() {
    return [this](const types::CommandResponse& r) {
      const core::MutexLock lock(mu_);
      all_.push_back(r);
    };
  }
  // "PROGRESS half", "RETURN out", "SUCCESS", "ERROR broken" ... for one tx.
  std::vector<std::string> Of(const std::string& tx) {
    const core::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : all_) {
      if (r.Tx == tx) {
        out.push_back(Name(r));
      }
    }
    return out;
  }
  // "PROGRESS half", "RETURN out", "SUCCESS": the status and its text.
  static std::string Name(const types::CommandResponse& r) {
    static const char* kNames[] = {"RECEIVED",  "PROGRESS",       "RETURN",        "CANCELLED",
                                   "SUCCESS",   "ERROR",          "TIMED_OUT",     "REJECTED_ID",
                                   "REJECTED_PARAMS", "REJECTED_PARAMS", "FATAL"};
    std::string s = r.Status <= 10 ? kNames[r.Status] : std::to_string(r.Status);
    const std::string detail = r.Status == types::CommandStatusReturn ? r.Payload : r.Msg;
    return detail.empty() ? s : s + " " + detail;
  }
  // Until tx has a final response.
  bool WaitForFinal(const std::string& tx) {
    return tarvo::testing::Eventually([&] {
      const core::MutexLock lock(mu_);
      for (const auto& r : all_) {
        if (r.Tx == tx && !types::IsIntermediateCommandStatus(r.Status)) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  core::Mutex mu_;
  std::vector<types::CommandResponse> all_ TARVO_GUARDED_BY(mu_);
};

struct ExecutorEnv {
  explicit ExecutorEnv(logging::Severity level = logging::Severity::kTrace)
      : lines(std::make_shared<logging::MemoryOutput>()) {
    auto [base, end] = WithCancel(Context());
    cancel = end;
    log = logging::Logger().with_output(lines).with_level(level);
    ctx = registry::ContextWithRegistry(base, std::make_shared<logging::Logger>(log));
    registry::Register(ctx, std::make_shared<logging::Logger>(log));
    std::shared_ptr<types::TarvoURIBuilder> builder =
        types::NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7"});
    registry::Register(ctx, builder);
    registry::Register(ctx, std::shared_ptr<config::ConfigManager>(manager));
    registry::Register(ctx, std::shared_ptr<types::InwardTelemetryRouter>(feed));
    for (types::v1::Component* router : std::initializer_list<types::v1::Component*>{
             service_in.get(), service_out.get(), control_in.get(), control_out.get()}) {
      router->SetLog(log);
      EXPECT_TRUE(dynamic_cast<types::v1::Configurable*>(router)->SetConfig({}).has_value());
      EXPECT_TRUE(router->Start(ctx).has_value());
    }
    registry::Register(ctx, std::shared_ptr<types::InwardServiceRouter>(service_in));
    registry::Register(ctx, std::shared_ptr<types::OutwardServiceRouter>(service_out));
    registry::Register(ctx, std::shared_ptr<types::InwardControlRouter>(control_in));
    registry::Register(ctx, std::shared_ptr<types::OutwardControlRouter>(control_out));

    arm_ctx = dependency::Inherit(ctx);
    registry::Register(arm_ctx, types::NewComponentName("arm", "arm"));
    embedded_types::InitEmbeddedTypes(*arm, arm_ctx);
    registry::Register(arm_ctx, std::shared_ptr<types::Callable>(arm));
    registry::Register(arm_ctx, std::shared_ptr<types::Controllable>(arm));

    executor_ctx = dependency::Inherit(ctx);
    registry::Register(executor_ctx, types::NewComponentName(kKind, kKind));
    executor->SetLog(log);
    embedded_types::InitEmbeddedTypes(*executor, executor_ctx);
  }
  ~ExecutorEnv() {
    if (executor->State() == types::v1::ComponentStarted) {
      (void)executor->Stop();
    }
    (void)service_in->Stop();
    (void)service_out->Stop();
    (void)control_in->Stop();
    (void)control_out->Stop();
    manager->Forget();
    feed->Forget();
    cancel();
  }

  void Start(const json& items) {
    ASSERT_TRUE(executor->SetConfig({}).has_value());
    ASSERT_TRUE(executor->Start(executor_ctx).has_value());
    manager->Push(items);
  }

  // tx with the command's topic and params, deadline in a minute unless given.
  Status Run(const std::string& tx, const std::string& topic, std::map<std::string, std::string> params = {},
             std::optional<types::TimePoint> deadline = {}, const std::string& component = "") {
    types::TarvoURI uri;
    uri.Scheme = "cmd";
    uri.Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = component, .Topic = topic};
    return executor->StartCmd(tx, uri, params, deadline.value_or(time::Now() + 60s), responses.Callback());
  }

  std::size_t Logged(std::string_view msg) const { return tarvo::testing::LogEntriesWith(*lines, msg).size(); }

  std::shared_ptr<logging::MemoryOutput> lines;
  logging::Logger log;
  CancelFunc cancel;
  Context ctx;
  Context arm_ctx;
  Context executor_ctx;
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  std::shared_ptr<FeedRouter> feed = std::make_shared<FeedRouter>();
  std::shared_ptr<service_router_in::Router> service_in = std::make_shared<service_router_in::Router>();
  std::shared_ptr<service_router_out::Router> service_out = std::make_shared<service_router_out::Router>();
  std::shared_ptr<control_router_in::Router> control_in = std::make_shared<control_router_in::Router>();
  std::shared_ptr<control_router_out::Router> control_out = std::make_shared<control_router_out::Router>();
  std::shared_ptr<Arm> arm = std::make_shared<Arm>();
  std::shared_ptr<Executor> executor = std::make_shared<Executor>();
  Responses responses;
};

inline json Command(std::string id, std::string type, std::string target, std::string tpl = "",
                    json parameters = json::object()) {
  return {{"id", id},
          {"schemaVersion", 1},
          {"type", std::move(type)},
          {"settings", {{"target", std::move(target)}, {"payloadTemplate", std::move(tpl)}}},
          {"parameters", std::move(parameters)}};
}

}  // namespace tarvo::kinds::command_executor::testutil
