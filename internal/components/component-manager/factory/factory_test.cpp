#include "internal/components/component-manager/factory/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "corelib-shared/time/v1/clock.h"
#include "internal/shared/embedded-types/callable.h"
#include "internal/shared/embedded-types/sourcer.h"

#include "internal/components/component-manager/manager_test_util.h"

namespace tarvo::factory {
namespace {

using component_manager::testutil::CreateWorker;
using component_manager::testutil::FakePlugin;
using component_manager::testutil::Item;
using component_manager::testutil::Legacy;
using component_manager::testutil::Probe;
using component_manager::testutil::Tenant;
using component_manager::testutil::Worker;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A factory option that shortens the wait for the token.
FactoryOption WithTokenTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](factory& f) { f.timeout = timeout; };
}

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { Probe::Get().Reset(); }
  void TearDown() override { Probe::Get().Release(); }
  Tenant tenant;
};

TEST_F(FactoryTest, ErrorsKeepTheirTextAndAreRecognisedByKind) {
  const ErrorKind ErrOther("other kind");
  const Error cause(ErrOther, "process exited");

  const Error recoverable = NewRecoverableError(cause);
  EXPECT_EQ(recoverable.what(), "process exited");
  EXPECT_TRUE(recoverable.is(ErrRecoverableInstantiation));
  EXPECT_FALSE(recoverable.is(ErrOther));  // a test against the cause is false
  EXPECT_TRUE(Error("wrapped", recoverable).is(ErrRecoverableInstantiation));
  EXPECT_EQ(Error(ErrRecoverableInstantiation).what(), "recoverable instantiation error");

  const Error denied = NewPermissionsError(cause);
  EXPECT_EQ(denied.what(), "process exited");
  EXPECT_TRUE(denied.is(PermissionsError));
  EXPECT_TRUE(denied.is(ErrOther));  // unwrapping gives the cause
  EXPECT_TRUE(NewPermissionsError(Error("anything else")).is(PermissionsError));
  EXPECT_FALSE(cause.is(PermissionsError));
}

TEST_F(FactoryTest, InstanceNames) {
  auto plain = BaseFactory(CreateWorker);
  auto fixed = BaseFactory(CreateWorker, {WithName("diagnostics")});
  struct Case {
    const char* what;
    FactoryPtr factory;
    json settings;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"the setting name", plain, {{"name", "left"}}, "left"},
      {"an empty name setting", plain, {{"name", ""}}, ""},
      {"a name that is not text", plain, {{"name", 7}}, "worker"},
      {"no name setting", plain, json::object(), "worker"},
      {"a fixed name over the setting", fixed, {{"name", "left"}}, "diagnostics"},
  };
  for (const auto& c : cases) {
    auto name = c.factory->Name(Item("worker", c.settings));
    EXPECT_EQ(name->ID(), "worker") << c.what;
    EXPECT_EQ(name->Name(), c.name) << c.what;
    EXPECT_EQ(name->String(), "worker:" + c.name) << c.what;
  }
}

TEST_F(FactoryTest, SecondInstanceOfASingletonIsRefusedAfterTheTimeout) {
  auto f = SingletonFactory(CreateWorker, {WithTokenTimeout(200ms)});
  auto ctx = tenant.InstanceContext(Item("solo"));
  auto first = f->Create(ctx);
  ASSERT_TRUE(first.has_value());

  const auto started = std::chrono::steady_clock::now();
  auto second = f->Create(ctx);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().what(), "attempted to create more than one instance of singleton solo");
  EXPECT_FALSE(second.error().is(ErrRecoverableInstantiation));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

  // Disposing of the live instance gives the token back: the next creation
  // proceeds at once, and a second disposal of one instance is refused.
  ASSERT_TRUE(f->Dispose(*first).has_value());
  auto third = f->Create(ctx);
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(f->Dispose(*third).has_value());
  auto twice = f->Dispose(*third);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().what(), "attempted to dispose a singleton twice");
}

TEST_F(FactoryTest, TheTokenWaitDoesNotEndWithTheContext) {
  auto f = MandatoryFactory(CreateWorker, {WithTokenTimeout(300ms)});
  EXPECT_TRUE(f->Mandatory());
  auto ctx = tenant.InstanceContext(Item("core"));
  auto first = f->Create(ctx);
  ASSERT_TRUE(first.has_value());

  auto [ended, cancel] = WithCancel(ctx);
  cancel();
  const auto started = std::chrono::steady_clock::now();
  auto second = f->Create(ended);
  EXPECT_FALSE(second.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(FactoryTest, AFailedCreationGivesTheTokenBack) {
  int calls = 0;
  auto f = SingletonFactory(
      [&calls](const Context& ctx) -> Result<ComponentPtr> {
        if (++calls == 1) {
          return Fail("constructor failed");
        }
        return CreateWorker(ctx);
      },
      {WithTokenTimeout(5s)});
  auto ctx = tenant.InstanceContext(Item("solo"));
  auto failed = f->Create(ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "constructor failed");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(f->Create(ctx).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(FactoryTest, ConcurrentCreationsOfASingletonLetOneThrough) {
  auto f = SingletonFactory(CreateWorker, {WithTokenTimeout(300ms)});
  auto ctx = tenant.InstanceContext(Item("solo"));
  std::atomic<int> made{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (f->Create(ctx).has_value()) {
        ++made;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(made.load(), 1);
}

TEST_F(FactoryTest, DisposeOfAFactoryWithoutFlagsCallsItsDisposeEveryTime) {
  auto f = BaseFactory(CreateWorker);
  auto ctx = tenant.InstanceContext(Item("worker"));
  auto made = f->Create(ctx);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(f->Dispose(*made).has_value());
  EXPECT_TRUE(f->Dispose(*made).has_value());
  EXPECT_FALSE(f->Mandatory());
  EXPECT_EQ(f->Schema(), nullptr);
}

TEST_F(FactoryTest, DefinitionsMakeAFreshFactoryEachTime) {
  auto definition = SingletonDefinition("solo", CreateWorker);
  EXPECT_EQ(definition->ID(), "solo");
  auto ctx = tenant.InstanceContext(Item("solo"));
  auto a = definition->Factory();
  auto b = definition->Factory();
  ASSERT_NE(a, b);
  // Each factory has its own token.
  EXPECT_TRUE(a->Create(ctx).has_value());
  EXPECT_TRUE(b->Create(ctx).has_value());

  auto mandatory = MandatoryDefinition("core", CreateWorker)->Factory();
  EXPECT_TRUE(mandatory->Mandatory());
  auto with_options = BaseDefinition("diag", CreateWorker, {WithMandatory(true), WithName("diagnostics")})->Factory();
  EXPECT_TRUE(with_options->Mandatory());
  EXPECT_EQ(with_options->Name(Item("diag"))->Name(), "diagnostics");
}

// ---------------------------------------------------------------------------
// The adaptor

TEST_F(FactoryTest, TheAdaptorConfiguresAndRunsAnOlderComponent) {
  auto ctx = tenant.InstanceContext(Item("legacy", {{"name", "old"}, {"logLevel", 5}}));
  auto made = BaseV1Factory([] { return std::make_shared<Legacy>(); })->Create(ctx);
  ASSERT_TRUE(made.has_value());
  auto adapted = std::dynamic_pointer_cast<Adaptor>(*made);
  ASSERT_NE(adapted, nullptr);
  auto legacy = std::dynamic_pointer_cast<Legacy>(adapted->Unwrap());
  ASSERT_NE(legacy, nullptr);
  // The older operations answer through the adaptor as from the record.
  auto older = std::dynamic_pointer_cast<types::v1::Component>(*made);
  ASSERT_NE(older, nullptr);
  EXPECT_EQ(older->ComponentID(), "legacy");
  EXPECT_EQ(older->InstanceName(), "old");

  auto [run_ctx, stop] = WithCancel(ctx);
  std::jthread runner([&, run_ctx = run_ctx] { EXPECT_TRUE((*made)->Run(run_ctx).has_value()); });
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return legacy->State() == types::v1::ComponentStarted; }));
  EXPECT_EQ(Probe::Get().Started("legacy:old"), 1u);
  stop();
  runner.join();
  EXPECT_EQ(legacy->State(), types::v1::ComponentStopped);
  EXPECT_EQ(Probe::Get().Ended("legacy:old"), 1u);
}

TEST_F(FactoryTest, TheAdaptorReportsStartFailuresAndIgnoresStopFailures) {
  {
    auto ctx = tenant.InstanceContext(Item("legacy", {{"mode", "no-start"}}));
    auto made = NewAdaptor(ctx, std::make_shared<Legacy>());
    ASSERT_TRUE(made.has_value());
    auto ran = (*made)->Run(ctx);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().what(), "cannot start");
  }
  {
    // A Stop that fails (the record was never started) leaves Run a success.
    struct StopFails : Legacy {
      Status Stop() override { return Fail("stop failed"); }
    };
    auto ctx = tenant.InstanceContext(Item("legacy"));
    auto made = NewAdaptor(ctx, std::make_shared<StopFails>());
    ASSERT_TRUE(made.has_value());
    auto [run_ctx, stop] = WithCancel(ctx);
    stop();
    EXPECT_TRUE((*made)->Run(run_ctx).has_value());
  }
}

TEST_F(FactoryTest, TheAdaptorRefusesSettingsTheComponentRefuses) {
  auto ctx = tenant.InstanceContext(Item("legacy", {{"mode", "refuse"}}));
  auto made = NewAdaptor(ctx, std::make_shared<Legacy>());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().what(), "could not set configuration for component: bad settings");
}

TEST_F(FactoryTest, TheAdaptorHandsOverTheInstanceLoggerAndConfiguration) {
  struct Recording : types::v1::DefaultComponent, types::v1::Configurable {
    Status SetConfig(const types::v1::ComponentConfig& config) override {
      seen = config;
      return Ok();
    }
    Status Start(const Context&) override { return Ok(); }
    Status Stop() override { return Ok(); }
    types::v1::ComponentConfig seen;
  };
  auto config = Item("legacy", {{"mode", "x"}});
  config.AgentVersion = "1.2.3";
  config.Hash = 42;
  auto ctx = tenant.InstanceContext(config);
  auto record = std::make_shared<Recording>();
  ASSERT_TRUE(NewAdaptor(ctx, record).has_value());
  EXPECT_EQ(record->seen.ID, "legacy");
  EXPECT_TRUE(record->seen.Enabled);
  EXPECT_EQ(record->seen.AgentVersion, "1.2.3");
  EXPECT_EQ(record->seen.Hash, 42u);
  // The settings object is the instance's own, shared rather than copied.
  EXPECT_EQ(record->seen.Settings, dependency::Get<types::ComponentConfig>(ctx)->Settings);
  EXPECT_EQ(record->GetLog().level(), logging::Severity::kTrace);
}

// ---------------------------------------------------------------------------
// The plug-in factory

TEST_F(FactoryTest, PluginFactoryStartsAndStopsTheProcess) {
  auto plugin = std::make_shared<FakePlugin>();
  auto f = PluginFactory([plugin] { return plugin; });
  auto ctx = tenant.InstanceContext(Item("plugin", {{"plugin", "/opt/plugins/x"}, {"rate", 3}}));
  auto made = f->Create(ctx);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(plugin->path_, "/opt/plugins/x");
  EXPECT_EQ(plugin->settings_, (json{{"plugin", "/opt/plugins/x"}, {"rate", 3}}));
  EXPECT_FALSE(f->Mandatory());
  ASSERT_TRUE(f->Dispose(*made).has_value());
  EXPECT_TRUE(plugin->stopped_);

  auto other = f->Dispose(std::make_shared<Worker>("w", "run", logging::Severity::kInfo));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().what(), "using plugin factory for non-plugin component");
}

TEST_F(FactoryTest, PluginFailuresToRetryAndNotToRetry) {
  struct Case {
    const char* what;
    json settings;
    std::string text;
    bool recoverable;
  };
  const std::vector<Case> cases = {
      {"no plugin setting", json::object(), "plugin process path not found in component settings", false},
      {"a plugin setting that is not text", {{"plugin", 5}}, "plugin process path not found in component settings",
       false},
      {"a process that cannot start", {{"plugin", "/missing"}}, "could not start plugin process: no such file", true},
  };
  for (const auto& c : cases) {
    auto f = PluginFactory([] { return std::make_shared<FakePlugin>(); });
    auto made = f->Create(tenant.InstanceContext(Item("plugin", c.settings)));
    ASSERT_FALSE(made.has_value()) << c.what;
    EXPECT_EQ(made.error().what(), c.text) << c.what;
    EXPECT_EQ(made.error().is(ErrRecoverableInstantiation), c.recoverable) << c.what;
  }
}

TEST_F(FactoryTest, APluginWhoseSettingsAreRefusedIsStoppedAgain) {
  struct Refusing : FakePlugin, types::v1::Configurable {
    Status SetConfig(const types::v1::ComponentConfig&) override { return Fail("bad settings"); }
  };
  auto plugin = std::make_shared<Refusing>();
  auto made = PluginFactory([plugin] { return plugin; })->Create(
      tenant.InstanceContext(Item("plugin", {{"plugin", "/opt/plugins/x"}})));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().what(), "could not set configuration for component: bad settings");
  EXPECT_TRUE(plugin->stopped_);
}

// ---------------------------------------------------------------------------
// The factory registry

TEST_F(FactoryTest, AllowAndDenyLists) {
  struct Case {
    const char* what;
    std::vector<RegistryOption> options;
    std::set<std::string> allowed;
  };
  const std::vector<Case> cases = {
      {"no lists", {}, {"a", "b", "c"}},
      {"a deny list", {WithBlacklist({"b"})}, {"a", "c"}},
      {"an allow list", {WithWhitelist({"a", "b", "x"})}, {"a", "b"}},
      {"two allow lists narrow each other", {WithWhitelist({"a", "b"}), WithWhitelist({"b", "c"})}, {"b"}},
      {"an empty allow list first is replaced", {WithWhitelist({}), WithWhitelist({"c"})}, {"c"}},
      {"an empty allow list allows nothing", {WithWhitelist({})}, {}},
      {"allow and deny", {WithWhitelist({"a", "b"}), WithBlacklist({"a"})}, {"b"}},
  };
  for (const auto& c : cases) {
    auto r = NewRegistry(c.options);
    for (const char* kind : {"a", "b", "c"}) {
      ASSERT_TRUE(r->Register(kind, BaseFactory(CreateWorker)).has_value());
    }
    EXPECT_EQ(r->GetAllowed(), c.allowed) << c.what;
    for (const char* kind : {"a", "b", "c"}) {
      EXPECT_EQ(r->IsAllowed(kind), c.allowed.contains(kind)) << c.what << " " << kind;
    }
  }
  // Allowing does not need a registration.
  auto r = NewRegistry({WithWhitelist({"ghost"})});
  EXPECT_TRUE(r->IsWhitelisted("ghost"));
  EXPECT_TRUE(r->IsAllowed("ghost"));
  EXPECT_FALSE(r->IsBlacklisted("ghost"));
  EXPECT_FALSE(r->Contains("ghost"));
}

TEST_F(FactoryTest, RegistryReportsKindsMandatoryFlagsAndSchemas) {
  ComponentSchema schema;
  schema.ConfigGroups["agent-settings"] = std::make_shared<const json>(json{{"type", "object"}});
  auto r = NewRegistry({WithBlacklist({"hidden"})});
  ASSERT_TRUE(r->Register("core", MandatoryFactory(CreateWorker)).has_value());
  ASSERT_TRUE(r->Register("plain", BaseFactory(CreateWorker, {WithSchema(schema)})).has_value());
  ASSERT_TRUE(r->Register("hidden", MandatoryFactory(CreateWorker)).has_value());

  auto again = r->Register("core", BaseFactory(CreateWorker));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().what(), "component core already registered");

  EXPECT_EQ(r->GetMandatory(), (std::set<std::string>{"core"}));
  EXPECT_TRUE(r->IsMandatory("hidden"));  // registered and mandatory, whatever the lists say
  EXPECT_FALSE(r->IsMandatory("nowhere"));

  auto info = r->GetDefinitionInfo();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_TRUE(info["core"].Mandatory);
  EXPECT_EQ(info["core"].Schema, nullptr);
  EXPECT_FALSE(info["plain"].Mandatory);
  ASSERT_NE(info["plain"].Schema, nullptr);
  EXPECT_EQ(*info["plain"].Schema, (json{{"configGroups", {{"agent-settings", {{"type", "object"}}}}}}));
  // Made once, at the registration: every call hands out the same document.
  EXPECT_EQ(r->GetDefinitionInfo()["plain"].Schema, info["plain"].Schema);
  EXPECT_EQ(ComponentSchemaToJSON(ComponentSchema{}), json::object());

  // Names of unregistered kinds follow the setting "name", then the kind.
  EXPECT_EQ(r->Name(Item("nowhere", {{"name", "n"}}))->String(), "nowhere:n");
  EXPECT_EQ(r->Name(Item("nowhere"))->String(), "nowhere:nowhere");
}

TEST_F(FactoryTest, RegistryCreateRefusesUnknownAndDeniedKinds) {
  auto r = NewRegistry({WithBlacklist({"denied"})});
  ASSERT_TRUE(r->Register("denied", BaseFactory(CreateWorker)).has_value());

  auto unknown = r->Create(tenant.InstanceContext(Item("nowhere")));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "factory for component 'nowhere' not registered");
  EXPECT_FALSE(unknown.error().is(PermissionsError));

  auto denied = r->Create(tenant.InstanceContext(Item("denied")));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().what(), "factory for component 'denied' disallowed");
  EXPECT_TRUE(denied.error().is(PermissionsError));

  auto dispose = r->Dispose("nowhere", nullptr);
  ASSERT_FALSE(dispose.has_value());
  EXPECT_EQ(dispose.error().what(), "factory for component 'nowhere' not registered");
}

// A component that is the subscription manager, to see its registration
// through the Subber proxy of the store.
struct SubberWorker : Worker, types::Subber {
  SubberWorker() : Worker("subber", "run", logging::Severity::kInfo) {}
  bool IsSubscribed(const std::string&, const std::string&) override { return true; }
  void Subscribe(const std::string&, const std::string&) override {}
  void Unsubscribe(const std::string&, const std::string&) override {}
  void UnsubscribeAll(const std::string&) override {}
};

struct SubberLegacy : Legacy, types::Subber {
  bool IsSubscribed(const std::string&, const std::string&) override { return true; }
  void Subscribe(const std::string&, const std::string&) override {}
  void Unsubscribe(const std::string&, const std::string&) override {}
  void UnsubscribeAll(const std::string&) override {}
};

TEST_F(FactoryTest, CreatedComponentsJoinTheRegistryForTheRunContext) {
  auto r = NewRegistry();
  ASSERT_TRUE(
      r->Register("current", BaseFactory([](const Context&) -> Result<ComponentPtr> {
                    return std::make_shared<SubberWorker>();
                  })).has_value());
  ASSERT_TRUE(r->Register("older", BaseV1Factory([] { return std::make_shared<SubberLegacy>(); })).has_value());
  auto subber = dependency::Get<types::Subber>(tenant.ctx);

  for (const char* kind : {"current", "older"}) {
    EXPECT_FALSE(subber->IsSubscribed("s", "t")) << kind;  // no provider yet
    auto [run_ctx, end_run] = WithCancel(tenant.InstanceContext(Item(kind)));
    auto made = r->Create(run_ctx);
    ASSERT_TRUE(made.has_value()) << kind;
    EXPECT_TRUE(subber->IsSubscribed("s", "t")) << kind;
    end_run();
    EXPECT_TRUE(tarvo::testing::Eventually([&] { return !subber->IsSubscribed("s", "t"); })) << kind;
  }
}

TEST_F(FactoryTest, ACreateFunctionThatGivesNothingIsRefused) {
  auto r = NewRegistry();
  ASSERT_TRUE(r->Register("empty", SingletonFactory([](const Context&) -> Result<ComponentPtr> {
                            return ComponentPtr();
                          },
                                                    {WithTokenTimeout(5s)}))
                  .has_value());
  auto ctx = tenant.InstanceContext(Item("empty"));
  for (int i = 0; i < 2; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto made = r->Create(ctx);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().what(), "factory for component 'empty' created no component");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // the token came back
  }
}

// What the call handler of a Serving component saw, kept outside it.
struct Seen {
  std::latch entered{1};
  std::atomic<int> read{-1};  // the first member's length, once read
};

// A component whose call handler reads its own members once its call ends.
// Base parts are destroyed after the component's members: unless the parts
// are stopped before the component is destroyed, the handler, woken by the
// part's own destructor, reads freed memory (which ASan reports).
template <class Base>
struct Serving : Base {
  std::vector<std::string> history{"an entry long enough to live on the heap, not inside the string"};

  void Offer(std::shared_ptr<Seen> seen) {
    this->AddCallableDefinition(
        "wait", types::CallableImp{std::make_shared<types::CallableDefinition>(),
                                   [this, seen](const Context& ctx, auto, const types::CallableResponseQueue& responses) {
                                     seen->entered.count_down();
                                     ctx.wait();
                                     seen->read = static_cast<int>(history.front().size());
                                     responses->close();
                                   }});
  }
};

struct CallableWorker : types::Component, embedded_types::DefaultCallable {
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
};

struct SourcerWorker : types::Component, embedded_types::DefaultSourcer {
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  Status Subscribe(const std::string&) override { return Ok(); }
  void Unsubscribe(const std::string&) override {}
};

struct CallableLegacy : types::v1::DefaultComponent, embedded_types::DefaultCallable {
  Status Start(const Context&) override { return Ok(); }
  Status Stop() override { return Ok(); }
};

// The component's service part, once the handler is added.
template <class T>
embedded_types::DefaultCallable* Offered(T* component, std::shared_ptr<Seen> seen) {
  if (component == nullptr) {
    return nullptr;
  }
  component->Offer(std::move(seen));
  return component;
}

std::shared_ptr<types::CallableRequest> CallOf(const std::string& component, const std::string& name) {
  auto endpoint = std::make_shared<types::TarvoURI>();
  endpoint->Path = {.Project = "proj", .Callsign = "robot-1", .Component = component, .Topic = name};
  return std::make_shared<types::DefaultCallableRequest>(endpoint, "", "tx-1", std::map<std::string, std::string>{},
                                                         time::Now());
}

TEST_F(FactoryTest, AHandlerInFlightWhenTheLastReferenceGoesEndsBeforeTheComponentIsDestroyed) {
  auto r = NewRegistry();
  ASSERT_TRUE(r->Register("callable", BaseFactory([](const Context&) -> Result<ComponentPtr> {
                            return std::make_shared<Serving<CallableWorker>>();
                          })).has_value());
  ASSERT_TRUE(r->Register("sourcer", BaseFactory([](const Context&) -> Result<ComponentPtr> {
                            return std::make_shared<Serving<SourcerWorker>>();
                          })).has_value());
  ASSERT_TRUE(
      r->Register("older", BaseV1Factory([] { return std::make_shared<Serving<CallableLegacy>>(); })).has_value());

  // The part that serves calls, and the means to add the handler to it.
  struct Case {
    std::string kind;
    std::function<embedded_types::DefaultCallable*(const ComponentPtr&, std::shared_ptr<Seen>)> offer;
  };
  const std::vector<Case> cases = {
      {"callable",
       [](const ComponentPtr& made, std::shared_ptr<Seen> seen) {
         return Offered(dynamic_cast<Serving<CallableWorker>*>(made.get()), std::move(seen));
       }},
      {"sourcer",
       [](const ComponentPtr& made, std::shared_ptr<Seen> seen) {
         return Offered(dynamic_cast<Serving<SourcerWorker>*>(made.get()), std::move(seen));
       }},
      {"older",
       [](const ComponentPtr& made, std::shared_ptr<Seen> seen) {
         auto older = std::dynamic_pointer_cast<Adaptor>(made)->Unwrap();
         return Offered(dynamic_cast<Serving<CallableLegacy>*>(older.get()), std::move(seen));
       }},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<Seen>();
    auto [run_ctx, end_run] = WithCancel(tenant.InstanceContext(Item(c.kind)));
    auto made = r->Create(run_ctx);
    ASSERT_TRUE(made.has_value()) << c.kind;
    std::weak_ptr<types::Component> weak = *made;
    embedded_types::DefaultCallable* part = c.offer(*made, seen);
    ASSERT_NE(part, nullptr) << c.kind;

    // The call's own context never ends: only the part's stop ends it.
    auto queue = part->HandleCall(Context::Background(), CallOf(c.kind, "wait"));
    ASSERT_TRUE(queue.has_value()) << c.kind;
    seen->entered.wait();

    end_run();
    made->reset();
    // The groups let go of members whose run ended at their next traversal.
    tenant.ReleaseEnded<types::Callable, types::Sourcer>();
    ASSERT_TRUE(weak.expired()) << c.kind << ": something still holds the component";
    EXPECT_EQ(seen->read.load(), 63) << c.kind << ": the handler ran to its end on the whole component";
    EXPECT_TRUE((*queue)->closed()) << c.kind;
  }
}

}  // namespace
}  // namespace tarvo::factory
