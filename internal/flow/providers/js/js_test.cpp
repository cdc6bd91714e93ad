// The JavaScript provider on a loader of the engine stand-in: runtime
// instances spawned directly, sources from a definition of the test's own,
// and flow callables of the test's own that scripts call and that call back.
#include "internal/flow/providers/js/js.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/context.h"
#include "internal/flow/loader/flow_test_util.h"
#include "internal/flow/loader/globals.h"
#include "internal/flow/loader/loader.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/native_function.h"
#include "internal/flow/types/thread_context.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::flow::providers::js {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using types::Value;
using types::ValueList;
using types::ValueMap;
using namespace std::chrono_literals;

// The least a source needs to be loaded: a path, with provider and runtime fixed to "js" and no
// options. The runtime name here is independent of the name a test spawns its instance under.
class Source final : public types::FlowSourceDefinition {
 public:
  explicit Source(std::string path) : path_(std::move(path)) {}
  std::string Path() override { return path_; }
  std::string Provider() override { return "js"; }
  std::string Runtime() override { return "js"; }
  ValueList RuntimeOpts() override { return {}; }

 private:
  std::string path_;
};

// A definition kept in memory. Tests put module texts into files, and reads records each path the
// provider asked for.
class Files final : public types::FlowDefinition {
 public:
  Result<std::string> GetSourceContent(const Context&, const std::string& path) override {
    // Counting comes before the lookup, so a path that is not there is recorded too. The module
    // test depends on this to see which names got as far as the definition.
    ++reads[path];
    auto it = files.find(path);
    if (it == files.end()) {
      return Fail("no resource {}", path);
    }
    return it->second;
  }
  std::map<std::string, std::string> files;
  std::map<std::string, int> reads;
};

// A flow callable of the test's own.
class Native final : public types::DefaultSymbol, public types::CallableSymbol {
 public:
  using Fn = std::function<Result<Value>(const Context&, const ValueList&)>;
  explicit Native(Fn fn) : fn_(std::move(fn)) {}
  Result<Value> Call(const Context& ctx, const ValueList& args) override { return fn_(ctx, args); }
  // The default signature suffices, as these callables take whatever arguments they are given and
  // check them on their own.
  std::shared_ptr<const types::Signature> GetSignature() override { return std::make_shared<types::DefaultSignature>(); }

 private:
  Fn fn_;
};

// Holds one loader and one flow context for a test. Spawn creates instances on them, Load feeds an
// instance a source, and Call enters a registered function as a flow thread would.
class JsProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lowest level is logged because several tests use log lines as signals, such as the one
    // that says a function is being called.
    loader = fixture.NewLoader(logging::Logger().with_output(out).with_level(logging::Severity::kTrace));
    // The loader shares the definition with the fixture, so a test can still fill in files after
    // this point, as long as it does so before a script requires them.
    loader->SetFlowDefinition(files);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The context carries the flow's root and thread information, which calls and loads build on.
    // Contexts derived from it in the tests end with it when stopFlow is called.
    flowCtx = types::ContextWithThreadInfo(types::WithFlowRoot(ctx), 1, 1);
    stopFlow = std::move(cancel);
  }
  void TearDown() override {
    // Some tests have shut their instance down already, so Shutdown has to bear a second call.
    // Shutting down here also ends timers a script left running.
    for (auto& i : instances) {
      i->Shutdown();
    }
  }

  // Takes the two steps a flow takes: the raw options are parsed first and then applied while the
  // instance is created. A refused spawn is reported and gives a null pointer.
  std::shared_ptr<Instance> Spawn(const ValueList& options = {}, std::string name = "js") {
    Provider p;
    auto parsed = p.ParseRuntimeOptions(options);
    EXPECT_TRUE(parsed.has_value());
    auto spawned = p.SpawnInstance(flowCtx, name, *loader, *parsed);
    EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error().what());
    if (!spawned) {
      return nullptr;
    }
    auto i = std::dynamic_pointer_cast<Instance>(*spawned);
    // Keeping a reference lets TearDown reach every instance. The test of a callable that outlives
    // its instance must clear this list for that reason.
    instances.push_back(i);
    return i;
  }
  // Each source goes in under the path "main.js". Without a context of its own the load runs under
  // the flow's, so only a test that passes one can end a load by itself.
  Status Load(const std::shared_ptr<Instance>& i, const std::string& source, const Context* ctx = nullptr) {
    return i->LoadSource(ctx != nullptr ? *ctx : flowCtx, {std::make_shared<Source>("main.js"), source});
  }
  // A call from a new flow thread.
  Result<Value> Call(const std::string& path, const ValueList& args, const Context* ctx = nullptr) {
    // The lookup starts at the root on every call, so a name the script has not registered comes
    // back as an error, not as a crash.
    auto c = loader->LookupCallableWithPath(nullptr, path);
    if (!c) {
      return Fail(c.error());
    }
    const Context base = ctx != nullptr ? *ctx : flowCtx;
    // A fresh thread id for each call, moved up by 10, keeps it apart from thread 1 of the flow
    // context, so calls made from several test threads count as separate flow threads.
    return (*c)->Call(types::ContextWithThreadInfo(base, 1, loader->GetNextThreadID() + 10), args);
  }
  // The number of things that still keep the flow alive, such as pending timers. The tests read it
  // to see both that work is held and that it is let go.
  std::int64_t WaitCount() { return std::dynamic_pointer_cast<loader::PlainWaitGroup>(loader->WG())->Count(); }
  void RegisterNative(const std::string& name, Native::Fn fn) {
    auto n = std::make_shared<Native>(std::move(fn));
    // The hash is taken from the symbol's address and set before registering, so the symbol is
    // complete when the loader gets it.
    n->SetHash(AddressHash(n.get()));
    ASSERT_TRUE(loader->Register(nullptr, name, "<test>", n));
  }
  // The debug entries of the instance's log topic as (file, id, message).
  std::vector<std::tuple<std::string, std::string, std::string>> Entries() {
    // The file and id tell which logger a console line went through, so a test can check not only
    // the text but also the call it was credited to.
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& m : fixture.On("flows/f1/i1/logs")) {
      out.emplace_back(m.payload.value("file", ""), m.payload.value("id", ""),
                       m.payload["content"].value("message", ""));
    }
    return out;
  }

  // Members are destroyed in reverse order: the instances go first, then the loader, and the
  // fixture and log output they use go last.
  testutil::HostFixture fixture;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<Files> files = std::make_shared<Files>();
  std::shared_ptr<loader::Loader> loader;
  Context flowCtx;
  // Ends the whole flow's context. Only the timer test calls it; the others cancel contexts
  // derived from flowCtx.
  CancelFunc stopFlow;
  std::vector<std::shared_ptr<Instance>> instances;
};

// Put in front of a source that needs the loader's functions. Sources that only compute, print or
// loop are loaded without it.
const char* kPrelude = "const { $ld, $RegisterClass, $ConstructClass, $WithCancel, $parameters } = require('loader');\n";

// One script registers functions with different kinds of results, and the table calls them with
// native values to check the conversion both ways.
TEST_F(JsProviderTest, RegisteredFunctionsTakeTheContextFirstAndReturnConvertedValues) {
  auto i = Spawn();
  ASSERT_NE(i, nullptr);
  ASSERT_TRUE(Load(i, std::string(kPrelude) + R"(
    $ld.registerCallable(null, 'math.add', (ctx, a, b) => a + b);
    $ld.registerCallable(null, 'shape', (ctx, list, dict) => ({ n: list.length, keys: Object.keys(dict), nested: [1, 'x'] }));
    $ld.registerCallable(null, 'nothing', (ctx) => { });
    $ld.registerCallable(null, 'ctxFirst', (ctx, x) => $ld.ctxOk(ctx) && x === 'only');
    $ld.registerCallable(null, 'fails', (ctx) => { throw new Error('boom'); });
  )"));
  struct Case {
    std::string name;
    ValueList args;
    Value want;
  };
  // The expected values show the number rules: int32 2 plus 3.5 gives the double 5.5, while whole
  // results such as the list length come back as int64. A function that returns nothing gives the
  // absent value.
  const std::vector<Case> cases{
      {"math.add", {Value::Of(std::int32_t{2}), Value::Of(3.5)}, Value::Of(5.5)},
      {"math.add", {Value::Of(std::string("a")), Value::Of(std::string("b"))}, Value::Of(std::string("ab"))},
      {"shape",
       {Value::ListOf({Value::Of(true), Value()}), Value::MapOf({{"k", Value::Of(std::int64_t{1})}})},
       Value::MapOf({{"keys", Value::ListOf({Value::Of(std::string("k"))})},
                     {"n", Value::Of(std::int64_t{2})},
                     {"nested", Value::ListOf({Value::Of(std::int64_t{1}), Value::Of(std::string("x"))})}})},
      {"nothing", {}, Value()},
      {"ctxFirst", {Value::Of(std::string("only"))}, Value::Of(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Call(c.name, c.args);
    ASSERT_TRUE(got.has_value()) << got.error().what();
    EXPECT_EQ(*got, c.want) << types::DefaultText(*got);
  }
  // An exception inside a called function becomes the error of that call, with the script's own
  // text in it, unlike one thrown at the top level of a source.
  auto thrown = Call("fails", {});
  ASSERT_FALSE(thrown);
  EXPECT_THAT(thrown.error().what(), HasSubstr("Error: boom"));
  // Every symbol of a script has the path "<js>" and an address hash.
  auto add = loader->LookupCallableWithPath(nullptr, "math.add");
  ASSERT_TRUE(add);
  EXPECT_EQ((*add)->Path(), "<js>");
  EXPECT_THAT((*add)->Hash(), StartsWith("0x"));
  // The calls are over, the failed one included, so nothing may still be holding the flow.
  EXPECT_EQ(WaitCount(), 0);
}

TEST_F(JsProviderTest, OptionsAndBadSourcesFailWithTheirTexts) {
  // Non-strict mode lets a script assign an undeclared name.
  auto loose = Spawn({Value::MapOf({{"strict", Value::Of(false)}}), Value::Of(std::int64_t{3}),
                      Value::Of(std::string("ignored"))});
  // The number 3 and the text "ignored" among the options are not maps, and the spawn passes over
  // them instead of failing.
  ASSERT_NE(loose, nullptr);
  ASSERT_TRUE(Load(loose, std::string(kPrelude) + "undeclared = 2; $ld.registerCallable(null, 'u', () => undeclared);"));
  // The assignment to an undeclared name took effect at load, and the function later reads the 2
  // from the same global.
  EXPECT_EQ(*Call("u", {}), Value::Of(std::int64_t{2}));
  // With no options an instance is strict, so the same kind of assignment throws there. The load
  // still succeeds, and the exception shows only as a single log entry.
  auto strict = Spawn({}, "strict");
  Status s = Load(strict, "undeclared2 = 1;");
  EXPECT_TRUE(s) << "a top-level exception does not fail the load";
  EXPECT_EQ(::tarvo::testing::LogEntriesWith(*out, "error adding source to the vm").size(), 1u);

  Provider p;
  struct Refusal {
    ValueList options;
    std::string error;
  };
  const std::vector<Refusal> refusals{
      {{Value::MapOf({{"strict", Value::Of(std::string("yes"))}})}, "strict option must be a boolean"},
      {{Value::MapOf({{"babelPlugins", Value::Of(std::string("x"))}})}, "plugins option must be a list"},
      // Both keys in one entry: the plugins option comes first.
      {{Value::MapOf({{"strict", Value::Of(std::string("no"))}, {"babelPlugins", Value::Of(std::int64_t{1})}})},
       "plugins option must be a list"},
  };
  // Parsing accepts these values; the wrong type is noticed only when the option is applied to the
  // new instance. The refusal therefore comes from the spawn, and the parse must succeed first.
  for (const Refusal& r : refusals) {
    auto parsed = p.ParseRuntimeOptions(r.options);
    ASSERT_TRUE(parsed);
    auto spawned = p.SpawnInstance(flowCtx, "refused", *loader, *parsed);
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().what(), r.error);
  }
  // Each recognised key becomes an option of its own, so one map with two keys gives two.
  auto both = p.ParseRuntimeOptions({Value::MapOf({{"strict", Value::Of(true)}, {"babelPlugins", Value::ListOf({})}})});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  // An option is a function applied to an instance. Handed an instance of another provider, it has
  // to return an error rather than treat it as a JavaScript one.
  native::Instance other("native", *loader);
  EXPECT_EQ((*both)[0](other).error().what(), "runtime option is not being passed to its intended target");

  auto i = Spawn({}, "bad");
  // Source that does not compile fails the load, in contrast to source that throws while it runs.
  // The instance stays usable, as the next load into it shows.
  Status compile = Load(i, "function (");
  ASSERT_FALSE(compile);
  EXPECT_THAT(compile.error().what(), StartsWith("failed to load sources: JS compilation failed: SyntaxError"));
  // A source that throws keeps what it registered before.
  ASSERT_TRUE(Load(i, std::string(kPrelude) +
                          "$ld.registerCallable(null, 'one', () => 1); $ld.registerCallable(null, 'two', () => 2);"
                          "throw new Error('late');"));
  EXPECT_EQ(*Call("one", {}), Value::Of(std::int64_t{1}));
  EXPECT_EQ(*Call("two", {}), Value::Of(std::int64_t{2}));
  // A context that has ended before the load begins is refused up front, with an error that names
  // the context and not an interrupt.
  auto [ended, cancel] = WithCancel(flowCtx);
  cancel();
  Status late = Load(i, "1", &ended);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().what(), "failed to load sources: js load source; context is not valid: context canceled");
}

// A real file is placed on the host so that a refusal means the name was not resolved there, not
// merely that nothing existed to be found.
TEST_F(JsProviderTest, ModulesComeOnlyFromTheDefinitionsResources) {
  ::tarvo::testing::TempDir host;
  ::tarvo::testing::WriteFile(host.file("secret.js"), "module.exports = 'host file';");
  // The three entries cover three ways of resolving: 'util/helpers' gets its ".js" added, 'lodash'
  // leads to the index.js in its folder, and './data.json' is parsed as JSON.
  files->files = {{"util/helpers.js", "module.exports = { twice: (x) => 2 * x };"},
                  {"lodash/index.js", "module.exports = 'lodash';"},
                  {"data.json", R"({"k": 5})"}};
  auto i = Spawn();
  ASSERT_TRUE(Load(i, std::string(kPrelude) + R"(
    function attempt(name) { try { return require(name); } catch (e) { return 'refused'; } }
    $ld.registerCallable(null, 'mods', () => [require('util/helpers').twice(4), require('lodash'),
                                             require('./data.json').k]);
    $ld.registerCallable(null, 'try', (ctx, name) => attempt(name));
  )"));
  // From the three modules come 2 * 4 = 8, the text of the index file, and the 5 under "k" in the
  // data.
  EXPECT_EQ(*Call("mods", {}), Value::ListOf({Value::Of(std::int64_t{8}), Value::Of(std::string("lodash")),
                                              Value::Of(std::int64_t{5})}));
  // The names try the existing host file with and without its extension, paths that climb out of
  // the root, absolute paths, and one plain name that is in no resource. The script turns each
  // exception into 'refused'.
  for (const std::string& name : std::vector<std::string>{host.file("secret.js"), host.file("secret"), "../secret",
                                                          "../../etc/passwd", "missing", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(*Call("try", {Value::Of(name)}), Value::Of(std::string("refused")));
  }
  // Since failed lookups are counted as well, this checks more than the refusals do: no climbing
  // or absolute path was even asked of the definition.
  for (const auto& [path, n] : files->reads) {
    EXPECT_EQ(path.find(".."), std::string::npos) << path;
    EXPECT_FALSE(path.starts_with("/")) << path;
  }
}

// Two instances on one loader share its registry, so both functions can be called, but a global
// set in one must not be visible in the other.
TEST_F(JsProviderTest, InstancesShareNothing) {
  auto a = Spawn({}, "a");
  auto b = Spawn({}, "b");
  ASSERT_TRUE(Load(a, std::string(kPrelude) + "globalThis.mine = 'a'; $ld.registerCallable(null, 'a.see', () => typeof mine);"));
  ASSERT_TRUE(Load(b, std::string(kPrelude) + "$ld.registerCallable(null, 'b.see', () => typeof mine);"));
  // typeof gives "string" where the global was set and "undefined" where it was not, without
  // throwing for the missing name.
  EXPECT_EQ(*Call("a.see", {}), Value::Of(std::string("string")));
  EXPECT_EQ(*Call("b.see", {}), Value::Of(std::string("undefined")));
  EXPECT_NE(a->Helper()->GetRuntime(), b->Helper()->GetRuntime());
}

// An instance runs its calls one after another on a single loop, so a call can be running or
// waiting when its context ends. Both cases are tried, then a call whose context ended before it
// was made.
TEST_F(JsProviderTest, AnEndedContextInterruptsOnlyItsOwnCall) {
  auto i = Spawn();
  // Only 'quick' raises the counter, so 'ran' can later tell whether a dropped call was run after
  // all.
  ASSERT_TRUE(Load(i, std::string(kPrelude) + R"(
    var ran = 0;
    $ld.registerCallable(null, 'spin', (ctx) => { while (true) {} });
    $ld.registerCallable(null, 'quick', (ctx) => ++ran);
    $ld.registerCallable(null, 'ran', (ctx) => ran);
  )"));
  // Derived from the flow's context, so cancelling it ends the spinning call and leaves the flow
  // and later calls alone.
  auto [spinCtx, stopSpin] = WithCancel(flowCtx);
  Result<Value> spun = Value();
  std::thread spinner([&, c = spinCtx] { spun = Call("spin", {}, &c); });
  // The script can print nothing once it loops, so the provider's own log line serves as the sign
  // that the call is under way.
  ASSERT_TRUE(::tarvo::testing::Eventually([&] {
    return !::tarvo::testing::LogEntriesWith(*out, "calling JS function 'spin'").empty();
  }));
  // A call queued behind the spinning one whose context ends is dropped
  // with its context's error and does not stop the spinning script.
  auto [queuedCtx, dropQueued] = WithCancel(flowCtx);
  Result<Value> queued = Value();
  std::thread waiter([&, c = queuedCtx] { queued = Call("quick", {}, &c); });
  std::this_thread::sleep_for(50ms);  // lets the call reach the queue; not a timing assertion
  dropQueued();
  // The join returns while the other script still holds the loop, which shows that the waiting
  // caller is woken by its own context and not by its turn coming up.
  waiter.join();
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().what(), "context canceled");
  EXPECT_TRUE(spinner.joinable());
  stopSpin();
  spinner.join();
  ASSERT_FALSE(spun);
  // The running script is stopped by an interrupt, so its error names the function and can be
  // recognised as ErrInterrupted. The call that only waited got the plain context error instead.
  EXPECT_THAT(spun.error().what(), HasSubstr("js calling 'spin'; ctx canceled - vm interrupt: flow canceled"));
  EXPECT_TRUE(spun.error().is(vm::ErrInterrupted));
  // The next call runs normally, and the dropped call never ran.
  EXPECT_EQ(*Call("ran", {}), Value::Of(std::int64_t{0}));
  EXPECT_EQ(*Call("quick", {}), Value::Of(std::int64_t{1}));
  auto [ended, cancel] = WithCancel(flowCtx);
  cancel();
  // The context has ended already, so the call is refused without reaching the script. Its error
  // carries the function's hash, an address beginning with 0x.
  auto refused = Call("quick", {}, &ended);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().what(), StartsWith("js calling 'quick' (0x"));
  EXPECT_EQ(WaitCount(), 0);
}

// Loading runs the source's top-level code, so a loop there would block the loader for good unless
// the load's context can interrupt it.
TEST_F(JsProviderTest, ALoadThatNeverEndsStopsWithItsContext) {
  auto i = Spawn();
  auto [loadCtx, stop] = WithCancel(flowCtx);
  Status loaded = Ok();
  std::thread loading([&, c = loadCtx] { loaded = Load(i, "console.log('spinning'); while (true) {}", &c); });
  // Cancelling before the script runs would give the other error, for a context that is not valid.
  // Waiting for the printed line makes sure the loop is what gets interrupted.
  ASSERT_TRUE(::tarvo::testing::Eventually(
      [&] { return !::tarvo::testing::LogEntriesWith(*out, "spinning").empty(); }));
  stop();
  loading.join();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().what(),
              StartsWith("failed to load sources: js load source; ctx canceled - vm interrupt: flow canceled"));
  EXPECT_TRUE(loaded.error().is(vm::ErrInterrupted));
  // The interrupt must not stick to the instance: a later load and call on the same one work as
  // usual.
  ASSERT_TRUE(Load(i, std::string(kPrelude) + "$ld.registerCallable(null, 'after', () => 'ok');"));
  EXPECT_EQ(*Call("after", {}), Value::Of(std::string("ok")));
}

TEST_F(JsProviderTest, TimersHoldTheWaitGroupUntilClearedShutDownOrTheFlowEnds) {
  auto i = Spawn();
  // The timeout of ten seconds is far longer than the test needs, so when the count falls it is
  // because the timer was cleared and not because it fired.
  ASSERT_TRUE(Load(i, std::string(kPrelude) + R"(
    var t;
    $ld.registerCallable(null, 'later', () => { t = setTimeout(() => {}, 10000); });
    $ld.registerCallable(null, 'clear', () => clearTimeout(t));
    $ld.registerCallable(null, 'tick', () => { setInterval(() => {}, 5); });
  )"));
  ASSERT_TRUE(Call("later", {}));
  // The timer is counted, not the call, which has already returned. The count may follow a moment
  // later, so it is polled.
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return WaitCount() == 1; }));
  ASSERT_TRUE(Call("clear", {}));
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return WaitCount() == 0; }));
  ASSERT_TRUE(Call("tick", {}));
  ASSERT_TRUE(Call("later", {}));
  // One interval and one new timeout make two. The interval stays at one however often it ticks.
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return WaitCount() == 2; }));
  // The end of the flow's context clears them: the wait group's waiter
  // (the flow instance before it shuts its runtimes down) is released.
  std::atomic<bool> waited = false;
  // Wait blocks while the count is above zero, so it runs on a thread of its own. If cancelling
  // did not clear the timers, the interval would hold this thread and the join below would never
  // return.
  std::thread waiter([&] {
    loader->WG()->Wait();
    waited = true;
  });
  stopFlow();
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(WaitCount(), 0);
}

// Here the flow's context stays alive, so the release of the timer can only come from Shutdown
// itself.
TEST_F(JsProviderTest, ShutdownReleasesTimersAndRefusesLaterWork) {
  auto i = Spawn();
  ASSERT_TRUE(Load(i, std::string(kPrelude) + "$ld.registerCallable(null, 'tick', () => { setInterval(() => {}, 5); });"));
  ASSERT_TRUE(Call("tick", {}));
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return WaitCount() == 1; }));
  i->Shutdown();
  // Read once and without polling: by the time Shutdown returns, the interval must already have
  // given up its hold.
  EXPECT_EQ(WaitCount(), 0);
  // The function is still registered and found by its name, so the refusal comes from the
  // instance. Loading is refused in the same way.
  auto after = Call("tick", {});
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().what(), HasSubstr("shut down"));
  Status load = Load(i, "1");
  ASSERT_FALSE(load);
  EXPECT_THAT(load.error().what(), StartsWith("failed to load sources: "));
}

// A call the loop accepted but never ran wakes its caller with an error
// when the instance shuts down; the script that runs is stopped.
TEST_F(JsProviderTest, ShutdownWakesCallsStillWaitingForTheLoop) {
  auto i = Spawn();
  ASSERT_TRUE(Load(i, std::string(kPrelude) + R"(
    $ld.registerCallable(null, 'spin', (ctx) => { console.log('spinning'); while (true) {} });
    $ld.registerCallable(null, 'quick', (ctx) => 1);
  )"));
  // Both results are written by other threads, so they are read only after those threads have been
  // joined.
  Result<Value> spun = Value();
  Result<Value> queued = Value();
  std::thread spinner([&] { spun = Call("spin", {}); });
  // The line is printed on the loop: the spinning job runs.
  ASSERT_TRUE(::tarvo::testing::Eventually([&] {
    const auto entries = Entries();
    return std::find(entries.begin(), entries.end(), std::make_tuple(std::string("<js>"), std::string("spin"),
                                                                     std::string("spinning"))) != entries.end();
  }));
  std::thread waiter([&] { queued = Call("quick", {}); });
  // The first script still holds the loop, so this line can only mean that the second call has
  // been handed in and is waiting behind it.
  ASSERT_TRUE(::tarvo::testing::Eventually([&] {
    return !::tarvo::testing::LogEntriesWith(*out, "calling JS function 'quick'").empty();
  }));
  // Shutdown has two callers to free: the running script is interrupted, and the job that never
  // started is answered with an error of its own. Without that answer the second join would hang.
  i->Shutdown();
  spinner.join();
  waiter.join();
  ASSERT_FALSE(spun);
  EXPECT_THAT(spun.error().what(), HasSubstr("flow canceled"));
  ASSERT_FALSE(queued);
  EXPECT_THAT(queued.error().what(), HasSubstr("js runtime instance was shut down before the job ran"));
  EXPECT_EQ(WaitCount(), 0);
}

// While 'main' waits for the native callable, the loop is occupied. A call back into the same
// instance must therefore run directly on that loop, since a queued one would wait for itself.
TEST_F(JsProviderTest, AScriptCallingBackIntoItsInstanceRunsWithoutDeadlock) {
  auto i = Spawn();
  // The native symbol calls the script symbol it is given, with its own
  // context (which carries the run-loop thread id).
  RegisterNative("native.bounce", [this](const Context& ctx, const ValueList& args) -> Result<Value> {
    // The lookup is made during the call because 'cb' does not exist yet when the native symbol is
    // registered.
    auto cb = loader->LookupCallableWithPath(nullptr, "cb");
    if (!cb) return Fail(cb.error());
    // The script passes its context twice, as the context of the call and as the first argument.
    // The latter is used for the call back, and the remaining arguments are handed on without it.
    auto ctxv = args.empty() ? nullptr : args[0].context();
    return (*cb)->Call(ctxv ? *ctxv : ctx, ValueList(args.begin() + 1, args.end()));
  });
  ASSERT_TRUE(Load(i, std::string(kPrelude) + R"(
    $ld.registerCallable(null, 'cb', (ctx, x) => x * 10);
    $ld.registerCallable(null, 'main', (ctx, x) => $ld.lookupCallable(null, 'native', 'bounce').call(ctx, ctx, x) + 1);
  )"));
  // Traced through: main(4) calls the native symbol, which calls cb(4) for 40, and main adds 1.
  EXPECT_EQ(*Call("main", {Value::Of(std::int64_t{4})}), Value::Of(std::int64_t{41}));
}

// The loader owns its runtime instances; a callable kept after the loader
// and its instance have gone refuses its call.
TEST_F(JsProviderTest, ACallableKeptAfterItsInstanceRefusesItsCall) {
  auto i = Spawn();
  ASSERT_NE(i, nullptr);
  ASSERT_TRUE(Load(i, std::string(kPrelude) + "$ld.registerCallable(null, 'math.add', (ctx, a, b) => a + b);"));
  auto add = loader->LookupCallableWithPath(nullptr, "math.add");
  ASSERT_TRUE(add);
  // This reference keeps the symbol alive on its own; it must not keep the instance behind it
  // alive.
  const std::shared_ptr<types::CallableSymbol> kept = *add;
  ASSERT_EQ(*kept->Call(flowCtx, {Value::Of(1.5), Value::Of(2.0)}), Value::Of(3.5));
  // The instance has three holders in this test: the local pointer, the fixture's list and the
  // loader. Only when the last is dropped does it go.
  i.reset();
  instances.clear();
  loader.reset();
  auto refused = kept->Call(flowCtx, {Value::Of(1), Value::Of(2)});
  ASSERT_FALSE(refused);
  // The message names the callable 'add', the last part of 'math.add', and its hash, both of which
  // the symbol can still give without its instance.
  EXPECT_EQ(refused.error().what(), "js calling 'add' (" + kept->Hash() + "): js runtime instance is gone");
}

TEST_F(JsProviderTest, ConsoleOutputGoesToTheLatestCallsLogger) {
  auto i = Spawn();
  // The script prints at three moments: while loading, during a call, and from a timer that fires
  // after that call has returned. The last one has no call of its own to be credited to.
  ASSERT_TRUE(Load(i, std::string(kPrelude) + R"(
    console.log('at load');
    var done = false;
    $ld.registerCallable(null, 'greet', (ctx) => { console.warn('in call'); setTimeout(() => { console.error('after'); done = true; }, 1); });
    $ld.registerCallable(null, 'done', () => done);
  )"));
  ASSERT_TRUE(Call("greet", {}));
  // Each poll is itself a call, so either 'greet' or 'done' may be the latest when the timer
  // prints. That is why two ids are accepted for the line "after".
  ASSERT_TRUE(::tarvo::testing::Eventually([&] { return *Call("done", {}) == Value::Of(true); }));
  std::vector<std::tuple<std::string, std::string, std::string>> entries;
  auto has = [&](const std::string& file, const std::string& id, const std::string& msg) {
    return std::find(entries.begin(), entries.end(), std::make_tuple(file, id, msg)) != entries.end();
  };
  // Printed after "greet" returned and "done" was called: the latest call.
  // The lines are published, so the last one may still be on its way.
  EXPECT_TRUE(::tarvo::testing::Eventually([&] {
    entries = Entries();
    return has("<js>", "greet", "after") || has("<js>", "done", "after");
  }));
  // No function had been called at load, so the line carries the runtime's own name as both file
  // and id.
  EXPECT_TRUE(has("<js_runtime>", "<js_runtime>", "at load"));
  EXPECT_TRUE(has("<js>", "greet", "in call"));
}

TEST_F(JsProviderTest, ScriptClassesBecomeConstructorsOfTheFlow) {
  auto i = Spawn();
  // The constructor sets a name, a function and a label that the function reads through this. That
  // shows in one object what becomes of own values, own functions and methods of the prototype.
  ASSERT_TRUE(Load(i, std::string(kPrelude) + R"(
    class Robot {
      constructor() { this.name = 'own'; this.speak = function () { return 'I am ' + this.label; }; this.label = 'r2'; }
      onProto() { return 1; }
    }
    var registered = [$RegisterClass(Robot, 'fleet'), $RegisterClass(Robot, '')];
    var anon;
    try { $RegisterClass(class {}, ''); } catch (e) { anon = e.message; }
    $ld.registerCallable(null, 'info', () => ({ registered, anon }));
    $ld.registerCallable(null, 'make', (ctx, scope) => {
      var a = $ConstructClass(ctx, 'fleet.construct_Robot', null);
      var b = $ConstructClass(ctx, 'fleet.construct_Robot', null);
      return [a.name(), b.name(), a !== b, a.speak(), typeof a.onProto];
    });
    $ld.registerCallable(null, 'missing', (ctx) => $ConstructClass(ctx, 'no.such', null));
    $ld.registerCallable(null, 'give', (ctx) => $ConstructClass(ctx, 'construct_Robot', null));
  )"));
  // The registered name is built from the scope and the class name, with an empty scope leaving
  // just "construct_Robot". A class without a name has nothing to build on and is refused.
  EXPECT_EQ(*Call("info", {}),
            Value::MapOf({{"anon", Value::Of(std::string("unable to register anonymous object"))},
                          {"registered", Value::ListOf({Value::Of(std::string("fleet.construct_Robot")),
                                                        Value::Of(std::string("construct_Robot"))})}}));
  auto made = Call("make", {});
  ASSERT_TRUE(made) << made.error().what();
  // The id is derived from the constructor's name and the scope, so the test can compute it
  // without asking the script.
  const std::string id = InstanceSymbolName("fleet.construct_Robot", nullptr);
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\$inst_[0-9a-f]{16})"))) << id;
  // Both objects answer the same id, as they were made from the same constructor and scope, and
  // yet they are two objects. The inherited method stays usable from the script although it is not
  // registered.
  EXPECT_EQ(*made, Value::ListOf({Value::Of(id), Value::Of(id), Value::Of(true), Value::Of(std::string("I am r2")),
                                  Value::Of(std::string("function"))}))
      << types::DefaultText(*made);
  // The instance is registered at the root under its id, with its own
  // functions as callable children.
  auto children = loader->GetChildCallables(*loader->LookupWithPath(nullptr, id));
  ASSERT_TRUE(children);
  std::vector<std::string> names;
  for (const auto& c : *children) names.push_back(c->Name());
  // Only own functions: the constructor's "name" text is no child, and
  // "name" now answers the registered name.
  EXPECT_THAT(names, ::testing::ElementsAre("speak"));
  auto missing = Call("missing", {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().what(), HasSubstr("constructor not found: no.such"));
  // A script class instance returned to a flow is the script object itself.
  auto given = Call("give", {});
  // The value is passed out unconverted, so its type is the script object's and not a map of its
  // fields.
  ASSERT_TRUE(given) << given.error().what();
  EXPECT_FALSE(given->absent());
  EXPECT_EQ(given->type().name(), "JSObject");
  // The same constructor under another scope gives another id, so instances made in different
  // scopes do not collide.
  EXPECT_NE(InstanceSymbolName("fleet.construct_Robot", *loader->LookupWithPath(nullptr, "fleet")), id);
}

// Objects are sent from the script to native code and back. The script then fails on purpose at
// its last lookup, so what crossed over is checked through the values the native side kept.
TEST_F(JsProviderTest, NativeObjectsComeBackAsThemselves) {
  auto i = Spawn();
  // A native constructor: it registers a node with one member callable.
  RegisterNative("nodes.construct_node_box", [this](const Context&, const ValueList& args) -> Result<Value> {
    auto node = std::make_shared<types::DefaultSymbol>();
    node->SetHash(AddressHash(node.get()));
    // The constructor is called with the scope first and the name second. A missing or non-text
    // name becomes an empty string.
    auto name = args.size() > 1 && args[1].holds<std::string>() ? args[1].get<std::string>() : std::string();
    auto r = loader->Register(args.empty() ? nullptr : SymbolFromValue(args[0]), name, "<test>", node);
    if (!r) return Fail(r.error());
    // The result counts the arguments that arrived: 7 for none and 8 for one.
    auto get = std::make_shared<Native>([](const Context&, const ValueList& a) -> Result<Value> {
      return Value::Of(std::int64_t(7 + static_cast<std::int64_t>(a.size())));
    });
    // Registered with the node as its scope, which is what makes "get" a member of the constructed
    // object in the script.
    if (auto c = loader->Register(node, "get", "<test>", get); !c) return Fail(c.error());
    return SymbolValue(node);
  });
  // Filled by the callable below, which holds it by reference and also returns what it got, so the
  // script can compare the object that comes back.
  std::vector<Value> seen;
  RegisterNative("native.keep", [&](const Context&, const ValueList& args) -> Result<Value> {
    seen.push_back(args.empty() ? Value() : args[0]);
    return seen.back();
  });
  // A frozen object cannot take the mark that ties it to its symbol. Registering it still works
  // and only leaves a log entry, while the plain object is marked and can be used as a scope.
  ASSERT_TRUE(Load(i, std::string(kPrelude) + R"(
    class Pet { constructor() { this.kind = 'cat'; } }
    $RegisterClass(Pet, '');
    $ld.registerCallable(null, 'main', (ctx) => {
      var box = $ConstructClass(ctx, 'nodes.construct_node_box', null);
      var keep = $ld.lookupCallable(null, 'native', 'keep');
      var back = keep.call(ctx, box);
      var frozen = Object.freeze({});
      $ld.register(null, 'cold', frozen);
      var pet = $ConstructClass(ctx, 'construct_Pet', null);
      var petBack = keep.call(ctx, pet);
      var plain = { a: 1 };
      $ld.register(null, 'plain', plain);
      var scopeSym = $ld.lookup(plain, 'x');
      return [box.get(ctx), box.get(ctx, 1), back === box || back.name() === box.name(), box.name(),
              petBack === pet, $ld.lookupWithPath(null, 'plain').name(), typeof $ld.getUUID()];
    });
  )"));
  auto got = Call("main", {});
  // "lookup(plain, 'x')" is refused: the marked object resolves as a scope
  // holding nothing.
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().what(), HasSubstr("no such name 'x' in scope 'plain'"));
  EXPECT_EQ(::tarvo::testing::LogEntriesWith(
                *out, "registered value could not be marked with its symbol; it will not resolve as a scope")
                .size(),
            1u);
  // The native keeper received the native node's own symbol, and the
  // script class instance as a symbol view of the instance's registration.
  ASSERT_EQ(seen.size(), 2u);
  auto node = SymbolFromValue(seen[0]);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Path(), "<test>");
  auto registeredNode = loader->LookupWithPath(nullptr, node->Name());
  ASSERT_TRUE(registeredNode);
  // Comparing the pointers shows it is the registered symbol itself that came back, not a copy or
  // a wrapper made for the script.
  EXPECT_EQ(registeredNode->get(), node.get());
  auto pet = SymbolFromValue(seen[1]);
  ASSERT_NE(pet, nullptr);
  // The class instance is seen from outside through its registration, so it has the derived id as
  // its name and the script path, not "<test>".
  EXPECT_EQ(pet->Name(), InstanceSymbolName("construct_Pet", nullptr));
  EXPECT_EQ(pet->Path(), "<js>");
}

TEST_F(JsProviderTest, ParametersContextsAndRegistryScopes) {
  // Set on the loader before any script exists, so the value the script reads through $parameters
  // can only have come from the flow's globals.
  ASSERT_TRUE(loader->SetGlobal("speed", Value::Of(std::int64_t{3})));
  auto i = Spawn();
  // The script collects its refusals in a list instead of failing, so one call checks them all. A
  // null scope means the root, whereas undefined is refused as a scope.
  ASSERT_TRUE(Load(i, std::string(kPrelude) + R"(
    $ld.registerCallable(null, 'main', (ctx) => {
      $parameters.set('seen', { speed: $parameters.get('speed'), list: [1, 2] });
      var c = $WithCancel(ctx);
      var before = $ld.ctxOk(c.ctx);
      c.cancel();
      var refusals = [];
      try { $ld.register(undefined, 'u', {}); } catch (e) { refusals.push('undefined scope'); }
      try { $ld.registerCallable(null, 'nf', 5); } catch (e) { refusals.push(e.message); }
      try { $parameters.set('', 1); } catch (e) { refusals.push('empty name'); }
      var root = $ld.register(null, 'top.item', { v: 1 });
      return [before, $ld.ctxOk(c.ctx), $ld.ctxOk(ctx), refusals, root.name(), root.path(),
              /^[0-9a-f-]{36}$/.test($ld.getUUID())];
    });
  )"));
  auto got = Call("main", {});
  ASSERT_TRUE(got) << got.error().what();
  // In order: the derived context is valid, then not after its cancel, while the parent stays
  // valid. The three refusals follow, then the name 'item' as the last part of 'top.item', the
  // script path and the form of the UUID.
  EXPECT_EQ(*got, Value::ListOf({Value::Of(true), Value::Of(false), Value::Of(true),
                                 Value::ListOf({Value::Of(std::string("undefined scope")),
                                                Value::Of(std::string("js; target not a function")),
                                                Value::Of(std::string("empty name"))}),
                                 Value::Of(std::string("item")), Value::Of(std::string("<js>")), Value::Of(true)}));
  // The other direction: what the script set is read from the loader as a native map, with the 3
  // it had read earlier inside it.
  auto seen = loader->GetGlobal("seen");
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, Value::MapOf({{"list", Value::ListOf({Value::Of(std::int64_t{1}), Value::Of(std::int64_t{2})})},
                                 {"speed", Value::Of(std::int64_t{3})}}));
}

}  // namespace
}  // namespace tarvo::flow::providers::js
