#include "internal/components/int/plugin/component.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <any>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "agentkit/proto/callbackspb/callbacks.h"
#include "agentkit/proto/logspb/logs.h"
#include "agentkit/proto/routeroutpb/router_out.h"
#include "corelib-shared/time/sync.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/strings/float_text.h"
#include "internal/components/int/plugin/settings.h"

namespace tarvo::kinds::plugin {
namespace {

using nlohmann::json;

// The running plug-ins of the process; each operation holds the lock for one
// map operation.
struct Registry {
  core::Mutex mu;
  std::map<std::string, std::shared_ptr<common::ComponentInterface>> plugins TARVO_GUARDED_BY(mu);
};

Registry& Plugins() {
  static auto* registry = new Registry();  // used from any thread until the process ends
  return *registry;
}

void SetRunning(const std::string& key, std::shared_ptr<common::ComponentInterface> plugin) {
  auto& r = Plugins();
  const core::MutexLock lock(r.mu);
  r.plugins[key] = std::move(plugin);
}

// Removes the key only while it still names this plug-in: a later start under
// the same key keeps its entry.
void RemoveRunning(const std::string& key, const std::shared_ptr<common::ComponentInterface>& plugin) {
  auto& r = Plugins();
  const core::MutexLock lock(r.mu);
  if (const auto it = r.plugins.find(key); it != r.plugins.end() && it->second == plugin) {
    r.plugins.erase(it);
  }
}

// The brokered servers, in the order the process stop stops them.
constexpr const char* kGrpcServerNames[] = {"telemetry-router-out", "logging", "callbacks"};

bool IsCtxCancelledError(const Error& e) {
  return std::string_view(e.what()).find("context canceled") != std::string_view::npos;
}

std::string WithoutLineBreaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  return text;
}

// A duration as "1.5s", "-20ms", "0s".
std::string DurationText(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  const double magnitude = ns < 0 ? -ns : ns;
  if (magnitude == 0) {
    return "0s";
  }
  if (magnitude < 1e3) {
    return strings::JSONNumberText(ns) + "ns";
  }
  if (magnitude < 1e6) {
    return strings::JSONNumberText(ns / 1e3) + "µs";
  }
  if (magnitude < 1e9) {
    return strings::JSONNumberText(ns / 1e6) + "ms";
  }
  return strings::JSONNumberText(ns / 1e9) + "s";
}

}  // namespace

std::shared_ptr<common::ComponentInterface> RunningPlugin(const std::string& key) {
  auto& r = Plugins();
  const core::MutexLock lock(r.mu);
  const auto it = r.plugins.find(key);
  return it == r.plugins.end() ? nullptr : it->second;
}

C::C(PluginOptions options)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().PrepareFirst().Logs(
                                    "starting the plugin wrapper...", "started the plugin wrapper",
                                    "stopping the plugin wrapper...", "stopped the plugin wrapper")),
      options_(std::move(options)) {}

C::~C() { (void)StopProcess(); }

std::string C::Key() {
  if (GetInstanceName().empty()) {
    SetInstanceName(kKind);
  }
  return std::string(kKind) + ":" + GetInstanceName();
}

std::chrono::nanoseconds C::OperationTimeout() {
  const core::MutexLock lock(mu_);
  return timeout_;
}

std::vector<std::string> C::EnvVariables() {
  const core::MutexLock lock(mu_);
  return env_;
}

std::shared_ptr<pluginhost::Client> C::Host() {
  const core::MutexLock lock(mu_);
  return launch_ ? launch_->host : nullptr;
}

std::shared_ptr<common::ComponentInterface> C::Find() { return RunningPlugin(Key()); }

Context C::PluginContext() {
  const core::MutexLock lock(mu_);
  return ctx_.value_or(Context::Background());
}

common::CallbackMapKey C::CallbackKey(std::string name) {
  const core::MutexLock lock(mu_);
  return {.PluginName = path_, .CallbackName = std::move(name), .CallbackID = 0};
}

// ---------------------------------------------------------------------------
// Settings and the plug-in client start

Status C::StartProcess(const Context& ctx, const std::string& path, const types::ProcessConfig& config) {
  {
    const core::MutexLock lock(mu_);
    path_ = path;
    timeout_ = kDefaultOperationTimeout;
  }
  if (const auto registry = dependency::FromContext(ctx)) {
    if (const auto log = dependency::GetFromRegistry<logging::Logger>(*registry)) {
      SetLog(*log);
    }
  }
  const auto* settings = std::any_cast<json>(&config);
  if (settings == nullptr || !settings->is_object()) {
    return Fail("invalid config type");
  }
  const Settings read = SettingsSpec().Read(*settings);
  SetComponentID(kKind);
  if (const auto name = settings->find("name"); name != settings->end() && name->is_string()) {
    SetInstanceName(name->get<std::string>());
  }
  Log.debug("initialising the plugin wrapper", {{"plugin", path}});
  std::vector<std::string> env;
  if (read.envVariables.is_object()) {
    for (const auto& [name, value] : read.envVariables.items()) {
      Log.trace("setting the env variable", {{name, logging::RawJson{canonical_json::LenientDump(value)}}});
      if (value.is_string()) {
        env.push_back(name + "=" + value.get<std::string>());
      } else if (value.is_boolean()) {
        env.push_back(name + "=" + (value.get<bool>() ? "true" : "false"));
      } else if (value.is_number()) {
        env.push_back(name + "=" + strings::GeneralNumberText(value.get<double>()));
      } else {
        Log.warn("ignored unsupported value", {{"key", name}});
      }
    }
  }
  {
    const core::MutexLock lock(mu_);
    env_ = std::move(env);
  }
  return startPluginClient(ctx);
}

Status C::startPluginClient(const Context& ctx) {
  const std::string key = Key();
  std::string path;
  std::vector<std::string> env;
  {
    const core::MutexLock lock(mu_);
    path = path_;
    env = env_;
  }
  if (RunningPlugin(key) != nullptr) {
    Log.warn("plugin is already running, waiting for it to stop...");
    (void)ctx.wait_for(kUniquenessWait);
    if (RunningPlugin(key) != nullptr) {
      return Fail(Error("plugin already running: " + path));
    }
  }
  // The plug-in context ends with the process stop, not with ctx: the
  // instance's context has ended by the time its Stop runs, and the
  // plug-in's Stop must still reach it.
  auto [plugin_ctx, cancel] = WithCancel(Context::Background());
  {
    const core::MutexLock lock(mu_);
    ctx_ = plugin_ctx;
    cancel_ = cancel;
  }
  auto launched = pluginhost::GetPluginClient(path, Log, env, options_.launch);
  if (!launched) {
    const std::string text = WithoutLineBreaks(launched.error().what());
    Log.error("failed to start plugin", {{"path", path}, {"error", text}});
    return Fail(Error("failed to start plugin " + path + ": " + text));
  }
  const auto client = launched->client;
  {
    const core::MutexLock lock(mu_);
    launch_ = *launched;
    process_stopped_ = false;
  }
  SetRunning(key, client);
  flushPendingSourceDefinitionsCBs(client);
  Log.debug("starting the plugin", {{"plugin", path}});

  // A start that fails from here on stops what it started and removes its
  // entry, so that the manager's next try does not meet this process.
  const auto abandon = [&](Error error) -> Status {
    (void)stopProcessOnce();
    return Fail(std::move(error));
  };
  if (auto passed = client->PassPluginPath(plugin_ctx, path); !passed) {
    return abandon(Error("could not pass the plugin path to the plugin " + path, passed.error()));
  }
  (void)client->PassBroker(plugin_ctx, nullptr);
  auto& broker = *launched->host;
  Log.trace("start the logging server", {{"plugin", path}});
  auto logging_server = logspb::RegisterLoggingServerWithBroker(Log, broker);
  if (auto passed = client->PassLoggingBrokerID(plugin_ctx, logging_server.broker_id); !passed) {
    Log.error("could not pass the logging broker id", {{"plugin", path}, {"error", passed.error()}});
  } else {
    Log.trace("sent broker id for logs", {{"plugin", path}, {"id", logging_server.broker_id}});
  }
  client->SetLogger(plugin_ctx, Log);
  auto callbacks_server = callbackspb::RegisterCallbackServerWithBroker(broker, Log);
  if (auto passed = client->PassCallbacksBrokerID(plugin_ctx, callbacks_server.broker_id); !passed) {
    Log.error("could not pass the callbacks broker id", {{"plugin", path}, {"error", passed.error()}});
  } else {
    Log.trace("sent broker id for callbacks", {{"plugin", path}, {"id", callbacks_server.broker_id}});
  }
  {
    const core::MutexLock lock(mu_);
    servers_["logging"] = logging_server.server;
    servers_["callbacks"] = callbacks_server.server;
  }
  if (auto started = client->StartPluginClients(plugin_ctx); !started) {
    return abandon(Error("failed to start the plugin clients " + path, started.error()));
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// The process stop

bool C::stopProcessOnce() {
  const core::MutexLock stopping(stop_mu_);
  {
    const core::MutexLock lock(mu_);
    if (process_stopped_ || !launch_) {
      process_stopped_ = true;
      return false;
    }
    process_stopped_ = true;
  }
  stopProcessOnly();
  return true;
}

void C::stopProcessOnly() {
  CancelFunc cancel;
  {
    const core::MutexLock lock(mu_);
    cancel = cancel_;
  }
  cancel();
  notifySchemaCallbacksCleared();
  for (const char* name : kGrpcServerNames) {
    stopGrpcServer(name);
  }
  std::optional<pluginhost::PluginLaunch> launch;
  {
    const core::MutexLock lock(mu_);
    launch.swap(launch_);
  }
  const std::string key = Key();
  const auto plugin = launch ? std::static_pointer_cast<common::ComponentInterface>(launch->client) : nullptr;
  if (plugin == nullptr || RunningPlugin(key) != plugin) {
    Log.error("plugin not found");
    if (launch) {
      launch->Kill();
    }
    return;
  }
  auto [stop_ctx, stop_cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  if (auto stopped = plugin->StopPlugin(stop_ctx); !stopped) {
    if (IsCtxCancelledError(stopped.error())) {
      Log.info("context canceled");
    } else {
      Log.error("error stopping plugin", {{"error", stopped.error()}});
    }
  }
  stop_cancel();
  launch->Kill();
  RemoveRunning(key, plugin);
}

void C::stopGrpcServer(const std::string& name) {
  std::shared_ptr<grpc::Server> server;
  {
    const core::MutexLock lock(mu_);
    const auto it = servers_.find(name);
    if (it == servers_.end()) {
      return;
    }
    server = it->second;
    servers_.erase(it);
  }
  Log.debug("stopping gRPC server...", {{"server", name}});
  // Graceful: the calls in progress finish, bounded so that a plug-in that
  // holds one open cannot hold the stop.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  Log.debug("stopped gRPC server", {{"server", name}});
}

Status C::StopProcess() {
  std::unique_ptr<core::Timer> medic;
  std::map<std::string, std::unique_ptr<core::Timer>> deferred;
  {
    const core::MutexLock lock(mu_);
    medic.swap(medic_);
    deferred.swap(deferred_);
  }
  medic.reset();
  deferred.clear();
  time::Default().RemoveOnTimeSyncCallback(Key());
  (void)stopProcessOnce();
  tasks_.stop();
  // A restart that finished while the tasks were joined started a process
  // again.
  (void)stopProcessOnce();
  return Ok();
}

// ---------------------------------------------------------------------------
// Lifecycle

types::v1::ComponentState C::State() {
  const auto plugin = Find();
  return plugin == nullptr ? types::v1::ComponentFailed : plugin->State(PluginContext());
}

std::string C::InstanceName() {
  const auto plugin = Find();
  return plugin == nullptr ? kKind : plugin->InstanceName(PluginContext());
}

std::string C::Root() {
  if (GetInstanceName().empty()) {
    SetInstanceName(kKind);
  }
  return GetInstanceName();
}

void C::SetLog(logging::Logger log) {
  {
    const core::MutexLock lock(mu_);
    base_log_ = log;
  }
  Log = std::move(log);
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  const auto plugin = Find();
  if (plugin == nullptr) {
    return Fail("failed to configure plugin since the plugin has not started");
  }
  {
    const core::MutexLock lock(mu_);
    config_ = config;
    Log = base_log_;
  }
  SetComponentID(kKind);
  const json settings = config.Settings != nullptr && config.Settings->is_object() ? *config.Settings : json::object();
  const Settings read = SettingsSpec().Read(settings);
  if (const auto name = settings.find("name"); name != settings.end() && name->is_string()) {
    if (!read.name.empty()) {
      SetInstanceName(read.name);
      Log = Log.with({{"component", "plugin-wrapper:" + read.name}});
    }
  } else {
    Log = Log.with({{"component", Key()}});
    Log.error("missing 'name' field in config; name is mandatory for plugins");
  }
  if (read.logLevel.is_number()) {
    Log = Log.with_level(logging::ConvertFloat64ToLoggerLevel(read.logLevel.get<double>()));
  }
  if (read.operationTimeout.is_string() && !read.operationTimeout.get_ref<const std::string&>().empty()) {
    const auto& text = read.operationTimeout.get_ref<const std::string&>();
    const auto parsed = types::ParseDuration(text);
    const core::MutexLock lock(mu_);
    if (parsed) {
      timeout_ = *parsed;
    } else {
      Log.warn("invalid operationTimeout format; using default", {{"operationTimeout", text}});
      timeout_ = kDefaultOperationTimeout;
    }
  }
  return plugin->SetConfig(PluginContext(), config);
}

Status C::PrepareStart(const Context&) {
  if (Find() == nullptr) {
    return Fail("failed to start the plugin since the plugin binary has not started");
  }
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  const auto plugin = Find();
  if (plugin == nullptr) {
    return Fail("failed to start the plugin since the plugin binary has not started");
  }
  const auto fail = [&](Error error) -> Status {
    SetState(types::v1::ComponentFailed);
    (void)stopProcessOnce();
    return Fail(std::move(error));
  };
  const auto registry = dependency::FromContext(ctx);
  auto router = registry != nullptr ? dependency::GetFromRegistry<types::OutwardTelemetryRouter>(*registry) : nullptr;
  if (router == nullptr) {
    return fail(Error("couldn't find outward telemetry router to use"));
  }
  const Context plugin_ctx = PluginContext();
  const auto host = Host();
  if (host == nullptr) {
    return fail(Error("failed to start the plugin since the plugin binary has not started"));
  }
  auto router_server = routeroutpb::RegisterTelemetryRouterOutServerWithBroker(router, *host, plugin_ctx);
  if (auto passed = plugin->PassTelemetryRouterOutBrokerID(plugin_ctx, router_server.broker_id); !passed) {
    Log.error("could not pass the telemetry broker id", {{"error", passed.error()}});
  }
  {
    const core::MutexLock lock(mu_);
    servers_["telemetry-router-out"] = router_server.server;
  }
  if (auto started = plugin->Start(plugin_ctx); !started) {
    return fail(started.error());
  }
  auto& clock = time::Default();
  if (auto added = clock.AddOnTimeSyncCallback(Key(), [this] { clockCallback(); }); !added) {
    return fail(added.error());
  }
  // Written back unchanged, the parameters make the clock call every
  // callback at once: the plug-in has the current offset without waiting.
  (void)clock.UpdateTimeSyncManagerParameters(clock.GetTimeSyncManagerParameters());
  SetState(types::v1::ComponentStarted);
  deployMedic(ctx);
  return Ok();
}

void C::clockCallback() {
  auto& clock = time::Default();
  const auto params = clock.GetTimeSyncManagerParameters();
  const auto plugin = Find();
  if (plugin == nullptr) {
    Log.error("plugin not found");
    return;
  }
  if (auto sent = plugin->UpdateTimeSyncManager(PluginContext(), params); !sent) {
    Log.error("could not set the time offset", {{"error", sent.error()}});
  }
  std::string path;
  {
    const core::MutexLock lock(mu_);
    path = path_;
  }
  Log.trace("sent time offset to plugin",
            {{"plugin", path}, {"offset", DurationText(params.ClockOffset)}, {"statusOk", params.ClockSyncStatus}});
}

void C::OnStop() {
  const auto plugin = Find();
  if (plugin == nullptr) {
    Log.error("failed to stop plugin since the plugin has not started");
    return;
  }
  notifySchemaCallbacksCleared();
  stopGrpcServer("telemetry-router-out");
  Log.debug("stopping plugin...");
  const Context ctx = PluginContext();
  if (auto stopped = callWithTimeout("stop", [plugin, ctx] { return plugin->Stop(ctx); }); !stopped) {
    // The lifecycle base stops the component all the same; the failure has
    // been logged by the bounded call.
  }
  Log.debug("stopped plugin");
  time::Default().RemoveOnTimeSyncCallback(Key());
}

// ---------------------------------------------------------------------------
// Bounded calls

Status C::callWithTimeout(const std::string& op, std::function<Status()> call) {
  struct Slot {
    core::Mutex mu;
    bool abandoned TARVO_GUARDED_BY(mu) = false;
    core::Channel<Status> result{1};
  };
  auto slot = std::make_shared<Slot>();
  auto log = Log;
  const auto report = [log, op](const Status& s) -> Status {
    if (s || IsCtxCancelledError(s.error())) {
      return Ok();
    }
    log.error("plugin RPC failed", {{"error", s.error()}, {"op", op}});
    return s;
  };
  if (auto spawned = tasks_.spawn("plugin-call", [slot, call = std::move(call), report](const Context&) {
        Status s = call();
        const core::MutexLock lock(slot->mu);
        if (slot->abandoned) {
          (void)report(s);
          return;
        }
        (void)slot->result.try_send(std::move(s));
      });
      !spawned) {
    return spawned;
  }
  const auto timeout = OperationTimeout();
  auto [wait_ctx, cancel] = WithTimeout(Context::Background(), timeout);
  if (auto s = slot->result.receive(wait_ctx)) {
    return report(*s);
  }
  const core::MutexLock lock(slot->mu);
  if (auto s = slot->result.try_receive()) {
    return report(*s);
  }
  slot->abandoned = true;
  Log.warn("plugin timed out handling RPC; continuing without waiting further",
           {{"op", op}, {"timeout", DurationText(timeout)}});
  return Ok();
}

// ---------------------------------------------------------------------------
// Forwarded operations

types::SourceDefinitionPtr C::GetSourceDefinition(const std::string& path) {
  const auto plugin = Find();
  if (plugin == nullptr) {
    Log.error("failed to get source definition since the plugin has not started");
    return nullptr;
  }
  return plugin->GetSourceDefinition(PluginContext(), path).first;
}

types::SourceDefinitionMap C::GetSourceDefinitions(const types::TreelikeQuery& query) {
  const auto plugin = Find();
  if (plugin == nullptr) {
    Log.error("failed to get source definitions since the plugin has not started");
    return {};
  }
  return plugin->GetSourceDefinitions(PluginContext(), query);
}

void C::registerSourceDefinitionsCBWithPlugin(const std::shared_ptr<common::ComponentInterface>& plugin,
                                              const std::string& key, const types::TreelikeQuery& query,
                                              const types::SourceDefinitionsCallback& cb) {
  auto cb_key = CallbackKey(key);
  callbackspb::SourceDefinitionsCallback wrapped;
  if (cb) {
    // Reported under the component's root, as the agent's own sources are.
    wrapped = [cb, root = Root()](const std::string& name, const std::string&, const types::SourceDefinitionMap& defs) {
      cb(name, root, defs);
    };
  }
  plugin->RegisterSourceDefinitionsCB(PluginContext(), cb_key, query, wrapped);
  const core::MutexLock lock(schema_mu_);
  if (cb) {
    registered_[key] = {query, cb};
  } else {
    registered_.erase(key);
  }
}

void C::RegisterSourceDefinitionsCB(const std::string& key, const types::TreelikeQuery& query,
                                    types::SourceDefinitionsCallback cb) {
  {
    const core::MutexLock lock(schema_mu_);
    restoring_.erase(key);
  }
  if (const auto plugin = Find()) {
    registerSourceDefinitionsCBWithPlugin(plugin, key, query, cb);
    return;
  }
  {
    const core::MutexLock lock(schema_mu_);
    if (!cb) {
      pending_.erase(key);
      return;
    }
    pending_[key] = {query, cb};
  }
  bool started = false;
  {
    const core::MutexLock lock(mu_);
    started = ctx_.has_value();
  }
  if (started) {
    runDeferredSchemaCBRegistration(key);
  }
}

void C::runDeferredSchemaCBRegistration(const std::string& key) {
  const Context ctx = PluginContext();
  auto timer = std::make_unique<core::Timer>();
  core::Timer* raw = timer.get();
  {
    const core::MutexLock lock(mu_);
    deferred_[key] = std::move(timer);
  }
  // Each check only looks the key up; the registration itself runs on a task.
  auto check = std::make_shared<std::function<void()>>();
  *check = [this, key, ctx, raw, weak = std::weak_ptr<std::function<void()>>(check)] {
    if (ctx.done()) {
      return;
    }
    if (Find() == nullptr) {
      if (auto again = weak.lock()) {
        raw->reset(kDeferredRegistrationPeriod, [again] { (*again)(); });
      }
      return;
    }
    (void)tasks_.spawn("plugin-register", [this, key](const Context&) {
      std::optional<Pending> entry;
      {
        const core::MutexLock lock(schema_mu_);
        if (const auto it = pending_.find(key); it != pending_.end()) {
          entry = std::move(it->second);
          pending_.erase(it);
        }
      }
      const auto plugin = Find();
      if (entry && entry->cb && plugin != nullptr) {
        registerSourceDefinitionsCBWithPlugin(plugin, key, entry->query, entry->cb);
      }
    });
  };
  raw->reset(kDeferredRegistrationPeriod, [check] { (*check)(); });
}

void C::flushPendingSourceDefinitionsCBs(const std::shared_ptr<common::ComponentInterface>& plugin) {
  std::map<std::string, Pending> taken;
  {
    const core::MutexLock lock(schema_mu_);
    taken.swap(pending_);
  }
  for (const auto& [key, entry] : taken) {
    if (entry.cb) {
      registerSourceDefinitionsCBWithPlugin(plugin, key, entry.query, entry.cb);
    }
  }
}

void C::notifySchemaCallbacksCleared() {
  std::map<std::string, Pending> taken;
  {
    const core::MutexLock lock(schema_mu_);
    taken.swap(registered_);
  }
  const std::string root = Root();
  for (const auto& [key, entry] : taken) {
    entry.cb(key, root, std::nullopt);
  }
}

void C::restoreSourceDefinitionsCBs() {
  std::map<std::string, Pending> taken;
  {
    const core::MutexLock lock(schema_mu_);
    taken.swap(restoring_);
  }
  const auto plugin = Find();
  if (plugin == nullptr) {
    return;
  }
  for (const auto& [key, entry] : taken) {
    registerSourceDefinitionsCBWithPlugin(plugin, key, entry.query, entry.cb);
  }
}

Status C::Subscribe(const std::string& source) {
  const auto plugin = Find();
  if (plugin == nullptr) {
    return Fail("failed to subscribe since the plugin has not started");
  }
  auto result = std::make_shared<core::Channel<Status>>(1);
  const Context ctx = PluginContext();
  if (auto spawned = tasks_.spawn("plugin-subscribe",
                                  [plugin, ctx, source, result](const Context&) {
                                    (void)result->try_send(plugin->Subscribe(ctx, source));
                                  });
      !spawned) {
    return spawned;
  }
  auto [wait_ctx, cancel] = WithTimeout(Context::Background(), OperationTimeout());
  if (auto s = result->receive(wait_ctx)) {
    return *s;
  }
  return Fail("plugin timed out while handling subscribe");
}

void C::Unsubscribe(const std::string& source) {
  const auto plugin = Find();
  if (plugin == nullptr) {
    Log.error("failed to unsubscribe since the plugin has not started");
    return;
  }
  auto done = std::make_shared<core::Channel<bool>>(1);
  const Context ctx = PluginContext();
  if (!tasks_.spawn("plugin-unsubscribe",
                    [plugin, ctx, source, done](const Context&) {
                      plugin->Unsubscribe(ctx, source);
                      (void)done->try_send(true);
                    })) {
    return;
  }
  auto [wait_ctx, cancel] = WithTimeout(Context::Background(), OperationTimeout());
  if (!done->receive(wait_ctx)) {
    Log.error("plugin timed out while handling unsubscribe", {{"source", source}});
  }
}

std::optional<types::CallableDefinitionPtr> C::GetCallableDefinition(const std::string& path) {
  const auto plugin = Find();
  if (plugin == nullptr) {
    return std::nullopt;
  }
  auto [definition, found] = plugin->GetCallableDefinition(PluginContext(), path);
  if (!found) {
    return std::nullopt;
  }
  return definition;
}

types::CallableDefinitions C::GetCallableDefinitions(const types::TreelikeQuery& query) {
  const auto plugin = Find();
  return plugin == nullptr ? types::CallableDefinitions{} : plugin->GetCallableDefinitions(PluginContext(), query);
}

Result<types::CallableResponseQueue> C::HandleCall(const Context& ctx, std::shared_ptr<types::CallableRequest> request) {
  const auto plugin = Find();
  if (plugin == nullptr) {
    return Fail("failed to handle the call since the plugin has not started");
  }
  const auto endpoint = request != nullptr ? request->Endpoint() : nullptr;
  return plugin->HandleCall(ctx, endpoint != nullptr ? endpoint->Path.Topic : std::string(), std::move(request));
}

void C::RegisterServiceDefinitionsCB(const std::string& key, const types::TreelikeQuery& query,
                                     types::ServiceDefinitionsCallback cb) {
  const auto plugin = Find();
  if (plugin == nullptr) {
    Log.error("plugin not found to register service definitions");
    return;
  }
  callbackspb::ServiceDefinitionsCallback wrapped;
  if (cb) {
    wrapped = [cb, root = Root()](const std::string& name, const std::string&, const types::CallableDefinitions& defs) {
      cb(name, root, defs);
    };
  }
  plugin->RegisterServiceDefinitionsCB(PluginContext(), CallbackKey(key), query, wrapped);
}

Status C::HandleControl(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) {
  const auto plugin = Find();
  if (plugin == nullptr) {
    return Fail("failed to handle control since the plugin has not started");
  }
  if (ack) {
    auto key = CallbackKey("HandleControl");
    callbackspb::EmplaceControlAckCallback(key, [ack](const types::ControlAck& a) { return ack(&a); });
    return plugin->HandleControlWithAck(PluginContext(), std::move(message), key);
  }
  auto [ctx, cancel] = WithTimeout(PluginContext(), OperationTimeout());
  return plugin->HandleControl(ctx, std::move(message));
}

// ---------------------------------------------------------------------------
// The medic

void C::deployMedic(const Context& ctx) {
  const Context plugin_ctx = PluginContext();
  auto timer = std::make_unique<core::Timer>();
  core::Timer* raw = timer.get();
  {
    const core::MutexLock lock(mu_);
    medic_ = std::move(timer);
  }
  auto check = std::make_shared<std::function<void()>>();
  *check = [this, ctx, plugin_ctx, raw, weak = std::weak_ptr<std::function<void()>>(check)] {
    if (ctx.done() || plugin_ctx.done()) {
      return;
    }
    const auto host = Host();
    if (host == nullptr || !host->Exited()) {
      if (auto again = weak.lock()) {
        raw->reset(kMedicPeriod, [again] { (*again)(); });
      }
      return;
    }
    // The restart runs on a task: it starts a process and calls the plug-in.
    (void)tasks_.spawn("plugin-medic", [this, ctx](const Context&) {
      if (auto restarted = restart(ctx); !restarted) {
        Log.error("medic failed to restart plugin", {{"error", restarted.error()}});
      }
    });
  };
  raw->reset(kMedicPeriod, [check] { (*check)(); });
}

Status C::restart(const Context& ctx) {
  if (Find() == nullptr) {
    return Fail("plugin not found");
  }
  SetState(types::v1::ComponentStopped);
  {
    // Told at the process stop that the definitions are gone, the listeners
    // hear the new plug-in's once it has started.
    const core::MutexLock lock(schema_mu_);
    restoring_ = registered_;
  }
  (void)stopProcessOnce();
  const auto forget = [this] {
    const core::MutexLock lock(schema_mu_);
    restoring_.clear();
  };
  if (ctx.done()) {
    forget();
    return Ok();
  }
  if (auto started = startPluginClient(ctx); !started) {
    forget();
    return Fail(started.error(), "starting plugin client");
  }
  std::optional<types::v1::ComponentConfig> config;
  {
    const core::MutexLock lock(mu_);
    config = config_;
  }
  if (config) {
    if (auto set = SetConfig(*config); !set) {
      forget();
      return Fail(set.error(), "setting configuration");
    }
  }
  if (auto started = Start(ctx); !started) {
    forget();
    return Fail(started.error(), "starting plugin component");
  }
  // A run that ended meanwhile has told the listeners that the definitions
  // are gone for good.
  if (ctx.done()) {
    forget();
    return Ok();
  }
  restoreSourceDefinitionsCBs();
  return Ok();
}

}  // namespace tarvo::kinds::plugin
