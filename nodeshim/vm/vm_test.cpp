/*
 * Exercises the interpreter through its public interface: most scripts go through Eval, which
 * compiles, runs and exports in one step, while tests that need live script values enter the
 * interpreter's thread with Do. Work inside Do is finished when Do returns, so results captured by
 * reference can be checked on the test's own thread afterwards. Each test makes its own runtimes,
 * so script globals last from one Eval to the next within a test but do not reach another test.
 * The allocator lookup and its counters are the exception: they belong to the process, so the test
 * that uses them sets them for each case and puts the default back at its end.
 */
#include "nodeshim/vm/vm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "corelib/core/context.h"
#include "nodeshim/vm/vm_test_util.h"
#include "testing/support/refused_threads.h"

namespace tarvo::vm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The source name is fixed because several tests match positions of the form "at test.js:1:".
// Scripts are strict unless a test passes false.
Result<HostValue> Eval(Runtime& rt, std::string_view source, bool strict = true) {
  return testing::EvalOn(rt, source, "test.js", strict);
}

// A runtime whose thread the system refuses runs nothing and says why; it
// neither waits for the thread nor throws the refusal at its maker.
TEST(RuntimeTest, ARuntimeRefusedItsThreadRunsNothingAndSaysWhy) {
  EnsureEngine();  // the engine's own start needs threads of the library's
  std::unique_ptr<Runtime> rt;
  {
    // The refusal lasts only as long as this object. It must be gone before the second
    // Runtime::New below, which needs a thread that starts.
    const tarvo::testing::RefusedThreads refused;
    rt = Runtime::New();
  }
  ASSERT_NE(rt, nullptr);
  ASSERT_FALSE(rt->Started());
  // This is the C library's text for EAGAIN, the error a system gives when it cannot make another
  // thread.
  EXPECT_THAT(rt->Started().error().what(), HasSubstr("Resource temporarily unavailable"));
  bool ran = false;
  rt->Do([&] { ran = true; });
  // The lambda passed to Post holds a second reference. A count back at 1 shows that the job was
  // destroyed, not left in a queue that nothing will ever empty.
  auto held = std::make_shared<int>(0);
  rt->Post([held, &ran] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1) << "a posted job is let go of at once";
  // Ending a runtime that never had a thread must work too, as there is nothing to join.
  rt.reset();
  auto working = Runtime::New();
  ASSERT_TRUE(working->Started());
  working->Do([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(RuntimeTest, ExportsCompletionValues) {
  auto rt = Runtime::New();
  struct Case {
    std::string source;
    HostValue want;
  };
  // The less obvious rows: 2.0 is whole and becomes the integer 2, but -0 stays a double because
  // an integer zero has no sign, and 2 ** 63 stays one because it is one more than the largest
  // signed 64-bit integer. A subarray exports only its own window, here the single byte 8 and not
  // the 7 before it. An object that contains itself exports null at the point where the cycle
  // closes, so the export ends.
  const std::vector<Case> cases = {
      {"1 + 1", 2},
      {"1.5", 1.5},
      {"2.0", 2},
      {"-0", -0.0},
      {"2 ** 63", 9223372036854775808.0},
      {"'a' + 'ü'", "aü"},
      {"true", true},
      {"null", nullptr},
      {"undefined", HostValue()},
      {"[1, 'x', [null]]", HostList{1, "x", HostList{nullptr}}},
      {"({b: 1, a: {c: 'd'}})", HostMap{{"a", HostMap{{"c", "d"}}}, {"b", 1}}},
      {"new Uint8Array([1, 2, 255]).buffer", HostValue::Bytes("\x01\x02\xff")},
      {"new Uint8Array([7, 8]).subarray(1)", HostValue::Bytes("\x08")},
      {"(function () {})", HostValue()},
      {"var o = {k: 1}; o.self = o; o", HostMap{{"k", 1}, {"self", nullptr}}},
  };
  for (const auto& c : cases) {
    auto got = Eval(*rt, c.source);
    ASSERT_TRUE(got) << c.source << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.source << " gave " << got->DebugString();
  }
}

TEST(RuntimeTest, StrictModeIsAnOptionOfCompilation) {
  auto rt = Runtime::New();
  // Strict mode turns an assignment to an undeclared name into a ReferenceError; the sloppy run
  // below makes a global variable of it instead.
  auto strict = Eval(*rt, "undeclared = 1", true);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().is(ErrScriptException));
  EXPECT_THAT(strict.error().what(), StartsWith("ReferenceError: assignment to undeclared variable undeclared"));
  EXPECT_THAT(strict.error().what(), HasSubstr("at test.js:1:"));
  auto sloppy = Eval(*rt, "undeclared2 = 1", false);
  ASSERT_TRUE(sloppy) << sloppy.error().what();
}

TEST(RuntimeTest, ReportsSyntaxErrorsAndThrownValues) {
  auto rt = Runtime::New();
  // The source ends in the middle of an expression, so this fails in compilation and nothing runs.
  // The two throws below compile and fail while running.
  auto syntax = Eval(*rt, "1 +");
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error().what(), StartsWith("SyntaxError: "));
  auto thrown = Eval(*rt, "throw new TypeError('boom')");
  ASSERT_FALSE(thrown);
  EXPECT_THAT(thrown.error().what(), StartsWith("TypeError: boom at test.js:1:"));
  auto text = Eval(*rt, "throw 'plain'");
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().what(), HasSubstr("plain"));
  // Nothing stays pending: the next run is clean.
  EXPECT_EQ(*Eval(*rt, "3"), HostValue(3));
}

TEST(RuntimeTest, DeepRecursionIsAnErrorNotACrash) {
  auto rt = Runtime::New();
  // The function has no base case, so it recurses until the engine's own stack limit raises an
  // error that the host gets like any other exception.
  auto got = Eval(*rt, "function f(n) { return f(n + 1) + 1; } f(0)");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().what(), HasSubstr("too much recursion"));
  EXPECT_EQ(*Eval(*rt, "'still usable'"), HostValue("still usable"));
}

TEST(RuntimeTest, InterruptStopsAnEndlessLoopFromAnotherThread) {
  auto rt = Runtime::New();
  std::atomic<bool> started = false;
  std::thread stopper([&] {
    while (!started) std::this_thread::yield();
    // The flag is set before the script is compiled, so the pause gives the loop time to start. An
    // interruption that came too early would be kept for the next script and would still stop this
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rt->Interrupt(Error("stop now"));
  });
  Result<HostValue> got = HostValue();
  rt->Do([&] {
    started = true;
    auto p = rt->Compile("loop.js", "for (;;) {}", true);
    auto v = rt->Run(*p);
    // Export is thread-only, so the value is turned into a host value here, before Do returns, and
    // only the result leaves the interpreter's thread.
    got = v ? Result<HostValue>(v->Export()) : Fail(v.error());
  });
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrInterrupted));
  EXPECT_THAT(got.error().what(), StartsWith("stop now at loop.js:1:"));
  // A cleared interruption does not stop the next script.
  rt->Interrupt(Error("late"));
  // No script runs between the two calls, so the interruption is still waiting and would otherwise
  // stop the Eval below.
  rt->ClearInterrupt();
  EXPECT_EQ(*Eval(*rt, "'ran'"), HostValue("ran"));
}

// The resident memory of the process, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      // The line reads like "VmRSS:    5120 kB". Dropping the six characters of the label leaves
      // the number, and stol skips the blanks before it and stops at the unit, giving 5120.
      return std::stol(line.substr(6));
    }
  }
  // Reached when the status file cannot be read or has no such line; the test checks that its
  // first reading is above zero.
  return -1;
}

// One native call (a split into 10^8 strings) allocates some 0.8 GB outside
// the heap ceiling before the stop can be seen; once the script has been
// stopped, that memory is back with the system, not kept until some later
// collection.
TEST(RuntimeTest, AScriptStoppedAfterAHugeNativeAllocationHandsTheMemoryBack) {
  auto rt = Runtime::New();
  // Runs a script before measuring, so that what a first run allocates is already part of the
  // baseline.
  ASSERT_TRUE(Eval(*rt, "1"));
  const long before = ResidentKiB();
  ASSERT_GT(before, 0);
  std::atomic<bool> started = false;
  std::thread stopper([&] {
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rt->Interrupt(Error("time is up"));
  });
  Result<HostValue> got = HostValue();
  rt->Do([&] {
    started = true;
    // The split makes 10^8 array elements of 8 bytes each, hence the 0.8 GB. Its length is above
    // 0, so the right side of && runs and loops for ever: an interruption that comes during the
    // native call, which cannot be stopped halfway, is seen in the loop at the latest.
    auto p = rt->Compile("huge.js", "'a'.repeat(1e8).split('').length > 0 && (() => { for (;;) {} })()", true);
    auto v = rt->Run(*p);
    got = v ? Result<HostValue>(v->Export()) : Fail(v.error());
  });
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrInterrupted)) << got.error().what();
  // The limit is 200 MiB, about a quarter of what the split took, which leaves room for ordinary
  // growth. It is measured before any other script runs, so the memory must have gone back as part
  // of the stop.
  EXPECT_LT(ResidentKiB() - before, 200 * 1024) << "the split's memory is still held";
  EXPECT_EQ(*Eval(*rt, "'still usable'"), HostValue("still usable"));
}

// A stopped script gives the freed memory back through the allocator that
// serves malloc: tcmalloc's release when tcmalloc owns what malloc gives,
// since the C library's trim does not reach tcmalloc's pages; the C library's
// trim when tcmalloc is absent or only linked beside another allocator.
namespace fake_allocator {
// AllocatorLookup is a plain function pointer and cannot capture anything, so the fakes keep their
// state at namespace scope.
int owned = 0;
// Atomic because the release may run on the interpreter's thread while the test reads the count on
// its own.
std::atomic<int> released = 0;
void Release() { ++released; }
int Ownership(const void*) { return owned; }
// Answers as dlsym does: the address for a known name, null for any other. The names are compared
// by content, since the caller's pointer is a different string.
void* Lookup(const char* name) {
  if (std::string_view(name) == "MallocExtension_ReleaseFreeMemory") {
    return reinterpret_cast<void*>(&Release);
  }
  if (std::string_view(name) == "MallocExtension_GetOwnership") {
    return reinterpret_cast<void*>(&Ownership);
  }
  return nullptr;
}
void* Nothing(const char*) { return nullptr; }
}  // namespace fake_allocator

TEST(RuntimeTest, FreedMemoryGoesBackThroughTheAllocatorThatServesMalloc) {
  // The last case keeps owned at 1 although its lookup finds nothing: without the functions there
  // is nobody to ask, so no release may be counted.
  const struct {
    const char* name;
    AllocatorLookup lookup;
    int owned;
    bool tcmalloc_released;
  } cases[] = {
      {"tcmalloc serves malloc", &fake_allocator::Lookup, 1, true},
      {"tcmalloc linked beside another allocator", &fake_allocator::Lookup, 0, false},
      {"no tcmalloc", &fake_allocator::Nothing, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_allocator::owned = c.owned;
    fake_allocator::released = 0;
    SetAllocatorLookup(c.lookup);
    {
      auto rt = Runtime::New();
      // Interrupting before the script starts stops it at once, which is the quickest way to reach
      // the release that follows a stop.
      rt->Interrupt(Error("time is up"));
      auto got = Eval(*rt, "1");
      ASSERT_FALSE(got);
      EXPECT_EQ(fake_allocator::released > 0, c.tcmalloc_released);
      // Cleared so that the check after the block counts only what the runtime's destruction
      // released.
      fake_allocator::released = 0;
    }
    // The instance's end releases as well.
    EXPECT_EQ(fake_allocator::released > 0, c.tcmalloc_released);
  }
  // Null brings back the default lookup for the runtimes of later tests.
  SetAllocatorLookup(nullptr);
}

TEST(RuntimeTest, AnInterruptWithoutRunningScriptStopsTheNextOne) {
  auto rt = Runtime::New();
  rt->Interrupt(Error("early"));
  auto got = Eval(*rt, "1");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().what(), StartsWith("early"));
  // The interruption was used up by the script it stopped, so this run needs no ClearInterrupt.
  EXPECT_EQ(*Eval(*rt, "2"), HostValue(2));
}

TEST(RuntimeTest, HostValuesBecomeScriptValues) {
  auto rt = Runtime::New();
  // Under the default mapper the field Name shows as "name" from its tag, Hidden has no tag and
  // does not show under any spelling, and GetName is called as getName.
  HostRecord robot{
      .fields = {{"Name", {{"json", "name"}}, "spot"}, {"Hidden", {}, 1}},
      .methods = {{"GetName", [](Runtime&, const HostList& args) -> Result<HostValue> {
                     return "spot-" + args.at(0).string();
                   }}},
  };
  rt->Do([&] {
    // A failing ASSERT in here returns only from the lambda, not from the test.
    ASSERT_TRUE(rt->SetGlobal("robot", robot));
    ASSERT_TRUE(rt->SetGlobal("params", HostMap{{"list", HostList{1, 2.5, "x"}}, {"bytes", HostValue::Bytes("ab")}}));
    ASSERT_TRUE(rt->SetGlobal("fail", HostFunction([](Runtime&, const HostList&) -> Result<HostValue> {
                                return Fail("failed to do it");
                              })));
  });
  EXPECT_EQ(*Eval(*rt, "robot.name + ':' + typeof robot.hidden + ':' + typeof robot.Hidden"),
            HostValue("spot:undefined:undefined"));
  EXPECT_EQ(*Eval(*rt, "robot.getName('1')"), HostValue("spot-1"));
  EXPECT_EQ(*Eval(*rt, "params.list[1] + params.list.length"), HostValue(5.5));
  // Byte 1 of "ab" is 'b', which is 98.
  EXPECT_EQ(*Eval(*rt, "new Uint8Array(params.bytes)[1]"), HostValue(98));
  EXPECT_EQ(*Eval(*rt, "try { fail() } catch (e) { e instanceof Error && e.message }"),
            HostValue("failed to do it"));
}

TEST(RuntimeTest, ProgramsRunInEveryRuntime) {
  auto a = Runtime::New();
  auto b = Runtime::New();
  Program program;
  // The script counts its own runs in a global variable: the first run in a runtime finds n
  // undefined and gives 0 + 1 = 1, the second gives 2. Both runtimes give the same number in each
  // round, which shows that they share the program but not its globals.
  a->Do([&] { program = *a->Compile("shared.js", "var n = (typeof n === 'number' ? n : 0) + 1; n", true); });
  for (int i = 0; i < 2; ++i) {
    for (auto* rt : {a.get(), b.get()}) {
      rt->Do([&] {
        auto v = rt->Run(program);
        ASSERT_TRUE(v) << v.error().what();
        EXPECT_EQ(v->Export(), HostValue(i + 1));
      });
    }
  }
  a.reset();  // the program outlives the runtime that compiled it
  b->Do([&] { EXPECT_EQ(b->Run(program)->Export(), HostValue(3)); });
}

TEST(RuntimeTest, ValuesMayOutliveTheirRuntime) {
  Value kept;
  {
    auto rt = Runtime::New();
    rt->Do([&] { kept = *rt->ToScript(HostMap{{"a", 1}}); });
  }
  // valid() asks only whether the handle exists, so it stays true after the runtime's end; alive()
  // is the one that turns false.
  EXPECT_TRUE(kept.valid());  // released without touching the ended runtime
}

TEST(RuntimeTest, PromiseJobsRunAfterTheScript) {
  auto rt = Runtime::New();
  // The completion value is taken while the promise's callback is still queued, so it is 'no'. Run
  // then runs the queued jobs, and the next script sees the change.
  EXPECT_EQ(*Eval(*rt, "var seen = 'no'; Promise.resolve().then(() => { seen = 'yes'; }); seen"), HostValue("no"));
  EXPECT_EQ(*Eval(*rt, "seen"), HostValue("yes"));
}

TEST(FieldNameMapperTest, InterpreterTagMapperShowsOnlyTaggedIdentifiers) {
  auto mapper = TagFieldNameMapper("json", true);
  struct Case {
    HostField field;
    std::optional<std::string> want;
  };
  // The name is the part of the tag before the comma. A field without the wanted tag, with "-", or
  // with a name that is no identifier, such as one with a space, gives nullopt and stays hidden.
  const std::vector<Case> cases = {
      {{"Speed", {{"json", "speed,omitempty"}}, 1}, "speed"},
      {{"Speed", {}, 1}, std::nullopt},
      {{"Speed", {{"json", "-"}}, 1}, std::nullopt},
      {{"Speed", {{"json", "Top Speed"}}, 1}, std::nullopt},
      {{"Speed", {{"yaml", "speed"}}, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mapper->FieldName(c.field), c.want) << c.field.name;
  }
  // The second argument of TagFieldNameMapper decides whether the first letter of a method name is
  // lowered.
  EXPECT_EQ(mapper->MethodName("GetName"), "getName");
  EXPECT_EQ(TagFieldNameMapper("json", false)->MethodName("GetName"), "GetName");
}

}  // namespace
}  // namespace tarvo::vm

namespace tarvo::vm {
namespace {

// A host object travels through scripts and comes back as itself; its
// script object shows its members and what its decorator added.
TEST(RuntimeNativeObjectTest, NativeObjectsComeBackAsThemselves) {
  auto rt = Runtime::New();
  auto payload = std::make_shared<const std::string>("the host's object");
  auto native = std::make_shared<HostNative>();
  native->object = payload;
  native->type = "thing";
  native->members.fields.push_back({"Label", {{"json", "label"}}, "front"});
  native->members.methods.push_back({"Twice", [](Runtime&, const HostList& args) -> Result<HostValue> {
                                       // Tests for an empty list first, as args[0] may be read
                                       // only when the script passed an argument.
                                       return args.empty() ? HostValue() : HostValue(args[0].integer() * 2);
                                     }});
  // Adds a member that is not in the member table, so finding it from a script proves that the
  // decorator ran on the script object.
  native->decorate = [](Runtime&, const Object& self) -> Status {
    return self.Set("decorated", true);
  };
  ASSERT_TRUE(rt->SetGlobal("thing", HostValue(std::shared_ptr<const HostNative>(native))));
  auto shown = Eval(*rt, "[thing.label, thing.twice(21), thing.decorated, typeof thing]");
  ASSERT_TRUE(shown) << shown.error().what();
  EXPECT_EQ(*shown, (HostList{"front", 42, true, "object"}));

  // Whatever a script does to the script object, it exports as the native
  // value that holds the same host object, also inside lists and maps.
  auto back = Eval(*rt, "thing.label = 'changed'; ({one: thing, list: [thing]})");
  ASSERT_TRUE(back) << back.error().what();
  ASSERT_EQ(back->kind(), HostValue::Kind::kMap);
  for (const HostValue& v : {back->map().at("one"), back->map().at("list").list().at(0)}) {
    ASSERT_EQ(v.kind(), HostValue::Kind::kNative);
    // Comparing the pointers checks that it is the same host object, not an equal copy. The label
    // that the script changed belongs to the script object alone.
    EXPECT_EQ(v.native()->object, payload);
    EXPECT_EQ(v.native()->type, "thing");
  }
  rt->Do([&] {
    auto value = rt->Global().GetValue("thing");
    ASSERT_TRUE(value);
    ASSERT_NE(value->Native(), nullptr);
    EXPECT_EQ(value->Native()->object, payload);
    auto plain = rt->ToScript(HostMap{{"a", 1}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->Native(), nullptr);
  });
}

// Script functions made of host operations receive the script values
// themselves: an object keeps its identity and can be changed in place.
TEST(RuntimeNativeObjectTest, ScriptFunctionsSeeScriptValuesAndTheirProperties) {
  auto rt = Runtime::New();
  // Declared outside Do because the host function captures both by reference and is called only
  // later, from the Eval below.
  std::vector<std::string> keys;
  bool sameObject = false;
  rt->Do([&] {
    auto fn = rt->NewFunction("inspect", [&](Runtime& r, const Value& self, const std::vector<Value>& args)
                                             -> Result<Value> {
      if (args.size() != 2 || !args[0].IsObject()) {
        return Fail("inspect takes an object and a function");
      }
      EXPECT_TRUE(args[1].IsFunction());
      EXPECT_FALSE(args[0].IsFunction());
      // Read before the two definitions that follow, so the list is a and b, without $plain.
      keys = args[0].OwnEnumerableKeys();
      EXPECT_TRUE(args[0].HasOwnEnumerable("a"));
      EXPECT_FALSE(args[0].HasOwnEnumerable("inherited"));
      EXPECT_TRUE(args[0].Has("inherited"));
      // A hidden, fixed mark and an ordinary one.
      auto mark = r.ToScript("hidden");
      // With no attributes the property can be read but not listed, changed or deleted, which is
      // what the script checks below: it is missing from Object.keys, and delete gives false.
      EXPECT_TRUE(mark && args[0].Define("$hidden", *mark, 0));
      EXPECT_TRUE(mark && args[0].Define("$plain", *mark, Value::kPlain));
      auto called = r.Call(args[1], args[0], {});
      EXPECT_TRUE(called && called->SameAs(args[0]));
      // True when `this` is null, undefined or anything but the first argument. The script calls
      // inspect(o, ...) without a receiver, so o must not turn up as `this`. The later inspect(1,
      // 2) returns before this line and leaves the flag alone.
      sameObject = self.IsNullish() || !self.SameAs(args[0]);
      return args[0];
    });
    ASSERT_TRUE(fn);
    ASSERT_TRUE(rt->Global().SetValue("inspect", *fn));
  });
  // Compiled as sloppy code, since in strict mode deleting a property that cannot be deleted
  // throws a TypeError instead of giving false.
  auto got = Eval(*rt,
                  "var proto = {inherited: 1}; var o = Object.create(proto); o.a = 1; o.b = 2;"
                  "var r = inspect(o, function () { return this; });"
                  "[r === o, Object.keys(o).join(), o.$hidden, delete o.$hidden, o.$hidden, o.$plain,"
                  " (function () { try { inspect(1, 2); } catch (e) { return e.message; } })()]",
                  false);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(sameObject);
  EXPECT_EQ(*got, (HostList{true, "a,b,$plain", "hidden", false, "hidden", "hidden",
                            "inspect takes an object and a function"}));
}

TEST(RuntimeNativeObjectTest, DefinitionsPrototypesAndConstructionReportRefusals) {
  auto rt = Runtime::New();
  // The classes are assigned to var names because a class declaration at the top level does not
  // become a property of the global object, and GetValue looks there.
  auto setup = Eval(*rt,
                    "var frozen = Object.freeze({}); var C = class { constructor() { this.x = 1; } };"
                    "var Bad = class { constructor() { throw new Error('no'); } }; var table = {m: 5}; 0");
  ASSERT_TRUE(setup) << setup.error().what();
  rt->Do([&] {
    Object g = rt->Global();
    auto frozen = g.GetValue("frozen");
    ASSERT_TRUE(frozen);
    auto one = rt->ToScript(1);
    ASSERT_TRUE(one);
    // A frozen object takes no new properties, so the definition fails and the script's TypeError
    // comes back as the status.
    Status refused = frozen->Define("$mark", *one, 0);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().what(), HasSubstr("TypeError"));

    auto ctor = g.GetValue("C");
    ASSERT_TRUE(ctor);
    auto made = ctor->Construct({});
    ASSERT_TRUE(made) << made.error().what();
    auto x = made->Get("x");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->Export(), HostValue(1));

    // A member table put into the chain in front of the object's prototype.
    auto table = g.GetValue("table");
    // Read before made is changed. Read afterwards it would be table itself, and an object cannot
    // be put into its own prototype chain.
    auto proto = made->Prototype();
    ASSERT_TRUE(table && proto);
    ASSERT_TRUE(table->SetPrototype(*proto));
    // The chain is now made, table, C.prototype: m is found on table, while made keeps what its
    // class gave it.
    ASSERT_TRUE(made->SetPrototype(*table));
    auto m = made->Get("m");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Export(), HostValue(5));
    EXPECT_FALSE(made->HasOwnEnumerable("m"));

    auto bad = g.GetValue("Bad");
    ASSERT_TRUE(bad);
    auto thrown = bad->Construct({});
    ASSERT_FALSE(thrown);
    EXPECT_TRUE(thrown.error().is(ErrScriptException));
    EXPECT_THAT(thrown.error().what(), HasSubstr("Error: no"));
    // The value holds the number 1, which is no constructor: the call must fail, not bring the
    // process down.
    auto notCtor = one->Construct({});
    EXPECT_FALSE(notCtor);
  });
}

}  // namespace
}  // namespace tarvo::vm
