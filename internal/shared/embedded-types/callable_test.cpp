/*
 * Exercises the service part on a component that has nothing else, with real handler tasks and
 * with the log lines that the test context collects. The fixture tests share one course: the
 * component is initialised with the context, callables are added, and then calls, listings or
 * listener notices are compared with what is expected. The three tests outside the fixture build
 * the component themselves, because they check what happens when it is destroyed, when it is
 * stopped and when its context ends. Where another task has to get somewhere first, the tests wait
 * on a condition or a latch instead of for a fixed time.
 */
#include "internal/shared/embedded-types/callable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::embedded_types {
namespace {

using namespace std::chrono_literals;
using testutil::ComponentContext;
using testutil::Drain;
using testutil::Query;
using testutil::Request;
using testutil::Response;
using ::testing::ElementsAre;
using ::testing::Pair;

// A component that offers services and nothing else.
class ServiceComponent : public types::Component, public DefaultCallable {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
};

// Makes a new definition object at each call, which counts as a change when it is added under an
// existing name, even with equal schemas. The default handler closes the queue itself because
// HandleCall never does; a handler given by a test has to do the same.
types::CallableImp Imp(std::string request, std::string response, types::CallableHandler handler = nullptr) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {std::move(request), std::move(response)};
  if (!handler) {
    handler = [](const Context& ctx, auto request, auto responses) {
      responses->send(ctx, Response(types::CallableStatusSuccess, "", request->TxID()));
      responses->close();
    };
  }
  return types::CallableImp{std::move(definition), std::move(handler)};
}

struct CallableFixture : ::testing::Test {
  // env is declared before component, so its context exists when the component is initialised and
  // outlives it.
  CallableFixture() { InitEmbeddedTypes(component, env.ctx); }

  // The one response of a listing call.
  types::CallableResponse Call(const std::string& name, const std::string& payload) {
    return testutil::CallOnce(component, env.ctx, Request("camera1", name, payload));
  }

  ComponentContext env;
  ServiceComponent component;
};

TEST_F(CallableFixture, BuiltInListingSchemasNameTheComponent) {
  component.BootstrapCallableServiceDefinitions();
  BootstrapSourcerlessServiceDefinitions(component);
  // The part that both built-in request schemas share. They are compared as text, so the order of
  // the keys counts: "hidden" comes after "type" in getServices and before it in getTelemetry.
  const std::string query =
      R"("properties":{"query":{"type":"object","properties":{"type":{"type":"integer"},"data":{"type":"object"}}}})";
  // value_or(nullptr) turns a missing definition into a null pointer, which the assertion catches
  // before the schemas are read.
  auto services = component.GetCallableDefinition("getServices").value_or(nullptr);
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(services->Schema.RequestSchema,
            R"({"$id":"/camera1/getServices","$schema":"https://json-schema.org/draft-07/schema#",)"
            R"("type":["object","null"],"hidden":true,)" +
                query + "}");
  EXPECT_EQ(services->Schema.ResponseSchema,
            R"({"$id":"/camera1/getServices","$schema":"https://json-schema.org/draft-07/schema#",)"
            R"("type":["object"],"properties":{}})");
  auto telemetry = component.GetCallableDefinition("getTelemetry").value_or(nullptr);
  ASSERT_NE(telemetry, nullptr);
  EXPECT_EQ(telemetry->Schema.RequestSchema,
            R"({"$id":"/camera1/getTelemetry","$schema":"https://json-schema.org/draft-07/schema#","hidden":true,)"
            R"("type":["object","null"],)" +
                query + "}");
  EXPECT_EQ(telemetry->Schema.ResponseSchema,
            R"({"$id":"/camera1/getTelemetry","$schema":"https://json-schema.org/draft-07/schema#",)"
            R"("type":"array","items":{"type":"object"}})");

  // The query asks for everything and the answer is still the empty object, as this stand-alone
  // getTelemetry does not read the query.
  auto none = Call("getTelemetry", R"({"query":{"type":1}})");
  EXPECT_EQ(none.Status, types::CallableStatusSuccess);
  EXPECT_EQ(none.Payload, "{}") << "a component without telemetry source part lists no topics";
}

TEST_F(CallableFixture, GetServicesListsWhatTheQuerySelects) {
  component.BootstrapCallableServiceDefinitions();
  BootstrapSourcerlessServiceDefinitions(component);
  // One schema says "hidden": false and the other has no such member; both have to count as
  // visible.
  component.AddCallableDefinition("reboot", Imp(R"({"hidden":false,"type":"null"})", R"({"type":"null"})"));
  component.AddCallableDefinition("camera/zoom", Imp(R"({"type":"object"})", R"({"type":"null"})"));

  struct Case {
    std::string payload;
    std::vector<std::string> names;  // empty with null_listing: the payload is null
    bool null_listing = false;
  };
  // An empty payload is treated as a query by path without a pattern, which matches none of these
  // names. The star also matches across the slash, so "*" takes "camera/zoom", and it may stand
  // inside a pattern, so "re*t" takes "reboot". A path that is not a string selects nothing
  // instead of failing. Only the unknown type 5 gives null, which differs from an empty listing.
  const std::vector<Case> cases = {
      {"", {}},
      {R"({"query":{"type":1}})", {"camera/zoom", "getServices", "getTelemetry", "reboot"}},
      {R"({"query":{"type":0,"data":{"path":"*"}}})", {"camera/zoom", "reboot"}},
      {R"({"query":{"type":0,"data":{"path":"*","showHidden":true}}})",
       {"camera/zoom", "getServices", "getTelemetry", "reboot"}},
      {R"({"query":{"type":0,"data":{"path":"camera/*"}}})", {"camera/zoom"}},
      {R"({"query":{"type":0,"data":{"path":"re*t"}}})", {"reboot"}},
      {R"({"query":{"type":0,"data":{"path":42}}})", {}},
      {R"({"query":{"type":5}})", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto response = Call("getServices", c.payload);
    EXPECT_EQ(response.Status, types::CallableStatusSuccess);
    EXPECT_EQ(response.TxID, "tx-1");
    if (c.null_listing) {
      EXPECT_EQ(response.Payload, "null");
      continue;
    }
    EXPECT_EQ(testutil::MemberNames(response.Payload), c.names);
  }
  // Exactly one line, from the type 5 case: the other payloads, the empty one included, carry a
  // valid type or fall back to one.
  EXPECT_EQ(env.LinesWith("can't get callable definitions: invalid query type").size(), 1u);

  // One definition in its published form: schemas, null children, hash.
  auto response = Call("getServices", R"({"query":{"type":0,"data":{"path":"reboot"}}})");
  auto stored = component.GetCallableDefinition("reboot").value_or(nullptr);
  ASSERT_NE(stored, nullptr);
  // The whole text is compared, which also fixes the order of the members. The schemas are strings
  // inside the JSON and not nested objects, hence the escaped quotes.
  EXPECT_EQ(response.Payload, R"({"reboot":{"schema":{"request":"{\"hidden\":false,\"type\":\"null\"}",)"
                              R"("response":"{\"type\":\"null\"}"},"children":null,"hash":")" +
                                  stored->Hash + "\"}}");
}

TEST_F(CallableFixture, GetServicesRefusesARequestThatIsNotAQuery) {
  component.BootstrapCallableServiceDefinitions();
  // Four ways to miss the form of a query: no JSON at all, JSON that is not an object, a query
  // that is not an object, and a type that is not a number. A well-formed query with an unknown
  // type is a different case and succeeds with null.
  for (const std::string payload : {"not json", "[1,2]", R"({"query":"all"})", R"({"query":{"type":"one"}})"}) {
    SCOPED_TRACE(payload);
    auto response = Call("getServices", payload);
    EXPECT_EQ(response.Status, types::CallableStatusFailed);
    EXPECT_EQ(response.Msg, "failed to unmarshal request");
    EXPECT_TRUE(response.Payload.empty());
  }
}

TEST_F(CallableFixture, AMalformedRequestSchemaStopsListingsThatHideHiddenOnes) {
  component.AddCallableDefinition("broken", Imp("{not json", "{}"));
  component.AddCallableDefinition("fine", Imp("{}", "{}"));
  const auto all_names = Query(0, {{"path", "*"}});
  // "fine" is valid and matches the pattern, yet it is lost too, because one malformed schema ends
  // the whole listing.
  EXPECT_TRUE(component.GetCallableDefinitions(all_names).empty());
  ASSERT_EQ(env.LinesWith("can't get callable definitions: malformed schema").size(), 1u);
  EXPECT_EQ(env.LinesWith("can't get callable definitions: malformed schema")[0]["schema"], "{not json");

  // Whatever the pattern: the broken schema counts even when its name does
  // not match, and a listing call without a query (no pattern) answers null.
  EXPECT_TRUE(component.GetCallableDefinitions(Query(0, {{"path", "fine"}})).empty());
  component.BootstrapCallableServiceDefinitions();
  auto listed = Call("getServices", "");
  EXPECT_EQ(listed.Status, types::CallableStatusSuccess);
  EXPECT_EQ(listed.Payload, "null");

  // With showHidden, and likewise with type 1, no schema is parsed, so "broken" does no harm. The
  // three entries are "broken", "fine" and the built-in "getServices" added above.
  const auto with_hidden = Query(0, {{"path", "*"}, {"showHidden", true}});
  EXPECT_EQ(component.GetCallableDefinitions(with_hidden).size(), 3u);
  EXPECT_EQ(component.GetCallableDefinitions(Query(1)).size(), 3u);
  EXPECT_EQ(component.GetCallableDefinition("broken").value()->Schema.RequestSchema, "{not json")
      << "a schema that is not JSON is stored unchanged";
}

TEST_F(CallableFixture, SchemasAreStoredCompactedInTheirOwnOrder) {
  // Compacting drops the white space between tokens only: the key "a b" keeps its space, the
  // members keep their order, and 2.50 does not become 2.5.
  component.AddCallableDefinition("zoom", Imp("{ \"type\" : \"object\",\n  \"a b\": [1, 2.50] }", " null "));
  auto definition = component.GetCallableDefinition("zoom").value_or(nullptr);
  ASSERT_NE(definition, nullptr);
  EXPECT_EQ(definition->Schema.RequestSchema, R"({"type":"object","a b":[1,2.50]})");
  EXPECT_EQ(definition->Schema.ResponseSchema, "null");
  EXPECT_THAT(definition->Hash, ::testing::MatchesRegex("[0-9a-f]+"));

  const std::string first_hash = definition->Hash;
  // Written without the spaces, the content compacts to the same text. This is a new definition
  // object, so the entry is replaced, but the hash depends on content alone and stays the same.
  component.AddCallableDefinition("zoom", Imp(R"({"type":"object","a b":[1,2.50]})", "null"));
  EXPECT_EQ(component.GetCallableDefinition("zoom").value()->Hash, first_hash) << "the same content, the same hash";
  component.AddCallableDefinition("zoom", Imp(R"({"type":"array"})", "null"));
  EXPECT_NE(component.GetCallableDefinition("zoom").value()->Hash, first_hash);
}

TEST_F(CallableFixture, ListenersHearOfChangesToTheSetTheyWatch) {
  core::Mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> heard;  // listener key, names
  auto listener = [&](const std::string& key, const std::string& root, const types::CallableDefinitions& defs) {
    EXPECT_EQ(root, "camera1");
    std::vector<std::string> names;
    for (const auto& [name, definition] : defs) {
      names.push_back(name);
    }
    // The direct changes below call the listener on the test's own thread. After env.cancel() it
    // runs on the clearing task, and from then on the lock is needed.
    const core::MutexLock lock(mu);
    heard.emplace_back(key, std::move(names));
  };
  component.RegisterServiceDefinitionsCB("all", Query(1), listener);
  component.RegisterServiceDefinitionsCB(
      "camera", Query(0, {{"path", "camera/*"}}),
      listener);
  // A listener with an invalid query is accepted here and logs an error at each change. The one
  // with the null callback is skipped before its query is looked at.
  component.RegisterServiceDefinitionsCB("bad", Query(7), listener);
  component.RegisterServiceDefinitionsCB("silent", Query(1), nullptr);
  EXPECT_TRUE(heard.empty()) << "registering calls nobody";

  // Kept in a variable so that the very same definition object can be added twice.
  auto reboot = Imp("{}", "{}");
  component.AddCallableDefinition("reboot", reboot);
  component.AddCallableDefinition("camera/zoom", Imp(R"({"hidden":true})", "{}"));
  component.AddCallableDefinition("reboot", reboot);  // the same implementation, unchanged: no change
  component.AddCallableDefinition("reboot", Imp("{}", "{}"));  // a new object with the same content
  component.RemoveCallableDefinition("camera/zoom");
  component.RemoveCallableDefinition("nothing");

  // Within one change the listeners are called in the order of their keys, so "all" comes before
  // "camera". The first notice to "camera" is an empty set, because nothing had been delivered to
  // it before. Adding the new "reboot" object leaves no trace here, since the contents of both
  // watched sets hash the same as before.
  EXPECT_THAT(heard, ElementsAre(Pair("all", ElementsAre("reboot")),                        // first add
                                 Pair("camera", ElementsAre()),                             // its first change
                                 Pair("all", ElementsAre("camera/zoom", "reboot")),         // second add
                                 Pair("camera", ElementsAre("camera/zoom")),                // hidden included
                                 Pair("all", ElementsAre("reboot")),                        // removal
                                 Pair("camera", ElementsAre())));
  // The four changes are the first "reboot", "camera/zoom", the new "reboot" object and the
  // removal of "camera/zoom". Adding the same implementation again and removing "nothing" are no
  // changes, so they log nothing.
  EXPECT_EQ(env.LinesWith("can't run service schema callback: invalid query type").size(), 4u)
      << "once per change (the new object counts as a change)";

  heard.clear();
  env.cancel();  // the end of the component's context clears the table
  // One notice is expected: clearing takes "reboot" away from "all", while the set of "camera" was
  // already empty and hashes the same.
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    const core::MutexLock lock(mu);
    return heard.size() == 1;
  }));
  EXPECT_THAT(heard, ElementsAre(Pair("all", ElementsAre())));
  EXPECT_TRUE(component.GetCallableDefinitions(Query(1)).empty());
}

TEST_F(CallableFixture, CallErrorsComeBackWithoutAQueue) {
  // A callable without a handler is accepted when it is added and refused only when it is called.
  component.AddCallableDefinition("empty", types::CallableImp{std::make_shared<types::CallableDefinition>(), nullptr});

  auto missing = component.HandleCall(env.ctx, Request("camera1", "nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "no such service definition: /camera1/nope");
  EXPECT_EQ(env.LinesWith("failed to call service; doesn't exist").at(0)["service"], "nope");

  auto no_handler = component.HandleCall(env.ctx, Request("camera1", "empty"));
  ASSERT_FALSE(no_handler.has_value());
  EXPECT_EQ(no_handler.error().what(), "null service implementation");
  EXPECT_EQ(env.LinesWith("failed to call service; invalid implementation").size(), 1u);

  // "empty" is a known name, but the address is checked before the lookup, so the error is about
  // the missing component.
  auto no_component = component.HandleCall(env.ctx, Request("", "empty"));
  ASSERT_FALSE(no_component.has_value());
  EXPECT_EQ(no_component.error().what(), "local address requires component element");
}

TEST_F(CallableFixture, EachCallRunsOnItsOwnTaskAndEveryResponseWaitsForTheCaller) {
  // Both handlers must count down before the test goes on, and neither can finish before release.
  // If the calls ran one after the other, the second would never start and the wait below would
  // not end.
  std::latch started(2);
  std::latch release(1);
  std::atomic<int> sent{0};
  const auto caller = std::this_thread::get_id();
  component.AddCallableDefinition("slow", Imp("{}", "{}", [&](const Context& ctx, auto, auto responses) {
                                    EXPECT_NE(std::this_thread::get_id(), caller);
                                    started.count_down();
                                    release.wait();
                                    for (int i = 0; i < 3; ++i) {
                                      // send returns only once the response is taken or the
                                      // context ends, so sent counts responses that were really
                                      // received.
                                      if (responses->send(ctx, Response(types::CallableStatusProgress, std::to_string(i)))) {
                                        ++sent;
                                      }
                                    }
                                    responses->close();
                                  }));
  auto first = component.HandleCall(env.ctx, Request("camera1", "slow", "", "a"));
  auto second = component.HandleCall(env.ctx, Request("camera1", "slow", "", "b"));
  ASSERT_TRUE(first && second);
  started.wait();  // both handlers run at once, and HandleCall did not wait for them
  release.count_down();

  // The queue has no buffer; a size of 1 stands for a response whose sender is still waiting for
  // someone to take it.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return (*first)->size() == 1 && (*second)->size() == 1; }));
  EXPECT_EQ(sent.load(), 0) << "no response counts as sent before the caller takes it";
  EXPECT_EQ((*first)->receive()->Msg, "0");
  // Taking "0" lets the first handler count it and offer "1". The second handler is still waiting
  // with its own first response, so the total stays at 1.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return sent.load() == 1 && (*first)->size() == 1; }));
  EXPECT_EQ(sent.load(), 1) << "the second response waits for the caller again";

  auto rest = Drain(*first);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[1].Msg, "2");
  EXPECT_EQ(Drain(*second).size(), 3u);
  // Two calls with three responses each. A handler counts its last response before it closes the
  // queue, so the count is complete once both queues are drained.
  EXPECT_EQ(sent.load(), 6);
}

// A handler's thread waits a while for the next call, so calls that come
// one after another do not start a thread each.
TEST_F(CallableFixture, CallsOneAfterAnotherShareTheirHandlersThread) {
  core::Mutex mu;
  std::set<std::thread::id> ran_on;
  component.AddCallableDefinition("one", Imp("{}", "{}", [&](const Context& ctx, auto, auto responses) {
                                    {
                                      const core::MutexLock lock(mu);
                                      ran_on.insert(std::this_thread::get_id());
                                    }
                                    (void)responses->send(ctx, Response(types::CallableStatusSuccess));
                                    responses->close();
                                  }));
  for (int i = 0; i < 10; ++i) {
    auto queue = component.HandleCall(env.ctx, Request("camera1", "one"));
    ASSERT_TRUE(queue.has_value());
    EXPECT_EQ(Drain(*queue).size(), 1u);
    // The handler has closed the queue; its thread is back waiting once
    // the call's captures are gone, which the next call may overtake.
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return queue->use_count() == 1; }));
  }
  const core::MutexLock lock(mu);
  // The thread ids go into a set, so ten calls on one thread leave a single entry. This relies on
  // each call coming within kCallLinger, 2000 ms, of the one before.
  EXPECT_EQ(ran_on.size(), 1u) << "calls one after another started a thread each";
}

TEST_F(CallableFixture, AHandlerWhoseCallerLeavesGivesUpWithTheCallsContext) {
  // -1 means that send has not returned yet; afterwards the value is 1 for a response that was
  // taken and 0 for one that was not.
  std::atomic<int> result{-1};
  component.AddCallableDefinition("one", Imp("{}", "{}", [&](const Context& ctx, auto, auto responses) {
                                    result = responses->send(ctx, Response(types::CallableStatusSuccess)) ? 1 : 0;
                                    responses->close();
                                  }));
  auto [call, hang_up] = WithCancel(env.ctx);
  auto queue = component.HandleCall(call, Request("camera1", "one"));
  ASSERT_TRUE(queue.has_value());
  // Waits until the response is on offer, so that the cancel below meets a send in progress and
  // not a handler that has yet to start.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return (*queue)->size() == 1; }));
  hang_up();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 0) << "the response was never taken";
  EXPECT_FALSE((*queue)->receive().has_value()) << "and was taken back";
}

TEST(Callable, DestroyingThePartEndsAndJoinsTheHandlersStillRunning) {
  ComponentContext env;
  std::atomic<bool> ended{false};
  // The component lives only inside this lambda. The queue pointer is copied for the return before
  // the component is destroyed, so the queue can still be examined afterwards.
  auto queue = [&] {
    ServiceComponent component;
    InitEmbeddedTypes(component, env.ctx);
    component.AddCallableDefinition("forever", Imp("{}", "{}", [&](const Context& ctx, auto, auto responses) {
                                      ctx.wait();
                                      ended = true;
                                      responses->close();
                                    }));
    // The call gets an empty context and nobody cancels env, so only the end of the part can
    // release the handler from its wait.
    auto q = component.HandleCall(Context(), Request("camera1", "forever"));
    EXPECT_TRUE(q.has_value());
    return q ? *q : nullptr;
  }();
  // Checked without waiting, because the part's destructor returns only after the handler has.
  EXPECT_TRUE(ended.load()) << "the handler's context ended and it returned before the part was gone";
  ASSERT_NE(queue, nullptr);
  EXPECT_TRUE(queue->closed());
}

TEST(Callable, ThePartHoldsNoThreadUntilItsComponentsContextEnds) {
  ComponentContext env;
  ServiceComponent component;
  // The part's own threads (named after its folder, its end task
  // "callable-end"): counting them alone keeps threads of earlier tests,
  // still ending, out of the count.
  const auto parts = [] {
    return tarvo::testing::ThreadsNamed(
        [](std::string_view name) { return name == "embedded-types" || name == "callable-end"; });
  };
  // The part already exists at this point but is not initialised, so the comparison below shows
  // what initialising and adding a definition start.
  const auto before = parts();
  InitEmbeddedTypes(component, env.ctx);
  component.AddCallableDefinition("reboot", Imp("{}", "{}"));
  EXPECT_EQ(parts(), before) << "the part started a thread of its own";

  std::atomic<int> cleared{0};
  // Registered after "reboot" was added, and registering does not call the listener, so its first
  // notice comes from the clearing. Only empty sets are counted.
  component.RegisterServiceDefinitionsCB("all", Query(1), [&](const std::string&, const std::string&,
                                                              const types::CallableDefinitions& defs) {
    cleared += defs.empty() ? 1 : 0;
  });
  env.cancel();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return cleared.load() == 1; }));
  EXPECT_TRUE(component.GetCallableDefinitions(Query(1)).empty());
  // The table is empty before the clearing task's thread has necessarily ended, so the thread
  // count is given time to fall back.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return parts() == before; }))
      << "the task that cleared the table is still there";
}

TEST(Callable, AStoppedPartClearsNothingWhenItsContextEndsLater) {
  ComponentContext env;
  ServiceComponent component;
  InitEmbeddedTypes(component, env.ctx);
  component.AddCallableDefinition("reboot", Imp("{}", "{}"));
  // The stop drops the registration on the context, so the cancel below has nothing left to start.
  // The table can therefore be checked at once, and without the stop it would be cleared.
  StopEmbeddedTypes(component);
  env.cancel();
  EXPECT_EQ(component.GetCallableDefinitions(Query(1)).size(), 1u);
}

}  // namespace
}  // namespace tarvo::embedded_types
