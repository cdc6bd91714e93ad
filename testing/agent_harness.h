// The agent in the test process: the tests that run the agent end to end.
//
// AgentHarness starts what the daemon starts for one robot identity, with the
// daemon's own wiring (the registry entries, the kind table, the component
// manager refusing "diag-tenant"), against the platform double on loopback
// and a configuration directory of its own. A test pushes the group
// documents the platform would push and observes what comes of them:
//
//   auto agent = AgentHarness::Start({.kinds = {kinds::echo::Definition()}});
//   ASSERT_TRUE((*agent)->PushSettings({{{"id", "echo"}, {"enabled", true}}}).has_value());
//   ASSERT_TRUE((*agent)->WaitForState("echo:echo", "running"));
//   auto responses = (*agent)->Call("echo", "echo", "hi");
//
// Pushed documents take the configuration manager's remote-update path of
// the group, the path the configuration stream feeds.
//
// Every wait is bounded (testing::kTestWait unless given) and ends as soon as
// its condition holds. Not copyable; the destructor stops the agent and the
// double and waits for every component to end.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/components/component-manager/factory/factory.h"
#include "internal/components/component-manager/managed_config.h"
#include "testing/platform_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::component_manager {
class ComponentManager;
}  // namespace tarvo::component_manager
namespace tarvo::config {
class ConfigManager;
}  // namespace tarvo::config

namespace tarvo::testing {

class AgentHarness {
 public:
  struct Options {
    // Kinds on top of the agent's kind table (kinds that only tests run); a
    // kind the table has already makes Start fail.
    std::vector<factory::DefinitionPtr> kinds;
    // The waits of every managed instance (restart cooldown, stop limit);
    // the agent's own when empty.
    std::vector<component_manager::ManagedConfigOption> timing;
  };

  // Starts the double, then the agent, and returns once the component
  // manager has applied its initial configuration (none: nothing has been
  // pushed yet).
  // The cache directory is where persisted sources keep their files; "cache"
  // in the configuration directory when empty. A test that restarts the
  // agent gives each run the same one. The callsign is the robot's (kCallsign
  // when empty): two agents of one test each take their own.
  static Result<std::unique_ptr<AgentHarness>> Start(Options options = {}, std::string cache_directory = "",
                                                     std::string callsign = "");
  // Start, with the agent running without the kinds of its table named in
  // left_out (a mandatory one included): for a test whose own stand-in takes
  // the instance name of one of them.
  static Result<std::unique_ptr<AgentHarness>> StartWithout(std::set<std::string> left_out, Options options = {},
                                                            std::string cache_directory = "");
  ~AgentHarness();
  AgentHarness(const AgentHarness&) = delete;
  AgentHarness& operator=(const AgentHarness&) = delete;

  PlatformDouble& platform() { return *platform_; }
  // The agent's context: it carries the agent's registry.
  const Context& context() const { return ctx_; }
  // The configuration directory (the group files, "agent-settings.d").
  const TempDir& directory() const { return dir_; }
  static constexpr const char* kProject = "proj-harness";
  static constexpr const char* kCallsign = "robot-harness";
  // The robot's callsign: kCallsign unless Start was given another.
  const std::string& callsign() const { return callsign_; }

  // Pushes "agent-settings" as the platform does: a document whose
  // "configitems" hold the list of component items under "components".
  // Fails when the group refused the update.
  Status PushSettings(const nlohmann::json& components, const std::string& version = "1");
  // Registers a robot identity holder with the harness's callsign and
  // project and the token (the harness registers none; the cloud-stream kinds
  // look one up as they start).
  void RegisterIdentity(const std::string& token);
  // Pushes the items ("configitems") of any group the agent manages, once a
  // component has registered the group (waiting for that up to kTestWait).
  Status PushGroup(std::string_view group, const nlohmann::json& configitems, const std::string& version);

  // The instance's state, restarts and last error by key text ("echo:echo").
  std::optional<types::ManagedConfigDiagnosticInfo> Instance(const std::string& key);
  bool WaitForState(const std::string& key, const std::string& state, std::chrono::milliseconds within = kTestWait);
  // Until the manager no longer lists the instance.
  bool WaitForGone(const std::string& key, std::chrono::milliseconds within = kTestWait);

  // Calls the service of the component (its instance name) through the
  // registry's group of callables, as the inward service router does, and
  // returns every response until the callee closes the call. Fails when no
  // callable of that name is registered or the call does not end in time.
  Result<std::vector<types::CallableResponse>> Call(const std::string& component, const std::string& service,
                                                    std::string payload, std::chrono::milliseconds within = kTestWait);
  // A call in progress: its responses arrive on queue until the callee
  // closes it; end() ends the call's context, as the service receiver does
  // once the callee has closed the queue (call it at the latest then).
  struct OpenCall {
    types::CallableResponseQueue queue;
    Context context;
    CancelFunc end;
  };
  // Starts a call as Call does and returns at once.
  Result<OpenCall> StartCall(const std::string& component, const std::string& service, std::string payload,
                             std::chrono::milliseconds within = kTestWait);
  // The instance names of the registered callables and telemetry sources.
  std::vector<std::string> Callables();
  std::vector<std::string> Sourcers();
  // Every telemetry source definition of the component; none when it is
  // not a registered source.
  types::SourceDefinitionMap SourceDefinitions(const std::string& component);

  // How many lines the tenant's loggers wrote (info and above) that hold
  // every one of the texts.
  std::size_t Logged(std::initializer_list<std::string_view> texts) const;
  bool WaitForLogged(std::initializer_list<std::string_view> texts, std::size_t count = 1,
                     std::chrono::milliseconds within = kTestWait) const;
  // How many bytes those lines hold.
  std::size_t LoggedBytes(std::initializer_list<std::string_view> texts) const;

 private:
  class RemoteGroups;
  class Recorder;
  AgentHarness() = default;
  Status Boot(Options options, const std::string& cache_directory);
  std::set<std::string> left_out_;

  TempDir dir_;
  std::string callsign_ = kCallsign;
  std::unique_ptr<PlatformDouble> platform_;
  std::shared_ptr<Recorder> lines_;
  std::shared_ptr<RemoteGroups> remote_;
  bool started_ = false;
  Context root_;
  CancelFunc cancel_;
  Context ctx_;
  std::shared_ptr<config::ConfigManager> static_configs_;
  std::shared_ptr<config::ConfigManager> configs_;
  std::shared_ptr<component_manager::ComponentManager> manager_;
};

}  // namespace tarvo::testing
