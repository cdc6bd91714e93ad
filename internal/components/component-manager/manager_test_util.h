// Test fixtures of the component manager's tests: a tenant's store with the
// entries start-up registers, recording doubles of the outward control router
// and the instrumentation, and small components of both generations whose
// behaviour their settings choose ("mode"):
//
//   "run"          runs until its context ends (the default)
//   "fail"         Run returns the error "boom" at once
//   "recoverable"  Run returns a recoverable error "try again" at once
//   "flaky"        as "recoverable" on its first run, then as "run"
//   "return"       Run returns success at once
//   "block"        on the end of its context, waits for Probe::Release
//                  (the older generation: its Stop waits)
//   "refuse"       the older generation: SetConfig fails with "bad settings"
//   "no-start"     the older generation: Start fails with "cannot start"
//
// Publisher and LegacyPublisher publish telemetry through the source part.
//
// Every run is recorded in the Probe under the instance's key text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/uri.h"
#include "internal/components/component-manager/factory/factory.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/config/group/config_manager.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/networker/networker.h"
#include "internal/shared/tenant-logger/tenant_logger.h"
#include "testing/support/temp_dir.h"

namespace tarvo::component_manager::testutil {

using nlohmann::json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The probe: what the test components did.

class Probe {
 public:
  struct Run {
    std::string key;
    Context::Clock::time_point started;
    std::optional<Context::Clock::time_point> ended;
    logging::Severity level = logging::Severity::kDisabled;  // of the component's logger
  };

  static Probe& Get() {
    static Probe probe;
    return probe;
  }

  // Forgets every run and closes the release latch.
  // A run abandoned in an earlier case may end after the reset; its handle
  // is of an older generation and its end is ignored.
  void Reset() {
    core::MutexLock lock(mu_);
    runs_.clear();
    ++generation_;
    released_ = false;
  }

  std::size_t Started(const std::string& key) {
    core::MutexLock lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.key == key; }));
  }
  std::size_t Ended(const std::string& key) {
    core::MutexLock lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.key == key && r.ended; }));
  }
  std::vector<Run> Runs(const std::string& key) {
    core::MutexLock lock(mu_);
    std::vector<Run> out;
    for (const auto& r : runs_) {
      if (r.key == key) {
        out.push_back(r);
      }
    }
    return out;
  }

  // Lets every blocked component return.
  void Release() {
    core::MutexLock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void WaitForRelease() {
    core::UniqueLock lock(mu_);
    lock.Wait(cv_, [this]() TARVO_REQUIRES(mu_) { return released_; });
  }

  struct Handle {
    std::size_t generation = 0;
    std::size_t index = 0;
  };
  Handle Begin(const std::string& key, logging::Severity level) {
    core::MutexLock lock(mu_);
    runs_.push_back(Run{key, Context::Clock::now(), std::nullopt, level});
    return Handle{generation_, runs_.size() - 1};
  }
  void End(Handle run) {
    core::MutexLock lock(mu_);
    if (run.generation == generation_) {
      runs_.at(run.index).ended = Context::Clock::now();
    }
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  std::vector<Run> runs_ TARVO_GUARDED_BY(mu_);
  std::size_t generation_ TARVO_GUARDED_BY(mu_) = 0;
  bool released_ TARVO_GUARDED_BY(mu_) = false;
};

// The mode setting of the instance whose context this is.
inline std::string ModeOf(const Context& ctx) {
  auto config = dependency::Get<types::ComponentConfig>(ctx);
  if (config->Settings != nullptr && config->Settings->is_object()) {
    auto mode = config->Settings->find("mode");
    if (mode != config->Settings->end() && mode->is_string()) {
      return mode->get<std::string>();
    }
  }
  return "run";
}

// A current-generation component.
class Worker : public types::Component {
 public:
  Worker(std::string key, std::string mode, logging::Severity level)
      : key_(std::move(key)), mode_(std::move(mode)), level_(level) {}

  Status Run(const Context& ctx) override {
    auto& probe = Probe::Get();
    const auto run = probe.Begin(key_, level_);
    const std::size_t nth = probe.Started(key_);
    Status result = Ok();
    if (mode_ == "fail") {
      result = Fail("boom");
    } else if (mode_ == "recoverable" || (mode_ == "flaky" && nth == 1)) {
      result = Fail(types::NewRecoverableError(Error("try again")));
    } else if (mode_ == "return") {
      result = Ok();
    } else {
      ctx.wait();
      if (mode_ == "block") {
        probe.WaitForRelease();
      }
      result = ctx.status();
    }
    probe.End(run);
    return result;
  }

 private:
  std::string key_;
  std::string mode_;
  logging::Severity level_;
};

// Creates a Worker for the instance of ctx.
inline Result<factory::ComponentPtr> CreateWorker(const Context& ctx) {
  auto name = dependency::Get<types::ComponentName>(ctx);
  auto log = dependency::Get<logging::Logger>(ctx);
  return std::make_shared<Worker>(name->String(), ModeOf(ctx), log->level());
}

// An older-generation component; its settings arrive through SetConfig.
class Legacy : public types::v1::DefaultComponent, public types::v1::Configurable {
 public:
  Status SetConfig(const types::v1::ComponentConfig& config) override {
    auto [kind, name] = config.ConfigName();
    SetComponentID(kind);
    SetInstanceName(name);
    if (config.Settings != nullptr && config.Settings->contains("mode")) {
      mode_ = config.Settings->at("mode").get<std::string>();
    }
    if (mode_ == "refuse") {
      return Fail("bad settings");
    }
    configured_ = true;
    return Ok();
  }

  Status Start(const Context&) override {
    if (!configured_) {
      SetState(types::v1::ComponentFailed);
      return Fail(types::v1::ErrStartWithoutConfig);
    }
    if (mode_ == "no-start") {
      SetState(types::v1::ComponentFailed);
      return Fail("cannot start");
    }
    run_ = Probe::Get().Begin(GetUID().Str(), Log.level());
    SetState(types::v1::ComponentStarted);
    return Ok();
  }

  Status Stop() override {
    if (State() != types::v1::ComponentStarted) {
      return Fail(types::v1::ErrStopWhenNotStarted);
    }
    SetState(types::v1::ComponentStopping);
    Log.info("legacy probe stopping");
    if (mode_ == "block") {
      Probe::Get().WaitForRelease();
    }
    Probe::Get().End(run_);
    Log.info("legacy probe stopped");
    SetState(types::v1::ComponentStopped);
    return Ok();
  }

 private:
  std::string mode_ = "run";
  bool configured_ = false;
  Probe::Handle run_;
};

// A plug-in component; StartProcess fails for the path "/missing".
class FakePlugin : public types::v1::DefaultComponent, public types::PluginComponent {
 public:
  Status Start(const Context&) override {
    SetState(types::v1::ComponentStarted);
    return Ok();
  }
  Status Stop() override {
    SetState(types::v1::ComponentStopped);
    return Ok();
  }
  Status StartProcess(const Context&, const std::string& path, const types::ProcessConfig& config) override {
    if (path == "/missing") {
      return Fail("no such file");
    }
    path_ = path;
    settings_ = std::any_cast<json>(config);
    return Ok();
  }
  Status StopProcess() override {
    stopped_ = true;
    return Ok();
  }

  std::string path_;
  json settings_;
  std::atomic<bool> stopped_{false};
};

// Publishes {"n": count} on its topic "status" every 20 ms while it runs,
// through the telemetry source part; subscribed in the common form.
class Publisher : public types::Component, public embedded_types::DefaultSourcer {
 public:
  Status Run(const Context& ctx) override {
    AddSourceDefinition("status", R"({"type": "object"})");
    Probe::Get().Begin(Root(), logging::Severity::kInfo);
    for (int n = 0; ctx.wait_for(20ms); ++n) {
      SendTelemetryMessage("status", types::NewTelemetryMessage(types::NewValuePayload(json{{"n", n}})));
    }
    return Ok();
  }
  Status Subscribe(const std::string& source) override {
    AddSubscriber(source);
    return Ok();
  }
  void Unsubscribe(const std::string& source) override { RemoveSubscriber(source); }
};

// The same of the older generation: it publishes between Start and Stop.
class LegacyPublisher : public Legacy, public embedded_types::DefaultSourcer {
 public:
  Status Start(const Context& ctx) override {
    if (auto started = Legacy::Start(ctx); !started) {
      return started;
    }
    AddSourceDefinition("status", R"({"type": "object"})");
    publishing_ = std::make_unique<Task>(ctx, [this](const Context& task) {
      for (int n = 0; task.wait_for(20ms); ++n) {
        SendTelemetryMessage("status", types::NewTelemetryMessage(types::NewValuePayload(json{{"n", n}})));
      }
    });
    return Ok();
  }
  Status Stop() override {
    if (publishing_) {
      publishing_->stop();
    }
    return Legacy::Stop();
  }
  Status Subscribe(const std::string& source) override {
    AddSubscriber(source);
    return Ok();
  }
  void Unsubscribe(const std::string& source) override { RemoveSubscriber(source); }

 private:
  std::unique_ptr<Task> publishing_;
};

// ---------------------------------------------------------------------------
// Doubles of the store's services

class FakeTenantLogger : public tenant_logger::TenantLogger {
 public:
  explicit FakeTenantLogger(logging::Logger root) : root_(std::move(root)) {}
  void AddRootHook(logging::Hook) override {}
  logging::Logger Root() override { return root_; }

 private:
  logging::Logger root_;
};

class RecordingControlRouter : public types::OutwardControlRouter {
 public:
  void RouteOutward(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback) override {
    core::MutexLock lock(mu_);
    messages_.push_back(std::move(message));
  }
  std::vector<std::shared_ptr<types::ControlMessage>> Messages() {
    core::MutexLock lock(mu_);
    return messages_;
  }

 private:
  core::Mutex mu_;
  std::vector<std::shared_ptr<types::ControlMessage>> messages_ TARVO_GUARDED_BY(mu_);
};

class RecordingTelemetryRouter : public types::OutwardTelemetryRouter {
 public:
  void OutwardRouter() override {}
  void RouteMessage(types::TelemetryMessagePtr message) override {
    core::MutexLock lock(mu_);
    for (const auto& endpoint : message->Endpoints()) {
      endpoints_.push_back(endpoint);
    }
  }
  // How many messages went to the endpoint.
  std::size_t Count(const std::string& endpoint) {
    core::MutexLock lock(mu_);
    return static_cast<std::size_t>(std::count(endpoints_.begin(), endpoints_.end(), endpoint));
  }

 private:
  core::Mutex mu_;
  std::vector<std::string> endpoints_ TARVO_GUARDED_BY(mu_);
};

// Keeps the latest value given to each endpoint.
class RecordingInstrumentation : public instrumentation::Instrumentation {
 public:
  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    return std::make_shared<RecordingEndpoint>(this, std::string(topic));
  }

  std::optional<json> Latest(const std::string& topic) {
    core::MutexLock lock(mu_);
    auto it = values_.find(topic);
    return it == values_.end() ? std::nullopt : std::optional<json>(it->second);
  }

 private:
  class RecordingEndpoint : public instrumentation::Endpoint {
   public:
    RecordingEndpoint(RecordingInstrumentation* owner, std::string topic) : owner_(owner), topic_(std::move(topic)) {}
    void Async(const instrumentation::Value& value) override { Sync(value); }
    instrumentation::EndpointPtr Expect(const instrumentation::Value&) override {
      return std::make_shared<RecordingEndpoint>(owner_, topic_);
    }
    std::string Schema(std::string_view) override { return ""; }
    void Sync(const instrumentation::Value& value) override {
      core::MutexLock lock(owner_->mu_);
      owner_->values_[topic_] = value;
    }
    std::string Topic() override { return topic_; }

   private:
    RecordingInstrumentation* owner_;
    std::string topic_;
  };

  core::Mutex mu_;
  std::map<std::string, json> values_ TARVO_GUARDED_BY(mu_);
};

// ---------------------------------------------------------------------------
// A tenant's store with what start-up registers in it

class Tenant {
 public:
  Tenant() {
    log = logging::Nop().with_output(output).with_level(logging::Severity::kTrace);
    auto [root, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    ctx = registry::ContextWithRegistry(root, std::make_shared<logging::Logger>(log));
    // Contexts without the store, for the configuration manager.
    configs = config::NewManager(root, log);

    // Start-up's tenant logger and, as the logger entry, its root.
    registry::Register(ctx, std::shared_ptr<tenant_logger::TenantLogger>(std::make_shared<FakeTenantLogger>(log)));
    registry::Register(ctx, std::make_shared<logging::Logger>(log));
    registry::Register(ctx, types::NewPaths(dir.path(), dir.path() + "/cache", dir.path() + "/tmp"));
    registry::Register(ctx, config::NewWeakManager(configs));
    registry::Register(ctx, std::shared_ptr<types::TarvoURIBuilder>(types::NewTarvoURIBuilder(
                                {.Project = "proj", .Callsign = "robot-1", .Subsystem = ""})));
    auto agent = configs->NewConfigGroup(root, "agent", {config::WithBackendType(config::ConfigBackendMemory)});
    EXPECT_TRUE(agent.has_value());
    staticConfig = (*agent)->Config();
    (void)staticConfig->Set("local", false);
    registry::Register(ctx, staticConfig);
    registry::Register(ctx, router);
    registry::Register(ctx, instr);
    registry::Register(ctx, telemetry);
  }

  ~Tenant() {
    if (::testing::Test::HasFailure()) {
      for (const auto& line : output->lines()) {
        std::fputs(line.c_str(), stderr);  // the log of a failed test, to read why
      }
    }
    cancel_();
    // A group keeps the members whose run has ended until its next
    // traversal; such a member holds its run's context, which holds this
    // store. One traversal of each group lets them go.
    ReleaseEnded<types::Sourcer, types::TelemetrySender, types::TelemetryReceiver, types::Controllable,
                 types::ControlSender, types::Callable, types::ServiceSender, networker::Networker,
                 networker::GRPCNetworker, instrumentation::Publisher>();
  }
  Tenant(const Tenant&) = delete;
  Tenant& operator=(const Tenant&) = delete;

  // The context of one component instance: a child store holding its
  // configuration, logger and name, as the managed instance makes it.
  Context InstanceContext(const types::ComponentConfig& config, const std::string& name = "") {
    auto child = dependency::Inherit(ctx);
    auto own = std::make_shared<types::ComponentConfig>(config);
    registry::Register(child, std::make_shared<logging::Logger>(log));
    registry::Register(child, own);
    registry::Register(child, name.empty() ? config.ConfigName() : types::NewComponentName(config.ID, name));
    return child;
  }

  // True when a line written so far holds every one of the texts.
  bool Logged(std::initializer_list<std::string> texts) const {
    for (const auto& line : output->lines()) {
      bool all = true;
      for (const auto& text : texts) {
        all = all && line.find(text) != std::string::npos;
      }
      if (all) {
        return true;
      }
    }
    return false;
  }
  // True when a line holding `then` follows the first line holding `first`.
  bool LoggedAfter(const std::string& first, const std::string& then) const {
    auto lines = output->lines();
    auto at = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(first) != std::string::npos; });
    return at != lines.end() && std::any_of(std::next(at), lines.end(), [&](const std::string& line) {
             return line.find(then) != std::string::npos;
           });
  }
  // The index of the first line holding the text, or -1.
  int LineOf(const std::string& text) const {
    auto lines = output->lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  template <class... Members>
  void ReleaseEnded() {
    (dependency::Get<dependency::group::Group<Members>>(ctx)->All(Context::Background())(
         [](const std::shared_ptr<Members>&) { return true; }),
     ...);
  }

  testing::TempDir dir;
  std::shared_ptr<logging::MemoryOutput> output = std::make_shared<logging::MemoryOutput>();
  logging::Logger log;
  std::shared_ptr<config::ConfigManager> configs;
  std::shared_ptr<types::Config> staticConfig;
  std::shared_ptr<RecordingControlRouter> router = std::make_shared<RecordingControlRouter>();
  std::shared_ptr<RecordingInstrumentation> instr = std::make_shared<RecordingInstrumentation>();
  std::shared_ptr<RecordingTelemetryRouter> telemetry = std::make_shared<RecordingTelemetryRouter>();
  Context ctx;

 private:
  CancelFunc cancel_;
};

// A component configuration.
inline types::ComponentConfig Item(std::string kind, json settings = json::object(), bool enabled = true) {
  types::ComponentConfig config;
  config.ID = std::move(kind);
  config.Enabled = enabled;
  config.Settings = std::make_shared<const json>(std::move(settings));
  return config;
}

// A component-settings group document holding the items.
inline std::string SettingsDocument(const json& items, const std::string& version = "1",
                                    const std::string& user = "tester", std::int64_t date = 0) {
  json doc = {{"configgroup", "components"},
              {"profile", "default"},
              {"version", version},
              {"username", user},
              {"dateupdated", date},
              {"configitems", {{"components", {{"settings", items}}}}}};
  return doc.dump();
}

// Writes the file whole under a hidden name first, so that no reader sees it
// half written.
inline void WriteWhole(const std::string& path, const std::string& content) {
  const auto slash = path.rfind('/');
  const std::string hidden = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
  tarvo::testing::WriteFile(hidden, content);
  std::filesystem::rename(hidden, path);
}

}  // namespace tarvo::component_manager::testutil
