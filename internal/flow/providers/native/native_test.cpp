// The native provider on a flow-instance fixture: a loader with its native
// runtime, a host accessor onto a real telemetry source with a platformer
// stand-in, and callables the tests register themselves.
#include "internal/flow/providers/native/native.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/tracer/tracer.h"
#include "internal/flow/loader/flow_test_util.h"
#include "internal/flow/providers/instance.h"
#include "internal/flow/providers/native/class_test_util.h"
#include "internal/flow/providers/native/reporting/reporting.h"
#include "internal/flow/types/thread_context.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::flow::providers::native {
namespace {

using types::Kind;
using types::Type;
using types::Value;
using types::ValueList;
using types::ValueMap;

// The fields are public and read at each call, so a test can change them after the flow has been
// built and the next native call sees the change. The subsystem starts out empty on purpose of the
// identity test, which expects an empty one to be accepted.
struct Identity final : tarvo::types::Platformer {
  std::string GetCallsign() override { return callsign; }
  std::shared_ptr<auth::RobotIdentity> GetID() override { return nullptr; }
  std::string GetProjectID() override { return project; }
  std::string GetSubsystem() override { return subsystem; }
  std::string GetToken() override { return ""; }
  std::string callsign = "rover-7";
  std::string project = "proj-1";
  std::string subsystem;
};

// The engine's accessor with a platformer (or none).
class Host final : public types::HostAccessor {
 public:
  // The component is a plain pointer into the test's HostFixture, so the fixture has to be
  // declared before the flow and so outlive it. A null platformer is allowed and leads to the "no
  // valid platformer" error.
  Host(testutil::HostComponent* c, std::shared_ptr<tarvo::types::Platformer> p) : c_(c), p_(std::move(p)) {}
  std::shared_ptr<tarvo::types::Commandable> GetCommandExecutor() override { return nullptr; }
  std::string GetHostAddress() override { return "/flow-engine"; }
  embedded_types::DefaultCallable* GetHostAsCallable() override { return c_; }
  std::shared_ptr<tarvo::types::Caller> GetHostAsCaller() override { return nullptr; }
  std::shared_ptr<tarvo::types::Controller> GetHostAsController() override { return nullptr; }
  embedded_types::DefaultSourcer* GetHostAsDefaultSourcer() override { return c_; }
  std::shared_ptr<tarvo::types::Platformer> GetHostAsPlatformer() override { return p_; }
  tarvo::types::Sourcer* GetHostAsSourcer() override { return c_; }
  std::shared_ptr<tarvo::types::Subscriber> GetHostAsSubscriber() override { return nullptr; }

 private:
  testutil::HostComponent* c_;
  std::shared_ptr<tarvo::types::Platformer> p_;
};

class Source final : public types::FlowSourceDefinition {
 public:
  explicit Source(std::string path) : path_(std::move(path)) {}
  std::string Path() override { return path_; }
  // Provider and runtime carry the same name that NativeFlow uses when it registers the provider
  // and creates the runtime instance.
  std::string Provider() override { return "native"; }
  std::string Runtime() override { return "native"; }
  ValueList RuntimeOpts() override { return {}; }

 private:
  std::string path_;
};

using classtest::Files;

// Records each span with its attributes.
struct Spans final : tracer::SpanProcessor {
  // Spans may end on whichever thread made the call, so the list is guarded; a test that reads it
  // takes the same lock.
  void OnEnd(const tracer::SpanData& span) override {
    const core::MutexLock lock(mu);
    ended.push_back(span);
  }
  core::Mutex mu;
  std::vector<tracer::SpanData> ended TARVO_GUARDED_BY(mu);
};

// A package of the tests' own, registered before any flow loads: "test.add"
// (int32) to (int32, error), counting its runs and logging through the
// call's logger.
std::atomic<int> addRuns{0};
void AddTestPackage() {
  // The static's initializer runs once per process, however many flows the tests build. Without it
  // each NativeFlow would append another "test" package, and later loads would register "test.add"
  // several times.
  static const bool added = [] {
    AddNativeEntrypoint({"test", [] {
                           return std::make_shared<SingleEntryDefinition>("test", "test.add", [](SingleEntryDefinition&) {
                             return Native([](const Context& ctx, std::int32_t x) -> Result<std::int32_t> {
                               ++addRuns;
                               if (auto log = types::LoggerFromContext(ctx)) {
                                 log->info("adding", {{"x", x}});
                               }
                               // The check follows the increment, so a refused negative number
                               // still counts as a run. That lets a test tell an error of the
                               // function from a call that never reached it.
                               if (x < 0) {
                                 return Fail("negative");
                               }
                               return x + 1;
                             });
                           });
                         }});
    return true;
  }();
  (void)added;
}

// A loader with a native runtime, ready for calls. The constructor sets the host accessor, the
// files and tracing first, and then registers the provider, creates the runtime and loads the
// source, because loading is what registers the built-ins. Failures are EXPECTs, so a broken setup
// shows up as test failures and not as a thrown error.
struct NativeFlow {
  explicit NativeFlow(testutil::HostFixture& host, std::shared_ptr<tarvo::types::Platformer> platformer,
                      std::string instance = "i1", bool tracing = false,
                      tracer::ProviderPtr spans = nullptr) {
    AddTestPackage();
    loader = host.NewLoader(log(), false, "f1", instance);
    loader->SetHostAccessor(std::make_shared<Host>(&host.component, std::move(platformer)));
    loader->SetFlowDefinition(files);
    if (tracing) {
      loader->SetTracingState(true, spans, "native-test");
    }
    EXPECT_TRUE(loader->RegisterProvider("native", std::make_shared<Provider>()));
    EXPECT_TRUE(loader->CreateRuntimeInstance(Context(), "native", "native", {}));
    // This load runs Instance::LoadSource, which reads the package list; AddTestPackage had to
    // come before it for "test.add" to exist.
    auto loaded = loader->LoadSource(Context(), {std::make_shared<Source>("<native>"), ""});
    EXPECT_TRUE(loaded) << loaded.error().what();
  }
  // The trace level is needed, not just handy: Entered counts trace lines, and at a higher level
  // it would find none and the tests that poll it would time out.
  logging::Logger log() const { return logging::Logger().with_output(out).with_level(logging::Severity::kTrace); }

  // Looks the function up from the root by its dotted name. A failed lookup comes back as the same
  // kind of result as a failed call, so tests can check both through What.
  Result<Value> Call(const std::string& name, const ValueList& args, const Context& ctx = Context()) {
    auto c = loader->LookupCallableWithPath(nullptr, name);
    if (!c) {
      return Fail(c.error());
    }
    return (*c)->Call(ctx, args);
  }
  Result<Value> CallOn(const SymbolPtr& scope, const std::string& name, const ValueList& args,
                       const Context& ctx = Context()) {
    // Looks the name up from the given object, which is how the members of a constructed node or
    // class ("start", "setValue") are reached.
    auto c = loader->LookupCallable(scope, {name});
    if (!c) {
      return Fail(c.error());
    }
    return (*c)->Call(ctx, args);
  }
  SymbolPtr Construct(const std::string& ctor, const std::string& name) {
    // The constructors take a parent and a name after the context; the empty value stands for no
    // parent.
    auto made = Call(ctor, {Value(), Value::Of(name)});
    EXPECT_TRUE(made) << made.error().what();
    // Null after a failure, so callers assert on the result before they use it as a scope.
    return made ? SymbolFromValue(*made) : nullptr;
  }
  std::int64_t WaitCount() {
    auto wg = loader->WG();
    // The loader's wait group is one of two types with no common Count used here. The second cast
    // is dereferenced directly, so a further wait group type would need a branch of its own.
    if (auto traced = std::dynamic_pointer_cast<loader::InstrumentedWaitGroup>(wg)) {
      return traced->Count();
    }
    return std::dynamic_pointer_cast<loader::PlainWaitGroup>(wg)->Count();
  }
  // How many calls of the function have passed their checks and run it.
  std::size_t Entered(const std::string& name) const {
    // The text has to match kCallTexts.trace in native.cpp. The count covers the whole life of the
    // flow and does not go down when a call returns, so a test compares it with an earlier value
    // or with the expected total.
    return tarvo::testing::LogEntriesWith(*out, "calling native function '" + name + "'").size();
  }

  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<Files> files = std::make_shared<Files>();
  std::shared_ptr<loader::Loader> loader;
};

// A callable the test registers under a node ("$do", "$done").
class Counting final : public types::DefaultSymbol, public types::CallableSymbol {
 public:
  explicit Counting(std::function<Status()> act = {}) : act_(std::move(act)) {}
  Result<Value> Call(const Context&, const ValueList&) override {
    // Counted before the action runs, so a call whose action fails is counted too. The counter is
    // atomic because the calls can come from other threads than the one that reads it.
    ++calls;
    if (act_) {
      if (Status s = act_(); !s) {
        return Fail(s.error());
      }
    }
    return Value();
  }
  std::shared_ptr<const types::Signature> GetSignature() override { return std::make_shared<types::DefaultSignature>(); }
  std::atomic<int> calls{0};

 private:
  std::function<Status()> act_;
};

std::string What(const Result<Value>& r) { return r ? std::string("ok") : r.error().what(); }

// ---- signatures and mapping -----------------------------------------------

TEST(FlowNativeSignature, TypesComeFromTheFunctionAndRunTimeDescriptionsAreChecked) {
  // Three parameters follow the context, and the context is an input of its own, hence four
  // entries. Result<std::string> yields two outputs, the value and then the error.
  auto fn = Native([](const Context&, std::string, std::int64_t, ValueMap) -> Result<std::string> { return ""; });
  ASSERT_TRUE(fn.In && fn.Out);
  ASSERT_EQ(fn.In->size(), 4U);
  EXPECT_EQ((*fn.In)[0], Type::ContextType());
  EXPECT_EQ((*fn.In)[1].name(), "string");
  EXPECT_EQ((*fn.In)[2].name(), "int64");
  EXPECT_EQ((*fn.In)[3].name(), "map[string]interface{}");
  ASSERT_EQ(fn.Out->size(), 2U);
  EXPECT_EQ((*fn.Out)[1], ErrorType());
  // A void function has a known but empty output list, which is not the same as an absent one. A
  // Status gives a list with just the error type.
  EXPECT_TRUE(Native([](const Context&) {}).Out->empty());
  EXPECT_EQ(*Native([](const Context&) -> Status { return Ok(); }).Out, std::vector<Type>{ErrorType()});

  const Type s = Type::Of(Kind::kString);
  auto target = [](const Context&, const ValueList&) { return ValueList{}; };
  // These functions are put together by hand, because the types deduced by Native would not give
  // such shapes. Two outputs pass only with an error type among them, three are refused even with
  // one, a single output needs no error type, and absent lists pass unchecked.
  struct Case {
    NativeFunction fn;
    std::string want;  // "" accepted
  } cases[] = {
      {{nullptr, std::vector<Type>{Type::ContextType()}, std::vector<Type>{}}, "nv; target not a function"},
      {{target, std::vector<Type>{Type::ContextType()}, std::vector<Type>{s, s, ErrorType()}}, "nv; too many return values"},
      {{target, std::vector<Type>{Type::ContextType()}, std::vector<Type>{s, s}},
       "nv; return value does not contain an error type"},
      {{target, std::vector<Type>{Type::ContextType()}, std::vector<Type>{s}}, ""},
      {{target, std::vector<Type>{Type::ContextType()}, std::vector<Type>{}}, ""},
      {{target, std::nullopt, std::nullopt}, ""},
  };
  for (const Case& c : cases) {
    Status st = CheckNativeFunction(c.fn);
    EXPECT_EQ(st ? std::string() : st.error().what(), c.want);
  }
}

TEST(FlowProviderInstance, InputsAreCountedWithTheContextAndConvertedToTheirKinds) {
  DefaultProviderInstance inst;
  const Value ctx = Value::OfContext(Context());
  const Type i32 = Type::Of(Kind::kInt32);
  // An absent input list and an empty one differ. With the absent list the arguments pass through
  // unconverted and uncounted; with the empty one even the context is too many, giving "found 1,
  // expected 0".
  types::DefaultSignature absent(std::nullopt, std::nullopt);
  types::DefaultSignature empty(std::vector<Type>{}, std::nullopt);
  // The context takes one of the two places, so no argument gives "found 1, expected 2" and two
  // arguments give "found 3, expected 2". The text "42" becomes the int32 42, and an empty value
  // becomes the int32 0.
  types::DefaultSignature oneInt(std::vector<Type>{Type::ContextType(), i32}, std::nullopt);
  struct Case {
    const types::Signature* sig;
    ValueList args;
    std::string error;  // a prefix; "" for success
    ValueList want;     // the inputs after the context
  } cases[] = {
      {&absent, {Value::Of("a"), Value::Of(2.5), Value()}, "", {Value::Of("a"), Value::Of(2.5), Value()}},
      {&empty, {}, "not enough inputs: found 1, expected 0", {}},
      {&oneInt, {Value::Of("42")}, "", {Value::Of(std::int32_t{42})}},
      {&oneInt, {Value()}, "", {Value::Of(std::int32_t{0})}},
      {&oneInt, {Value::Of(std::int32_t{9})}, "", {Value::Of(std::int32_t{9})}},
      {&oneInt, {Value::Of(1), Value::Of(2)}, "not enough inputs: found 3, expected 2", {}},
      {&oneInt, {}, "not enough inputs: found 1, expected 2", {}},
      {&oneInt,
       {Value::Of("x")},
       "can't convert type for value (x): want (int32) got (string): convert; no conversion found for input value (x) "
       "with src type (string) to dst type (int32): ",
       {}},
  };
  for (const Case& c : cases) {
    auto got = inst.MappedInputsForCallSignature(ctx, *c.sig, c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // Compared as a prefix, because the conversion message goes on with the cause reported by
      // the converter.
      EXPECT_EQ(got.error().what().substr(0, c.error.size()), c.error) << got.error().what();
      continue;
    }
    ASSERT_TRUE(got) << got.error().what();
    ASSERT_EQ(got->size(), c.want.size() + 1);
    EXPECT_NE((*got)[0].context(), nullptr);
    // Entry 0 of the result is the context, so the converted argument k sits at k + 1; for "42"
    // that is entry 1.
    for (std::size_t k = 0; k < c.want.size(); ++k) {
      EXPECT_EQ((*got)[k + 1], c.want[k]) << k;
    }
  }
  // The argument error keeps the converter's error (and its reader's cause) as its cause.
  auto bad = inst.MappedInputsForCallSignature(ctx, oneInt, {Value::Of("x")});
  ASSERT_FALSE(bad);
  // An ASSERT, since the next line follows this pointer.
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_NE(bad.error().cause()->cause(), nullptr);
}

TEST(FlowProviderInstance, OutputsGiveOneValueAndOneError) {
  DefaultProviderInstance inst;
  const Type i64 = Type::Of(Kind::kInt64);
  const Type dur = Type::Of(Kind::kDuration);
  const Type any = Type::Of(Kind::kInterface);
  // With just an error declared, no result, an empty result and a null error all mean success with
  // an empty value.
  types::DefaultSignature errOnly(std::nullopt, std::vector<Type>{ErrorType()});
  types::DefaultSignature valErr(std::nullopt, std::vector<Type>{i64, ErrorType()});
  // The error is found by its declared place in the middle. The value before it is returned and
  // the one after it is dropped; when the error is set, it wins over both values.
  types::DefaultSignature three(std::nullopt, std::vector<Type>{any, ErrorType(), any});
  // A plain integer converts to a duration as milliseconds: 1500 becomes 1.5 seconds.
  types::DefaultSignature asDuration(std::nullopt, std::vector<Type>{dur});
  struct Case {
    const types::Signature* sig;
    ValueList results;
    std::string error;
    Value want;
  } cases[] = {
      {&errOnly, {}, "", Value()},
      {&errOnly, {ErrorValue(Error("boom"))}, "boom", {}},
      {&errOnly, {Value()}, "", Value()},
      {&valErr, {Value::Of(std::int64_t{5}), Value()}, "", Value::Of(std::int64_t{5})},
      {&valErr, {Value::Of(std::int64_t{5}), ErrorValue(Error("late"))}, "late", {}},
      {&three, {Value::Of("first"), Value(), Value::Of("dropped")}, "", Value::Of("first")},
      {&three, {Value::Of("first"), ErrorValue(Error("second")), Value::Of(1)}, "second", {}},
      {&asDuration, {Value::Of(std::int64_t{1500})}, "", Value::Of(types::Duration(std::chrono::milliseconds(1500)))},
  };
  for (const Case& c : cases) {
    auto got = inst.MappedOutputsForCallSignature(*c.sig, c.results);
    // An expected error of "" means success, so this one comparison covers both outcomes; the
    // value is compared only when there is one.
    EXPECT_EQ(got ? std::string() : got.error().what(), c.error);
    if (got) {
      EXPECT_EQ(*got, c.want) << types::DefaultText(*got);
    }
  }
}

// ---- calls ----------------------------------------------------------------

TEST(FlowNative, CallsMapArgumentsTraceAndLogThroughTheCallLogger) {
  testutil::HostFixture host;
  auto spans = std::make_shared<Spans>();
  NativeFlow flow(host, std::make_shared<Identity>(), "i1", true, tracer::NewProvider({spans}));
  auto add = flow.loader->LookupCallableWithPath(nullptr, "test.add");
  ASSERT_TRUE(add);
  EXPECT_EQ((*add)->Path(), "<native>");
  EXPECT_TRUE(std::regex_match((*add)->Hash(), std::regex("0x[0-9a-f]+")));
  // The parent thread comes first and the thread second: 3 ends up in the span's ParentThreadID
  // and 7 in its ThreadID.
  const Context threadCtx = types::ContextWithThreadInfo(Context(), 3, 7);

  // The counter is shared by the whole process and is not reset between tests, so runs are checked
  // as differences from this value.
  const int before = addRuns;
  // The argument is text on purpose: "41" is converted to the int32 41, and the function returns
  // 42.
  auto r = (*add)->Call(threadCtx, {Value::Of("41")});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(*r, Value::Of(std::int32_t{42}));
  EXPECT_EQ(addRuns, before + 1);
  {
    const core::MutexLock lock(spans->mu);
    ASSERT_EQ(spans->ended.size(), 1U);
    const auto& span = spans->ended[0];
    EXPECT_EQ(span.name, "add");
    EXPECT_EQ(span.attributes.at("ThreadID"), tracer::AttributeValue(std::int64_t{7}));
    EXPECT_EQ(span.attributes.at("ParentThreadID"), tracer::AttributeValue(std::int64_t{3}));
    EXPECT_EQ(span.attributes.at("ResourceName"), tracer::AttributeValue(std::string("<native>")));
  }
  // The function's line left as a debug entry of the callable.
  bool logged = false;
  for (const auto& m : host.On("flows/f1/i1/logs")) {
    // Both fields are read with a default, so entries of another shape are skipped and do not
    // throw. The id is the callable's own name, "add", without the "test." in front.
    logged |= m.payload.value("file", "") == "<native>" && m.payload.value("id", "") == "add";
  }
  EXPECT_TRUE(logged);

  // An argument that does not convert: the function does not run.
  auto bad = (*add)->Call(threadCtx, {Value::Of("x")});
  ASSERT_FALSE(bad);
  // Position 0 means the message starts with this text. The hash is taken from the callable
  // because it is an address and changes from run to run.
  EXPECT_EQ(bad.error().what().find("calling native 'add' (" + (*add)->Hash() +
                                    "); failed to map args for call signature: can't convert type for value (x): "
                                    "want (int32) got (string): convert; no conversion found"),
            0U)
      << bad.error().what();
  EXPECT_EQ(addRuns, before + 1);
  // No argument for a declared parameter: the count error, no run.
  auto none = (*add)->Call(threadCtx, {});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().what().find("not enough inputs: found 1, expected 2"), std::string::npos);
  // The function's own error, unchanged.
  EXPECT_EQ(What((*add)->Call(threadCtx, {Value::Of(-1)})), "negative");
  // Two runs so far, for "41" and -1. The argument that would not convert and the missing argument
  // added none.
  EXPECT_EQ(addRuns, before + 2);

  // An ended context: refused before the function runs, nothing logged by it.
  const auto entries = host.On("flows/f1/i1/logs").size();
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(What((*add)->Call(ended, {Value::Of(1)})),
            "calling native 'add' (" + (*add)->Hash() + "): context canceled");
  EXPECT_EQ(addRuns, before + 2);
  EXPECT_EQ(host.On("flows/f1/i1/logs").size(), entries);
  // Five calls were made, four of them failing in different places. A failure path that kept its
  // count would leave the group above zero and a flow waiting on it would not finish.
  EXPECT_EQ(flow.WaitCount(), 0);
}

TEST(FlowNative, OptionsRegistryNamesAndSeparateInstances) {
  Provider p;
  // Of the three values, the string and the map are dropped silently and the option is kept, so
  // one is left.
  auto parsed = p.ParseRuntimeOptions({Value::Of("json"), RuntimeOptionValue([](types::RuntimeInstance&) { return Ok(); }),
                                       Value::MapOf({})});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 1U);
  testutil::HostFixture host;
  auto refuse = [](types::RuntimeInstance&) -> Status { return Fail("option refused"); };
  // The temporary loader lives until the end of this statement. That is long enough, because the
  // refused option means no instance that refers to it is left behind.
  auto spawned = p.SpawnInstance(Context(), "native", *host.NewLoader(logging::Nop()), {refuse});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().what(), "option refused");

  // Both flows have the flow id "f1" and differ in the instance id, so whatever they do not share
  // is separated by instance and not by flow.
  NativeFlow a(host, std::make_shared<Identity>(), "i1");
  NativeFlow b(host, std::make_shared<Identity>(), "i2");
  auto ns = a.loader->LookupWithPath(nullptr, "flow-information");
  ASSERT_TRUE(ns);
  EXPECT_EQ((*ns)->Children()->count("get_callsign"), 1U);
  EXPECT_EQ((*ns)->Children()->count("get_flow_id"), 1U);
  for (const char* name : {"reporting.report_step_metadata_pair", "blackboard.construct_WaitNode", "time.unix_nano",
                           "strings.generate_uuid", "reflection.read_source_content"}) {
    EXPECT_TRUE(a.loader->LookupCallableWithPath(nullptr, name)) << name;
  }
  // Each instance's globals class works on its own blackboard.
  auto ga = a.Construct("blackboard.construct_GlobalsClass", "g");
  // The name "g" is used twice without a clash, since each loader has its own registry.
  auto gb = b.Construct("blackboard.construct_GlobalsClass", "g");
  ASSERT_TRUE(ga && gb);
  ASSERT_TRUE(a.CallOn(ga, "setValue", {Value::Of("k"), Value::Of(1)}));
  // The key was stored through the first flow; a definition or loader shared between the instances
  // would make it visible here.
  EXPECT_EQ(What(b.CallOn(gb, "getValue", {Value::Of("k")})), "global value for key 'k' not found");
  EXPECT_EQ(*a.CallOn(ga, "getValue", {Value::Of("k")}), Value::Of(1));
  EXPECT_EQ(*a.Call("flow-information.get_flow_instance_id", {}), Value::Of("i1"));
  EXPECT_EQ(*b.Call("flow-information.get_flow_instance_id", {}), Value::Of("i2"));
}

// The loader is the runtime instance's one owner; a callable kept after it
// holds the instance weakly. The loader's end waits for a call under way,
// and a later call of the kept callable finds no instance.
TEST(FlowNative, TheLoadersEndWaitsForACallUnderWayAndLaterCallsFindNoInstance) {
  testutil::HostFixture host;
  NativeFlow flow(host, std::make_shared<Identity>());
  // A plain pointer, so the test does not become a second owner. A shared one would keep the
  // instance alive past the loader and defeat the test. It must not be used once the loader is
  // reset.
  auto* instance = dynamic_cast<Instance*>(flow.loader->GetRuntimeInstance("native").get());
  ASSERT_NE(instance, nullptr);
  std::atomic<bool> entered{false};
  std::promise<void> release;
  // The function waits on this with a limit of 60 seconds, so a broken test ends late instead of
  // hanging for good.
  std::shared_future<void> released = release.get_future().share();
  auto registered = instance->RegisterCallable(nullptr, "block", "<test>", Native([&](const Context&) -> std::int32_t {
    entered = true;
    (void)released.wait_for(std::chrono::seconds(60));
    return 7;
  }));
  ASSERT_TRUE(registered) << registered.error().what();
  auto block = std::dynamic_pointer_cast<types::CallableSymbol>(*registered);
  ASSERT_NE(block, nullptr);

  // Preset to a failure, so the check after the join cannot pass unless the call really stored its
  // result.
  Result<Value> first = Fail("not called");
  std::thread caller([&] { first = block->Call(Context(), {}); });
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return entered.load(); }));
  std::atomic<bool> gone{false};
  // The reset blocks while the call runs, so it needs a thread of its own; on the test's thread,
  // release would never be set in time.
  std::thread dropper([&] {
    flow.loader.reset();
    gone = true;
  });
  // Here the wait is meant to run out: for 200 ms the loader's end must not finish while the call
  // is still inside the function.
  EXPECT_FALSE(tarvo::testing::Eventually([&] { return gone.load(); }, std::chrono::milliseconds(200)));
  // Has to come before the joins, since both threads are blocked until the function returns.
  release.set_value();
  caller.join();
  dropper.join();
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(*first, Value::Of(std::int32_t{7}));

  // The test's pointer keeps the callable alive, its hash included, but the weak reference inside
  // finds no instance, so the call fails and the function does not run again.
  auto later = block->Call(Context(), {});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().what(), "calling native 'block' (" + block->Hash() + "): native runtime instance is gone");
}

TEST(FlowNative, CancelSetReleasesAndCancelsOutsideItsLock) {
  CancelSet set;
  // On a set that has had no Add the map does not exist yet; cancelling and counting must cope
  // with that.
  set.CancelAll();
  EXPECT_EQ(set.Len(), 0U);
  int first = 0;
  int second = 0;
  auto releaseFirst = set.Add([&] { ++first; });
  // A cancel function may use the set: it runs outside the lock.
  auto releaseSecond = set.Add([&] {
    ++second;
    (void)set.Len();
  });
  set.CancelAll();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // Cancelling calls the functions but leaves both entries in place until they are released.
  EXPECT_EQ(set.Len(), 2U);
  releaseFirst();
  EXPECT_EQ(set.Len(), 1U);
  // The entry is already gone, so the length stays at 1, yet the function is called once more.
  releaseFirst();
  // One call from CancelAll and one from each of the two releases make 3.
  EXPECT_EQ(first, 3);
  EXPECT_EQ(set.Len(), 1U);
  releaseSecond();
  EXPECT_EQ(set.Len(), 0U);
}

// ---- entry functions ------------------------------------------------------

TEST(FlowNativeEntries, IdentityAndFlowIds) {
  testutil::HostFixture host;
  auto id = std::make_shared<Identity>();
  NativeFlow flow(host, id);
  EXPECT_EQ(*flow.Call("flow-information.get_callsign", {}), Value::Of("rover-7"));
  EXPECT_EQ(*flow.Call("flow-information.get_project_id", {}), Value::Of("proj-1"));
  // An empty subsystem is a valid answer, while an empty callsign or project id is an error, as
  // shown below.
  EXPECT_EQ(*flow.Call("flow-information.get_subsystem", {}), Value::Of(""));
  EXPECT_EQ(*flow.Call("flow-information.get_flow_id", {}), Value::Of("f1"));
  // The flow holds this same object, so clearing the fields reaches it without building a new
  // flow.
  id->callsign.clear();
  id->project.clear();
  EXPECT_EQ(What(flow.Call("flow-information.get_callsign", {})), "unable to find valid callsign");
  EXPECT_EQ(What(flow.Call("flow-information.get_project_id", {})), "unable to find valid project ID");
  flow.loader->SetFlowId("");
  flow.loader->SetFlowInstanceId("");
  EXPECT_EQ(What(flow.Call("flow-information.get_flow_id", {})), "unable to get valid flow ID");
  EXPECT_EQ(What(flow.Call("flow-information.get_flow_instance_id", {})), "unable to get valid flow instance ID");

  NativeFlow noPlatformer(host, nullptr, "i2");
  // The accessor exists but gives no platformer. Removing the accessor itself, in the next step,
  // leads to a different message.
  EXPECT_EQ(What(noPlatformer.Call("flow-information.get_subsystem", {})), "no valid platformer");
  noPlatformer.loader->SetHostAccessor(nullptr);
  for (const char* name : {"flow-information.get_callsign", "flow-information.get_project_id",
                           "flow-information.get_subsystem"}) {
    EXPECT_EQ(What(noPlatformer.Call(name, {})), "no valid host-accessor") << name;
  }
  // The flow id comes from the loader and the UUID needs no host, so both work without an
  // accessor.
  EXPECT_TRUE(noPlatformer.Call("flow-information.get_flow_id", {}));
  EXPECT_TRUE(noPlatformer.Call("strings.generate_uuid", {}));
}

TEST(FlowNativeEntries, TimeUuidsAndSourceContent) {
  testutil::HostFixture host;
  NativeFlow flow(host, std::make_shared<Identity>());
  {
    // Holds the wall clock still, so the expected time can be compared exactly and not within a
    // margin.
    ScopedManualClock clock;
    auto& offset = time::internal::DefaultClockOffset();
    // The offset is shared by the whole process. It is put back before the first ASSERT, because a
    // failing ASSERT leaves the test at once and would pass the three hours on to later tests.
    const std::int64_t restore = offset.load();
    offset.store(std::chrono::nanoseconds(std::chrono::hours(3)).count());
    const std::int64_t host_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
    auto now = flow.Call("time.unix_nano", {});
    offset.store(restore);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, Value::Of(host_ns + std::chrono::nanoseconds(std::chrono::hours(3)).count()));
  }
  // The fixed 4 marks a random (version 4) UUID, and the [89ab] that opens the fourth group is its
  // variant.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = flow.Call("strings.generate_uuid", {});
  auto b = flow.Call("strings.generate_uuid", {});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->get<std::string>(), v4)) << a->get<std::string>();
  EXPECT_NE(*a, *b);

  // The length is given because of the zero byte: without it the string would end after "bin". The
  // bytes 0xff and 0xfe are not valid UTF-8, so the test also shows that the content is passed on
  // unchanged.
  const std::string bytes("bin\0\xff\xfe end", 10);
  flow.files->files = {{"main.js", bytes}, {"empty.txt", ""}};
  EXPECT_EQ(*flow.Call("reflection.read_source_content", {Value::Of("main.js")}), Value::Of(bytes));
  // An empty file is a success with empty text; just a name that is not there gives an error.
  EXPECT_EQ(*flow.Call("reflection.read_source_content", {Value::Of("empty.txt")}), Value::Of(""));
  EXPECT_EQ(What(flow.Call("reflection.read_source_content", {Value::Of("other.js")})),
            "failed to reflect source file: no resource other.js");
}

// ---- mission reports ------------------------------------------------------

struct Reports : ::testing::Test {
  // Adds the "reporting." prefix and reduces the result to success or error, since these tests
  // look at the stored report and not at what the call returns.
  Status Report(const std::string& fn, ValueList args = {}) {
    auto r = flow.Call("reporting." + fn, args);
    return r ? Ok() : Status(Fail(r.error()));
  }
  // Reads the report straight from the blackboard and returns it by value. If there is none, the
  // checks fail but an empty report is returned, so the test carries on without following a null
  // pointer.
  reporting::MissionReport Stored() {
    auto v = flow.loader->GetGlobal("missionReport");
    EXPECT_TRUE(v);
    auto report = v ? reporting::ReportFromValue(*v) : nullptr;
    EXPECT_NE(report, nullptr);
    return report ? *report : reporting::MissionReport{};
  }
  // Inside the fixture this hides the function of the same name above, which takes a
  // Result<Value>; Report returns a Status.
  static std::string What(const Status& s) { return s ? "ok" : s.error().what(); }
  // Declared before the flow, so it is built first and destroyed last; the flow's host accessor
  // points into it.
  testutil::HostFixture host;
  NativeFlow flow{host, std::make_shared<Identity>()};
};

TEST_F(Reports, ReadsFailWithoutAReportAndLeaveTheBoardAlone) {
  // The repeated prefix is part of the expected text: the error is wrapped twice on its way out.
  EXPECT_EQ(What(Report("report_step_start", {Value::Of("a")})),
            "error getting mission report from blackboard: error getting mission report from blackboard: global value "
            "for key 'missionReport' not found");
  EXPECT_TRUE(flow.loader->GetGlobalsSnapshot().empty());
  // Three states of the key give three messages: absent, present but empty, and present with a
  // value that is no report, such as the 3 below.
  ASSERT_TRUE(flow.loader->SetGlobal("missionReport", Value()));
  EXPECT_EQ(What(Report("report_mission_success")),
            "error getting mission report from blackboard: mission report not initialized");
  ASSERT_TRUE(flow.loader->SetGlobal("missionReport", Value::Of(3)));
  EXPECT_EQ(What(Report("report_mission_success")),
            "error getting mission report from blackboard: unable to extract mission report from blackboard");
  // Succeeds although the key still holds the 3, since starting a mission overwrites the value
  // without reading it. The new report has no step yet, so ending one fails.
  ASSERT_TRUE(Report("report_mission_start", {Value::Of("m")}));
  EXPECT_EQ(What(Report("report_step_success")),
            "error getting current step: no current step initialized in report");
}

TEST_F(Reports, NestedStepsErrorsAndRestart) {
  ASSERT_TRUE(Report("report_mission_start", {Value::Of("patrol")}));
  ASSERT_TRUE(Report("report_mission_metadata_pair", {Value::Of("site"), Value::Of("north")}));
  ASSERT_TRUE(Report("report_step_start", {Value::Of("A")}));
  // B starts while A is still open, so B is now the current step and the data below goes to it.
  ASSERT_TRUE(Report("report_step_start", {Value::Of("B")}));
  ASSERT_TRUE(Report("report_step_data", {Value::Of("d1")}));
  // The same id a second time adds no second entry; the one for "d1" now carries the metadata.
  ASSERT_TRUE(Report("report_step_data_with_meta", {Value::Of("d1"), Value::MapOf({{"k", Value::Of(1)}})}));
  ASSERT_TRUE(Report("report_step_success"));
  // B was closed by the success before, so this error closes A. Steps stay in the order they were
  // started: A at index 0 with the error, B at index 1 as succeeded.
  ASSERT_TRUE(Report("report_step_error", {Value::Of("X")}));
  auto r = Stored();
  ASSERT_EQ(r.Steps.size(), 2U);
  EXPECT_EQ(r.Steps[0].Name, "A");
  EXPECT_FALSE(r.Steps[0].Succeeded);
  EXPECT_EQ(r.Steps[0].ErrorMsg, "X");
  EXPECT_TRUE(r.Steps[1].Succeeded);
  ASSERT_EQ(r.Steps[1].DataUUIDs.size(), 1U);
  EXPECT_EQ(r.Steps[1].DataUUIDs.at("d1"), (ValueMap{{"k", Value::Of(1)}}));
  EXPECT_TRUE(r.CurrentStepTracker.empty());
  // The error of a step is also carried into the mission's message.
  EXPECT_EQ(r.ErrorMsg, "X");

  // The new message goes in front of the one already there, so "B" and "X" give "B; X". The
  // variant with an id replaces the message instead, leaving just "C".
  ASSERT_TRUE(Report("report_mission_failure", {Value::Of("B")}));
  EXPECT_EQ(Stored().ErrorMsg, "B; X");
  ASSERT_TRUE(Report("report_mission_failure_with_id", {Value::Of("C"), Value::Of("E7")}));
  EXPECT_EQ(Stored().ErrorMsg, "C");
  EXPECT_EQ(Stored().ErrorID, "E7");
  ASSERT_TRUE(Report("report_mission_success"));
  EXPECT_TRUE(Stored().Succeeded);
  EXPECT_TRUE(Stored().ErrorMsg.empty() && Stored().ErrorID.empty());

  // A new start replaces the report unread, steps and metadata included.
  ASSERT_TRUE(Report("report_mission_start", {Value::Of("again")}));
  // Compared as a whole text, so a step, error or metadata pair left from the first mission would
  // show. The start time varies and is taken from the stored report.
  auto json = Stored().MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "{\"name\":\"again\",\"steps\":[],\"succeeded\":false,\"missionStartTime\":" +
                       std::to_string(Stored().MissionStartTime) + "}");
  ASSERT_TRUE(Report("report_mission_failure", {Value::Of("B")}));
  EXPECT_EQ(Stored().ErrorMsg, "B; ");
}

TEST_F(Reports, StepJSONIsOneFlatObjectInKeyOrder) {
  reporting::Step step;
  step.Name = "scan";
  step.Succeeded = true;
  step.StepStartTime = 1;
  step.StepEndTime = 2;
  // Empty metadata is written as an empty object and not left out.
  step.AddDataUUID("img-1", {});
  step.StepUUID = "u";
  step.AddMetadata({{"zone", Value::Of("z")}});
  EXPECT_EQ(*step.MarshalJSON(),
            R"({"dataUUIDs":{"img-1":{}},"name":"scan","stepEndTime":2,"stepStartTime":1,"succeeded":true,"uuid":"u","zone":"z"})");
  // Metadata is merged into the step's own keys when the JSON is made, so a pair called "name"
  // replaces the name in the output. The field itself stays "scan".
  step.AddMetadata({{"name", Value::Of("renamed")}});
  EXPECT_NE(step.MarshalJSON()->find(R"("name":"renamed")"), std::string::npos);
  EXPECT_EQ(step.Name, "scan");

  ASSERT_TRUE(Report("report_mission_start", {Value::Of("m")}));
  ASSERT_TRUE(Report("report_step_start", {Value::Of("open")}));
  auto open = Stored().Steps.at(0);
  // A step that is still open has no end time, and without data it has no "dataUUIDs" key. Time
  // and UUID are generated, so they are taken from the stored step.
  EXPECT_EQ(*open.MarshalJSON(), "{\"name\":\"open\",\"stepStartTime\":" + std::to_string(open.StepStartTime) +
                                     ",\"succeeded\":false,\"uuid\":\"" + open.StepUUID + "\"}");
  // A read is a copy: changing it changes nothing stored.
  auto copy = Stored();
  copy.Steps[0].Name = "changed";
  EXPECT_EQ(Stored().Steps[0].Name, "open");
}

TEST_F(Reports, ParallelReportsLoseNothing) {
  ASSERT_TRUE(Report("report_mission_start", {Value::Of("m")}));
  ASSERT_TRUE(Report("report_step_start", {Value::Of("s")}));
  // Six threads with 30 reports each and ids like "2-17", which do not repeat, must leave 180
  // entries. A report that read, changed and stored without a common lock would lose some of them.
  constexpr int kThreads = 6;
  constexpr int kEach = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(Report("report_step_data", {Value::Of(std::to_string(t) + "-" + std::to_string(i))}));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(Stored().Steps.at(0).DataUUIDs.size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---- globals class and wait node -----------------------------------------

TEST(FlowNativeGlobals, SetValueRunsDoneAfterTheCallbacksAndWaitsCompareByKind) {
  testutil::HostFixture host;
  NativeFlow flow(host, std::make_shared<Identity>());
  auto g = flow.Construct("blackboard.construct_GlobalsClass", "g");
  ASSERT_NE(g, nullptr);
  // Needs no lock: update callbacks and "$done" both run on the thread that calls setValue, which
  // here is the test's own.
  std::vector<std::string> order;
  auto unsub = flow.loader->RegisterGlobalUpdateCallback("k", [&](const Value&) { order.push_back("callback"); });
  bool fail = false;
  auto done = std::make_shared<Counting>([&]() -> Status {
    order.push_back("$done");
    return fail ? Status(Fail("done failed")) : Ok();
  });
  ASSERT_TRUE(flow.loader->Register(g, "$done", "main.js", done));
  ASSERT_TRUE(flow.CallOn(g, "setValue", {Value::Of("k"), Value::Of(1)}));
  EXPECT_EQ(order, (std::vector<std::string>{"callback", "$done"}));
  fail = true;
  // The store comes before "$done", so the call reports the failure but the new value 2 stays, as
  // the next line checks.
  EXPECT_EQ(What(flow.CallOn(g, "setValue", {Value::Of("k"), Value::Of(2)})), "done failed");
  EXPECT_EQ(*flow.loader->GetGlobal("k"), Value::Of(2));
  EXPECT_EQ(What(flow.CallOn(g, "setValue", {Value::Of(""), Value::Of(2)})), "global value name cannot be empty");
  // The callback refers to order, which is destroyed before the flow is, so it is removed as soon
  // as it is no longer needed.
  unsub();

  // Already there: returns at once.
  EXPECT_TRUE(flow.CallOn(g, "waitForValue", {Value::Of("k"), Value::Of(2)}));
  // 5 is not 5.0; lists compare deeply; the first matching store releases it.
  struct Case {
    Value expected;
    std::vector<Value> stores;  // the last one matches
  } cases[] = {
      {Value::Of(std::int64_t{5}), {Value::Of(5.0), Value::Of(std::int64_t{6}), Value::Of(std::int64_t{5})}},
      {Value::StringListOf({"a", "b"}), {Value::StringListOf({"a"}), Value::StringListOf({"a", "b"})}},
  };
  for (const Case& c : cases) {
    std::atomic<bool> returned{false};
    // Read before the thread starts; read later, it could already include the new call, and the
    // wait below would not end in time.
    const std::size_t entered = flow.Entered("waitForValue");
    std::thread waiter([&] {
      EXPECT_TRUE(flow.CallOn(g, "waitForValue", {Value::Of("w"), c.expected}));
      returned = true;
    });
    // The trace line comes before the function body, so the callback may not be registered yet.
    // That loses nothing, since waitForValue also reads the current value after registering.
    ASSERT_TRUE(testing::Eventually([&] { return flow.Entered("waitForValue") > entered; }));
    for (std::size_t i = 0; i + 1 < c.stores.size(); ++i) {
      ASSERT_TRUE(flow.loader->SetGlobal("w", c.stores[i]));
    }
    std::this_thread::yield();
    // Catches a waiter that was released too early if it has had time to run; a pass is no proof,
    // but it cannot fail for correct code.
    EXPECT_FALSE(returned);
    ASSERT_TRUE(flow.loader->SetGlobal("w", c.stores.back()));
    waiter.join();
    EXPECT_TRUE(returned);
    // Clears the key so the next case does not start from a value left by this one.
    ASSERT_TRUE(flow.loader->SetGlobal("w", Value()));
  }
}

TEST(FlowNativeGlobals, AWaitNodeRunsDoOnEachChangeUntilStopped) {
  testutil::HostFixture host;
  NativeFlow flow(host, std::make_shared<Identity>());
  auto node = flow.Construct("blackboard.construct_WaitNode", "wait");
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(flow.CallOn(node, "stop", {}));  // before any start: nothing
  EXPECT_EQ(*flow.CallOn(node, "value", {}), Value());
  auto doCalls = std::make_shared<Counting>();
  ASSERT_TRUE(flow.loader->Register(node, "$do", "main.js", doCalls));

  // The call returns once the watch has ended, so it has to run on a thread of its own.
  std::thread starter([&] { EXPECT_TRUE(flow.CallOn(node, "start", {Value::Of("k")})); });
  // The node watches once a store reaches "$do".
  ASSERT_TRUE(testing::Eventually([&] {
    (void)flow.loader->SetGlobal("k", Value::Of(0));
    // Stores are repeated because one made before the callback is registered reaches nobody and is
    // not delivered later.
    return doCalls->calls > 0;
  }));
  // The first start is still running, so this one fails at once and does not wait for its turn or
  // replace the watch.
  EXPECT_EQ(What(flow.CallOn(node, "start", {Value::Of("k")})),
            "wait node is already watching a global; stop it before starting it again");
  // Polling may have stored 0 more than once, so the count is taken as a base and not assumed to
  // be 1.
  const int seen = doCalls->calls;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(flow.loader->SetGlobal("k", Value::Of(i)));
  }
  // Exact without waiting, because SetGlobal runs the callback, and with it "$do", before it
  // returns.
  EXPECT_EQ(doCalls->calls, seen + 3);
  EXPECT_EQ(*flow.CallOn(node, "value", {}), Value::Of(3));
  EXPECT_TRUE(flow.CallOn(node, "stop", {}));
  // The join shows that stop ends the blocked start. It returns when no callback is running any
  // more, so the count is final from here on.
  starter.join();
  ASSERT_TRUE(flow.loader->SetGlobal("k", Value::Of(4)));
  EXPECT_EQ(doCalls->calls, seen + 3);
  // The node keeps the last value it was given while watching, 3, although the global is now 4.
  EXPECT_EQ(*flow.CallOn(node, "value", {}), Value::Of(3));
  EXPECT_TRUE(flow.CallOn(node, "stop", {}));
  EXPECT_EQ(flow.WaitCount(), 0);
}

TEST(FlowNativeGlobals, ACancelledFlowEndsWatchingNodesAndWaits) {
  testutil::HostFixture host;
  NativeFlow flow(host, std::make_shared<Identity>());
  auto node = flow.Construct("blackboard.construct_WaitNode", "wait");
  auto g = flow.Construct("blackboard.construct_GlobalsClass", "g");
  ASSERT_TRUE(node && g);
  auto [ctx, cancel] = WithCancel(Context());
  // Each thread gets its own copy of the context; both copies end with the one cancel below. The
  // calls are expected to succeed, since an ended context counts as a normal end for both
  // functions.
  std::thread starter([&, c = ctx] { EXPECT_TRUE(flow.CallOn(node, "start", {Value::Of("k")}, c)); });
  std::thread waiter([&, c = ctx] { EXPECT_TRUE(flow.CallOn(g, "waitForValue", {Value::Of("k"), Value::Of("never")}, c)); });
  // Cancelled once both are past the call's checks and running.
  ASSERT_TRUE(testing::Eventually([&] { return flow.Entered("start") == 1 && flow.Entered("waitForValue") == 1; }));
  cancel();
  starter.join();
  waiter.join();
  // Would hang if either call had kept its count after returning.
  flow.loader->WG()->Wait();
  EXPECT_EQ(flow.WaitCount(), 0);
  // Both callbacks are gone: a store reaches no one and the node can start again.
  ASSERT_TRUE(flow.loader->SetGlobal("k", Value::Of("never")));
  auto [again, stopAgain] = WithCancel(Context());
  std::thread restarted([&, c = again] { EXPECT_TRUE(flow.CallOn(node, "start", {Value::Of("k")}, c)); });
  // Two, because the line logged by the first start still counts. Had the cancelled start left its
  // watch in place, this one would fail as already watching.
  ASSERT_TRUE(testing::Eventually([&] { return flow.Entered("start") == 2; }));
  stopAgain();
  restarted.join();
}

}  // namespace
}  // namespace tarvo::flow::providers::native
