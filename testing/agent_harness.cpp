/*
 * Runs the agent's component manager inside a test, against a platform double and with an
 * in-memory static configuration. Boot fills a registry context with what the program entry and
 * the daemon would put there, then starts the manager; the other methods work through that
 * context. Settings travel from PushSettings through PushGroup to the update handler that
 * RemoteGroups has kept for the group, while calls go from StartCall to the callable member with
 * the wanted root. Log lines from the main logger and the tenant's loggers meet in one Recorder,
 * which tests count or wait on. The destructor takes the parts down in a fixed order, since the
 * instances use the others until they end.
 */
#include "testing/agent_harness.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/auth/auth.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/component-manager/component_manager.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/tarvo/component.h"
#include "internal/config/group/config_manager.h"
#include "internal/config/group/remote_manager.h"
#include "internal/instrumentation/hub.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/networker/networker.h"
#include "internal/setup/tenant/tenant.h"
#include "internal/shared/tenant-logger/tenant_logger.h"
#include "main/agent_setup.h"

namespace tarvo::testing {
namespace {

using nlohmann::json;

// Registers the kinds in a factory registry before the kind table fills it,
// so that a kind the table has makes the filling fail.
factory::RegistryOption WithKinds(std::vector<factory::DefinitionPtr> kinds) {
  // The list moves into the closure because the option runs later, when the component manager
  // builds its registry. The result of Register is dropped, so two kinds with one ID would go
  // unnoticed here; Boot refuses such a list beforehand.
  return [kinds = std::move(kinds)](factory::factoryRegistry& registry) {
    for (const auto& kind : kinds) {
      (void)registry.Register(kind->ID(), kind->Factory());
    }
  };
}

// Walks the group of T in the registry until a root matches. The visitor returns false to stop the
// walk and true to go on, so the first match wins; the result is null if no member has that root.
template <class T>
std::shared_ptr<T> MemberNamed(const Context& ctx, const std::string& root) {
  std::shared_ptr<T> found;
  dependency::group::GetAll<T>(ctx)([&](const std::shared_ptr<T>& member) {
    if (member->Root() == root) {
      found = member;
      return false;
    }
    return true;
  });
  return found;
}

// The visitor returns true each time so that the walk reaches the whole group. The roots keep the
// group's order, and equal roots are not merged.
template <class T>
std::vector<std::string> MemberRoots(const Context& ctx) {
  std::vector<std::string> roots;
  dependency::group::GetAll<T>(ctx)([&](const std::shared_ptr<T>& member) {
    roots.push_back(member->Root());
    return true;
  });
  return roots;
}

}  // namespace

// Stands where the configuration stream's remote manager stands: it keeps the
// update handler of every group the configuration manager hands it, for the
// pushes of the test.
class AgentHarness::RemoteGroups final : public config::RemoteConfigManager {
 public:
  json InstrumentationData() override { return json::object(); }

  // Keeps the latest handler of each group for as long as the harness runs.
  Status ManageGroup(const Context&, std::string_view name,
                     std::shared_ptr<config::RemoteUpdateHandler> handler) override {
    {
      core::MutexLock lock(mu_);
      // Assignment rather than insertion: when a component starts again and manages the same group
      // anew, later pushes must reach its new handler and not the one of the ended instance.
      handlers_[std::string(name)] = handler;
    }
    return Ok();
  }

  // Null means that no component has managed the group yet, which PushGroup uses as its sign to
  // keep waiting. The shared pointer is copied out under the lock, so the caller can run the
  // handler without holding mu_, and a ManageGroup call made meanwhile does not block on it.
  std::shared_ptr<config::RemoteUpdateHandler> Handler(std::string_view name) {
    core::MutexLock lock(mu_);
    auto it = handlers_.find(std::string(name));
    return it == handlers_.end() ? nullptr : it->second;
  }

 private:
  core::Mutex mu_;
  std::map<std::string, std::shared_ptr<config::RemoteUpdateHandler>> handlers_ TARVO_GUARDED_BY(mu_);
};

// The lines of the harness's own logger and, through a root hook, of every
// logger of the tenant.
class AgentHarness::Recorder final : public logging::Output {
 public:
  void write(std::string_view line) override { Add(std::string(line)); }
  void Add(std::string line) {
    core::MutexLock lock(mu_);
    lines_.push_back(std::move(line));
    // Wakes all waiters, since each may be waiting for different texts and has to judge the new
    // line for itself.
    changed_.notify_all();
  }
  std::size_t Count(std::initializer_list<std::string_view> texts) const {
    core::MutexLock lock(mu_);
    return CountLocked(texts);
  }
  // Adds up the whole length of each matching line, not just the matched texts. The newline that
  // Boot's root hook appends counts as one byte.
  std::size_t Bytes(std::initializer_list<std::string_view> texts) const {
    core::MutexLock lock(mu_);
    std::size_t bytes = 0;
    for (const auto& line : lines_) {
      bytes += Holds(line, texts) ? line.size() : 0;
    }
    return bytes;
  }
  // The count covers every line recorded so far, not just those that arrive during the wait, so a
  // line logged early is not missed. To wait for one more line when 2 already match, pass 3.
  bool WaitFor(std::initializer_list<std::string_view> texts, std::size_t count, std::chrono::milliseconds within) {
    core::UniqueLock lock(mu_);
    return lock.WaitFor(changed_, within, [&]() TARVO_REQUIRES(mu_) { return CountLocked(texts) >= count; });
  }

 private:
  // Kept apart from Count because the predicate in WaitFor runs with mu_ already held. It scans
  // all the lines again on each check.
  std::size_t CountLocked(std::initializer_list<std::string_view> texts) const TARVO_REQUIRES(mu_) {
    std::size_t count = 0;
    for (const auto& line : lines_) {
      count += Holds(line, texts) ? 1 : 0;
    }
    return count;
  }
  // A line matches if it contains all the texts, in whatever order and even overlapping. An empty
  // list matches every line, so counting with no texts gives the number of lines.
  static bool Holds(const std::string& line, std::initializer_list<std::string_view> texts) {
    return std::ranges::all_of(texts, [&](std::string_view text) { return line.find(text) != std::string::npos; });
  }

  mutable core::Mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_ TARVO_GUARDED_BY(mu_);
};

// An empty callsign keeps the one the harness was constructed with. If Boot fails, the half-built
// harness is destroyed on return, so callers receive only a harness whose Boot reached its end;
// that is why the other methods use manager_, remote_ and lines_ without checking for null.
Result<std::unique_ptr<AgentHarness>> AgentHarness::Start(Options options, std::string cache_directory,
                                                          std::string callsign) {
  std::unique_ptr<AgentHarness> harness(new AgentHarness());
  if (!callsign.empty()) {
    harness->callsign_ = std::move(callsign);
  }
  if (auto booted = harness->Boot(std::move(options), cache_directory); !booted) {
    return Fail(booted.error(), "failed to start the agent harness");
  }
  return harness;
}

Result<std::unique_ptr<AgentHarness>> AgentHarness::StartWithout(std::set<std::string> left_out, Options options,
                                                                 std::string cache_directory) {
  std::unique_ptr<AgentHarness> harness(new AgentHarness());
  // Has to be set before Boot, which hands it to the component registry as the blacklist.
  harness->left_out_ = std::move(left_out);
  if (auto booted = harness->Boot(std::move(options), cache_directory); !booted) {
    return Fail(booted.error(), "failed to start the agent harness");
  }
  return harness;
}

Status AgentHarness::Boot(Options options, const std::string& cache_directory) {
  // The agent's guards (a diagnostics publish that must finish within its
  // limit, or the process ends) time the work on the agent clock. A test that
  // moves a manual clock moves their deadlines while the work takes real
  // time, so there a guard that fires is logged, not fatal: it would end the
  // whole test program for time that never passed. On the real clocks it
  // ends the process as in the agent.
  static std::once_flag guards;
  // The exit hook belongs to the process and not to one harness, so it is installed once however
  // many harnesses a test program starts.
  std::call_once(guards, [] {
    kinds::tarvo::SetFatalExitForTests([](const std::string& text) {
      if (core::ManualClockInstalled()) {
        logging::Root().error("a guard fired while the test moved the clock",
                              {{"guard", text.substr(0, text.find('{'))}});
        return;
      }
      logging::Root().fatal(text);
    });
  });
  // Checked before anything is started, so a refused list leaves nothing to stop.
  std::set<std::string> ids;
  for (const auto& kind : options.kinds) {
    if (!ids.insert(kind->ID()).second) {
      return Fail("kind {} given twice", kind->ID());
    }
  }

  // The double comes first because its addresses go into the configuration below.
  auto platform = PlatformDouble::Start();
  if (!platform) {
    return Fail(platform.error(), "failed to start the platform double");
  }
  platform_ = std::move(*platform);

  lines_ = std::make_shared<Recorder>();
  remote_ = std::make_shared<RemoteGroups>();
  std::tie(root_, cancel_) = WithCancel(Context::Background());
  // Tells the destructor that cancel_ has been set. The returns above leave it unset, and then
  // there is no context to cancel.
  started_ = true;
  auto main_log = std::make_shared<logging::Logger>(
      logging::Nop().with_output(lines_).with_level(logging::Severity::kInfo).with({{"component", "main"}}));

  // What the program entry registers before the daemon starts.
  ctx_ = registry::ContextWithRegistry(root_, main_log);
  registry::Register(ctx_, types::NewComponentName("root", "root"));
  registry::Register(ctx_, main_log);
  registry::Register(ctx_, types::NewHost("0.0.0", "harness", "local"));
  // The static configuration, in memory; its manager runs on a context
  // without the registry.
  static_configs_ = config::NewManager(root_, *main_log);
  auto agent = static_configs_->NewConfigGroup(root_, "agent", {config::WithBackendType(config::ConfigBackendMemory)});
  if (!agent) {
    return Fail(agent.error(), "failed to make the static configuration");
  }
  auto config = (*agent)->Config();
  const std::string rest = platform_->rest().base_url();
  const std::string grpc = platform_->grpc_address();
  // The double's REST address serves both as the robots address and as the portal address, while
  // the configuration address is its gRPC one. The platform addresses built below repeat the same
  // split, so the two have to be changed together.
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
           {"local", false}, {"robotsaddress", rest}, {"configaddress", grpc}, {"portaladdress", rest}}) {
    if (auto set = config->Set(key, value); !set) {
      return Fail(set.error(), "failed to set {}", key);
    }
  }
  registry::Register(ctx_, config);
  auto platform_uri = types::NewPlatformURI(rest, grpc, "", rest);
  if (!platform_uri) {
    return Fail(platform_uri.error(), "failed to make the platform addresses");
  }
  registry::Register(ctx_, *platform_uri);

  // What the daemon registers, with the same code.
  entry::installComponentKinds();
  // Without a cache directory from the test, the cache lies in the harness's own directory. A test
  // that passes one can start a second harness on the same cache.
  tenant::registerAgentEntries(
      ctx_, {.project = kProject,
             .callsign = callsign_,
             .subsystem = "",
             .instrumentation = instrumentation::New(ctx_),
             .robotAuth = nullptr,
             .paths = types::NewPaths(dir_.path(), cache_directory.empty() ? dir_.file("cache") : cache_directory,
                                      dir_.file("tmp")),
             .config = config,
             .configManager = [this](const Context& ctx, const logging::Logger& tenant_log) {
               // The closure holds the remote manager weakly, so the configuration manager does
               // not keep it alive and the reset in the destructor can release it. Likewise the
               // harness owns the configuration manager through configs_, and the agent gets only
               // a weak wrapper around it.
               std::weak_ptr<RemoteGroups> remote = remote_;
               configs_ = config::NewManager(
                   ctx, tenant_log.with({{"component", "config-manager"}}),
                   {config::WithLocalMode(false),
                    config::WithRemoteManager([remote](const Context&, const logging::Logger&, bool) {
                      return std::static_pointer_cast<config::RemoteConfigManager>(remote.lock());
                    })});
               return config::NewWeakManager(configs_);
             }});
  auto recorder = lines_;
  // Comes after registerAgentEntries, because the tenant logger is looked up in the registry. The
  // hook holds its own reference to the recorder, so it can still write while the harness is being
  // taken down.
  dependency::Get<tenant_logger::TenantLogger>(ctx_)->AddRootHook(
      [recorder](const logging::Event& event, logging::Severity, std::string_view message) {
        recorder->Add(fmt::format("{} \"msg\":\"{}\"\n", event.field_text(), message));
      });

  std::vector<component_manager::Option> manager_options = {
      component_manager::WithRegistryOptions({WithKinds(std::move(options.kinds)), factory::WithBlacklist(left_out_)})};
  // With no timing given, the manager keeps its own defaults.
  if (!options.timing.empty()) {
    manager_options.push_back(component_manager::WithManagedConfigOptions(std::move(options.timing)));
  }
  auto manager = entry::newAgentComponentManager(ctx_, manager_options);
  if (!manager) {
    return Fail(manager.error(), "failed to make the component manager");
  }
  // Stored before Start, so that the destructor has a manager to wait for once instances can
  // exist.
  manager_ = *manager;
  manager_->Start(ctx_);
  return Ok();
}

// Cancelling comes first, as it tells the instances to end; resetting the manager then waits for
// them. The platform double stops last, so an instance that is still finishing can reach it. After
// a failed Boot some of the pointers are null, and resetting those does nothing.
AgentHarness::~AgentHarness() {
  if (started_) {
    cancel_();
  }
  manager_.reset();  // waits for every instance to end
  remote_.reset();   // the groups' handlers, before their manager goes
  configs_.reset();
  static_configs_.reset();
  if (platform_) {
    platform_->Stop();
  }
}

namespace {

// An identity holder with one fixed identity.
class FixedAuther final : public auth::Auther {
 public:
  explicit FixedAuther(std::shared_ptr<auth::RobotIdentity> id) : id_(std::move(id)) {}
  void ForceTokenExpire() override {}
  // Hands out the same identity on each call. As expiry and refresh do nothing, the token never
  // changes during a test.
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return id_; }
  void RefreshTokenCB(auth::TokenRefresher) override {}

 private:
  std::shared_ptr<auth::RobotIdentity> id_;
};

}  // namespace

// Boot passes a null robotAuth, so a test that needs an identity registers it here. It carries the
// same callsign and project that StartCall puts into its addresses.
void AgentHarness::RegisterIdentity(const std::string& token) {
  registry::Register(ctx_, std::make_shared<FixedAuther>(auth::NewRobotIdentity(callsign_, kProject, "", token, "")));
}

Status AgentHarness::PushSettings(const json& components, const std::string& version) {
  // Settings of {"a":1} are pushed as {"components":{"settings":{"a":1}}}.
  return PushGroup(component_manager::kAgentSettingsGroup, json{{"components", {{"settings", components}}}},
                   version);
}

Status AgentHarness::PushGroup(std::string_view group, const json& configitems, const std::string& version) {
  // A component that manages the group registers it as it starts, which a
  // loaded machine may not have done yet.
  std::shared_ptr<config::RemoteUpdateHandler> handler;
  (void)Eventually([&] { return (handler = remote_->Handler(group)) != nullptr; }, kTestWait);
  // The handler itself shows whether the wait succeeded, so the result of Eventually is not
  // needed.
  if (handler == nullptr) {
    return Fail("group {} is not managed remotely", group);
  }
  config::RemoteUpdate update;
  update.Profile = "default";
  update.Version = version;
  update.Username = "harness";
  update.Modified = time::Now();
  // A shared copy, so the handler may keep the items after the caller's json is gone.
  update.Items = std::make_shared<const json>(configitems);
  auto applied = handler->ApplyRemoteUpdate(ctx_, update);
  if (!applied) {
    return Fail(applied.error(), "failed to apply the update of {}", group);
  }
  return Ok();
}

// Looks in a snapshot taken at the time of the call; the result is a copy and does not follow
// later changes. An unknown key gives nullopt.
std::optional<types::ManagedConfigDiagnosticInfo> AgentHarness::Instance(const std::string& key) {
  auto statuses = manager_->GetComponentsStatus();
  auto it = statuses.find(key);
  return it == statuses.end() ? std::nullopt : std::optional(it->second);
}

// A missing instance counts as not there yet, not as a failure. Each check takes a new snapshot,
// so a state that comes and goes between two checks is not seen.
bool AgentHarness::WaitForState(const std::string& key, const std::string& state, std::chrono::milliseconds within) {
  return Eventually(
      [&] {
        auto instance = Instance(key);
        return instance && instance->State == state;
      },
      within);
}

// A key that has never appeared also counts as gone, so a test should first wait for the instance
// to show up.
bool AgentHarness::WaitForGone(const std::string& key, std::chrono::milliseconds within) {
  return Eventually([&] { return !Instance(key).has_value(); }, within);
}

// The time limit covers the whole call, responses included, and not just its start. On success the
// caller receives the end function with the queue and must call it when finished; on a refused
// call it is called here, as no OpenCall is returned to carry it.
Result<AgentHarness::OpenCall> AgentHarness::StartCall(const std::string& component, const std::string& service,
                                                       std::string payload, std::chrono::milliseconds within) {
  auto callable = MemberNamed<types::Callable>(ctx_, component);
  if (callable == nullptr) {
    return Fail("no callable component {}", component);
  }
  auto endpoint = std::make_shared<types::TarvoURI>();
  endpoint->Path = {.Project = kProject, .Callsign = callsign_, .Component = component, .Topic = service};
  auto request = std::make_shared<types::DefaultCallableRequest>(endpoint, std::move(payload), "harness-call",
                                                                 std::map<std::string, std::string>{}, time::Now());
  auto [call, end] = WithTimeout(ctx_, within);
  auto queue = callable->HandleCall(call, request);
  if (!queue) {
    end();
    return Fail(queue.error(), "failed to call {}/{}", component, service);
  }
  return OpenCall{.queue = *queue, .context = call, .end = end};
}

Result<std::vector<types::CallableResponse>> AgentHarness::Call(const std::string& component,
                                                                const std::string& service, std::string payload,
                                                                std::chrono::milliseconds within) {
  auto call = StartCall(component, service, std::move(payload), within);
  if (!call) {
    return Fail(call.error());
  }
  std::vector<types::CallableResponse> responses;
  // An empty result ends the loop both when the queue is finished and when the time runs out, so
  // the context has to tell the two apart afterwards.
  while (auto response = call->queue->receive(call->context)) {
    responses.push_back(std::move(*response));
  }
  // Read before end(), which finishes the context itself and would make every call look late. If 3
  // responses came in and then the time ran out, the caller gets the error and the 3 are dropped.
  const bool ended_in_time = !call->context.done();
  call->end();
  if (!ended_in_time) {
    return Fail("the call of {}/{} did not end within {} ms", component, service, within.count());
  }
  return responses;
}

std::vector<std::string> AgentHarness::Callables() { return MemberRoots<types::Callable>(ctx_); }

std::vector<std::string> AgentHarness::Sourcers() { return MemberRoots<types::Sourcer>(ctx_); }

// An unknown component gives an empty map, just like one without sources; Sourcers() tells the two
// cases apart.
types::SourceDefinitionMap AgentHarness::SourceDefinitions(const std::string& component) {
  auto sourcer = MemberNamed<types::Sourcer>(ctx_, component);
  if (sourcer == nullptr) {
    return {};
  }
  types::TreelikeQuery all;
  all.Type = types::kTreelikeQueryAll;
  return sourcer->GetSourceDefinitions(all);
}

// Two texts count the lines that hold both, not the lines that hold either.
std::size_t AgentHarness::Logged(std::initializer_list<std::string_view> texts) const { return lines_->Count(texts); }

std::size_t AgentHarness::LoggedBytes(std::initializer_list<std::string_view> texts) const {
  return lines_->Bytes(texts);
}

bool AgentHarness::WaitForLogged(std::initializer_list<std::string_view> texts, std::size_t count,
                                 std::chrono::milliseconds within) const {
  return lines_->WaitFor(texts, count, within);
}

}  // namespace tarvo::testing
