/*
 * Checks registry::ContextWithRegistry and registry::Register from the outside: fakes go in
 * through Register, and the typed lookups show where they landed and for how long. AgentStore
 * gives a test its own store and captures the lines that store logs, so an empty capture also
 * proves that no lookup missed. Tables of probes run one scenario over many key types: a proxy
 * probe tells by the answer whether a call was forwarded, a group probe looks for the member's
 * address, and a scoped probe compares what two sibling contexts see. The later tests cover
 * repeated, null and ended registrations, a store lacking the usual entries, the release of a
 * tenant's store, and components that come and go on several threads.
 */
#include "internal/components/dependency/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/dependency/group/group.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "internal/auth/robot_auth.h"
#include "internal/components/dependency/proxies/proxies.h"
#include "testing/support/temp_dir.h"
#include "testing/support/log_entries.h"

namespace tarvo::registry {
namespace {

using dependency::Get;
using dependency::GetFromRegistry;
using dependency::Inherit;
using dependency::group::GetAll;
using ::testing::NiceMock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Fakes: each implements one interface and answers so that a call through the
// proxy shows whether it was forwarded.

struct FakeCommandable : types::Commandable {
  // True is the sign of forwarding: with no provider behind it, the proxy is expected to answer
  // false for the same transaction.
  bool CmdStatus(const types::CommandTransactionID&) override { return true; }
  Status StartCmd(const types::CommandTransactionID&, const types::TarvoURI&, const std::map<std::string, std::string>&,
                  types::TimePoint, types::CommandResultCallback) override {
    return Ok();
  }
  Status StopCmd(const types::CommandTransactionID&) override { return Ok(); }
};

// The non-null endpoint that FakeAdvertiser hands out. The tests look only at how many endpoints
// come back, so its own answers carry no meaning.
struct FakeTelemetryEndpoint : types::TelemetryEndpoint {
  std::shared_ptr<types::ComponentName> Component() override { return nullptr; }
  std::string JSONSchema() override { return "{}"; }
  std::string Topic() override { return "fake"; }
};

struct FakeAdvertiser : types::TelemetryAdvertiser {
  types::TelemetryEndpointPtr AdvertiseTopic(const Context&, const std::string&, types::OnSubscribeCallback,
                                             std::vector<types::TelemetryAdvertisementOption>) override {
    return std::make_shared<FakeTelemetryEndpoint>();
  }
  // Exactly one entry: a non-empty list means the call was forwarded, and the test of a value with
  // many capabilities relies on the size being 1.
  std::vector<types::TelemetryEndpointPtr> AdvertisedTopics() override {
    return {std::make_shared<FakeTelemetryEndpoint>()};
  }
};

struct FakeSubber : types::Subber {
  bool IsSubscribed(const std::string&, const std::string&) override { return true; }
  void Subscribe(const std::string&, const std::string&) override {}
  void Unsubscribe(const std::string&, const std::string&) override {}
  void UnsubscribeAll(const std::string&) override {}
};

struct FakeResetter : types::Resetter {
  // Success is the sign of forwarding here, since the probe expects an error from the proxy while
  // no provider is registered.
  Status ResetComponent(const std::string&) override { return Ok(); }
};

// The probe calls ClearGraph alone; the other overrides only make the type concrete.
struct FakeSpotGraphProvider : types::SpotGraphProvider {
  Status ClearGraph(const Context&) override { return Ok(); }
  Result<std::string> DownloadEdgeSnapshot(const Context&, const std::string&) override { return ""; }
  Result<std::string> DownloadWaypointSnapshot(const Context&, const std::string&) override { return ""; }
  Status UploadEdgeSnapshot(const Context&, const std::string&) override { return Ok(); }
  Status UploadGraph(const Context&, const bosdyn::api::graph_nav::Graph&) override { return Ok(); }
  Status UploadWaypointSnapshot(const Context&, const std::string&) override { return Ok(); }
};

struct FakeInstrumentationEndpoint : instrumentation::Endpoint {
  void Async(const instrumentation::Value&) override {}
  instrumentation::EndpointPtr Expect(const instrumentation::Value&) override { return nullptr; }
  // The text differs from the empty schema that the no-op default returns, and that difference is
  // how the Instrumentation probe recognises this endpoint.
  std::string Schema(std::string_view) override { return "fake"; }
  void Sync(const instrumentation::Value&) override {}
  std::string Topic() override { return "fake"; }
};

struct FakeInstrumentation : instrumentation::Instrumentation {
  instrumentation::EndpointPtr Endpoint(std::string_view) override {
    return std::make_shared<FakeInstrumentationEndpoint>();
  }
};

// Refuses with a text of its own. The proxy without a provider accepts a transfer and runs it
// itself, so this refusal can only have come through forwarding.
struct FakeTransferManager : transfer_manager::TransferManager {
  Result<std::shared_ptr<transfer_manager::TransferItem>> Enqueue(const Context&, const std::string&,
                                                                  const transfer_manager::TransferCharacteristics&,
                                                                  transfer_manager::TransferCB,
                                                                  std::vector<transfer_manager::TransferOption>) override {
    return Fail("fake manager");
  }
};

struct FakeRobotStatusManager : types::RobotStatusManager {
  types::SetRobotHealth ContributeHealth(const Context&, const std::string&) override { return {}; }
  types::SetRobotReadiness ContributeReadiness(const Context&, const std::string&) override { return {}; }
  std::shared_ptr<types::RobotStatus> GetRobotStatus() override {
    // Normal health marks a forwarded call: the probe expects some other health from the proxy
    // when nobody stands behind it.
    return types::NewRobotStatus(types::RobotHealthNormal, types::RobotReadinessIdle);
  }
  std::shared_ptr<Channel<std::shared_ptr<types::RobotStatus>>> WatchRobotStatus(const Context&) override {
    // A fresh channel that nothing writes to, so a watcher of this fake receives no status from
    // it.
    return std::make_shared<Channel<std::shared_ptr<types::RobotStatus>>>();
  }
};

struct FakeInwardTelemetryRouter : types::InwardTelemetryRouter {
  void InwardRouter() override {}
  Status Subscribe(const Context&, const std::string&, const types::TarvoURI&, types::TelemetryCallback) override {
    return Ok();
  }
  // The method returns nothing, so the fake counts calls and the probe compares the count before
  // and after.
  void UnsubscribeAll(const std::string&) override { calls.fetch_add(1); }
  std::atomic<int> calls{0};
};

struct FakeOutwardTelemetryRouter : types::OutwardTelemetryRouter {
  void OutwardRouter() override {}
  void RouteMessage(types::TelemetryMessagePtr) override { calls.fetch_add(1); }
  // Atomic because the concurrency test sends messages from two threads at once, and both can
  // reach the same fake.
  std::atomic<int> calls{0};
};

struct FakeInwardServiceRouter : types::InwardServiceRouter {
  Result<types::CallableResponseQueue> RouteInward(const Context&, std::shared_ptr<types::CallableRequest>) override {
    // A service proxy without a provider may fail as well, so it is the text of the error, not the
    // failure, that identifies the fake.
    return Fail("fake");
  }
};

struct FakeOutwardServiceRouter : types::OutwardServiceRouter {
  Result<types::CallableResponseQueue> RouteOutward(const Context&, std::shared_ptr<types::CallableRequest>) override {
    return Fail("fake");
  }
};

struct FakeInwardControlRouter : types::InwardControlRouter {
  // Counts the call and neither reads the message nor calls the acknowledgement, which lets the
  // probe pass a null message and an empty callback.
  void RouteInward(std::shared_ptr<types::ControlMessage>, types::ControlAckCallback) override { calls.fetch_add(1); }
  std::atomic<int> calls{0};
};

struct FakeOutwardControlRouter : types::OutwardControlRouter {
  void RouteOutward(std::shared_ptr<types::ControlMessage>, types::ControlAckCallback) override { calls.fetch_add(1); }
  std::atomic<int> calls{0};
};

// This and the other group fakes are recognised by address, not by what they answer, so their
// methods return the simplest value that compiles.
struct FakeSourcer : types::Sourcer {
  types::SourceDefinitionPtr GetSourceDefinition(const std::string&) override { return nullptr; }
  types::SourceDefinitionMap GetSourceDefinitions(const types::TreelikeQuery&) override { return {}; }
  void RegisterSourceDefinitionsCB(const std::string&, const types::TreelikeQuery&,
                                   types::SourceDefinitionsCallback) override {}
  std::string Root() override { return "/fake"; }
  Status Subscribe(const std::string&) override { return Ok(); }
  void Unsubscribe(const std::string&) override {}
};

struct FakeTelemetryReceiver : types::TelemetryReceiver {
  bool IsReceiver() override { return true; }
  Status Subscribe(const Context&, const std::string&, const types::TarvoURI&, types::TelemetryCallback) override {
    return Ok();
  }
  void UnsubscribeAll(const std::string&) override {}
};

struct FakeTelemetrySender : types::TelemetrySender {
  Status Send(std::shared_ptr<types::TelemetryMessage>) override { return Ok(); }
  std::string UID() override { return "fake"; }
};

struct FakeControllable : types::Controllable {
  Status HandleControl(std::shared_ptr<types::ControlMessage>, types::ControlAckCallback) override { return Ok(); }
  std::string Root() override { return "/fake"; }
};

// Supplies Start and Stop to the two sender fakes below, which then only have to fill in the
// sending interface itself.
struct FakeV1Component : types::v1::DefaultComponent {
  Status Start(const Context&) override { return Ok(); }
  Status Stop() override { return Ok(); }
};

struct FakeControlSender : FakeV1Component, types::ControlSender {
  std::vector<types::TarvoURI> GetEndpoints() override { return {}; }
  Status Send(std::shared_ptr<types::ControlMessage>) override { return Ok(); }
  Status SendWithAck(std::shared_ptr<types::ControlMessage>, types::ControlAckCallback) override { return Ok(); }
};

struct FakeCallable : types::Callable {
  std::optional<types::CallableDefinitionPtr> GetCallableDefinition(const std::string&) override {
    return std::nullopt;
  }
  types::CallableDefinitions GetCallableDefinitions(const types::TreelikeQuery&) override { return {}; }
  Result<types::CallableResponseQueue> HandleCall(const Context&, std::shared_ptr<types::CallableRequest>) override {
    return Fail("fake");
  }
  void RegisterServiceDefinitionsCB(const std::string&, const types::TreelikeQuery&,
                                    types::ServiceDefinitionsCallback) override {}
  std::string Root() override { return "/fake"; }
};

struct FakeServiceSender : FakeV1Component, types::ServiceSender {
  Result<types::CallableResponseQueue> Call(const Context&, std::shared_ptr<types::CallableRequest>) override {
    return Fail("fake");
  }
  std::vector<types::TarvoURI> GetEndpoints() override { return {}; }
};

struct FakeNetworker : networker::Networker {
  std::shared_ptr<types::ComponentName> ComponentName() override { return nullptr; }
  networker::NetworkerStats Stats(time::TimePoint) override { return {}; }
};

struct FakeGRPCNetworker : networker::GRPCNetworker {
  std::shared_ptr<types::ComponentName> ComponentName() override { return nullptr; }
  networker::GRPCStats GRPCStats(time::TimePoint) override { return {}; }
};

struct FakePublisher : instrumentation::Publisher {
  void PublishInstrumentation(const instrumentation::EndpointPtr&, const instrumentation::Value&) override {}
};

struct FakeTenantLogger : tenant_logger::TenantLogger {
  void AddRootHook(logging::Hook) override {}
  logging::Logger Root() override { return logging::Nop(); }
};

struct FakeAuther : auth::Auther {
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return Fail("none"); }
  void RefreshTokenCB(auth::TokenRefresher) override {}
};

struct FakeConfigManager : config::ConfigManager {
  using config::ConfigManager::NewConfigGroup;
  // An override hides the other functions of the same name in the base class; the
  // using-declaration above keeps the inherited NewConfigGroup functions callable on the fake too.
  Result<std::shared_ptr<config::ConfigGroup>> NewConfigGroup(const Context&, std::string_view,
                                                              std::vector<config::ConfigGroupOption>) override {
    return Fail("fake");
  }
};

struct FakeComponentManager : types::ComponentManager {
  std::map<std::string, types::ManagedConfigDiagnosticInfo> GetComponentsStatus() override { return {}; }
  std::map<std::string, types::DefinitionInfo> GetSchemas() override { return {}; }
};

// Only its identity matters: the tests register it and compare pointers, and set no expectations
// on it. They wrap it in NiceMock, which keeps calls without an expectation from printing
// warnings.
class MockConfig : public types::Config {
 public:
  MOCK_METHOD(bool, Bool, (std::string_view), (override));
  MOCK_METHOD(bool, Exists, (std::string_view), (override));
  MOCK_METHOD(double, Float64, (std::string_view), (override));
  MOCK_METHOD(nlohmann::json, Get, (std::string_view), (override));
  MOCK_METHOD(int, Int, (std::string_view), (override));
  MOCK_METHOD(std::int64_t, Int64, (std::string_view), (override));
  MOCK_METHOD(std::vector<std::string>, MapKeys, (std::string_view), (override));
  MOCK_METHOD(Status, Persist, (), (override));
  MOCK_METHOD(Status, Replace, (std::string_view, const nlohmann::json&), (override));
  MOCK_METHOD(Status, Set, (std::string_view, const nlohmann::json&), (override));
  MOCK_METHOD(std::string, String, (std::string_view), (override));
  using StringMapResult = std::map<std::string, std::string>;
  // The result type needs the alias above because the comma in std::map<std::string, std::string>
  // would be taken as a separator of macro arguments.
  MOCK_METHOD(StringMapResult, StringMap, (std::string_view), (override));
  MOCK_METHOD(Status, Unmarshal, (std::string_view, const types::ConfigDecoder&), (override));
  MOCK_METHOD(Status, UnmarshalConfigItems, (const types::ConfigDecoder&), (override));
};

// A value with the capabilities of the subscription manager and of a
// component with telemetry sources, control handlers and services.
struct MultiCapability : FakeSubber, FakeAdvertiser, FakeSourcer, FakeControllable, FakeCallable {
  // Sourcer, Controllable and Callable each bring a Root through their fakes. This one function
  // overrides all three, so the value reports the same root whichever interface it is seen
  // through.
  std::string Root() override { return "/multi"; }
};

// ---------------------------------------------------------------------------
// Fixture: the agent's store and what it logged.

struct AgentStore {
  // Has to stay above ctx: members are initialised in the order of declaration, and the
  // initialiser of ctx already uses this output.
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // The level is set to trace so that nothing the store logs is filtered out. A test that finds no
  // lines has therefore shown that the store wrote nothing at any level.
  Context ctx = ContextWithRegistry(
      Context::Background(),
      std::make_shared<logging::Logger>(logging::Nop().with_output(out).with_level(logging::Severity::kTrace)));

  AgentStore() {
    // The default component scope, as start-up fills it: the transfer proxy's
    // fallback looks the caller's logger and name up there.
    Register(ctx, types::NewComponentName("root", "root"));
    // This logger is an entry in the component scope for callers to look up. It is separate from
    // the one given to ContextWithRegistry, so what is written to it does not show up in out.
    Register(ctx, std::make_shared<logging::Logger>(logging::Nop()));
  }

  std::vector<nlohmann::json> lines() const { return tarvo::testing::LogEntries(*out); }
};

// True when the sequence hands over the object.
template <class T, class V>
bool Contains(const dependency::group::Sequence<T>& seq, const std::shared_ptr<V>& value) {
  // The member and the value are compared as T pointers. In a value with several bases, such as
  // MultiCapability, each interface sits at its own address, so the value must be converted to T
  // before the addresses can be equal. The walk continues after a match.
  bool found = false;
  seq([&](const std::shared_ptr<T>& member) {
    found = found || member.get() == static_cast<T*>(value.get());
    return true;
  });
  return found;
}

// Walks the sequence to its end: the callback returns true to ask for the next member, so two
// registered senders give 2 and an empty group gives 0.
template <class T>
std::size_t Count(const dependency::group::Sequence<T>& seq) {
  std::size_t n = 0;
  seq([&](const std::shared_ptr<T>&) {
    ++n;
    return true;
  });
  return n;
}

// ---------------------------------------------------------------------------
// Set-up

// Whether each proxy's provider answered a call: one probe per proxied type.
struct ProxyProbe {
  // Serves only as the label of the failure trace; nothing is looked up by it.
  const char* key;
  std::function<std::shared_ptr<void>(const Context& ctx)> register_fake;  // registers and returns the fake
  // Makes one call through the proxy and tells whether the fake got it. A null fake stands for the
  // time before any registration; the probes that count calls must then still make the call and
  // answer false.
  std::function<bool(const Context& ctx, const std::shared_ptr<void>& fake)> answered;
};

// One row for each of the 14 proxied key types. A proxy added to the set-up needs a row here, or
// the forwarding test passes without having tried it.
std::vector<ProxyProbe> ProxyProbes() {
  // Takes a factory, not an object, so that each registration gets a fresh fake. Register is
  // called while the pointer still has the fake's own type, because its casts start from the
  // static type; only then is the type erased to void. A probe that casts back must name exactly
  // that fake type.
  auto reg = [](auto fake) {
    return [fake](const Context& ctx) {
      auto value = fake();
      Register(ctx, value);
      return std::static_pointer_cast<void>(value);
    };
  };
  // A row can judge by the result where the fake's answer differs from that of an empty proxy. The
  // routers that return nothing, and those whose own failure must be told apart, need a call count
  // or an error text instead.
  return {
      {"Commandable", reg([] { return std::make_shared<FakeCommandable>(); }),
       [](const Context& ctx, const auto&) { return Get<types::Commandable>(ctx)->CmdStatus("tx"); }},
      {"TelemetryAdvertiser", reg([] { return std::make_shared<FakeAdvertiser>(); }),
       [](const Context& ctx, const auto&) { return !Get<types::TelemetryAdvertiser>(ctx)->AdvertisedTopics().empty(); }},
      {"Subber", reg([] { return std::make_shared<FakeSubber>(); }),
       [](const Context& ctx, const auto&) { return Get<types::Subber>(ctx)->IsSubscribed("s", "r"); }},
      {"Resetter", reg([] { return std::make_shared<FakeResetter>(); }),
       [](const Context& ctx, const auto&) { return Get<types::Resetter>(ctx)->ResetComponent("x").has_value(); }},
      {"SpotGraphProvider", reg([] { return std::make_shared<FakeSpotGraphProvider>(); }),
       [](const Context& ctx, const auto&) { return Get<types::SpotGraphProvider>(ctx)->ClearGraph(ctx).has_value(); }},
      {"Instrumentation", reg([] { return std::make_shared<FakeInstrumentation>(); }),
       [](const Context& ctx, const auto&) {
         // With the fake the schema is "fake" and the row answers true; with the no-op default it
         // is empty and the row answers false.
         return Get<instrumentation::Instrumentation>(ctx)->Endpoint("t")->Schema("") == "fake";
       }},
      {"TransferManager", reg([] { return std::make_shared<FakeTransferManager>(); }),
       [](const Context& ctx, const auto&) {
         // Forwarded, the call comes back as the error "fake manager" and the row answers true.
         // Without a provider an item comes back; the row waits for it, for five seconds at most,
         // and then answers false.
         auto item = Get<transfer_manager::TransferManager>(ctx)->Enqueue(
             ctx, "id", transfer_manager::NewTransferCharacteristics("upload"), {}, {});
         if (item) {
           item.value()->Done().wait_for(5s);  // the fallback run; let it finish
         }
         return !item.has_value() && item.error().what() == "fake manager";
       }},
      {"RobotStatusManager", reg([] { return std::make_shared<FakeRobotStatusManager>(); }),
       [](const Context& ctx, const auto&) {
         return Get<types::RobotStatusManager>(ctx)->GetRobotStatus()->Health() == types::RobotHealthNormal;
       }},
      {"InwardTelemetryRouter", reg([] { return std::make_shared<FakeInwardTelemetryRouter>(); }),
       [](const Context& ctx, const std::shared_ptr<void>& fake) {
         // The cast back from void is valid because the row above registered exactly this type and
         // erased it from there.
         auto f = std::static_pointer_cast<FakeInwardTelemetryRouter>(fake);
         // The count is read before each call because the same fake is asked again later. While
         // registered it goes from 0 to 1, which is an answer; after the run has ended it stays
         // where it was, so the comparison with before fails as it should.
         int before = f == nullptr ? 0 : f->calls.load();
         Get<types::InwardTelemetryRouter>(ctx)->UnsubscribeAll("s");
         return f != nullptr && f->calls.load() > before;
       }},
      {"OutwardTelemetryRouter", reg([] { return std::make_shared<FakeOutwardTelemetryRouter>(); }),
       [](const Context& ctx, const std::shared_ptr<void>& fake) {
         auto f = std::static_pointer_cast<FakeOutwardTelemetryRouter>(fake);
         int before = f == nullptr ? 0 : f->calls.load();
         Get<types::OutwardTelemetryRouter>(ctx)->RouteMessage(nullptr);
         return f != nullptr && f->calls.load() > before;
       }},
      {"InwardServiceRouter", reg([] { return std::make_shared<FakeInwardServiceRouter>(); }),
       [](const Context& ctx, const auto&) {
         // A null request is enough, as the fake fails without looking at it, and an empty proxy
         // has to cope with it as well.
         auto r = Get<types::InwardServiceRouter>(ctx)->RouteInward(ctx, nullptr);
         return !r && r.error().what() == "fake";
       }},
      {"OutwardServiceRouter", reg([] { return std::make_shared<FakeOutwardServiceRouter>(); }),
       [](const Context& ctx, const auto&) {
         auto r = Get<types::OutwardServiceRouter>(ctx)->RouteOutward(ctx, nullptr);
         return !r && r.error().what() == "fake";
       }},
      {"InwardControlRouter", reg([] { return std::make_shared<FakeInwardControlRouter>(); }),
       [](const Context& ctx, const std::shared_ptr<void>& fake) {
         auto f = std::static_pointer_cast<FakeInwardControlRouter>(fake);
         int before = f == nullptr ? 0 : f->calls.load();
         // Made even when no fake exists yet, so the probe also shows that the proxy takes the
         // call with no provider behind it.
         Get<types::InwardControlRouter>(ctx)->RouteInward(nullptr, {});
         return f != nullptr && f->calls.load() > before;
       }},
      {"OutwardControlRouter", reg([] { return std::make_shared<FakeOutwardControlRouter>(); }),
       [](const Context& ctx, const std::shared_ptr<void>& fake) {
         auto f = std::static_pointer_cast<FakeOutwardControlRouter>(fake);
         int before = f == nullptr ? 0 : f->calls.load();
         Get<types::OutwardControlRouter>(ctx)->RouteOutward(nullptr, {});
         return f != nullptr && f->calls.load() > before;
       }},
  };
}

// The entry under T must be the proxy object itself. If Register had stored a provider directly
// under the key, the cast would give null, so this also detects a proxy that was overwritten.
template <class T>
bool HoldsProxy(const Context& ctx) {
  return std::dynamic_pointer_cast<proxies::Proxy<T>>(Get<T>(ctx)) != nullptr;
}

// Looks up the 14 proxies and 10 groups one by one, without going through Register for any of
// them, so a key dropped from the set-up is named by the line that fails.
TEST(RegistrySetup, FreshStoreHoldsEveryProxyAndEmptyGroup) {
  AgentStore s;
  EXPECT_TRUE(HoldsProxy<types::Commandable>(s.ctx));
  EXPECT_TRUE(HoldsProxy<types::Subber>(s.ctx));
  EXPECT_TRUE(HoldsProxy<types::Resetter>(s.ctx));
  EXPECT_TRUE(HoldsProxy<types::SpotGraphProvider>(s.ctx));
  EXPECT_TRUE(HoldsProxy<instrumentation::Instrumentation>(s.ctx));
  EXPECT_TRUE(HoldsProxy<types::RobotStatusManager>(s.ctx));
  EXPECT_TRUE(HoldsProxy<types::InwardTelemetryRouter>(s.ctx));
  EXPECT_TRUE(HoldsProxy<types::OutwardTelemetryRouter>(s.ctx));
  EXPECT_TRUE(HoldsProxy<types::InwardServiceRouter>(s.ctx));
  EXPECT_TRUE(HoldsProxy<types::OutwardServiceRouter>(s.ctx));
  EXPECT_TRUE(HoldsProxy<types::InwardControlRouter>(s.ctx));
  EXPECT_TRUE(HoldsProxy<types::OutwardControlRouter>(s.ctx));
  EXPECT_TRUE(HoldsProxy<types::TelemetryAdvertiser>(s.ctx));
  EXPECT_TRUE(HoldsProxy<transfer_manager::TransferManager>(s.ctx));

  EXPECT_EQ(Count(GetAll<types::Sourcer>(s.ctx)), 0u);
  EXPECT_EQ(Count(GetAll<types::TelemetrySender>(s.ctx)), 0u);
  EXPECT_EQ(Count(GetAll<types::TelemetryReceiver>(s.ctx)), 0u);
  EXPECT_EQ(Count(GetAll<types::Controllable>(s.ctx)), 0u);
  EXPECT_EQ(Count(GetAll<types::ControlSender>(s.ctx)), 0u);
  EXPECT_EQ(Count(GetAll<types::Callable>(s.ctx)), 0u);
  EXPECT_EQ(Count(GetAll<types::ServiceSender>(s.ctx)), 0u);
  EXPECT_EQ(Count(GetAll<networker::Networker>(s.ctx)), 0u);
  EXPECT_EQ(Count(GetAll<networker::GRPCNetworker>(s.ctx)), 0u);
  EXPECT_EQ(Count(GetAll<instrumentation::Publisher>(s.ctx)), 0u);
  // A lookup of a missing entry logs "item not in registry", so silence here confirms that each
  // lookup above found its entry.
  EXPECT_TRUE(s.out->lines().empty());
}

// Asks each proxy four times: before a provider exists, during the run from the tenant's context
// and from an inherited one, and after the run. The expected answers are false, true, true, false.
TEST(RegistrySetup, ProxiesAnswerWithoutProviderThenForwardForTheRegistrationsLifetime) {
  for (const auto& probe : ProxyProbes()) {
    SCOPED_TRACE(probe.key);
    // A new store for each row, so that a provider from one row cannot answer for the next.
    AgentStore s;
    // Taken before any provider exists; the same object serves afterwards.
    EXPECT_FALSE(probe.answered(s.ctx, nullptr));
    // Derived from the store's context, so it carries the same store but can end alone. Ending it
    // must withdraw the provider and leave the proxy usable through s.ctx.
    auto [run, end_run] = WithCancel(s.ctx);
    auto fake = probe.register_fake(run);
    EXPECT_TRUE(probe.answered(s.ctx, fake));
    // Through a component's inherited context too.
    EXPECT_TRUE(probe.answered(Inherit(s.ctx), fake));
    end_run();
    // The same fake is passed again, so the counting rows check that its count no longer moves,
    // not merely that some fake is absent.
    EXPECT_FALSE(probe.answered(s.ctx, fake));
  }
}

// The default endpoint repeats the topic it was asked for and has an empty schema. The
// Instrumentation row above depends on that empty schema to see that no provider answered.
TEST(RegistrySetup, InstrumentationProxyDefaultsToNoop) {
  AgentStore s;
  auto endpoint = Get<instrumentation::Instrumentation>(s.ctx)->Endpoint("commands/x/healthy");
  EXPECT_EQ(endpoint->Topic(), "commands/x/healthy");
  EXPECT_EQ(endpoint->Schema("/robot/agent"), "");
}

// Two tenants in one process must not see each other's providers or entries, so the set-up has to
// build new proxies for each store and not hand out common ones.
TEST(RegistrySetup, StoresShareNothing) {
  AgentStore a;
  AgentStore b;
  EXPECT_NE(Get<types::Commandable>(a.ctx), Get<types::Commandable>(b.ctx));
  Register(a.ctx, std::make_shared<FakeCommandable>());
  Register(a.ctx, types::NewHost("1", "2", "3"));
  EXPECT_TRUE(Get<types::Commandable>(a.ctx)->CmdStatus("tx"));
  EXPECT_FALSE(Get<types::Commandable>(b.ctx)->CmdStatus("tx"));
  // Asks the store directly, which gives null for an entry it lacks.
  EXPECT_EQ(GetFromRegistry<types::Host>(*dependency::FromContext(b.ctx)), nullptr);
}

// ---------------------------------------------------------------------------
// Routing

// One group key type: registering a fake makes it a member for the
// registration's lifetime.
struct GroupProbe {
  const char* key;
  // Registers a fake through the first context and returns a check that reads through the second.
  // The two are separate because the check is repeated after the registration context has ended.
  std::function<std::function<bool()>(const Context& reg_ctx, const Context& read_ctx)> run;
};

// T is the key type whose group is read, and Fake is the type registered. Register is never told
// T, so membership proves that routing found the interface by itself.
template <class T, class Fake>
GroupProbe MakeGroupProbe(const char* key) {
  return {key, [](const Context& reg_ctx, const Context& read_ctx) {
            auto fake = std::make_shared<Fake>();
            Register(reg_ctx, fake);
            // The check keeps its own reference to the fake. The object thus stays alive after the
            // run, its address cannot be reused by another member, and only leaving the group can
            // turn the answer to false.
            return std::function<bool()>([fake, read_ctx] { return Contains(GetAll<T>(read_ctx), fake); });
          }};
}

// Registers from a component's inherited context and reads from the tenant's own. The member must
// be visible there, since groups live in the tenant scope, and must go when the component's run
// ends.
TEST(RegistryRouting, GroupMembersLeaveWithTheirRegistrationContext) {
  const std::vector<GroupProbe> probes = {
      MakeGroupProbe<types::Sourcer, FakeSourcer>("Sourcer"),
      MakeGroupProbe<types::TelemetryReceiver, FakeTelemetryReceiver>("TelemetryReceiver"),
      MakeGroupProbe<types::TelemetrySender, FakeTelemetrySender>("TelemetrySender"),
      MakeGroupProbe<types::Controllable, FakeControllable>("Controllable"),
      MakeGroupProbe<types::ControlSender, FakeControlSender>("ControlSender"),
      MakeGroupProbe<types::Callable, FakeCallable>("Callable"),
      MakeGroupProbe<types::ServiceSender, FakeServiceSender>("ServiceSender"),
      MakeGroupProbe<networker::Networker, FakeNetworker>("Networker"),
      MakeGroupProbe<networker::GRPCNetworker, FakeGRPCNetworker>("GRPCNetworker"),
      MakeGroupProbe<instrumentation::Publisher, FakePublisher>("Publisher"),
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.key);
    AgentStore s;
    auto [run, end_run] = WithCancel(Inherit(s.ctx));
    auto member = probe.run(run, s.ctx);
    EXPECT_TRUE(member());
    end_run();
    EXPECT_FALSE(member());
    // The group of each fake was found both when joining and when reading; a miss would have left
    // an error line.
    EXPECT_TRUE(s.out->lines().empty());
  }
}

// One scoped key type: where the value is visible after registering it
// through a component's inherited context.
struct ScopedProbe {
  const char* key;
  bool tenant;  // else component scope
  // Registers through the component context and reports who then finds that very object. The
  // sibling is a second context inherited from the same tenant.
  std::function<std::pair<bool, bool>(const Context& component, const Context& sibling)> run;  // {in component, in sibling}
};

// The factory returns a pointer to T itself, so Register sees T as the static type. The logger and
// ComponentConfig rows need this, because those keys accept only the exact type. T is written out
// in each row since it cannot be deduced from a lambda.
template <class T>
ScopedProbe MakeScopedProbe(const char* key, bool tenant, std::function<std::shared_ptr<T>()> make) {
  return {key, tenant, [make](const Context& component, const Context& sibling) {
            auto value = make();
            Register(component, value);
            auto seen = [&](const Context& ctx) {
              // Compares identity, not presence: a sibling may well find a logger or a name that
              // start-up registered, and that must not count as seeing the new one.
              return GetFromRegistry<T>(*dependency::FromContext(ctx)) == value;
            };
            return std::pair{seen(component), seen(sibling)};
          }};
}

// Ten rows expect the tenant scope and three the component scope. RobotAuth has a test of its own
// further down because it is stored under two keys.
TEST(RegistryRouting, ScopedValuesLandInTheirScope) {
  const std::vector<ScopedProbe> probes = {
      MakeScopedProbe<tenant_logger::TenantLogger>("TenantLogger", true,
                                                   [] { return std::make_shared<FakeTenantLogger>(); }),
      MakeScopedProbe<auth::Auther>("Auther", true, [] { return std::make_shared<FakeAuther>(); }),
      MakeScopedProbe<config::ConfigManager>("ConfigManager", true,
                                             [] { return std::make_shared<FakeConfigManager>(); }),
      MakeScopedProbe<types::PlatformURI>("PlatformURI", true,
                                          [] { return types::NewPlatformURI("a.example", "b", "c", "d").value(); }),
      MakeScopedProbe<types::ComponentManager>("ComponentManager", true,
                                               [] { return std::make_shared<FakeComponentManager>(); }),
      MakeScopedProbe<types::Config>("Config", true, [] { return std::make_shared<NiceMock<MockConfig>>(); }),
      MakeScopedProbe<types::Paths>("Paths", true, [] { return types::NewPaths("/c", "/k", "/t"); }),
      MakeScopedProbe<types::TarvoURIBuilder>(
          "TarvoURIBuilder", true,
          [] { return std::shared_ptr<types::TarvoURIBuilder>(types::NewTarvoURIBuilder({.Project = "p"})); }),
      MakeScopedProbe<types::Tenant>("Tenant", true, [] { return types::NewTenant("p", "c", ""); }),
      MakeScopedProbe<types::Host>("Host", true, [] { return types::NewHost("1.0", "b", "r"); }),
      MakeScopedProbe<logging::Logger>("logger", false,
                                       [] { return std::make_shared<logging::Logger>(logging::Nop()); }),
      MakeScopedProbe<types::ComponentConfig>("ComponentConfig", false,
                                              [] { return std::make_shared<types::ComponentConfig>(); }),
      MakeScopedProbe<types::ComponentName>("ComponentName", false,
                                            [] { return types::NewComponentName("files", "files"); }),
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.key);
    AgentStore s;
    // Two separate calls to Inherit give two component scopes above one tenant scope, which is
    // what makes sharing and privacy distinguishable.
    auto [in_component, in_sibling] = probe.run(Inherit(s.ctx), Inherit(s.ctx));
    EXPECT_TRUE(in_component);
    // Tenant entries must appear in the sibling and component entries must not. The Host row
    // expects true in both places; the ComponentName row expects true and then false.
    EXPECT_EQ(in_sibling, probe.tenant);
    // At most the sibling's lookup of an entry it lacks was logged.
    for (const auto& line : s.lines()) {
      // Other messages, such as a missing proxy or group, would mean that a scoped value had been
      // routed to the wrong kind of destination.
      EXPECT_EQ(line["msg"], "item not in registry");
    }
  }
}

// Only proxies and groups are handed the lifetime context; Route stores scoped entries without it.
// The host therefore stays after end_run, until another one replaces it.
TEST(RegistryRouting, ScopedValuesIgnoreTheRegistrationLifetime) {
  AgentStore s;
  auto [run, end_run] = WithCancel(s.ctx);
  auto host = types::NewHost("1.0", "b", "r");
  Register(run, host);
  end_run();
  EXPECT_EQ(Get<types::Host>(s.ctx), host);
}

// Registers one object once and expects two proxies and three groups to receive it. It then checks
// that a single cancel undoes all five, since they share the lifetime context made for that
// registration.
TEST(RegistryRouting, OneValueReachesEveryDestinationItImplements) {
  AgentStore s;
  auto [run, end_run] = WithCancel(Inherit(s.ctx));
  auto multi = std::make_shared<MultiCapability>();
  Register(run, multi);

  EXPECT_TRUE(Get<types::Subber>(s.ctx)->IsSubscribed("s", "r"));
  EXPECT_EQ(Get<types::TelemetryAdvertiser>(s.ctx)->AdvertisedTopics().size(), 1u);
  EXPECT_TRUE(Contains(GetAll<types::Sourcer>(s.ctx), multi));
  EXPECT_TRUE(Contains(GetAll<types::Controllable>(s.ctx), multi));
  EXPECT_TRUE(Contains(GetAll<types::Callable>(s.ctx), multi));
  // MultiCapability has no sending interface, so its cast gives null and Route skips that group.
  EXPECT_EQ(Count(GetAll<types::TelemetrySender>(s.ctx)), 0u);
  // Nothing is stored under a proxied or group key type.
  EXPECT_TRUE(HoldsProxy<types::Subber>(s.ctx));
  EXPECT_TRUE(HoldsProxy<types::TelemetryAdvertiser>(s.ctx));

  // The end of the run withdraws it from every proxy and group at once.
  end_run();
  EXPECT_FALSE(Get<types::Subber>(s.ctx)->IsSubscribed("s", "r"));
  EXPECT_TRUE(Get<types::TelemetryAdvertiser>(s.ctx)->AdvertisedTopics().empty());
  EXPECT_EQ(Count(GetAll<types::Sourcer>(s.ctx)), 0u);
  EXPECT_EQ(Count(GetAll<types::Controllable>(s.ctx)), 0u);
  EXPECT_EQ(Count(GetAll<types::Callable>(s.ctx)), 0u);
  EXPECT_TRUE(s.out->lines().empty());
}

// Covers a value that goes to two kinds of destination: stored as itself in the tenant scope, and
// placed behind the Resetter proxy.
TEST(RegistryRouting, AComponentManagerIsBothEntryAndResetter) {
  struct Manager : FakeComponentManager, FakeResetter {};
  AgentStore s;
  auto manager = std::make_shared<Manager>();
  Register(s.ctx, manager);
  // The lookup returns the ComponentManager part of the object, so the expected address is taken
  // after the same conversion.
  EXPECT_EQ(Get<types::ComponentManager>(s.ctx).get(), static_cast<types::ComponentManager*>(manager.get()));
  EXPECT_TRUE(Get<types::Resetter>(s.ctx)->ResetComponent("x").has_value());
}

// The same repeated registration has three outcomes: a proxy forwards to the newest provider, a
// scoped entry is replaced, and a group keeps both.
TEST(RegistryRouting, SecondValuesReplaceOrAdd) {
  AgentStore s;
  // Proxy: the later registration becomes the target.
  auto first = std::make_shared<FakeOutwardTelemetryRouter>();
  auto second = std::make_shared<FakeOutwardTelemetryRouter>();
  Register(s.ctx, first);
  Register(s.ctx, second);
  Get<types::OutwardTelemetryRouter>(s.ctx)->RouteMessage(nullptr);
  // One call was made, so counts of 0 and 1 show that it went to the later router only and was not
  // sent to both.
  EXPECT_EQ(first->calls.load(), 0);
  EXPECT_EQ(second->calls.load(), 1);

  // Tenant scope: replaced.
  auto paths_a = types::NewPaths("/a", "", "");
  auto paths_b = types::NewPaths("/b", "", "");
  Register(s.ctx, paths_a);
  Register(s.ctx, paths_b);
  EXPECT_EQ(Get<types::Paths>(s.ctx)->Config(), "/b");

  // Group: one more member.
  Register(s.ctx, std::make_shared<FakeTelemetrySender>());
  Register(s.ctx, std::make_shared<FakeTelemetrySender>());
  EXPECT_EQ(Count(GetAll<types::TelemetrySender>(s.ctx)), 2u);
}

// Contrasts the two scopes on one pair of components. The name registered by one leaves its
// sibling and the tenant with "root:root", while the config registered by that same component is
// visible to both.
TEST(RegistryRouting, ComponentNameIsPrivateConfigIsShared) {
  AgentStore s;
  Context component = Inherit(s.ctx);
  Context sibling = Inherit(s.ctx);
  Register(component, types::NewComponentName("files", "files"));
  EXPECT_EQ(Get<types::ComponentName>(component)->String(), "files:files");
  EXPECT_EQ(Get<types::ComponentName>(sibling)->String(), "root:root");
  EXPECT_EQ(Get<types::ComponentName>(s.ctx)->String(), "root:root");

  auto config = std::make_shared<NiceMock<MockConfig>>();
  Register(component, config);
  EXPECT_EQ(Get<types::Config>(sibling), config);
  EXPECT_EQ(Get<types::Config>(s.ctx), config);
}

TEST(RegistryRouting, ConcreteRecordsMatchByExactType) {
  // A record type derived from the logger is not the logger.
  struct DerivedLogger : logging::Logger {};
  AgentStore s;
  Context component = Inherit(s.ctx);
  auto root_logger = Get<logging::Logger>(component);
  Register(component, std::make_shared<DerivedLogger>());
  // Exactly compares static types, so the derived pointer gives null for the logger key. An
  // ordinary upcast would have matched and replaced the component's logger here.
  EXPECT_EQ(Get<logging::Logger>(component), root_logger);
  auto own = std::make_shared<logging::Logger>(logging::Nop());
  Register(component, own);
  EXPECT_EQ(Get<logging::Logger>(component), own);
  // The component's own logger hides the start-up one for that component alone; the tenant's
  // context still finds the original.
  EXPECT_EQ(Get<logging::Logger>(s.ctx), root_logger);
}

TEST(RegistryRouting, TheRobotAuthIsStoredUnderItsOwnTypeAndAsAuther) {
  // The identity holder keeps the context it is made with; a store of its
  // own keeps it out of the agent's store it is registered in.
  auto holder_store = std::make_shared<dependency::Registry>(nullptr);
  // The holder is created from a context whose store contains just this logger.
  dependency::Register(*holder_store, std::make_shared<logging::Logger>(logging::Nop()), dependency::ComponentScope);
  auto robot_auth = auth::NewRobotAuth(dependency::WithRegistry(Context::Background(), holder_store));

  AgentStore s;
  Register(s.ctx, robot_auth);
  // Found under its own type because the pointer was registered as RobotAuth. That type is only
  // declared in the registry's header, so code registering it must include the full definition, or
  // the conversion to Auther is not visible to the compiler.
  EXPECT_EQ(Get<auth::RobotAuth>(s.ctx), robot_auth);
  EXPECT_EQ(Get<auth::Auther>(s.ctx).get(), static_cast<auth::Auther*>(robot_auth.get()));
  EXPECT_EQ(Get<auth::RobotAuth>(Inherit(s.ctx)), robot_auth);  // tenant scope

  // The record matches by exact type: registered as its interface it is
  // only the Auther.
  AgentStore t;
  Register(t.ctx, std::shared_ptr<auth::Auther>(robot_auth));
  EXPECT_EQ(Get<auth::Auther>(t.ctx).get(), static_cast<auth::Auther*>(robot_auth.get()));
  // The object is a RobotAuth at run time, but the pointer was registered as an Auther. The flag
  // for the concrete record is decided at compile time from the pointer's type, so it stays false
  // and only the interface key is filled.
  EXPECT_EQ(GetFromRegistry<auth::RobotAuth>(*dependency::FromContext(t.ctx)), nullptr);
}

TEST(RegistryRouting, ValuesWithoutDestinationChangeNothing) {
  AgentStore s;
  // An int is neither convertible to an interface nor polymorphic, so each cast yields null at
  // compile time and Route finds nothing to do.
  Register(s.ctx, std::make_shared<int>(3));
  Register(s.ctx, std::make_shared<std::string>("text"));
  // A null pointer is turned away before its dynamic type is read, which would need an object to
  // look at.
  Register(s.ctx, std::shared_ptr<FakeCommandable>());  // null
  EXPECT_FALSE(Get<types::Commandable>(s.ctx)->CmdStatus("tx"));
  EXPECT_TRUE(s.out->lines().empty());

  // A context without a store: nothing happens and nothing is reported.
  auto commandable = std::make_shared<FakeCommandable>();
  Register(Context::Background(), commandable);
  Register(Context::Background(), types::NewHost("1", "2", "3"));
  // During the call the count rises because the pointer is passed by value and moved into the
  // registration record. That record dies when Register returns, so a count of 1 proves that
  // nobody kept the value.
  EXPECT_EQ(commandable.use_count(), 1);
}

// The link to an ended context runs its callback at once, so the lifetime context has already
// ended when the proxy and the group receive it. The registration is accepted quietly and nothing
// becomes reachable.
TEST(RegistryRouting, RegistrationWithAnEndedContextJoinsNothingLive) {
  AgentStore s;
  auto [ended, end] = WithCancel(s.ctx);
  end();
  Register(ended, std::make_shared<FakeCommandable>());
  Register(ended, std::make_shared<FakeTelemetrySender>());
  EXPECT_FALSE(Get<types::Commandable>(s.ctx)->CmdStatus("tx"));
  EXPECT_EQ(Count(GetAll<types::TelemetrySender>(s.ctx)), 0u);
}

TEST(RegistryRouting, RegistrationLifetimeFollowsDeadlines) {
  // The deadline passes when the test says so, however slow the machine.
  core::ScopedManualClock clock;
  AgentStore s;
  // The clock above must be in place before this line, so that the 30 ms are measured on the
  // manual clock and not on real time.
  auto [run, end_run] = WithTimeout(s.ctx, 30ms);
  Register(run, std::make_shared<FakeCommandable>());
  EXPECT_TRUE(Get<types::Commandable>(s.ctx)->CmdStatus("tx"));
  // Advancing by exactly the timeout is enough to end the run. The provider's lifetime is a
  // separate context with a copy of that deadline, so both end at this step.
  clock.Advance(30ms);
  EXPECT_TRUE(run.done());
  EXPECT_FALSE(Get<types::Commandable>(s.ctx)->CmdStatus("tx"));
  end_run();
}

// Uses a store built by hand, without the set-up that adds proxies and groups, to check that a
// missing destination costs one routing step and not the whole registration.
TEST(RegistryRouting, StoreWithoutProxiesAndGroupsLogsAndGoesOn) {
  auto out = std::make_shared<logging::MemoryOutput>();
  auto store = std::make_shared<dependency::Registry>(
      std::make_shared<logging::Logger>(logging::Nop().with_output(out).with_level(logging::Severity::kTrace)));
  Context ctx = dependency::WithRegistry(Context::Background(), store);

  // A plain value under a proxied key is not a proxy.
  dependency::Register<types::Resetter>(*store, std::make_shared<FakeResetter>(), dependency::TenantScope);

  // Four destinations: Commandable has no entry, Resetter has an entry that is no proxy, the
  // TelemetrySender group is missing, and ComponentManager needs nothing prepared. The first three
  // must be reported and the last must still be stored.
  struct Everything : FakeCommandable, FakeResetter, FakeTelemetrySender, FakeComponentManager {};
  Register(ctx, std::make_shared<Everything>());
  // Routing went on past the failures: the tenant-scoped entry is stored.
  EXPECT_NE(GetFromRegistry<types::ComponentManager>(*store), nullptr);

  std::vector<std::string> messages;
  for (const auto& line : out->lines()) {
    auto j = nlohmann::json::parse(line);
    // These are configuration mistakes of the program and not normal traffic, so each line is
    // expected at error level.
    EXPECT_EQ(j["level"], "error");
    messages.push_back(j["msg"].get<std::string>() + " / " + j["type"].get<std::string>());
  }
  const std::string everything = dependency::TypeName<Everything>();
  // The order follows Route: Commandable, Resetter, then the sender group. A missing entry gives
  // two lines, one from the lookup naming the key and one from the routing naming the value's
  // type. Resetter gives only the second, since its lookup succeeds and the cast to a proxy fails.
  // That makes 2 + 1 + 2 = 5 lines.
  EXPECT_THAT(messages,
              ::testing::ElementsAre("item not in registry / " + dependency::TypeName<types::Commandable>(),
                                     "proxy doesn't exist for dependency type / " + everything,
                                     "proxy doesn't exist for dependency type / " + everything,
                                     "item not in registry / " +
                                         dependency::TypeName<dependency::group::Group<types::TelemetrySender>>(),
                                     "group doesn't exist for dependency type / " + everything));
}

// ---------------------------------------------------------------------------
// Lifetime of a tenant's store

// Everything the proxies remember for a component holds the component's
// context, which holds the store that holds the proxies. Once those contexts
// end, the proxies let go of them, also from the tasks that end with them
// (the watcher's pump, the fallback transfer), and the store is freed.
TEST(RegistryLifetime, AStoreIsFreedOnceTheContextsItsProxiesRememberHaveEnded) {
  // Weak pointers watch both stores without keeping them alive; an owning pointer here would make
  // the test wait for something it prevents itself.
  std::weak_ptr<dependency::Registry> agent_store;
  std::weak_ptr<dependency::Registry> component_store;
  // Declared outside the block so that the final state of the transfer can be read after the
  // stores are gone. Holding the item must not hold a store either.
  std::shared_ptr<transfer_manager::TransferItem> transfer;
  {
    // The root of all contexts in the block. The agent, component and run contexts are derived
    // from it, so ending it ends them too, and the run's own cancel is not needed.
    auto [root, end_root] = WithCancel(Context::Background());
    Context agent = ContextWithRegistry(root, std::make_shared<logging::Logger>(logging::Nop()));
    agent_store = dependency::FromContext(agent);
    Register(agent, types::NewComponentName("root", "root"));
    Register(agent, std::make_shared<logging::Logger>(logging::Nop()));

    Context component = Inherit(agent);
    component_store = dependency::FromContext(component);
    Register(component, types::NewComponentName("files", "files"));
    auto [run, end_run] = WithCancel(component);
    Register(run, std::make_shared<FakeRobotStatusManager>());
    Register(run, std::make_shared<MultiCapability>());

    // From here to the transfer, each call passes the run context to a proxy, so that the proxies
    // have as many reasons as possible to keep that context and, with it, the store.
    auto status = Get<types::RobotStatusManager>(run);
    status->ContributeHealth(run, "files")(types::RobotHealthNormal, "fine");
    auto watch = status->WatchRobotStatus(run);
    Get<types::TelemetryAdvertiser>(run)->AdvertiseTopic(run, "t", nullptr, {});
    auto inward = Get<types::InwardTelemetryRouter>(run);
    // Neither registered fake is an inward telemetry router, so the proxy itself must accept this
    // subscription. It is withdrawn right after, so that the removal path is covered as well.
    ASSERT_TRUE(inward->Subscribe(run, "files", types::TarvoURI{}, nullptr));
    inward->UnsubscribeAll("files");
    auto item = Get<transfer_manager::TransferManager>(run)->Enqueue(
        run, "upload", transfer_manager::NewTransferCharacteristics("upload"),
        [](const Context& ctx, const transfer_manager::TransferConstraints&, const std::any&,
           transfer_manager::TransferProgressFn) {
          // Blocks until the context ends, so the transfer cannot complete by itself first. What
          // ends it is the cancel below, which is why its final state has to be "cancelled".
          ctx.wait();
          return transfer_manager::TransferRunOutcome{};
        },
        {});
    ASSERT_TRUE(item);
    transfer = *item;
    // Called while the local contexts still exist; the end of the block then drops the test's own
    // references. From there on, only what the proxies and their tasks still hold could keep a
    // store alive.
    end_root();
  }
  // Polled, not checked once, because the watcher and the transfer end on their own and may let go
  // of their context slightly after the cancel.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return agent_store.expired() && component_store.expired(); }));
  EXPECT_TRUE(transfer->Done().done());
  EXPECT_EQ(transfer->State(), "cancelled");
}

// ---------------------------------------------------------------------------
// Concurrency

TEST(RegistryRouting, ManyComponentsRegisteringCallingAndLeaving) {
  // One tenant store is shared by two calling threads and six component threads. The components
  // perform 6 x 100 = 600 runs in total, each joining and leaving proxies and groups while the
  // callers use them.
  AgentStore s;
  constexpr int kComponents = 6;
  constexpr int kRuns = 100;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> callers;
    // The callers ignore most answers, as a provider may or may not be there at a given moment.
    // What they exercise is calling a proxy or walking a group while its providers change.
    for (int c = 0; c < 2; ++c) {
      callers.emplace_back([&] {
        while (!stop.load()) {
          Get<types::Subber>(s.ctx)->IsSubscribed("s", "r");
          Get<types::TelemetryAdvertiser>(s.ctx)->AdvertisedTopics();
          // A component thread ends its run before it starts the next one, so it has at most one
          // callable in the group. With six such threads, a seventh member would be one that
          // failed to leave.
          if (Count(GetAll<types::Callable>(s.ctx)) > static_cast<std::size_t>(kComponents)) {
            failures.fetch_add(1);
          }
          Get<types::OutwardTelemetryRouter>(s.ctx)->RouteMessage(nullptr);
        }
      });
    }
    std::vector<std::jthread> components;
    for (int c = 0; c < kComponents; ++c) {
      components.emplace_back([&, c] {
        for (int i = 0; i < kRuns; ++i) {
          Context component = Inherit(s.ctx);
          auto [run, end_run] = WithCancel(component);
          Register(run, types::NewComponentName("kind", std::to_string(c)));
          Register(run, std::make_shared<MultiCapability>());
          Register(run, std::make_shared<FakeOutwardTelemetryRouter>());
          // Reads back the name registered just before. Getting another thread's number would mean
          // that a component-scoped entry had leaked into the shared scope.
          if (Get<types::ComponentName>(run)->Name() != std::to_string(c)) {
            failures.fetch_add(1);
          }
          // The count is unpredictable here and is dropped; the point is to walk the group from
          // inside a component while others join and leave.
          Count(GetAll<types::Sourcer>(run));
          // Has to come before the next turn of the loop, because the limit checked by the callers
          // assumes one live run for each component.
          end_run();
        }
      });
    }
    // Destroying the jthreads joins them, so the components finish while the callers are still
    // active. Only then is stop set. The callers look at this flag and not at the stop token of
    // their thread, so leaving the block without setting it would wait for them forever.
    components.clear();
    stop.store(true);
  }
  EXPECT_EQ(failures.load(), 0);
  // Every run has ended: nobody is left in the groups or behind the proxies.
  EXPECT_EQ(Count(GetAll<types::Sourcer>(s.ctx)), 0u);
  // No polling is needed: each run was ended on its own thread before that thread was joined, and
  // a member is expected to be gone once the cancel returns.
  EXPECT_EQ(Count(GetAll<types::Callable>(s.ctx)), 0u);
  EXPECT_FALSE(Get<types::Subber>(s.ctx)->IsSubscribed("s", "r"));
  // Also shows that no lookup missed its proxy or group while the threads were racing.
  EXPECT_TRUE(s.out->lines().empty());
}

}  // namespace
}  // namespace tarvo::registry

