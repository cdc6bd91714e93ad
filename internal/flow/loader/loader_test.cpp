/*
 * Puts a flow loader through its whole surface against a fixture host: symbols, runtimes, the
 * blackboard, thread ids, wait groups, topics, services, and the debug entries made from log
 * lines. Small fakes stand in for providers, runtimes and sources and record what the loader hands
 * them. Log lines go to a memory output, so a test can check a returned error together with the
 * line written for it, while published messages are read back from the host by topic. The last
 * tests need no loader: they check thread contexts and the JSON form of the flow records.
 */
#include "internal/flow/loader/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <regex>
#include <thread>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/tracer/tracer.h"
#include "internal/flow/loader/flow_test_util.h"
#include "internal/flow/providers/kinds.h"
#include "internal/flow/types/flow_records.h"
#include "internal/flow/types/thread_context.h"
#include "testing/support/log_entries.h"

namespace tarvo::flow::loader {
namespace {

using ::testing::UnorderedElementsAre;
using types::Value;

// Captures log lines for later checks. Loggers made by log() share the one output, so the lines of
// several loaders in a test are counted together.
struct Lines {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // The default lets debug lines through. The registration tests count on that, because "wf
  // register: ok" is written at debug level.
  logging::Logger log(logging::Severity min = logging::Severity::kDebug) const {
    return logging::Logger().with_output(out).with_level(min);
  }
  std::vector<nlohmann::json> With(std::string_view msg) const { return tarvo::testing::LogEntriesWith(*out, msg); }
};

// Takes its name, hash, path and parent handling from DefaultSymbol and the call interface from
// CallableSymbol. The registry can therefore hold it like any symbol and the callable lookups
// accept it, while a bare DefaultSymbol is turned down by them.
class Callable final : public types::DefaultSymbol, public types::CallableSymbol {
 public:
  Result<Value> Call(const Context&, const std::vector<Value>& args) override {
    return args.empty() ? Value() : args[0];
  }
  std::shared_ptr<const types::Signature> GetSignature() override { return std::make_shared<types::DefaultSignature>(); }
};

// Member order matters: the loader is built from host and lines, and being declared last it is
// released first, while the engine and the log output it uses still exist.
struct FlowLoaderTest : ::testing::Test {
  testutil::HostFixture host;
  Lines lines;
  std::shared_ptr<Loader> loader = host.NewLoader(lines.log());
};

TEST_F(FlowLoaderTest, DottedNamesMakeScopesAndLookupsGoOnlyDownward) {
  auto c = std::make_shared<Callable>();
  c->SetHash("c-hash");
  auto registered = loader->Register(nullptr, "a.b.c", "main.js", c);
  ASSERT_TRUE(registered) << registered.error().what();
  EXPECT_EQ(*registered, c);
  auto found = loader->LookupWithPath(nullptr, "a.b.c");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, c);
  auto a = loader->Lookup(nullptr, {"a"});
  auto b = loader->LookupWithPath(nullptr, "a.b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(std::dynamic_pointer_cast<types::DefaultSymbol>(*a), nullptr);
  EXPECT_EQ((*a)->Path(), "main.js");
  EXPECT_EQ((*b)->Path(), "main.js");
  // The scopes made on the way get a generated hash of their own. Both carry the path main.js, so
  // the difference checked next cannot come from the path alone.
  EXPECT_TRUE((*b)->Hash().starts_with("0x")) << (*b)->Hash();
  EXPECT_NE((*a)->Hash(), (*b)->Hash());
  EXPECT_EQ(c->Parent(), *b);
  EXPECT_EQ(c->Name(), "c");
  // The name b exists, but under a and not at the root. A null scope means the root, which the
  // message shows with an empty name and an empty hash.
  auto missing = loader->Lookup(nullptr, {"b"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "no such name 'b' in scope '' ()");
  // From a scope, the chain is resolved downward, never through its parent.
  EXPECT_EQ(*loader->Lookup(*a, {"b", "c"}), c);
  // The children of b hold just c, so its own ancestor a is not found from there.
  auto up = loader->Lookup(*b, {"a"});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().what(), fmt::format("no such name 'a' in scope 'b' ({})", (*b)->Hash()));
  // A symbol that was never registered is no scope.
  auto loose = std::make_shared<types::DefaultSymbol>();
  // Name and hash are set because the lookup error quotes both. Register refuses the same scope
  // with a shorter text that names nothing.
  loose->SetName("loose");
  loose->SetHash("h1");
  EXPECT_EQ(loader->Lookup(loose, {"x"}).error().what(), "no such scope 'loose' (h1)");
  EXPECT_EQ(loader->Register(loose, "x", "main.js", std::make_shared<Callable>()).error().what(), "no such scope");

  // The lookup itself succeeds here and the callable check fails afterwards, with a text that
  // differs between the path and the list form. For a name that is missing, the lookup's own error
  // comes through unchanged.
  auto not_callable = loader->LookupCallableWithPath(nullptr, "a.b");
  EXPECT_EQ(not_callable.error().what(), "look up callable with path result is not callable");
  EXPECT_EQ(loader->LookupCallable(nullptr, {"a"}).error().what(), "look up callable result is not callable");
  EXPECT_EQ(loader->LookupCallable(nullptr, {"zz"}).error().what(), "no such name 'zz' in scope '' ()");
  EXPECT_EQ(*loader->LookupCallable(nullptr, {"a", "b", "c"}), c);
}

TEST_F(FlowLoaderTest, DuplicatesReplaceWithAWarningAndInstanceReRegistrationIsSilent) {
  int changes = 0;
  loader->SetSymbolRegistryCallback([&] { ++changes; });
  auto first = std::make_shared<Callable>();
  ASSERT_TRUE(loader->Register(nullptr, "$inst_abc", "lib.js", first));
  EXPECT_EQ(changes, 1);
  auto again = std::make_shared<Callable>();
  ASSERT_TRUE(loader->Register(nullptr, "$inst_abc", "lib.js", again));
  EXPECT_EQ(changes, 1);  // no callback for a re-registration
  EXPECT_TRUE(lines.With("ignoring duplicate symbol registration request").empty());
  EXPECT_EQ(*loader->Lookup(nullptr, {"$inst_abc"}), again);

  // Another resource, or another name: the newer symbol replaces, with the
  // warning and the callback.
  auto other = std::make_shared<Callable>();
  ASSERT_TRUE(loader->Register(nullptr, "$inst_abc", "other.js", other));
  auto n1 = std::make_shared<Callable>();
  auto n2 = std::make_shared<Callable>();
  ASSERT_TRUE(loader->Register(nullptr, "node", "graph.json", n1));
  ASSERT_TRUE(loader->Register(nullptr, "node", "graph.json", n2));
  // Of five registrations four notify: the first $inst_abc, the one from other.js, and both of
  // node. The second one from lib.js is the silent case.
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(*loader->Lookup(nullptr, {"node"}), n2);
  const auto warnings = lines.With("ignoring duplicate symbol registration request");
  // The warnings come from the two real replacements, other.js taking $inst_abc and n2 taking
  // node, in that order. n1 took a free name and adds none.
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_EQ(warnings[1]["level"], "warn");
  EXPECT_EQ(warnings[1]["name"], "node");
  // The silent re-registration still writes its ok line, so the count is five although the
  // callback ran four times.
  EXPECT_EQ(lines.With("wf register: ok").size(), 5U);
}

TEST_F(FlowLoaderTest, RegistryErrorsChildCallablesUnregisterAndTheTree) {
  // The returned error and the logged line have different texts, so both are checked. The name is
  // refused when empty, and so is the resource path two lines below.
  EXPECT_EQ(loader->Register(nullptr, "", "x.js", std::make_shared<Callable>()).error().what(), "invalid symbol name");
  EXPECT_EQ(lines.With("wf register: failed - name not defined").size(), 1U);
  EXPECT_EQ(loader->Register(nullptr, "n", "", std::make_shared<Callable>()).error().what(), "invalid symbol path");
  EXPECT_EQ(lines.With("wf register: failed - path not defined").size(), 1U);

  // The first call creates the scope ns and the next two reuse it. If a later call put a fresh
  // scope in its place, the earlier children would be lost and the count of callables below would
  // fall short of two.
  ASSERT_TRUE(loader->Register(nullptr, "ns.one", "a.js", std::make_shared<Callable>()));
  ASSERT_TRUE(loader->Register(nullptr, "ns.two", "a.js", std::make_shared<Callable>()));
  ASSERT_TRUE(loader->Register(nullptr, "ns.plain", "a.js", std::make_shared<types::DefaultSymbol>()));
  auto ns = *loader->Lookup(nullptr, {"ns"});
  auto callables = loader->GetChildCallables(ns);
  ASSERT_TRUE(callables);
  // ns.plain is a child as well, but it is no callable and is left out without an error.
  EXPECT_EQ(callables->size(), 2U);

  // One symbol under two names is listed once.
  auto shared = std::make_shared<Callable>();
  ASSERT_TRUE(loader->Register(nullptr, "x", "b.js", shared));
  ASSERT_TRUE(loader->Register(nullptr, "y", "b.js", shared));
  const auto tree = loader->GetSymbolRegistry();
  EXPECT_EQ(tree.Id, "registry");
  EXPECT_EQ(tree.Children.size(), 2U);  // ns, and one of x / y
  EXPECT_NE(types::SymbolRegistryTreeJSON(tree).find("\"id\":\"registry\",\"resource\":\"\",\"children\":["),
            std::string::npos);

  // Installed after the registrations above, so the count covers the Unregister calls alone. The
  // two that fail notify nobody and the one that succeeds brings it to 1.
  int changes = 0;
  loader->SetSymbolRegistryCallback([&] { ++changes; });
  Status s;
  loader->Unregister(nullptr, "missing", &s);
  EXPECT_EQ(s.error().what(), "no such name 'missing'");
  loader->Unregister(nullptr, "", &s);
  EXPECT_EQ(s.error().what(), "invalid symbol name");
  // The status still holds the previous failure at this point, so the check below also shows that
  // success overwrites it.
  loader->Unregister(nullptr, "ns", &s);
  EXPECT_TRUE(s);
  EXPECT_EQ(changes, 1);
  // Removing a scope takes its subtree out of reach: ns.one was never unregistered itself, yet its
  // path no longer resolves.
  EXPECT_FALSE(loader->LookupWithPath(nullptr, "ns.one"));
}

class FakeRuntime final : public types::RuntimeInstance {
 public:
  explicit FakeRuntime(std::string name) : name_(std::move(name)) {}
  // Records the text before judging it, so a source that fails to load is still seen in the list.
  Status LoadSource(const Context&, const types::FlowLoadedSourceDefinition& source) override {
    loaded.push_back(source.Data);
    return source.Data == "bad" ? Status(Fail("syntax error")) : Status();
  }
  std::string Name() override { return name_; }
  void Shutdown() override { ++shutdowns; }
  std::vector<std::string> loaded;
  int shutdowns = 0;

 private:
  std::string name_;
};

// Keeps the concrete runtimes it spawned, so a test can look behind the RuntimeInstance interface
// at loads and shutdowns.
class FakeProvider final : public types::RuntimeProvider {
 public:
  explicit FakeProvider(std::string name) : name_(std::move(name)) {}
  std::string Name() override { return name_; }
  Result<std::vector<types::RuntimeOption>> ParseRuntimeOptions(const types::ValueList&) override {
    return std::vector<types::RuntimeOption>{};
  }
  Result<types::RuntimeInstancePtr> SpawnInstance(const Context&, const std::string& runtime, types::FlowLoader&,
                                                  const std::vector<types::RuntimeOption>&) override {
    // Fails before anything is recorded. That is why spawned[0] of the js provider is js-main
    // below, although a spawn of "broken" was tried earlier.
    if (runtime == "broken") {
      return Fail("cannot spawn");
    }
    auto r = std::make_shared<FakeRuntime>(runtime);
    spawned.push_back(r);
    return r;
  }
  std::vector<std::shared_ptr<FakeRuntime>> spawned;

 private:
  std::string name_;
};

// Path and provider are fixed and the runtime name is the one thing that varies, because the tests
// use it to steer which runtime a source goes to.
class Source final : public types::FlowSourceDefinition {
 public:
  explicit Source(std::string runtime) : runtime_(std::move(runtime)) {}
  std::string Path() override { return "main.js"; }
  std::string Provider() override { return "js"; }
  std::string Runtime() override { return runtime_; }
  types::ValueList RuntimeOpts() override { return {}; }

 private:
  std::string runtime_;
};

TEST_F(FlowLoaderTest, ProvidersRuntimesAndLoading) {
  auto js = std::make_shared<FakeProvider>("js");
  auto native = std::make_shared<FakeProvider>("native");
  EXPECT_EQ(loader->RegisterProvider("", js).error().what(), "invalid provider name");
  ASSERT_TRUE(loader->RegisterProvider("js", js));
  ASSERT_TRUE(loader->RegisterProvider("native", native));
  // A taken provider name is an error and the first provider stays, unlike symbols, where the
  // newer one replaces.
  EXPECT_EQ(loader->RegisterProvider("js", js).error().what(), "already exists");
  EXPECT_EQ(loader->GetProviders().size(), 2U);

  const Context ctx = Context::Background();
  // One refusal after the other: no provider name, no runtime name, a provider that is not
  // registered, and last the provider's own spawn error, passed on unchanged.
  EXPECT_EQ(loader->CreateRuntimeInstance(ctx, "", "r", {}).error().what(), "invalid runtime instance kind");
  EXPECT_EQ(loader->CreateRuntimeInstance(ctx, "js", "", {}).error().what(), "invalid runtime instance name");
  EXPECT_EQ(loader->CreateRuntimeInstance(ctx, "map", "r", {}).error().what(), "no such provider");
  EXPECT_EQ(loader->CreateRuntimeInstance(ctx, "js", "broken", {}).error().what(), "cannot spawn");
  // An empty provider name means no filter, so this proves that the failed spawn left no entry
  // under any provider.
  EXPECT_TRUE(loader->GetRuntimeInstances("").empty());
  ASSERT_TRUE(loader->CreateRuntimeInstance(ctx, "js", "js-main", {}));
  ASSERT_TRUE(loader->CreateRuntimeInstance(ctx, "native", "native", {}));
  // Runtime names are unique across providers: js-main belongs to js, so native cannot take it
  // either.
  EXPECT_EQ(loader->CreateRuntimeInstance(ctx, "native", "js-main", {}).error().what(), "already exists");
  EXPECT_THAT(loader->GetRuntimeInstances(""), UnorderedElementsAre("js-main", "native"));
  EXPECT_THAT(loader->GetRuntimeInstances("js"), UnorderedElementsAre("js-main"));

  // The provider js is registered, yet the load fails: what has to exist is a runtime of the name
  // the source gives.
  EXPECT_EQ(loader->LoadSource(ctx, {std::make_shared<Source>("nowhere"), "x"}).error().what(), "no such runtime");
  EXPECT_TRUE(loader->LoadSource(ctx, {std::make_shared<Source>("js-main"), "code"}));
  EXPECT_EQ(loader->LoadSource(ctx, {std::make_shared<Source>("js-main"), "bad"}).error().what(), "syntax error");
  EXPECT_EQ(js->spawned[0]->loaded, (std::vector<std::string>{"code", "bad"}));
  loader->ShutdownRuntimes();
  EXPECT_EQ(js->spawned[0]->shutdowns, 1);
  EXPECT_EQ(native->spawned[0]->shutdowns, 1);
  EXPECT_EQ(loader->GetRuntimeInstances("").size(), 2U);  // the map keeps them
}

TEST_F(FlowLoaderTest, BlackboardCallbacksSnapshotsAndRemovers) {
  auto missing = loader->GetGlobal("speed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "global value for key 'speed' not found");
  // An empty key is refused before anything is stored, as the empty snapshot on the next line
  // shows.
  EXPECT_EQ(loader->SetGlobal("", Value::Of(1.0)).error().what(), "global value name cannot be empty");
  EXPECT_TRUE(loader->GetGlobalsSnapshot().empty());

  std::vector<types::ValueMap> snapshots;
  loader->RegisterGlobalsSnapshotCallback([&](const types::ValueMap& s) { snapshots.push_back(s); });
  std::vector<Value> first;
  std::vector<std::thread::id> threads;
  // The callback records value and thread, then uses the board again from inside the update. If
  // the board's lock were still held at that point, the read and the nested write could not get
  // through.
  auto remove_first = loader->RegisterGlobalUpdateCallback("speed", [&](const Value& v) {
    first.push_back(v);
    threads.push_back(std::this_thread::get_id());
    // After the board's lock: a callback may read and write the board.
    EXPECT_EQ(*loader->GetGlobal("speed"), v);
    // Writes to echo, not speed, so the callback does not trigger itself. The test on 1.0 keeps
    // the later set to 2.0 from writing echo again.
    if (v == Value::Of(1.0)) {
      EXPECT_TRUE(loader->SetGlobal("echo", v));
    }
  });
  int second = 0;
  auto remove_second = loader->RegisterGlobalUpdateCallback("speed", [&](const Value&) { ++second; });

  ASSERT_TRUE(loader->SetGlobal("speed", Value::Of(1.0)));
  ASSERT_EQ(snapshots.size(), 2U);  // the set and the callback's own set
  EXPECT_EQ(snapshots[0].at("speed"), Value::Of(1.0));
  EXPECT_EQ(snapshots[1].at("echo"), Value::Of(1.0));
  EXPECT_EQ(first, std::vector<Value>{Value::Of(1.0)});
  // Callbacks run on the thread that calls SetGlobal and have finished when it returns, which is
  // why the vectors can be read here without a lock.
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  EXPECT_EQ(second, 1);

  // Values keep their exact kind through the board.
  ASSERT_TRUE(loader->SetGlobal("count", Value::Of(std::int16_t{3})));
  EXPECT_EQ(loader->GetGlobal("count")->type(), providers::KindByName("int16"));

  // A remover takes out its own callback and leaves others on the same key alone: after the next
  // set the first has still seen one value, while the second counter goes from 1 to 2.
  remove_first();
  remove_first();  // harmless
  ASSERT_TRUE(loader->SetGlobal("speed", Value::Of(2.0)));
  EXPECT_EQ(first.size(), 1U);
  EXPECT_EQ(second, 2);
  remove_second();
  // A bare board is used because the loader does not expose HasCallbacks. Removing the last
  // callback of a key must leave none behind, and a second call of the remover must not change
  // that.
  Globals board;
  auto remover = board.RegisterCallback("k", [](const Value&) {});
  EXPECT_TRUE(board.HasCallbacks("k"));
  remover();
  EXPECT_FALSE(board.HasCallbacks("k"));
  remover();
  EXPECT_FALSE(board.HasCallbacks("k"));
}

TEST_F(FlowLoaderTest, ThreadIdsAndWaitGroups) {
  auto other = host.NewLoader(lines.log());
  // Ids start at 0 and belong to one loader: both hand out 0, 1, 2 in step, so an id identifies a
  // thread only together with its flow instance.
  for (std::uint32_t want = 0; want < 3; ++want) {
    EXPECT_EQ(loader->GetNextThreadID(), want);
    EXPECT_EQ(other->GetNextThreadID(), want);
  }

  // With tracing on, WG() gives the group that records call sites; the untraced loader of the
  // fixture gives a different type, so the same cast yields null.
  auto traced = host.NewLoader(lines.log(), true);
  auto wg = std::dynamic_pointer_cast<InstrumentedWaitGroup>(traced->WG());
  ASSERT_NE(wg, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<InstrumentedWaitGroup>(loader->WG()), nullptr);
  // Call sites are recorded as file:line. The next statement works out this line as its own
  // __LINE__ minus 1, so the two must stay adjacent; even a comment placed between them would make
  // the lookup of this site fail.
  wg->Add(2);
  const int add_line = __LINE__ - 1;
  // The comma keeps both calls on one line and thus under one site, which gets -2. On two lines
  // they would be two sites with -1 each, and the map would hold three entries.
  std::thread t([&] { wg->Done(), wg->Done(); });  // one call site
  wg->Wait();
  t.join();
  EXPECT_EQ(wg->Count(), 0);
  const auto consumers = wg->Consumers();
  // One entry for the Add with +2 and one for the Done calls with -2. They sum to the count of 0,
  // and entries are kept after the group has drained.
  ASSERT_EQ(consumers.size(), 2U);
  EXPECT_EQ(consumers.at(fmt::format("{}:{}", __FILE__, add_line)), 2);
  for (const auto& [site, n] : consumers) {
    if (site != fmt::format("{}:{}", __FILE__, add_line)) {
      EXPECT_EQ(n, -2) << site;
    }
  }
  // Switching tracing hands out a fresh group; the earlier one stays valid.
  traced->SetTracingState(false, nullptr, "t");
  EXPECT_EQ(std::dynamic_pointer_cast<InstrumentedWaitGroup>(traced->WG()), nullptr);
  EXPECT_EQ(wg->Count(), 0);

  // A Done without its Add is logged and the count stays at zero, so Wait
  // still returns and a later Add counts from zero.
  PlainWaitGroup plain(lines.log());
  plain.Done();
  EXPECT_EQ(plain.Count(), 0);
  EXPECT_EQ(lines.With("flow wait group count below zero").size(), 1U);
  plain.Wait();
  // Had the stray Done left the count at -1, this Add would bring it to 0 and a Wait would return
  // with work still under way. Starting again from zero gives 1.
  plain.Add(1);
  EXPECT_EQ(plain.Count(), 1);
  plain.Done();
  plain.Wait();
}

TEST_F(FlowLoaderTest, GeneratedTopicsAndDynamicServices) {
  // The topic path tells the scope: flow and instance id for an instance topic, the flow id and
  // agg for a flow topic, agg alone for an aggregate topic.
  EXPECT_EQ(loader->AddInstanceTopic("temperature"), "flows/f1/i1/output/temperature");
  auto def = host.component.GetSourceDefinition("flows/f1/i1/output/temperature");
  ASSERT_NE(def, nullptr);
  // Compared as parsed JSON, so key order and spacing of the schema text do not matter.
  EXPECT_EQ(nlohmann::json::parse(def->Schema()),
            nlohmann::json::parse(R"({"$id":"/flow-engine/flows/f1/i1/output/temperature",)"
                                  R"("$schema":"http://json-schema.org/draft-07/schema#"})"));
  // Adding a topic again returns the same path and lists it once, so flow code may ask for its
  // topic repeatedly.
  EXPECT_EQ(loader->AddInstanceTopic("temperature"), "flows/f1/i1/output/temperature");
  EXPECT_EQ(loader->GetInstanceTopics(), std::vector<std::string>{"flows/f1/i1/output/temperature"});
  EXPECT_EQ(loader->AddFlowTopic("t"), "flows/f1/agg/output/t");

  // Another instance created the aggregate topic: it stays that instance's.
  auto other = host.NewLoader(lines.log(), false, "f1", "i2");
  EXPECT_EQ(other->AddAggregateTopic("all"), "flows/agg/output/all");
  EXPECT_EQ(loader->AddAggregateTopic("all"), "flows/agg/output/all");
  // The caller got the path and can use the topic, but it is not in this loader's set. Its remove
  // call below therefore leaves the topic standing, and it goes when the loader that created it
  // removes it.
  EXPECT_TRUE(loader->GetAggregateTopics().empty());
  loader->RemoveAggregateTopics();
  EXPECT_NE(host.component.GetSourceDefinition("flows/agg/output/all"), nullptr);
  other->RemoveAggregateTopics();
  EXPECT_EQ(host.component.GetSourceDefinition("flows/agg/output/all"), nullptr);
  loader->RemoveInstanceTopics();
  EXPECT_EQ(host.component.GetSourceDefinition("flows/f1/i1/output/temperature"), nullptr);
  EXPECT_TRUE(loader->GetInstanceTopics().empty());
  // The three sets are cleared separately: removing the instance topics leaves the flow topic in
  // place until its own call.
  EXPECT_NE(host.component.GetSourceDefinition("flows/f1/agg/output/t"), nullptr);
  loader->RemoveFlowTopics();
  EXPECT_EQ(host.component.GetSourceDefinition("flows/f1/agg/output/t"), nullptr);

  auto imp = [] {
    tarvo::types::CallableImp imp;
    imp.Definition = std::make_shared<tarvo::types::CallableDefinition>();
    imp.Imp = [](const Context&, std::shared_ptr<tarvo::types::CallableRequest>,
                 tarvo::types::CallableResponseQueue responses) { responses->close(); };
    return imp;
  };
  ASSERT_TRUE(loader->AdvertiseDynamicService("report", imp()));
  EXPECT_TRUE(host.component.GetCallableDefinition("report").has_value());
  // Overwriting is off unless it is switched on, so a name that is advertised is refused until it
  // has been removed.
  EXPECT_EQ(loader->AdvertiseDynamicService("report", imp()).error().what(),
            "attempted overwrite of dynamic service: report");
  loader->RemoveDynamicService("report");
  EXPECT_FALSE(host.component.GetCallableDefinition("report").has_value());
  ASSERT_TRUE(loader->AdvertiseDynamicService("report", imp()));
  ASSERT_TRUE(loader->AdvertiseDynamicService("other", imp()));
  loader->RemoveAllDynamicServices();
  EXPECT_FALSE(host.component.GetCallableDefinition("report").has_value());
  EXPECT_FALSE(host.component.GetCallableDefinition("other").has_value());
  // Works again because RemoveAllDynamicServices also forgets the names; a name left in the set
  // would be refused as an overwrite.
  ASSERT_TRUE(loader->AdvertiseDynamicService("other", imp()));

  EXPECT_EQ(loader->GetSourceContentFromFlowDefinition(Context::Background(), "main.js").error().what(),
            "cannot get source: loader has no flow definition mapped");
  auto uuid = loader->GetUUID();
  ASSERT_TRUE(uuid);
  // The third group begins with 4 and the fourth with 8, 9, a or b, the version and variant marks
  // of a random UUID.
  EXPECT_TRUE(std::regex_match(*uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *uuid;
  EXPECT_EQ(loader->GetTracerName(), "flow-tracer(f1)(i1)");
}

// A router that, like a logging sender, writes through the flow's logger
// while it routes a message.
class LoggingRouter final : public tarvo::types::OutwardTelemetryRouter {
 public:
  void OutwardRouter() override {}
  void RouteMessage(tarvo::types::TelemetryMessagePtr message) override {
    // Empty until a test sets it, so messages routed before that are counted without writing a
    // line.
    if (log) {
      log->info("routed", {{"endpoints", static_cast<std::int64_t>(message->Endpoints().size())}});
    }
    ++routed;
  }
  std::shared_ptr<logging::Logger> log;
  std::atomic<int> routed{0};
};

TEST_F(FlowLoaderTest, LoaderLinesBecomeDebugEntries) {
  loader->Log().info("wf started", {{"step", 2}});
  // One line leaves as three messages, one for each level of the topic tree. The instance topic
  // carries the bare entry, while the aggregate topic wraps it under "entry" beside the flow and
  // instance ids, so that readers of the shared topic can tell instances apart.
  const auto agg = host.On("flows/agg/logs");
  const auto flow = host.On("flows/f1/agg/logs");
  const auto inst = host.On("flows/f1/i1/logs");
  ASSERT_EQ(agg.size(), 1U);
  ASSERT_EQ(flow.size(), 1U);
  ASSERT_EQ(inst.size(), 1U);
  const tarvo::types::Metadata meta{{"flow.id", "f1"}, {"flow.instanceid", "i1"}};
  EXPECT_EQ(agg[0].meta, meta);
  EXPECT_EQ(inst[0].meta, meta);
  EXPECT_EQ(agg[0].payload["id"], "f1");
  EXPECT_EQ(agg[0].payload["instance_id"], "i1");
  EXPECT_EQ(agg[0].payload["entry"], inst[0].payload);
  const auto& entry = inst[0].payload;
  EXPECT_EQ(entry["kind"], "logEntry");
  EXPECT_EQ(entry["level"], 4);
  EXPECT_EQ(entry["id"], "<loader>");
  EXPECT_EQ(entry["file"], "<loader>");
  EXPECT_EQ(entry["content"]["message"], "wf started");
  EXPECT_EQ(entry["content"]["level"], "info");
  EXPECT_EQ(entry["content"]["fields"]["step"], 2);
  EXPECT_TRUE(entry["tim"].is_string());

  // The plain logger of providers does not feed entries.
  loader->GetLogger().info("provider line");
  EXPECT_EQ(host.On("flows/f1/i1/logs").size(), 1U);

  // The loader's own debug lines are entries too (level 5).
  ASSERT_TRUE(loader->Register(nullptr, "n", "a.js", std::make_shared<Callable>()));
  const auto after = host.On("flows/f1/i1/logs");
  ASSERT_EQ(after.size(), 2U);
  EXPECT_EQ(after[1].payload["content"]["message"], "wf register: ok");
  EXPECT_EQ(after[1].payload["level"], 5);

  // A logger kept after the loader has gone still writes its lines and
  // publishes none.
  const logging::Logger kept = loader->Log();
  loader.reset();
  kept.info("after the loader");
  EXPECT_EQ(lines.With("after the loader").size(), 1U);
  EXPECT_EQ(host.On("flows/f1/i1/logs").size(), 2U);
}

TEST_F(FlowLoaderTest, MarkersTransformsAndLevels) {
  // The captured logger stops at debug, so without this the trace case below would be filtered out
  // and five entries would arrive instead of six.
  auto log = loader->Log().with_level(logging::Severity::kTrace);
  // A message becomes a marker when it is JSON with a well-formed pos and rot, either under
  // "transform" or at the top level. Anything else stays a log entry with its level intact: a
  // missing rot, members of the wrong type, plain text, or a thousand nested brackets.
  struct Case {
    logging::Severity level;
    std::string message;
    std::string kind;
    // The published level grows with verbosity: panic 0, fatal 1, error 2, warn 3, info 4, debug
    // 5, trace 6.
    int number;
  } cases[] = {
      {logging::Severity::kInfo,
       R"({"transform":{"id":"arm","pos":{"x":1,"y":2,"z":3},"rot":{"x":0,"y":0,"z":0,"w":1},"tim":5},)"
       R"("settings":{"color":"red"},"id":"m1"})",
       "marker", 4},
      {logging::Severity::kWarn, R"({"pos":{"x":1,"y":2,"z":3},"rot":{"x":0,"y":0,"z":0,"w":1},"parent":"map"})",
       "marker", 3},
      {logging::Severity::kError, R"({"transform":{"pos":{"x":1,"y":2,"z":3}}})", "logEntry", 2},
      {logging::Severity::kTrace, "plain text", "logEntry", 6},
      {logging::Severity::kPanic, R"({"pos":1,"rot":"x"})", "logEntry", 0},
      {logging::Severity::kFatal, std::string(1000, '[') + std::string(1000, ']'), "logEntry", 1},
  };
  for (const auto& c : cases) {
    log.log(c.level, c.message, {{"robot", "r1"}});
  }
  const auto entries = host.On("flows/f1/i1/logs");
  // One entry per line and in the order written, so the index ties an entry to its case. Fatal and
  // panic lines written this way do not end the process.
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(entries[i].payload["kind"], cases[i].kind) << i;
    EXPECT_EQ(entries[i].payload["level"], cases[i].number) << i;
  }
  const auto& marker = entries[0].payload["content"];
  EXPECT_EQ(marker["settings"]["color"], "red");
  EXPECT_EQ(marker["id"], "m1");
  EXPECT_EQ(marker["transform"]["tim"], 5);  // a signed integer, not time text
  EXPECT_EQ(marker["transform"]["pos"]["y"], 2);
  EXPECT_EQ(marker["fields"]["robot"], "r1");
  // The pose stood at the top level here and is moved under "transform". Settings and id were not
  // given and are filled with empty strings, so a reader finds the same members in both forms.
  const auto& bare = entries[1].payload["content"];
  EXPECT_EQ(bare["transform"]["parent"], "map");
  EXPECT_EQ(bare["settings"], nlohmann::json::parse(R"({"color":"","shape":"","label":""})"));
  EXPECT_EQ(bare["id"], "");
  EXPECT_EQ(bare["fields"]["robot"], "r1");
  EXPECT_EQ(entries[2].payload["content"]["fields"]["robot"], "r1");
}

// A line written while an entry is being published (here by the router,
// through the flow's own logger) is dropped instead of looping back.
TEST(FlowLoaderLogging, ANestedLineIsNotPublishedAgain) {
  testutil::HostFixture host;
  auto router = std::make_shared<LoggingRouter>();
  registry::Register(host.env.ctx, std::static_pointer_cast<tarvo::types::OutwardTelemetryRouter>(router));
  Lines lines;
  auto loader = host.NewLoader(lines.log());
  // Set once the loader exists, because the logger comes from it. From here on, routing a message
  // writes a line through a logger that would itself publish.
  router->log = std::make_shared<logging::Logger>(loader->Log());
  loader->Log().info("one line");
  // If nested lines were published too, each of the three messages would cause three more and the
  // count would run past 3.
  EXPECT_EQ(router->routed.load(), 3);  // the three messages of the one entry
  EXPECT_EQ(lines.With("routed").size(), 3U);  // still written to the log
  // Lets go of the loader's logger before the loader and the output are destroyed; the router then
  // routes without logging.
  router->log.reset();
}

// Every logger that publishes a loader's lines as entries (the loader's own,
// and those the runtimes derive for a resource) may be kept by its holder
// past the loader, in a node, a context or a delivery thread: once the
// loader's destruction has begun such a logger still writes its lines and
// publishes none, and a line being published is waited for.
TEST(FlowLoaderLogging, AHookedLoggerOutlivesItsLoader) {
  // Names a way to obtain a hooked logger, so the same checks run on the loader's own logger and
  // on one derived for a resource.
  struct Case {
    const char* name;
    std::function<logging::Logger(Loader&)> hooked;
  } cases[] = {
      {"the loader's own", [](Loader& l) { return l.Log(); }},
      {"a resource's", [](Loader& l) { return l.WithDebugEntries(l.GetLogger(), "a.js", "node"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      testutil::HostFixture host;
      Lines lines;
      auto loader = host.NewLoader(lines.log());
      const logging::Logger kept = c.hooked(*loader);
      kept.info("while it lives");
      ASSERT_EQ(host.On("flows/f1/i1/logs").size(), 1U);
      loader.reset();
      kept.info("after the loader");
      EXPECT_EQ(lines.With("after the loader").size(), 1U);
      EXPECT_EQ(host.On("flows/f1/i1/logs").size(), 1U);
    }
    // Another thread logs through it while the loader goes.
    for (int round = 0; round < 20; ++round) {
      testutil::HostFixture host;
      Lines lines;
      auto loader = host.NewLoader(lines.log());
      const logging::Logger kept = c.hooked(*loader);
      std::atomic<bool> started = false;
      std::jthread writer([&] {
        for (int n = 0; n < 200; ++n) {
          kept.info("from the writer");
          started = true;
        }
      });
      // Waits until one line is through. Otherwise the loader could be gone before the writer
      // starts, and the round would test nothing but the late case.
      while (!started) {
        std::this_thread::yield();
      }
      loader.reset();
      writer.join();
      // Every line reaches the log whether or not the loader still exists. How many were also
      // published depends on when the destruction began, so that number has just an upper bound.
      EXPECT_EQ(lines.With("from the writer").size(), 200U);
      EXPECT_LE(host.On("flows/f1/i1/logs").size(), 200U);
    }
  }
}

TEST(FlowThreadContext, IdsRootsAndThreadSwitches) {
  const Context plain = Context::Background();
  auto id = types::ThreadIDFromContext(plain);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().what(), "context does not have a threadID");
  EXPECT_EQ(types::ParentThreadIDFromContext(plain).error().what(), "context does not have a parentThreadID");
  EXPECT_EQ(types::RunLoopThreadIDFromContext(plain).error().what(), "context does not have a runLoopThreadID");

  auto [root_base, end_root] = WithCancel(Context::Background());
  const Context root = types::WithFlowRoot(root_base);
  // The parent id comes before the thread's own id: 4 is the parent and 5 the thread. The run loop
  // id 9 is added as a separate layer.
  const Context thread = types::ContextWithRunLoopThreadID(types::ContextWithThreadInfo(root, 4, 5), 9);
  EXPECT_EQ(*types::ThreadIDFromContext(thread), 5U);
  EXPECT_EQ(*types::ParentThreadIDFromContext(thread), 4U);
  EXPECT_EQ(*types::RunLoopThreadIDFromContext(thread), 9U);
  // GetRoot goes back to the context marked by WithFlowRoot, which lies below the ids, so none of
  // them is visible from it.
  const Context again = types::GetRoot(thread);
  EXPECT_FALSE(types::ThreadIDFromContext(again));
  EXPECT_FALSE(types::RunLoopThreadIDFromContext(again));
  EXPECT_FALSE(types::ThreadIDFromContext(types::GetRoot(again)));  // still carries the root

  auto provider = tracer::NewProvider({});
  auto [span_ctx, span] = provider->GetTracer("t", {})->Start(thread, "call", {});
  // A cancellation of the caller's own, layered over the root's and the span, so the two can be
  // ended separately below.
  auto [caller, end_caller] = WithCancel(span_ctx);

  // The fourth argument keeps the span and the fifth ties the new context to the caller's
  // cancellation. The two calls set them the opposite way round, so each effect shows up on its
  // own.
  const Context kept = types::ResetContextForThreadSwitch(caller, 5, 6, true, false);
  const Context followed = types::ResetContextForThreadSwitch(caller, 5, 7, false, true);
  EXPECT_EQ(*types::ThreadIDFromContext(followed), 7U);
  EXPECT_EQ(*types::ParentThreadIDFromContext(followed), 5U);
  // The run loop id 9 of the caller is dropped, since the new thread does not run on that loop.
  EXPECT_FALSE(types::RunLoopThreadIDFromContext(followed));
  EXPECT_EQ(tracer::SpanFromContext(kept), span);
  EXPECT_EQ(tracer::SpanFromContext(followed), nullptr);
  end_caller();
  // The kept context outlives its caller but not the flow: ending the root below still cancels it.
  EXPECT_FALSE(kept.done());
  EXPECT_TRUE(followed.done());
  end_root();
  EXPECT_TRUE(kept.done());
  span->End();
}

TEST(FlowRecords, RestartPoliciesAndReturnData) {
  // An empty string reads as "no". A string that is not recognised is no error but gives kUnknown,
  // so a caller has to check for it; a JSON value that is not a string does fail, as the number
  // below shows.
  struct Case {
    const char* json;
    types::RestartFlowPolicy want;
    const char* text;
  } cases[] = {
      {"\"\"", types::RestartFlowPolicy::kNo, "no"},
      {"\"no\"", types::RestartFlowPolicy::kNo, "no"},
      {"\"always\"", types::RestartFlowPolicy::kAlways, "always"},
      {"\"on-failure\"", types::RestartFlowPolicy::kOnFailure, "on-failure"},
      {"\"on-success\"", types::RestartFlowPolicy::kOnSuccess, "on-success"},
      {"\"sometimes\"", types::RestartFlowPolicy::kUnknown, "unknown"},
  };
  for (const auto& c : cases) {
    auto p = types::RestartFlowPolicyFromJSON(c.json);
    ASSERT_TRUE(p) << c.json;
    EXPECT_EQ(*p, c.want);
    EXPECT_EQ(types::RestartFlowPolicyString(*p), c.text);
  }
  auto bad = types::RestartFlowPolicyFromJSON("1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().what().starts_with("failed to unmarshal restart policy into string: ")) << bad.error().what();

  // Both members are written in every case, with null for the one that does not apply.
  EXPECT_EQ(*types::FlowReturnDataJSON({Value::Of(std::int32_t{3}), std::nullopt}), "{\"val\":3,\"err\":null}");
  // Angle brackets in the error text leave as unicode escapes, and a JSON reader turns them back
  // into the original characters.
  EXPECT_EQ(*types::FlowReturnDataJSON({Value(), Error("failed to move: <blocked>")}),
            "{\"val\":null,\"err\":\"failed to move: \\u003cblocked\\u003e\"}");
}

TEST(FlowRecords, StartRequestsAndPublishedContainers) {
  // Keys match regardless of case, as INSTANCE and Tracing show, and the unknown member "extra" is
  // ignored.
  auto info = types::StartFlowInfoFromJSON(
      R"({"INSTANCE":"i9","id":"f2","settings":{"logLevel":5,"Tracing":true,"restart":"on-failure",)"
      R"("arguments":{"speed":1,"name":"x"}},"extra":[1]})");
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(info->InstanceID, "i9");
  EXPECT_EQ(info->ID, "f2");
  ASSERT_TRUE(info->Settings);
  EXPECT_EQ(info->Settings->LogLevel, 5U);
  EXPECT_TRUE(info->Settings->Tracing);
  EXPECT_EQ(info->Settings->RestartPolicy, types::RestartFlowPolicy::kOnFailure);
  EXPECT_EQ(info->Settings->Arguments.at("speed"), Value::Of(1.0));  // generic JSON form
  // Written back in the canonical form: fixed key spelling, arguments sorted by name, "extra"
  // gone, and the double 1.0 printed as 1.
  EXPECT_EQ(*types::StartFlowInfoJSON(*info),
            R"({"instance":"i9","id":"f2","settings":{"logLevel":5,"tracing":true,"restart":"on-failure",)"
            R"("arguments":{"name":"x","speed":1}}})");
  // A null for settings counts as settings not given.
  EXPECT_FALSE(types::StartFlowInfoFromJSON(R"({"settings":null})")->Settings.has_value());
  // A known member of the wrong type fails the whole request and is not replaced by a default. The
  // log level is unsigned, so -1 is refused as well, and so are a top-level array and a text that
  // breaks off.
  for (const char* bad : {R"({"id":5})", R"({"settings":{"restart":1}})", R"({"settings":{"logLevel":-1}})",
                          R"({"settings":{"arguments":[1]}})", "[]", "{"}) {
    EXPECT_FALSE(types::StartFlowInfoFromJSON(bad)) << bad;
  }
  // The brackets balance, so the text is valid JSON and the nesting depth is what gets it refused.
  // A log message nested this deep falls back to a plain entry instead.
  const std::string deep = R"({"settings":{"arguments":{"a":)" + std::string(1000, '[') + std::string(1000, ']') + "}}}";
  EXPECT_FALSE(types::StartFlowInfoFromJSON(deep));

  // Missing globals are written as null and the member stays in place.
  EXPECT_EQ(*types::FlowStateContainerJSON({"f1", "i1", "running", std::nullopt}),
            R"({"id":"f1","instance_id":"i1","state":"running","globals":null})");
  // The float is printed in its own shortest form, 0.1. Widened to a double first, it would come
  // out as 0.10000000149011612.
  EXPECT_EQ(*types::FlowStateContainerJSON({"f1", "i1", "running", types::ValueMap{{"v", Value::Of(0.1F)}}}),
            R"({"id":"f1","instance_id":"i1","state":"running","globals":{"v":0.1}})");
  // JSON has no form for NaN, so the conversion returns an error and produces no text.
  EXPECT_FALSE(types::FlowOutputContainerJSON({"f1", "i1", Value::Of(std::nan(""))}));
  // The 0x1 of the node does not appear in the JSON, and a node without children gets an empty
  // array, not null.
  types::SymbolRegistryContainer registry{"f1", "i1", {"registry", "", "", {{"main", "main.js", "0x1", {}}}}};
  EXPECT_EQ(types::SymbolRegistryContainerJSON(registry),
            R"({"id":"f1","instance_id":"i1","registry":{"id":"registry","resource":"","children":)"
            R"([{"id":"main","resource":"main.js","children":[]}]}})");
}

}  // namespace
}  // namespace tarvo::flow::loader
