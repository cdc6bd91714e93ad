/*
 * Drives the Node-style and the plain JavaScript helper through their public interface, together
 * with the transpiler, the JSON conversion and the template renderer. Behaviour that both helpers
 * share runs in a parameterised suite, where a small wrapper forwards to whichever helper the
 * parameter chose; the rest is tested on one kind of helper directly. Scripts report what they see
 * through their completion value, which the tests read with the Result conversions. Once a loop is
 * started, jobs and callbacks run outside the test's thread, so those tests pass state through
 * atomics and poll it with Eventually. Timing checks take the deadline or the moment of cancelling
 * as their reference.
 */
#include "corelib/js/js.h"
#include "corelib/js/host_json.h"
#include "corelib/js/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "testing/support/refused_threads.h"
#include "testing/support/temp_dir.h"

namespace tarvo::js {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vm::HostValue;
using namespace std::chrono_literals;

// Counts what is stored, so tests see how often a text was compiled.
class CountingCache final : public JSTransformCache {
 public:
  // Lookups pass through uncounted, so a repeated text that is found here leaves puts as it was.
  std::optional<vm::Program> Get(const std::string& key) override { return inner_.Get(key); }
  void Put(const std::string& key, vm::Program program) override {
    ++puts;
    {
      // The lock covers the key list alone and is released before the inner cache, which has a
      // lock of its own, is called.
      core::MutexLock lock(keys_mu);
      keys.push_back(key);
    }
    inner_.Put(key, std::move(program));
  }
  // Gives a copy made under the lock, so a matcher can walk the keys while the helper is free to
  // store more.
  std::vector<std::string> Keys() {
    core::MutexLock lock(keys_mu);
    return keys;
  }
  std::atomic<int> puts = 0;
  core::Mutex keys_mu;
  // Keys stay in the order of storing and duplicates are kept, so back() is the text compiled last
  // and a second compilation of the same text would show.
  std::vector<std::string> keys TARVO_GUARDED_BY(keys_mu);

 private:
  SimpleJSTransformCache inner_;
};

std::shared_ptr<JSTransformCache> NewCache() { return std::make_shared<SimpleJSTransformCache>(); }

// Both helpers behind one face, for the behaviours they share.
struct AnyHelper {
  // Make sets exactly one of the two pointers. Eval and Import test pure and otherwise dereference
  // node, so a wrapper with neither set must not be used.
  std::unique_ptr<JSHelper> pure;
  std::unique_ptr<NodeJSHelper> node;
  std::unique_ptr<Result> Eval(const Context& ctx, std::string_view s, const std::vector<EvalOptionPtr>& o = {}) {
    return pure ? pure->Eval(ctx, s, o) : node->Eval(ctx, s, o);
  }
  Status Import(std::string_view n, const HostValue& v) { return pure ? pure->Import(n, v) : node->Import(n, v); }
};

class BothHelpersTest : public ::testing::TestWithParam<bool> {
 protected:
  // The default argument is evaluated at each call, so helpers share compiled programs just when a
  // test passes the same cache to both.
  AnyHelper Make(std::shared_ptr<JSTransformCache> cache = NewCache()) {
    AnyHelper h;
    if (GetParam()) {
      h.node = NewNodeJSHelper(std::move(cache));
    } else {
      h.pure = NewPureJSHelper(std::move(cache));
    }
    return h;
  }
  Context ctx = Context::Background();
};

// The parameter is true for the Node-style helper and false for the plain one; the lambda turns it
// into the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Helpers, BothHelpersTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Node" : "Pure"; });

// A helper made while the system refuses threads has no interpreter: every
// evaluation and import fails with the refusal, and nothing waits for a
// thread that never came. One made once threads can be had works.
TEST_P(BothHelpersTest, AHelperRefusedItsInterpreterThreadFailsEveryEvaluation) {
  vm::EnsureEngine();  // the engine's own start needs threads of the library's
  // Held in an optional so that the helper can be made inside the block that refuses threads, used
  // after it, and destroyed at a chosen point further down.
  std::optional<AnyHelper> refused_helper;
  {
    // The refusal lasts for this block only. The failures below therefore come from how the helper
    // was made, not from a thread refused during the evaluation.
    const tarvo::testing::RefusedThreads refused;
    refused_helper.emplace(Make());
  }
  auto& h = *refused_helper;
  auto r = h.Eval(ctx, "1 + 1");
  ASSERT_TRUE(r->Error().has_value());
  EXPECT_THAT(r->Error()->what(), StartsWith("no JavaScript interpreter: "));
  auto imported = h.Import("x", HostValue(1.0));
  ASSERT_FALSE(imported);
  EXPECT_THAT(imported.error().what(), StartsWith("no JavaScript interpreter: "));
  if (h.node) {
    h.node->RegisterNativeModule("m", [](vm::Runtime&, const vm::Object&) {});
    EXPECT_FALSE(h.node->Compile("1"));
    EXPECT_FALSE(h.node->AddTimeoutCallback([](vm::Runtime&, bool) {}));
    // Start returns nothing, so its failure shows in the next call: RunOnLoop must refuse the job.
    // Stop must then return although no loop ever ran.
    h.node->Start();
    EXPECT_FALSE(h.node->RunOnLoop([](vm::Runtime&) {}));
    h.node->Stop();
  }
  // Destroying a helper that has no interpreter has to return as well; a wait for its thread would
  // hang the test here.
  refused_helper.reset();
  auto working = Make();
  auto two = working.Eval(ctx, "1 + 1");
  ASSERT_FALSE(two->Error().has_value()) << two->Error()->what();
  EXPECT_EQ(two->AsInt().value_or(0), 2);
}

TEST_P(BothHelpersTest, CompilesEachTextOnce) {
  auto cache = std::make_shared<CountingCache>();
  auto h = Make(cache);
  EXPECT_EQ(*h.Eval(ctx, "1 + 1")->AsInt(), 2);
  EXPECT_EQ(*h.Eval(ctx, "1 + 1")->AsInt(), 2);
  // The second evaluation of the same text found its program in the cache, so two evaluations gave
  // one store.
  EXPECT_EQ(cache->puts, 1);
  EXPECT_THAT(cache->Keys(), ElementsAre("def8a3471bce29990509c6451dec3b0c"));  // MD5 of the text
  EXPECT_EQ(*h.Eval(ctx, "1 + 2")->AsInt(), 3);
  EXPECT_EQ(cache->puts, 2);
  // A failed compilation is not cached; the corrected text compiles.
  auto bad = h.Eval(ctx, "1 +");
  ASSERT_TRUE(bad->Error());
  EXPECT_THAT(bad->Error()->what(), StartsWith("JS compilation failed: SyntaxError"));
  EXPECT_TRUE(bad->Error()->is(ErrCompilationFailed));
  // Still 2, the stores for "1 + 1" and "1 + 2": the text with the syntax error added nothing.
  EXPECT_EQ(cache->puts, 2);
}

TEST_P(BothHelpersTest, ResultConversions) {
  auto h = Make();
  struct Case {
    std::string source;
    std::string op;
    std::string want;  // the value as text, or the error
  };
  // Conversions check the type and do not coerce. An integer reads as a float, but 1.5 is no int,
  // 42 is no string and 1 is no bool. The bytes of an ArrayBuffer do read as a string: 104 and 105
  // are "hi". A refusal quotes the value as JavaScript would print it.
  const std::vector<Case> cases = {
      {"1.5", "int", "failed to export JS result to int: 1.5"},
      {"2", "float", "2"},
      {"2.25", "float", "2.25"},
      {"42", "string", "failed to export JS result to string: 42"},
      {"'text'", "string", "text"},
      {"new Uint8Array([104, 105]).buffer", "string", "hi"},
      {"1", "bool", "failed to export JS result to boolean: 1"},
      {"true", "bool", "true"},
      {"null", "bool", "failed to export JS result to boolean: null"},
      {"undefined", "int", "failed to export JS result to int: undefined"},
      {"({})", "int", "failed to export JS result to int: [object Object]"},
      {"-7", "int", "-7"},
  };
  for (const auto& c : cases) {
    auto r = h.Eval(ctx, c.source);
    // The evaluation must have succeeded first, or its error would pass for a refused conversion.
    // The streamed text is evaluated only when the assertion fails, so the empty optional is not
    // dereferenced on success.
    ASSERT_FALSE(r->Error()) << c.source << ": " << r->Error()->what();
    std::string got;
    // Gives the error's text or the value's. The string case is split off at compile time and
    // returned as it is; numbers and booleans are formatted, so the float 2.0 becomes "2".
    auto text = [&](auto res) {
      if (!res) return res.error().what();
      if constexpr (std::is_same_v<std::decay_t<decltype(*res)>, std::string>) return *res;
      else return fmt::format("{}", *res);
    };
    // One of the four lines matches the case's op. A misspelt op would leave got empty, which
    // equals no expected text, so it cannot pass unnoticed.
    if (c.op == "int") got = text(r->AsInt());
    if (c.op == "float") got = text(r->AsFloat());
    if (c.op == "string") got = text(r->AsString());
    if (c.op == "bool") got = text(r->AsBool());
    EXPECT_EQ(got, c.want) << c.source << " as " << c.op;
  }
}

TEST_P(BothHelpersTest, JSONOfTheResult) {
  auto h = Make();
  // A null or undefined completion value gives a working producer of empty bytes, not the text
  // "null". A null inside an object is kept, as the next case shows with z.
  for (const char* nullish : {"undefined", "null"}) {
    auto json = h.Eval(ctx, nullish)->AsJSON();
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)(), "");
  }
  auto json = h.Eval(ctx, "({b: [1, 2.5, 'x<y'], a: {z: null}, c: new Uint8Array([1]).buffer})")->AsJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)(), R"({"a":{"z":null},"b":[1,2.5,"x\u003cy"],"c":"AQ=="})");
  // NaN has no JSON form. The conversion still succeeds, and it is the producer that gives empty
  // bytes.
  EXPECT_EQ((*h.Eval(ctx, "NaN")->AsJSON())(), "");
  // An evaluation's error comes out of AsJSON itself, before there is any producer to call.
  auto failed = h.Eval(ctx, "throw new Error('no')")->AsJSON();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().what(), StartsWith("JS execution failed: Error: no"));
  EXPECT_EQ(*h.Eval(ctx, "({n: [1, {m: true}]})")->AsInterface(),
            HostValue(vm::HostMap{{"n", vm::HostList{1, vm::HostMap{{"m", true}}}}}));
}

TEST_P(BothHelpersTest, TheEndOfTheContextInterruptsTheScript) {
  auto h = Make();
  struct Case {
    bool cancel;
    std::string want;
  };
  for (const Case& c : {Case{false, "JS execution failed: JS execution timed out at "},
                        Case{true, "JS execution failed: JS execution cancelled at "}}) {
    // The cancelled case gets a deadline of 60 s, far beyond the 100 ms after which it is
    // cancelled, so the two causes cannot be mixed up. The other case is left to reach its 250 ms.
    auto [run_ctx, cancel] = WithTimeout(Context::Background(), c.cancel ? 60s : 250ms);
    std::thread canceller;
    std::chrono::steady_clock::time_point cancelled_at{};
    if (c.cancel) {
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        // Taken just before cancel(), so the script cannot end earlier than this moment. The test
        // reads it after join(), which makes the plain variable visible without an atomic.
        cancelled_at = std::chrono::steady_clock::now();
        cancel();
      });
    }
    // The loop has no end of its own, so Eval returns only if the context interrupts it.
    auto r = h.Eval(run_ctx, "for (;;) {}");
    // Read before the join, so that waiting for the other thread does not count towards the 100
    // ms.
    const auto end = std::chrono::steady_clock::now();
    // Joined ahead of the assertions: a fatal one returns from the test, and destroying a joinable
    // std::thread terminates the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(r->Error());
    EXPECT_THAT(r->Error()->what(), StartsWith(c.want));
    // The error answers to two kinds at once, the general failure and its cause, so callers can
    // test for either.
    EXPECT_TRUE(r->Error()->is(ErrExecutionFailed));
    EXPECT_TRUE(r->Error()->is(c.cancel ? ErrExecutionCancelled : ErrExecutionTimedOut));
    // The script ends within 100 ms of the context's end, not before it.
    const auto ended_at = c.cancel ? cancelled_at : *run_ctx.deadline();
    EXPECT_GE(end, ended_at);
    EXPECT_LT(end - ended_at, 100ms);
    // The helper stays usable.
    EXPECT_EQ(*h.Eval(ctx, "'next'")->AsString(), "next");
  }
}

TEST_P(BothHelpersTest, GlobalsFromImportsAndImportOptionsStay) {
  auto h = Make();
  ASSERT_TRUE(h.Import("$params", vm::HostMap{{"speed", 2}}));
  // Combines a global set by Import with one set by the option: 2 * 3 gives 6.
  auto r = h.Eval(ctx, "$params.speed * $factor", {WithImport("$factor", 3)});
  ASSERT_FALSE(r->Error()) << r->Error()->what();
  EXPECT_EQ(*r->AsInt(), 6);
  // The option is not passed again, yet $factor still reads 3: the option sets a global that
  // outlasts its evaluation.
  EXPECT_EQ(*h.Eval(ctx, "$factor")->AsInt(), 3);
  EXPECT_THAT(h.Eval(ctx, "undeclared = 1")->Error()->what(), HasSubstr("ReferenceError"));  // strict by default
}

TEST_P(BothHelpersTest, ScriptsHaveNoFileSystemOrProcess) {
  auto h = Make();
  // typeof on an undeclared name gives "undefined" instead of throwing, so one script can probe
  // all five names.
  auto r = h.Eval(ctx, "[typeof process, typeof os, typeof readFile, typeof load, typeof quit].join()");
  ASSERT_FALSE(r->Error()) << r->Error()->what();
  EXPECT_EQ(*r->AsString(), "undefined,undefined,undefined,undefined,undefined");
  if (GetParam()) {
    // The completion value of the try statement is either 'loaded' or the message from the catch,
    // so a refused require comes back as an ordinary string.
    auto fs = h.Eval(ctx, "try { require('fs'); 'loaded' } catch (e) { e.message }");
    EXPECT_EQ(*fs->AsString(), "Invalid module (fs)");
    // An absolute path is refused for lying outside the module folders, a different message from
    // the one for an unknown bare name.
    auto etc = h.Eval(ctx, "try { require('/etc/passwd'); 'loaded' } catch (e) { e.message }");
    EXPECT_THAT(*etc->AsString(), HasSubstr("outside the module folders"));
  }
}

// A JSON document reaches scripts member for member, whatever its value
// types; bytes (as CBOR carries them) stay bytes.
TEST(HostValueFromJsonTest, EveryValueTypeAsScriptsSeeIt) {
  // nlohmann::json reads a braced list as an object when every element is a pair that starts with
  // a string, and as an array otherwise. So "o" holds nested objects, while "a" is the array
  // [1,"x",[false]].
  nlohmann::json doc = {{"n", nullptr},
                        {"b", true},
                        {"i", -3},
                        {"u", 18446744073709551615u},
                        {"f", 1.5},
                        {"s", "tëxt"},
                        {"a", {1, "x", {false}}},
                        {"o", {{"k", {{"deep", 2}}}}},
                        {"bin", nlohmann::json::binary({1, 2, 255})}};
  const HostValue v = HostValueFromJson(doc);
  ASSERT_EQ(v.kind(), HostValue::Kind::kMap);
  const auto& m = v.map();
  EXPECT_TRUE(m.at("n").is_null());
  EXPECT_EQ(m.at("i"), HostValue(-3));
  // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer, so it becomes a
  // float. That rounds to 2^64, which JavaScript prints as 18446744073709552000 in the text below.
  EXPECT_EQ(m.at("u").kind(), HostValue::Kind::kFloat);
  EXPECT_EQ(m.at("bin"), HostValue::Bytes(std::string("\x01\x02\xff", 3)));
  // An empty array must stay a list and not turn into null or an empty map.
  EXPECT_EQ(HostValueFromJson(nlohmann::json::array()), HostValue(vm::HostList{}));

  auto helper = NewPureJSHelper(NewCache());
  // Taken out because JSON.stringify has no form for raw bytes; their conversion was checked
  // above.
  doc.erase("bin");
  ASSERT_TRUE(helper->Import("$doc", HostValueFromJson(doc)));
  auto text = helper->Eval(Context::Background(), "JSON.stringify($doc)")->AsString();
  ASSERT_TRUE(text);
  // Members stand in key order, not in the order of the initialiser, because the default
  // nlohmann::json object is sorted.
  EXPECT_EQ(*text, R"({"a":[1,"x",[false]],"b":true,"f":1.5,"i":-3,"n":null,"o":{"k":{"deep":2}},)"
                   R"("s":"tëxt","u":18446744073709552000})");
}

TEST(FieldNamesTest, RecordsAsEachHelperShowsThem) {
  // The three fields cover a tag with a name and an option, no tag, and the tag "-". The method
  // shows that GetName is called as getName through either helper.
  const vm::HostRecord record{
      .fields = {{"Speed", {{"json", "speed,omitempty"}}, 1},
                 {"Untagged", {}, 2},
                 {"Skipped", {{"json", "-"}}, 3}},
      .methods = {{"GetName", [](vm::Runtime&, const vm::HostList&) -> tarvo::Result<HostValue> { return "spot"; }}},
  };
  // typeof keeps a hidden member from failing the script: it shows as "undefined" in its place in
  // the joined list.
  const std::string probe = "[typeof r.speed, typeof r.untagged, typeof r.skipped, r.getName()].join()";
  auto pure = NewPureJSHelper(NewCache());
  ASSERT_TRUE(pure->Import("r", record));
  // The plain helper goes by the json tag: speed is taken from "speed,omitempty" without the
  // option, and neither the untagged nor the "-" field is found under its lower-case name.
  EXPECT_EQ(*pure->Eval(Context::Background(), probe)->AsString(), "number,undefined,undefined,spot");
  auto node = NewNodeJSHelper(NewCache());
  ASSERT_TRUE(node->Import("r", record));
  // The Node-style helper ignores the tags and lowers the first letter of the field's name, so
  // even Skipped can be read as skipped.
  EXPECT_EQ(*node->Eval(Context::Background(), probe)->AsString(), "number,number,number,spot");
}

TEST(NodeJSHelperTest, EvaluationsRunTheirTimers) {
  auto h = NewNodeJSHelper(NewCache());
  const auto start = std::chrono::steady_clock::now();
  auto r = h->Eval(Context::Background(),
                   "var done = false; setTimeout(function () { done = true; throw new Error('ignored'); }, 100);"
                   "'completion'");
  // Eval returned no sooner than the timer's 100 ms, so it waited for the timer and not just for
  // the script's last line.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_FALSE(r->Error()) << r->Error()->what();
  // The result is the script's own completion value; the exception thrown later in the timer
  // callback does not replace it.
  EXPECT_EQ(*r->AsString(), "completion");
  // The var is a global of the instance, so a second evaluation can confirm that the callback
  // really ran.
  EXPECT_EQ(*h->Eval(Context::Background(), "done")->AsBool(), true);
}

TEST(NodeJSHelperTest, PendingTimersEndWithTheContext) {
  auto h = NewNodeJSHelper(NewCache());
  std::atomic<int> cleared = 0;
  // The callback is told of additions with true and of removals with false; just the removals are
  // counted.
  ASSERT_TRUE(h->AddIntervalCallback([&](vm::Runtime&, bool added) { cleared += added ? 0 : 1; }));
  auto [run_ctx, cancel] = WithTimeout(Context::Background(), 150ms);
  // An interval stays pending until it is cleared, so this evaluation can end only through its
  // context, although the script itself finished at once.
  auto r = h->Eval(run_ctx, "setInterval(function () {}, 10); 1");
  ASSERT_TRUE(r->Error());
  EXPECT_THAT(r->Error()->what(), StartsWith("JS execution failed: JS execution timed out"));
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(*h->Eval(Context::Background(), "2")->AsInt(), 2);  // nothing left pending
}

TEST(NodeJSHelperTest, ATimerCallbackStoppedByTheContextFailsTheEvaluation) {
  auto h = NewNodeJSHelper(NewCache());
  auto [run_ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  // The script has completed with a value before the callback starts to spin. The interruption of
  // the callback must still turn the whole evaluation into a failure.
  auto r = h->Eval(run_ctx, "setTimeout(function () { for (;;) {} }, 0); 'completion'");
  const auto end = std::chrono::steady_clock::now();
  ASSERT_TRUE(r->Error());
  EXPECT_THAT(r->Error()->what(), StartsWith("JS execution failed: JS execution timed out at "));
  EXPECT_TRUE(r->Error()->is(ErrExecutionTimedOut));
  EXPECT_LT(end - *run_ctx.deadline(), 100ms);
  // Nothing is left over for the next evaluation.
  EXPECT_EQ(*h->Eval(Context::Background(), "'next'")->AsString(), "next");
}

TEST(NodeJSHelperTest, AnEvaluationsInterruptionDoesNotReachLaterLoopJobs) {
  auto h = NewNodeJSHelper(NewCache());
  // The context ends while the loop waits for the timer: no script runs to
  // take the interruption.
  auto [run_ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  // The 5 s timer lies well past the 100 ms deadline, so the context ends during the wait and not
  // inside a script.
  auto r = h->Eval(run_ctx, "setTimeout(function () {}, 5000); 1");
  ASSERT_TRUE(r->Error());
  h->Start();
  std::atomic<int> state = 0;  // 1: ran to its end, 2: failed
  ASSERT_TRUE(h->RunOnLoop([&](vm::Runtime& rt) {
    // A loop of 100000 rounds gives an interruption left over from the failed evaluation the
    // chance to strike. It would make Run fail and state become 2.
    auto p = rt.Compile("job.js", "for (var i = 0; i < 100000; i++) {} i", true);
    auto v = p ? rt.Run(*p) : tarvo::Result<vm::Value>(Fail(p.error()));
    state = v ? 1 : 2;
  }));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return state != 0; }));
  EXPECT_EQ(state, 1);
  h->Stop();
}

// Clearing the timers of a running loop tells the callbacks of every pending
// timeout and interval and runs none of them again; the loop goes on.
TEST(NodeJSHelperTest, ClearingTheTimersOfARunningLoopTellsTheCallbacks) {
  auto h = NewNodeJSHelper(NewCache());
  // Before Start there is no running loop to take the request, so the call fails.
  EXPECT_FALSE(h->ClearTimers());
  std::atomic<int> pending = 0;
  // One counter serves both kinds of timer: an interval and a timeout raise it to 2, and clearing
  // both brings it back to 0.
  auto count = [&](vm::Runtime&, bool added) { pending += added ? 1 : -1; };
  ASSERT_TRUE(h->AddIntervalCallback(count));
  ASSERT_TRUE(h->AddTimeoutCallback(count));
  h->Start();
  std::atomic<int> ticks = 0;
  ASSERT_TRUE(h->RunOnLoop([&](vm::Runtime& rt) {
    (void)rt.SetGlobal("tick", vm::HostFunction([&](vm::Runtime&, const vm::HostList&) -> tarvo::Result<HostValue> {
      ++ticks;
      return HostValue();
    }));
    // The interval ticks often enough to be noticed if it survives. The timeout is a minute away,
    // so within the test it leaves the count by being cleared and not by firing.
    auto p = rt.Compile("timers.js", "setInterval(tick, 1); setTimeout(tick, 60000); 0", true);
    ASSERT_TRUE(p && rt.Run(*p));
  }));
  // Waits for both additions and at least one tick, so that the clearing meets an interval that is
  // really running.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return pending == 2 && ticks > 0; }));
  ASSERT_TRUE(h->ClearTimers());
  // ClearTimers returns once the loop has the request, perhaps before it is carried out, so the
  // count is polled.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return pending == 0; }));
  std::atomic<bool> after = false;
  ASSERT_TRUE(h->RunOnLoop([&](vm::Runtime&) { after = true; }));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return after.load(); }));
  // Sampled after a job posted behind the clearing has run. The second job gives the loop another
  // turn, in which a surviving interval could still raise ticks.
  const int seen = ticks;
  std::atomic<bool> later = false;
  ASSERT_TRUE(h->RunOnLoop([&](vm::Runtime&) { later = true; }));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return later.load(); }));
  EXPECT_EQ(ticks, seen);
  // Ends the loop while pending and ticks still exist: they are declared after the helper and so
  // are destroyed before it.
  h->Stop();
  // Stop also tells the callbacks about pending timers. Timers that were already cleared must not
  // be told twice, or the count would fall below 0.
  EXPECT_EQ(pending, 0);
}

TEST(NodeJSHelperTest, StartedHelpersTakeJobsAndRefuseEvaluations) {
  auto h = NewNodeJSHelper(NewCache());
  EXPECT_EQ(h->RunOnLoop([](vm::Runtime&) {}).error().what(), "RunOnLoop called before starting the event loop");
  ASSERT_TRUE(h->Import("$params", 1));
  h->Start();
  h->Start();  // nothing more
  // While the loop runs, the owner reaches the interpreter through jobs. The refused Import
  // changes nothing, so the job below still reads 1.
  EXPECT_EQ(h->Import("$params", 2).error().what(), "Import called after starting event loop");
  EXPECT_EQ(h->Eval(Context::Background(), "1")->Error()->what(), "Eval called after starting event loop");
  std::atomic<bool> ran = false;
  ASSERT_TRUE(h->RunOnLoop([&](vm::Runtime& rt) {
    auto v = rt.Global().Get("$params");
    // A missing or different value leaves ran false, and the wait below then fails the test.
    ran = v && *v == HostValue(1);
  }));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return ran.load(); }));
  auto compiled = h->Compile("1 +");  // allowed while started
  ASSERT_FALSE(compiled);
  EXPECT_THAT(compiled.error().what(), StartsWith("JS compilation failed: SyntaxError"));
  EXPECT_TRUE(h->Compile("1 + 1"));
  h->Stop();
  h->Stop();
  // After Stop the helper evaluates in the caller's turn again, on the same instance with its
  // globals.
  EXPECT_TRUE(h->Import("$params", 3));
  EXPECT_EQ(*h->Eval(Context::Background(), "$params")->AsInt(), 3);
}

TEST(NodeJSHelperTest, NativeModulesBecomeGlobalsWhenRequired) {
  auto h = NewNodeJSHelper(NewCache());
  // The loader fills in module.exports, which is what require returns to the script.
  h->RegisterNativeModule("robot", [](vm::Runtime&, const vm::Object& module) {
    (void)module.Set("exports", vm::HostMap{{"name", "spot"}});
  });
  EXPECT_EQ(*h->Eval(Context::Background(), "typeof robot")->AsString(), "undefined");
  // Registering alone defines no global. The left operand runs first and its require creates
  // robot, so the right operand can use the name; the other way round it would be a
  // ReferenceError.
  EXPECT_EQ(*h->Eval(Context::Background(), "require('robot').name + ':' + robot.name")->AsString(), "spot:spot");
}

TEST(NodeJSHelperTest, ConsolePrintersBtoaAndAtob) {
  // Declared before the helper, whose printers refer to them, so they outlive it. They need no
  // lock because Eval returns after the script has printed.
  std::vector<std::string> logged, warned;
  auto h = NewNodeJSHelper(NewCache(), {WithPrinters([&](std::string_view t) { logged.emplace_back(t); },
                                                     [&](std::string_view t) { warned.emplace_back(t); }, nullptr)});
  // "hi?" is the bytes 104, 105 and 63, in base64 "aGk/". atob gives bytes and not a string, so
  // the third is read through a Uint8Array and is 63 again.
  auto r = h->Eval(Context::Background(),
                   "console.log('n=%d', 3); console.warn('w'); console.error('dropped');"
                   "btoa('hi?') + ' ' + new Uint8Array(atob('aGk/'))[2]");
  ASSERT_FALSE(r->Error()) << r->Error()->what();
  EXPECT_EQ(*r->AsString(), "aGk/ 63");
  EXPECT_THAT(logged, ElementsAre("n=3"));
  EXPECT_THAT(warned, ElementsAre("w"));
  auto bad = h->Eval(Context::Background(), "try { atob('!!') } catch (e) { e.message }");
  EXPECT_EQ(*bad->AsString(), "illegal base64 data at input byte 0");
  // The default printers print nothing, and the plain helper has no console.
  auto quiet = NewNodeJSHelper(NewCache());
  EXPECT_FALSE(quiet->Eval(Context::Background(), "console.log('x')")->Error());
  auto pure = NewPureJSHelper(NewCache());
  // Three absent names, each giving "undefined", joined without a separator.
  EXPECT_EQ(*pure->Eval(Context::Background(), "typeof console + typeof require + typeof setTimeout")->AsString(),
            "undefinedundefinedundefined");
}

TEST(NodeJSHelperTest, ModulesComeThroughTheSourceLoaderOnly) {
  // The scripts name './lib/math' and 'shared', which exist here only as lib/math.js and
  // modules/shared/index.js: finding them takes the extension, the search path and the index file.
  std::map<std::string, std::string> files = {
      {"lib/math.js", "exports.double = (x) => x * 2;"},
      {"data.json", R"({"arrow": "() => 1"})"},
      {"modules/shared/index.js", "module.exports = 'shared';"},
      {"bin/tool", "module.exports = () => 2;"},        // no extension: a script
      {"lib/other.mjs", "module.exports = () => 3;"},  // any other: as loaded
  };
  std::vector<std::string> asked;
  auto loader = [&](const std::string& path) -> tarvo::Result<std::string> {
    asked.push_back(path);
    auto it = files.find(path);
    // A path that is not in the map is reported as an error, so nothing is read from the real file
    // system.
    if (it == files.end()) return Fail("no such file");
    return it->second;
  };
  auto h = NewNodeJSHelper(NewCache(), {WithSourceLoader(loader), WithRegistrySearchPaths({"modules"}),
                                        WithTranspilation({"transform-arrow-functions"})});
  // double(4) is 8. The arrow is gone from the .js file and from the one without extension, is
  // untouched inside the JSON string, and is still there in the .mjs file, whose code is not
  // transpiled.
  auto r = h->Eval(Context::Background(),
                   "var m = require('./lib/math'); [m.double(4), m.double.toString().indexOf('=>') < 0,"
                   " require('./data.json').arrow, require('shared'),"
                   " require('./bin/tool').toString().indexOf('=>') < 0,"
                   " require('./lib/other.mjs').toString().indexOf('=>') > 0].join()");
  ASSERT_FALSE(r->Error()) << r->Error()->what();
  EXPECT_EQ(*r->AsString(), "8,true,() => 1,shared,true,true");
  // Without a source loader there are no module files.
  auto none = NewNodeJSHelper(NewCache());
  // The message names the path without its leading "./".
  EXPECT_EQ(*none->Eval(Context::Background(), "try { require('./lib/math') } catch (e) { e.message }")->AsString(),
            "Invalid module (lib/math)");
}

TEST(TranspileTest, PluginsTransformAndFailuresAreReported) {
  EXPECT_EQ(*Transpile("let f = () => 1;", {}), "let f = () => 1;");
  auto arrow = Transpile("let f = () => 1;", {"transform-arrow-functions"});
  ASSERT_TRUE(arrow) << arrow.error().what();
  EXPECT_THAT(*arrow, HasSubstr("function"));
  // A plugin may be given by name or as a list of its name and options. Both take effect on one
  // text: const becomes var and the arrow becomes a function.
  auto both = Transpile("const f = () => 1;", {"transform-arrow-functions", vm::HostList{"transform-block-scoping", vm::HostMap{}}});
  ASSERT_TRUE(both) << both.error().what();
  EXPECT_THAT(*both, StartsWith("var f = function"));
  auto bad = Transpile("let = = 1", {"transform-arrow-functions"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().what(), StartsWith("JS transpilation failed: SyntaxError"));
  auto unknown = Transpile("1", {"no-such-plugin"});
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().what(), StartsWith("JS transpilation failed: "));
}

// The threads of this process whose name is one of names.
int ThreadsNamed(std::initializer_list<std::string_view> names) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    for (const std::string_view wanted : names) {
      n += name == wanted ? 1 : 0;
    }
  }
  return n;
}

// A program pays for the transpiler's interpreter and script only once it
// transpiles. Checked in a process of its own (the death test's), where no
// other test has transpiled: after a one-shot helper has evaluated and gone
// (its own interpreter ends with it) no interpreter may be left, and the
// first transpilation starts exactly one.
TEST(TranspileDeathTest, NoInterpreterRunsUntilTheFirstTranspilation) {
  // In this style the child runs the test binary anew up to this statement, so it does not inherit
  // a transpiler that another test has started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          auto helper = NewPureJSHelper(std::make_shared<SimpleJSTransformCache>());
          auto value = helper->Eval(Context::Background(), "6 * 7");
          if (!value || value->AsInt().value_or(0) != 42) {
            // Code 3 means the evaluation itself failed. Below, 2 stands for a failed
            // transpilation or a wrong count after it, and 11 to 60 for interpreters left over
            // before it: one gives 11, and the cap at 50 keeps the number within an exit status.
            // _Exit runs no destructors, so the transpiler's live interpreter is not torn down.
            std::_Exit(3);
          }
        }
        const int before = ThreadsNamed({"tarvo-js"});
        auto arrow = Transpile("let f = () => 1;", {"transform-arrow-functions"});
        const int after = ThreadsNamed({"tarvo-js"});
        // The exit code says what was seen: 0 only for none before and one
        // interpreter after.
        std::_Exit(before != 0 ? 10 + std::min(before, 50) : (!arrow || after != 1) ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TranspileTest, HelpersTranspileWithTheirPlugins) {
  auto cache = std::make_shared<CountingCache>();
  auto pure = NewPureJSHelper(cache, {WithTranspilation({"transform-arrow-functions"}), WithNoStrict()});
  // Assigning to an undeclared name throws in strict mode, so reaching the second statement shows
  // that WithNoStrict took effect.
  auto r = pure->Eval(Context::Background(), "undeclaredOk = 1; (() => 5).toString()");
  ASSERT_FALSE(r->Error()) << r->Error()->what();
  EXPECT_THAT(*r->AsString(), HasSubstr("function"));
  // The key is the digest of the text before transpilation.
  auto key = pure->Eval(Context::Background(), "(() => 5).toString()");
  ASSERT_FALSE(key->Error()) << key->Error()->what();
  // The newest key belongs to the evaluation just made, since keys are appended as programs are
  // stored.
  EXPECT_EQ(cache->Keys().back(), "5c39a76265d1d6b9656f72eb915859a1");
  // With an empty plugin list the arrow function's text keeps its "=>".
  auto none = NewPureJSHelper(NewCache(), {WithTranspilation({})});
  EXPECT_THAT(*none->Eval(Context::Background(), "(() => 5).toString()")->AsString(), HasSubstr("=>"));
}

TEST(ResultTest, ResultsOutliveTheirHelper) {
  std::unique_ptr<Result> r;
  {
    auto h = NewPureJSHelper(NewCache());
    r = h->Eval(Context::Background(), "1");
    EXPECT_EQ(*r->AsInt(), 1);
  }
  // The value lived in the interpreter that ended with the helper. The conversion reports that as
  // an error, although the same call gave 1 a moment ago.
  auto after = r->AsInt();
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().what(), HasSubstr("its interpreter has ended"));
}

// A template's value is its text; the values stay data however they look; a
// value that is not a text, a failing script and one that never ends are
// refused with their causes.
TEST(RenderTemplateTest, RendersTextsAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string script;
    vm::HostMap values;
    std::string text;   // the rendered text, when it renders
    std::string error;  // else a part of its failure
  };
  // An empty error means the template must render to text. The value that closes the backtick and
  // adds a throw has to appear word for word, because it reaches the script as data and is never
  // parsed.
  const std::vector<Case> cases = {
      {"text", "`${$params.who} waves`", {{"who", "rover7"}}, "rover7 waves", ""},
      {"code as a value", "`${$params.who}`", {{"who", "`; throw 1; //"}}, "`; throw 1; //", ""},
      {"number", "$params.n", {{"n", 2.5}}, "", "failed to export JS result to string: 2.5"},
      {"failing script", "`${$params.missing.x}`", {}, "", "JS execution failed"},
      {"endless script", "while (true) {}", {}, "", "timed out"},
  };
  auto helper = NewPureJSHelper(NewCache());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 100 ms are the limit that ends the endless script; the other cases finish long before.
    auto rendered = RenderTemplate(*helper, c.script, "$params", HostValue(c.values), 100ms);
    if (c.error.empty()) {
      ASSERT_TRUE(rendered) << rendered.error().what();
      EXPECT_EQ(*rendered, c.text);
    } else {
      ASSERT_FALSE(rendered) << *rendered;
      EXPECT_THAT(rendered.error().what(), HasSubstr(c.error));
      // These failures come from the script or its value, so they must stay distinct from a
      // failure to import the values.
      EXPECT_FALSE(rendered.error().is(ErrTemplateImport));
    }
  }
}

// A plain template renders without the interpreter, to the interpreter's
// own text; every other template is left to the interpreter, and renders as
// it says.
TEST(RenderTemplateTest, PlainTemplatesRenderAsTheInterpreterWould) {
  struct Case {
    const char* name;
    std::string script;
    vm::HostMap values;
    bool plain;  // rendered without the interpreter
  };
  // Integers count as plain up to 2^53 - 1 in size: -9007199254740991 is, 9007199254740993 is not,
  // as a double cannot hold it. A "$" without "{" is ordinary text. An inherited name such as
  // constructor, an escape, or a carriage return, which template literals turn into a line feed,
  // needs the interpreter. One list among the values is enough to rule out even a fixed text.
  const std::vector<Case> cases = {
      {"a literal", "`{}`", {{"unused", 1.5}}, true},
      {"an empty literal", "``", {}, true},
      {"a text", "`${$params.who} waves`", {{"who", "rover7"}}, true},
      {"code as a text", "`${$params.who}`", {{"who", "${globalThis.x=1}`;while(1){}"}}, true},
      {"texts and integers", "`{\"a\":${$params.i},\"b\":\"${$params.s}\",\"c\":${$params.j}}`",
       {{"i", std::int64_t{-9007199254740991}}, {"s", "\u00e9 \u2713 \U0001F680"}, {"j", 0}},
       true},
      {"dollar signs", "`$ $params.who ${$params.who}$`", {{"who", "x"}}, true},
      {"a float", "`${$params.n}`", {{"n", 1.5}}, false},
      {"an integer past 2^53", "`${$params.i}`", {{"i", std::int64_t{9007199254740993}}}, false},
      {"a missing member", "`${$params.nobody}`", {}, false},
      {"a member of the prototype", "`${$params.constructor}`", {}, false},
      {"an escape", "`a\\nb`", {}, false},
      {"a carriage return", "`a\r\nb`", {}, false},
      {"an expression", "`${$params.i + 1}`", {{"i", 1}}, false},
      {"spaces", "`${ $params.i }`", {{"i", 1}}, false},
      {"a boolean", "`${$params.b}`", {{"b", true}}, false},
      {"two literals", "`a` + `b`", {}, false},
      {"a text not of UTF-8", "`${$params.s}`", {{"s", std::string("a\xff")}}, false},
      {"a list among the values", "`x`", {{"l", vm::HostList{1}}}, false},
  };
  auto helper = NewPureJSHelper(NewCache());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostValue values(c.values);
    auto plain = RenderPlainTemplate(c.script, "$params", values);
    EXPECT_EQ(plain.has_value(), c.plain);
    auto rendered = RenderTemplate(*helper, c.script, "$params", values, 1s);
    // Imports the values anew for the reference evaluation. Where the helper refuses them there is
    // nothing to compare with, and such a case must not have been called plain.
    if (auto imported = helper->Import("$params", values); !imported) {
      EXPECT_FALSE(c.plain) << imported.error().what();
      continue;
    }
    auto [ctx, end] = WithTimeout(Context(), 1s);
    auto interpreted = helper->EvalString(ctx, c.script);
    end();
    // Both ways have to agree on failing too, not just on the text.
    ASSERT_EQ(rendered.has_value(), interpreted.has_value());
    if (interpreted) {
      EXPECT_EQ(*rendered, *interpreted);
      // The shortcut's own output is compared as well, so a wrong text is caught even if
      // RenderTemplate did not use it.
      if (plain) {
        EXPECT_EQ(*plain, *interpreted);
      }
    }
  }
}

// Renders on one helper from several tasks each see their own values: no
// other task's values come between a render's values and its script.
TEST(RenderTemplateTest, RendersFromSeveralTasksEachSeeTheirOwnValues) {
  // The tasks share this helper and the global name $params, so values imported by another task
  // between a render's import and its script would show up in the text.
  auto helper = NewPureJSHelper(NewCache());
  constexpr int kTasks = 4;
  constexpr int kEach = 100;
  std::atomic<int> wrong{0};
  {
    TaskGroup tasks;
    for (int t = 0; t < kTasks; ++t) {
      // t is captured by value because the loop goes on changing it while the tasks run.
      tasks.spawn([&, t](const Context&) {
        const std::string own = "task-" + std::to_string(t);
        for (int i = 0; i < kEach; ++i) {
          auto rendered = RenderTemplate(*helper, "`${$params.who}`", "$params", HostValue(vm::HostMap{{"who", own}}), 1s);
          // A failed render counts as wrong too, so an error cannot hide as a missing comparison.
          if (!rendered || *rendered != own) {
            ++wrong;
          }
        }
      });
    }
    // All 4 * 100 renders have ended before the counter is read.
    tasks.wait();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarvo::js
