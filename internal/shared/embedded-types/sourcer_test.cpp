/*
 * Drives the source part through a small camera component whose context, router and log are test
 * doubles. The fixture registers a recording router and one definition listener, so a test
 * publishes or changes definitions and then reads what reached the router, the listener or the
 * log. Publications take effect before the call returns and are checked at once, while expiries
 * and the end of the context are handled on the part's own task and are awaited with Eventually.
 * Message times are mostly computed from the subscriber's own next send time, which keeps the
 * schedule checks independent of the clock. The last tests build their own component, because they
 * need control over thread counts, stopping or destruction.
 */
#include "internal/shared/embedded-types/sourcer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "corelib/core/mutex.h"
#include "corelib/core/scheduler.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/embedded-types/internal.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::embedded_types {
namespace {

using namespace std::chrono_literals;
using testutil::ComponentContext;
using testutil::MessageAt;
using testutil::Query;
using testutil::RecordingRouter;
using testutil::Request;
using testutil::SortedEndpoints;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A component with its own topics, subscribed in the common form.
class CameraComponent : public types::Component, public DefaultSourcer {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  // Looks the topic up before subscribing, since AddSubscriber itself accepts a topic without a
  // definition, as other tests here do.
  Status Subscribe(const std::string& source) override {
    // Without a "?" find gives npos and substr keeps the whole source: "images" stays "images",
    // and "images?int=1s" becomes "images". The cut is purely textual, so no escape is decoded and
    // a leading "/" stays.
    const std::string topic = source.substr(0, source.find('?'));
    if (GetSourceDefinition(topic) == nullptr) {
      return Fail("no such topic: {}", topic);
    }
    AddSubscriber(source);
    return Ok();
  }
  void Unsubscribe(const std::string& source) override {
    // The check compares the full source, query included, so another subscriber of the same topic
    // does not make this one count as subscribed.
    if (CheckSubscriber(source)) {
      RemoveSubscriber(source);
    }
  }
};

// What the definition listeners heard: the key, and the changed names with
// whether each has a definition (nothing when everything was cleared).
struct Heard {
  std::string key;
  // Nothing means that the whole table was cleared, which must stay distinct from a map that names
  // the changed topics.
  std::optional<std::map<std::string, bool>> changed;
  // Member-wise equality lets the matchers compare whole lists of events, order included.
  bool operator==(const Heard&) const = default;
};

struct SourcerFixture : ::testing::Test {
  SourcerFixture() {
    InitEmbeddedTypes(component, env.ctx);
    // The router joins the context after the part was initialised on it, so these tests also rely
    // on the part finding the router later than its init.
    registry::Register(env.ctx, router);
    // The listener is registered before a test body runs, so the lists below start with the first
    // definition a test adds.
    component.RegisterSourceDefinitionsCB("listener", Query(1), [this](const std::string& key, const std::string& root,
                                                                       const auto& changed) {
      // The root is the instance name, which also begins the endpoints checked below; the
      // "component" field of the log lines carries the kind, "camera", instead.
      EXPECT_EQ(root, "camera1");
      Heard h{key, std::nullopt};
      if (changed) {
        // Creates the map even if no name follows, so that an empty change would not look like a
        // clear.
        h.changed.emplace();
        for (const auto& [name, definition] : *changed) {
          (*h.changed)[name] = definition != nullptr;
        }
      }
      // An expiry calls the listener on the part's task while the test reads the list on its own,
      // so both sides take the mutex.
      const core::MutexLock lock(mu);
      heard.push_back(std::move(h));
    });
  }

  std::vector<Heard> Listened() {
    // Hands out a copy made under the lock, so a matcher can walk it while the part's task may
    // still append.
    const core::MutexLock lock(mu);
    return heard;
  }

  // The names whose definitions went, one at a time, in the order heard.
  std::vector<std::string> Removals() {
    std::vector<std::string> names;
    for (const auto& h : Listened()) {
      // Skips clears, which carry no map, and additions, whose flag is true. The order of the
      // remaining names is the order in which the removals were heard.
      if (h.changed && h.changed->size() == 1 && !h.changed->begin()->second) {
        names.push_back(h.changed->begin()->first);
      }
    }
    return names;
  }

  // The next send time of a topic's only subscriber.
  time::TimePoint Next(const std::string& topic) { return component.GetEarliestSendTimeTopic(topic).value(); }

  // Publishes a message created at t and tells whether it went out.
  bool Publish(const std::string& topic, time::TimePoint t, types::Metadata meta = {}) {
    // Comparing counts works because the router is called before SendTelemetryMessage returns; a
    // second publisher running at the same time would blur the answer.
    const auto before = router->Messages().size();
    component.SendTelemetryMessage(topic, MessageAt(t, std::move(meta)));
    return router->Messages().size() > before;
  }

  // Declared ahead of the component, so the context is built before the constructor initialises
  // the component with it and is destroyed after it.
  ComponentContext env;
  std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
  CameraComponent component;
  core::Mutex mu;
  std::vector<Heard> heard TARVO_GUARDED_BY(mu);
};

// With an interval of 1 s the slack is 100 ms. The fixture's t is the first slot, and a refused
// message must leave the next send time where it was.
TEST_F(SourcerFixture, TheIntervalSpacesMessagesWithATenthOfSlack) {
  component.AddSourceDefinition("images", R"({"type":"object"})");
  ASSERT_TRUE(component.Subscribe("images?int=1s").has_value());
  // Read from the subscriber's record rather than from the clock, so the offsets below are exact
  // to the millisecond.
  const auto t = Next("images");

  struct Step {
    std::chrono::milliseconds created;  // after the subscription
    bool due;
    std::chrono::milliseconds next;  // the next send time afterwards, after the subscription
  };
  // The steps share one subscriber and build on each other, so their order matters. After the
  // first, the slot is at 1000 ms: 899 is 101 early and refused, 950 is 50 early and due. The slot
  // then stands at 2000, and 4500 is 2500 late, so the next is 4500 + 1000 = 5500.
  const std::vector<Step> steps = {
      {-100ms, true, 1000ms},  // a tenth of the interval early is still due (boundary included)
      {899ms, false, 1000ms},  // 101 ms early is not
      {950ms, true, 2000ms},   // due: a steady cadence from the slot, not from the message
      {4500ms, true, 5500ms},  // 2.5 s after its slot: the schedule moves to the message
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.created.count());
    EXPECT_EQ(Publish("images", t + step.created), step.due);
    EXPECT_EQ(Next("images"), t + step.next);
  }
  // Four steps, one of them refused, leave three messages.
  ASSERT_EQ(router->Messages().size(), 3u);
  // The endpoint repeats the source with its query, which keeps two subscribers of one topic
  // apart.
  EXPECT_THAT(SortedEndpoints(*router->Messages()[0]), ElementsAre("/camera1/images?int=1s"));
}

// A tenth of nothing is no slack, so even 1 ms early is refused. Each accepted message counts as a
// full interval late and moves the next send time to its own time: after t + 5 ms an equal time
// passes and t + 4 ms does not.
TEST_F(SourcerFixture, AZeroIntervalServesEveryMessageNotOlderThanTheLast) {
  component.AddSourceDefinition("images", "{}");
  component.AddSubscriber("images?int=-2s");  // a negative interval counts as 0
  const auto t = Next("images");
  EXPECT_FALSE(Publish("images", t - 1ms)) << "older than the subscription";
  EXPECT_TRUE(Publish("images", t + 5ms));
  EXPECT_TRUE(Publish("images", t + 5ms));
  EXPECT_FALSE(Publish("images", t + 4ms));
  EXPECT_EQ(Next("images"), t + 5ms);
}

// The creation times rise by 1 ms per message, so with no interval the schedule lets each one
// through and a refusal can come from the filters alone.
TEST_F(SourcerFixture, QueryKeysFilterOnTheMessageMetadata) {
  component.AddSourceDefinition("images", "{}");
  // A repeated key collects its values, and a message needs to match one of them: "camera" accepts
  // front or back. "enc" is not among the removed keys, unlike "encoding", and therefore filters.
  component.AddSubscriber("images?camera=front&camera=back&ttl=5s&dqp=LAST&enc=cbor");
  const auto t = Next("images");
  // Keys the metadata lacks do not count; "ttl" and "dqp" are sender settings, not filters.
  EXPECT_TRUE(Publish("images", t + 1ms, {{"ttl", "other"}, {"dqp", "FIFO"}}));
  EXPECT_TRUE(Publish("images", t + 2ms, {{"camera", "back"}}));
  EXPECT_FALSE(Publish("images", t + 3ms, {{"camera", "rear"}}));
  EXPECT_TRUE(Publish("images", t + 4ms, {{"camera", "front"}, {"other", "x"}}));
  // The camera value passes here; "json" against the wanted "cbor" is what refuses the message, so
  // the filters of different keys must all hold.
  EXPECT_FALSE(Publish("images", t + 5ms, {{"camera", "front"}, {"enc", "json"}})) << "\"enc\" filters too";
}

// One message serves several subscribers: it reaches the router once and carries one endpoint for
// each subscriber that was due.
TEST_F(SourcerFixture, EveryDueSubscriberAddsItsEndpoint) {
  component.AddSourceDefinition("t", "{}");
  component.AddSubscriber("t");
  component.AddSubscriber("t?int=1s");
  component.AddSubscriber("t?camera=rear");
  component.AddSubscriber("other");
  // A second ahead of the clock is later than the subscriptions' first slots, so timing excludes
  // nobody and the metadata alone drops the "rear" subscriber.
  EXPECT_TRUE(Publish("t", time::Now() + 1s, {{"camera", "front"}}));
  ASSERT_EQ(router->Messages().size(), 1u);
  EXPECT_THAT(SortedEndpoints(*router->Messages()[0]), ElementsAre("/camera1/t", "/camera1/t?int=1s"));

  EXPECT_FALSE(Publish("nobody", time::Now())) << "a message without endpoints is not routed";
  // The earlier publication with no taker leaves no trace: "nobody" appears neither among the
  // sources nor among the topics.
  EXPECT_THAT(component.GetSubscribers(), UnorderedElementsAre("t", "t?int=1s", "t?camera=rear", "other"));
  EXPECT_THAT(component.GetSubscribedTopics(), UnorderedElementsAre("t", "other"));
}

// The options look at the subscriber's query, not at the message. The messages carry no metadata,
// so the "site" filters refuse nothing and the options alone decide.
TEST_F(SourcerFixture, SendOptionsNarrowTheSubscribersServed) {
  component.AddSourceDefinition("t", "{}");
  component.AddSubscriber("t?site=a");
  component.AddSubscriber("t?site=b&raw=1");
  component.AddSubscriber("t");
  // Next gives the earliest of the three subscribers; the added second puts the message past the
  // slots of the other two as well.
  const auto t = Next("t") + 1s;
  // Only the key counts for an exclusion, whatever its value, so the subscriber with "raw=1" is
  // left out and the other two are served.
  component.SendTelemetryMessage("t", MessageAt(t), {[](SendTelemetryConfig& c) { c.excludedQueryKeys = {"raw"}; }});
  // The subscriber without a query lacks the required key and is left out together with "site=a".
  component.SendTelemetryMessage("t", MessageAt(t + 1ms),
                                 {[](SendTelemetryConfig& c) { c.requiredQueryMatches = {{"site", "b"}}; }});
  ASSERT_EQ(router->Messages().size(), 2u);
  EXPECT_THAT(SortedEndpoints(*router->Messages()[0]), ElementsAre("/camera1/t", "/camera1/t?site=a"));
  EXPECT_THAT(SortedEndpoints(*router->Messages()[1]), ElementsAre("/camera1/t?site=b&raw=1"));
}

// The subscription survives a broken "int", but the whole query loses its effect, including the
// well-formed "camera" filter.
TEST_F(SourcerFixture, ABadIntervalSubscribesWithoutIntervalOrFilters) {
  component.AddSourceDefinition("images", "{}");
  component.AddSubscriber("images?int=abc&camera=front");
  const auto lines = env.LinesWith("invalid query string");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["source"], "images?int=abc&camera=front");
  EXPECT_EQ(lines[0]["component"], "camera") << "the component's kind";
  EXPECT_THAT(lines[0]["err"].get<std::string>(), ::testing::StartsWith("invalid `int` query value: "));

  EXPECT_TRUE(component.CheckSubscriber("images?int=abc&camera=front"));
  // An hour before the subscription would be refused under a valid query, as the zero interval
  // test shows, and "rear" would fail the "front" filter. Both pass, so this record starts without
  // a first slot.
  EXPECT_TRUE(Publish("images", time::Now() - 1h, {{"camera", "rear"}})) << "no filter, no schedule";
  EXPECT_TRUE(Publish("images", time::Now() - 1h, {{"camera", "rear"}}));
}

// Three lookups meet text they cannot parse. Each answers with false or nothing and writes a log
// line, and none leaves a subscriber behind.
TEST_F(SourcerFixture, SourcesThatDoNotParseAreRefusedOrFindNothing) {
  component.AddSourceDefinition("images", "{}");
  component.AddSubscriber("images?x=%zz\x01");
  EXPECT_EQ(env.LinesWith("attempted to subscribe to invalid source").size(), 1u);
  EXPECT_TRUE(component.GetSubscribers().empty());

  EXPECT_FALSE(component.CheckSubscriber("http://host/images"));
  EXPECT_FALSE(component.CheckForTopicSubscribers("http://host/images"));
  // One line from CheckSubscriber and one from CheckForTopicSubscribers; QueryFromSource reports
  // with a text of its own.
  EXPECT_EQ(env.LinesWith("failed to parse source as topic string").size(), 2u);
  EXPECT_FALSE(component.QueryFromSource("http://host/images").has_value());
  EXPECT_EQ(env.LinesWith("failed to parse source as URI").size(), 1u);

  auto query = component.QueryFromSource("images?int=1s&a=1&a=2");
  ASSERT_TRUE(query.has_value());
  // The parsed query still holds "int", which a subscription takes out as its interval, and keeps
  // the values of a repeated key in their order.
  EXPECT_EQ(*query, (types::QueryMap{{"a", {"1", "2"}}, {"int", {"1s"}}}));
  EXPECT_EQ(component.TopicFromSource("/images?int=1s"), std::optional<std::string>("images"));
}

// Two subscribers of one topic come and go separately; the topic counts as subscribed until the
// last of them is gone.
TEST_F(SourcerFixture, SubscribingAndUnsubscribingInTheCommonForm) {
  EXPECT_FALSE(component.Subscribe("images?int=1s").has_value()) << "no definition of the topic";
  component.AddSourceDefinition("images", "{}");
  ASSERT_TRUE(component.Subscribe("images?int=1s").has_value());
  ASSERT_TRUE(component.Subscribe("images").has_value());
  EXPECT_TRUE(component.CheckForTopicSubscribers("images"));
  component.Unsubscribe("images?int=2s");  // not subscribed: nothing
  component.Unsubscribe("images?int=1s");
  EXPECT_FALSE(component.CheckSubscriber("images?int=1s"));
  EXPECT_TRUE(component.CheckSubscriber("images"));
  component.Unsubscribe("images");
  EXPECT_FALSE(component.CheckForTopicSubscribers("images"));
  EXPECT_TRUE(component.GetSubscribedTopics().empty()) << "a topic without records is dropped";

  EXPECT_FALSE(component.GetEarliestSendTimeTopic("images").has_value());

  component.AddSubscriber("images");
  component.ClearSubscribers();
  EXPECT_TRUE(component.GetSubscribers().empty());
}

// Judging a message as due and advancing the slot must be one step under the subscriber's lock.
// Otherwise two of the 400 publications could both take the slot at t.
TEST_F(SourcerFixture, PublishersOfOneTopicShareEachSubscribersSchedule) {
  component.AddSourceDefinition("t", "{}");
  component.AddSubscriber("t?int=1s");
  const auto t = Next("t");
  {
    // The group lives in an inner scope, so it is destroyed before the messages are counted.
    TaskGroup publishers;
    for (int i = 0; i < 8; ++i) {
      publishers.spawn([&](const Context&) {
        for (int j = 0; j < 50; ++j) {
          // All messages carry the time t. The first moves the slot to t + 1 s, which leaves the
          // others 1 s early against a slack of 100 ms.
          component.SendTelemetryMessage("t", MessageAt(t));
        }
      });
    }
  }
  EXPECT_EQ(router->Messages().size(), 1u) << "one message per slot, however many tasks publish";
}

// Eight calls change the table five times: the repeated schema, the second removal and the second
// clear are silent. Dropping the comparison by hash would make each repeated add a notification.
TEST_F(SourcerFixture, DefinitionsNotifyOnlyWhenTheyChange) {
  component.AddSourceDefinition("images", "{ \"type\": \"object\" }");
  component.AddSourceDefinition("images", R"({"type":"object"})");  // the same once compacted
  component.AddSourceDefinition("images", R"({"type":"array"})");
  // Text that is not JSON is still stored and announced; it just cannot be compacted.
  component.AddSourceDefinition("broken", "{not json");
  component.RemoveSourceDefinition("images");
  component.RemoveSourceDefinition("images");
  // "broken" is still defined here, so this clear has something to remove and is heard as an event
  // without a map.
  component.ClearSourceDefinitions();
  component.ClearSourceDefinitions();  // already empty: nobody hears of it
  EXPECT_THAT(Listened(), ElementsAre(Heard{"listener", std::map<std::string, bool>{{"images", true}}},
                                      Heard{"listener", std::map<std::string, bool>{{"images", true}}},
                                      Heard{"listener", std::map<std::string, bool>{{"broken", true}}},
                                      Heard{"listener", std::map<std::string, bool>{{"images", false}}},
                                      Heard{"listener", std::nullopt}));
  // One line per listener called, and a single listener is registered, so the lines match the five
  // events.
  EXPECT_EQ(env.LinesWith("firing schema callback").size(), 5u);
  EXPECT_EQ(env.LinesWith("registered schema callback").at(0)["callback"], "listener");

  component.AddSourceDefinition("broken", "{not json");
  EXPECT_EQ(component.GetSourceDefinition("broken")->Schema(), "{not json") << "stored unchanged";
  // An empty callback under the same key takes the listener out. The sixth event is the addition
  // of "broken" just before; its removal afterwards goes unheard.
  component.RegisterSourceDefinitionsCB("listener", Query(1), nullptr);
  EXPECT_EQ(env.LinesWith("unregistered schema callback").size(), 1u);
  component.RemoveSourceDefinition("broken");
  EXPECT_EQ(Listened().size(), 6u) << "the removed listener heard nothing more";
}

TEST_F(SourcerFixture, OneSchemaTextIsCompactedAlikeForEveryDefinitionAndBadTextStaysAsGiven) {
  const std::string spaced = " {\"type\": \"object\", \"n\": 1.50E+2, \"s\": \"a\\u0041 b\"} ";
  const std::string compact = R"({"type":"object","n":1.50E+2,"s":"a\u0041 b"})";
  // The second "a" meets a definition with the same hash, so it must leave the stored one as it
  // is.
  for (const std::string name : {"a", "b", "a"}) {
    SCOPED_TRACE(name);
    component.AddSourceDefinition(name, spaced);
    EXPECT_EQ(component.GetSourceDefinition(name)->Schema(), compact);
  }
  // The topic name takes no part in the hash, so equal schemas hash alike under different names.
  EXPECT_EQ(component.GetSourceDefinition("a")->Hash(), component.GetSourceDefinition("b")->Hash());
  EXPECT_EQ(internal::CompactJSON(compact).value_or(""), compact) << "the compact form compacts to itself";

  // The same bad text is compacted twice to show that a repeated failure gives the same error
  // again, not a result.
  const auto first = internal::CompactJSON("{\"a\": ");
  const auto again = internal::CompactJSON("{\"a\": ");
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(first.error().what(), again.error().what());
  for (const std::string name : {"c", "d"}) {
    component.AddSourceDefinition(name, "{\"a\": ");
    EXPECT_EQ(component.GetSourceDefinition(name)->Schema(), "{\"a\": ") << name;
  }
}

// Covers the topic kept for a defined name: the first check parses and stores it, later checks
// reuse it, and it goes with the definition. The answer must be the same on each of these paths.
TEST_F(SourcerFixture, TheSubscriberCheckOfADefinedNameFollowsItsParsedTopic) {
  struct Case {
    std::string defined;     // the name defined and checked
    std::string subscribed;  // the source subscribed
  };
  const std::vector<Case> cases = {
      {"front/image", "front/image?int=1s"},
      {"/rear/image", "rear/image"},  // one leading "/" is not part of the topic
      {"a%20b", "a b"},               // escapes are decoded
      {"odd?int=1s", "odd"},          // a query is not part of the topic
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.defined);
    component.AddSourceDefinition(c.defined, "{}");
    // This first check fills the stored topic before anyone subscribes, so the next checks show
    // that the topic is kept and not the answer.
    EXPECT_FALSE(component.CheckForTopicSubscribers(c.defined)) << "nobody subscribes yet";
    component.AddSubscriber(c.subscribed);
    EXPECT_TRUE(component.CheckForTopicSubscribers(c.defined));
    EXPECT_TRUE(component.CheckForTopicSubscribers(c.defined)) << "checked again";
    component.RemoveSubscriber(c.subscribed);
    EXPECT_FALSE(component.CheckForTopicSubscribers(c.defined));
    component.AddSubscriber(c.subscribed);
    // Removing the definition drops its stored topic, so the check that follows has to parse the
    // name again and reach the same topic.
    component.RemoveSourceDefinition(c.defined);
    EXPECT_TRUE(component.CheckForTopicSubscribers(c.defined)) << "parsed without its definition too";
    // Leaves no subscriber for the next case, whose first check expects none.
    component.ClearSubscribers();
  }

  component.AddSourceDefinition("bad%", "{}");
  // A name that cannot be parsed has no topic to keep, so each check parses it and logs again; a
  // remembered failure would leave one line.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(component.CheckForTopicSubscribers("bad%"));
  }
  EXPECT_EQ(env.LinesWith("failed to parse source as topic string").size(), 2u) << "each check reports it";

  component.AddSourceDefinition("x", "{}");
  EXPECT_FALSE(component.CheckForTopicSubscribers("x"));
  // Clearing must drop the stored topics along with the definitions, and a name defined again must
  // still find its subscriber.
  component.ClearSourceDefinitions();
  component.AddSourceDefinition("x", "{}");
  component.AddSubscriber("x");
  EXPECT_TRUE(component.CheckForTopicSubscribers("x"));
}

// The hash depends on the content alone, so a definition built by hand gives the same value as one
// stored by the part.
TEST_F(SourcerFixture, DefinitionsHaveAStableHashAndJSONForm) {
  component.AddSourceDefinition("images", " {\"type\": \"object\", \"b\": \"<&>\"} ");
  auto definition = component.GetSourceDefinition("images");
  ASSERT_NE(definition, nullptr);
  EXPECT_EQ(definition->Schema(), R"({"type":"object","b":"<&>"})");
  EXPECT_THAT(definition->Hash(), ::testing::MatchesRegex("[1-9a-f][0-9a-f]*"));
  EXPECT_EQ(definition->Depth(), 0);
  EXPECT_FALSE(definition->HasChildren());
  EXPECT_TRUE(definition->Children().empty());
  EXPECT_EQ(SourceDefinitionToJSON(*definition),
            R"({"schema":"{\"type\":\"object\",\"b\":\"\u003c\u0026\u003e\"}","hasChildren":false,"parent":null,)"
            R"("hash":")" + definition->Hash() + "\"}");

  // Given in compact form already, because this constructor stores its text as it stands.
  DefaultSourceDefinition same(R"({"type":"object","b":"<&>"})");
  EXPECT_EQ(same.CalculateHash(), definition->Hash());
  // The parent list enters the hash, and once it is not empty the JSON form shows it as a list in
  // place of null.
  same.SetParent({"a"});
  EXPECT_NE(same.CalculateHash(), definition->Hash());
  EXPECT_EQ(SourceDefinitionToJSON(same).find(R"("parent":["a"])") != std::string::npos, true);
}

// The definitions travel as one JSON object with the topic names as members, here including a
// topic with an empty name.
TEST_F(SourcerFixture, GetTelemetryListsTheTopicsTheQuerySelects) {
  component.BootstrapSourcerServiceDefinitions();
  for (const char* topic : {"camera/front", "camera/rear", "status", ""}) {
    component.AddSourceDefinition(topic, "{}");
  }
  struct Case {
    std::string payload;
    std::vector<std::string> topics;
  };
  const std::vector<Case> cases = {
      {"", {""}},  // no query: only the topic with the empty name
      {R"({"query":{"type":1}})", {"", "camera/front", "camera/rear", "status"}},
      {R"({"query":{"type":0,"data":{"path":"camera/*"}}})", {"camera/front", "camera/rear"}},
      {R"({"query":{"type":3}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto response = testutil::CallOnce(component, env.ctx, Request("camera1", "getTelemetry", c.payload));
    // Even the unknown query type 3 succeeds, with an empty listing; the error is visible in the
    // log alone.
    EXPECT_EQ(response.Status, types::CallableStatusSuccess) << response.Msg;
    EXPECT_EQ(testutil::MemberNames(response.Payload), c.topics);
    const auto listing = nlohmann::json::parse(response.Payload);
    for (const auto& [topic, definition] : listing.items()) {
      EXPECT_EQ(definition, nlohmann::json::parse(SourceDefinitionToJSON(*component.GetSourceDefinition(topic))));
    }
  }
  EXPECT_EQ(env.LinesWith("can't get telemetry definitions: invalid query type").size(), 1u);
  // Four calls were answered, but the one with the invalid type logs its error instead of this
  // line, which leaves three.
  EXPECT_EQ(env.LinesWith("generated telemetry definitions").size(), 3u);

  // A payload that is not JSON fails the call itself, unlike an empty payload, which counts as no
  // query.
  const auto refused = testutil::CallOnce(component, env.ctx, Request("camera1", "getTelemetry", "{{"));
  EXPECT_EQ(refused.Status, types::CallableStatusFailed);
  EXPECT_EQ(refused.Msg, "failed to unmarshal request");
}

// The prefix must be followed by the end or by "/", which rules out "flows/abcd", and must stand
// at the start, which rules out "other/flows/abc".
TEST_F(SourcerFixture, FlowTopicsAreFoundByTheirPrefix) {
  for (const char* topic : {"flows/abc", "flows/abc/node/1", "flows/abcd", "other/flows/abc", "flows/a.c"}) {
    component.AddSourceDefinition(topic, "{}");
  }
  auto expression = FlowIDRegex("flows/abc");
  ASSERT_TRUE(expression.has_value());
  EXPECT_THAT(component.FindSourceNamesByRegex(**expression), UnorderedElementsAre("flows/abc", "flows/abc/node/1"));
  // As a wildcard the dot would also select "flows/abc", so the single result shows that the
  // prefix is escaped.
  auto dotted = FlowIDRegex("flows/a.c");
  ASSERT_TRUE(dotted.has_value());
  EXPECT_THAT(component.FindSourceNamesByRegex(**dotted), ElementsAre("flows/a.c")) << "the prefix is literal";
  // The search itself is not anchored; FlowIDRegex brings its own anchors, while a bare "node"
  // matches in the middle of a name.
  EXPECT_THAT(component.FindSourceNamesByRegex(re2::RE2("node")), ElementsAre("flows/abc/node/1"));
}

TEST_F(SourcerFixture, DefinitionsExpireWithoutTraffic) {
  EXPECT_EQ(defaultSourceDefinitionExpiryDuration, 300s);
  DefaultSourceDefinition probe;
  WithSourceDefinitionDefaultExpiry()(probe);
  EXPECT_EQ(probe.Options().ExpiryDuration, 300s);
  EXPECT_TRUE(probe.Options().AutomaticExpiry);

  component.AddSourceDefinition("short", "{}", {WithSourceDefinitionExpiry(50ms)});
  // The two events are the addition and the removal. The definition is gone from the table before
  // its removal is heard, so it can be looked up right after the wait.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Listened().size() == 2; }));
  EXPECT_EQ(Listened().back(), (Heard{"listener", std::map<std::string, bool>{{"short", false}}}));
  EXPECT_EQ(component.GetSourceDefinition("short"), nullptr);
}

// Expiries are shown by their order: the timers fire in the order of their
// deadlines and the part removes the expired definitions one at a time in
// that order, so the listener hears of them in that order. A probe armed in
// between tells whether a restart moved a deadline.
TEST_F(SourcerFixture, TrafficAndQuerylessSubscribersPostponeTheExpiry) {
  // This is an initializer_list whose array lives as long as the variable, so each call below can
  // build its own options vector from it.
  const auto expiry = {WithSourceDefinitionExpiry(200ms)};
  for (const char* name : {"published", "subscribed", "queried", "unsubscribed"}) {
    component.AddSourceDefinition(name, "{}", expiry);
  }
  component.AddSourceDefinition("again", "{}");
  // The same schema has the same hash, so this call ends before its expiry is armed and "again"
  // never gets one.
  component.AddSourceDefinition("again", "{}", expiry);  // unchanged: its options are ignored
  component.AddSourceDefinition("probe", "{}", expiry);
  // Restarting moves "published" behind "probe", and the next line moves "subscribed" behind both.
  // "queried" keeps its place ahead of "probe", which gives the order expected below.
  component.SendTelemetryMessage("published", MessageAt(time::Now()));
  component.AddSubscriber("subscribed");
  component.AddSubscriber("queried?int=1s");
  component.AddSubscriber("unsubscribed");
  component.RemoveSubscriber("unsubscribed");  // stops its expiry for good

  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Removals().size() == 4; }));
  EXPECT_THAT(Removals(), ElementsAre("queried", "probe", "published", "subscribed"))
      << "a subscriber with a query restarts nothing; traffic and a subscriber without one do";

  // A new probe runs a full 200 ms from here. An expiry still pending for "unsubscribed" or
  // "again" would have fired before it, so finding both afterwards shows that neither had one.
  component.AddSourceDefinition("probe", "{}", expiry);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Removals().size() == 5; }));
  EXPECT_NE(component.GetSourceDefinition("unsubscribed"), nullptr);
  EXPECT_NE(component.GetSourceDefinition("again"), nullptr);
}

// A message made on demand: made and sent only for a subscriber, while the
// publication restarts the topic's expiry either way (shown by order, as
// above: "quiet", published after "probe" was defined, expires after it).
TEST_F(SourcerFixture, AMessageMadeOnDemandIsMadeOnlyForSubscribers) {
  const auto expiry = {WithSourceDefinitionExpiry(200ms)};
  component.AddSourceDefinition("quiet", "{}", expiry);
  component.AddSourceDefinition("probe", "{}", expiry);
  component.AddSourceDefinition("listened", "{}");
  component.AddSubscriber("listened");
  int made = 0;
  const auto make = [&] {
    ++made;
    return MessageAt(time::Now());
  };
  // The lambda selects the overload that takes a function, and the counter shows whether it was
  // called.
  component.SendTelemetryMessage("quiet", make);
  EXPECT_EQ(made, 0) << "no subscriber: nothing made";
  EXPECT_TRUE(router->Messages().empty());
  component.SendTelemetryMessage("listened", make);
  EXPECT_EQ(made, 1);
  ASSERT_EQ(router->Messages().size(), 1U);
  EXPECT_THAT(router->Messages().front()->Endpoints(), ElementsAre("/camera1/listened"));

  // "listened" has no expiry and stays, so two removals are all there is to wait for.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Removals().size() == 2; }));
  EXPECT_THAT(Removals(), ElementsAre("probe", "quiet"));
}

// Cancelling the context starts the part's task, which empties the table and then tells the
// listener. The two waits follow these steps, as the table can be seen empty before the listener
// has heard.
TEST_F(SourcerFixture, TheEndOfTheComponentsContextClearsTheDefinitions) {
  component.AddSourceDefinition("images", "{}");
  component.AddSubscriber("images");
  env.cancel();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return component.GetSourceDefinition("images") == nullptr; }));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return !Listened().empty() && !Listened().back().changed; }));
  EXPECT_TRUE(component.CheckSubscriber("images")) << "subscribers outlive the context";
  // A definition added after the end (a run that adds its sources as it
  // ends) is not advertised for the ended component.
  const std::size_t heard = Listened().size();
  component.AddSourceDefinition("late", "{}");
  EXPECT_EQ(component.GetSourceDefinition("late"), nullptr);
  EXPECT_EQ(Listened().size(), heard);
}

// The part's task runs only while an expiry or the end of the context is
// handled: an idle part holds no thread.
TEST(Sourcer, AnIdlePartHoldsNoThread) {
  (void)core::Scheduler::Instance();  // the timer thread runs from here on
  ComponentContext env;
  CameraComponent component;
  // Counted before the part is initialised, so a thread started by its init or by a definition
  // would show as a difference.
  const auto before = tarvo::testing::ProcessResources::Now().threads;
  InitEmbeddedTypes(component, env.ctx);
  component.AddSourceDefinition("images", "{}");
  component.AddSourceDefinition("short", "{}", {WithSourceDefinitionExpiry(50ms)});
  EXPECT_EQ(tarvo::testing::ProcessResources::Now().threads, before) << "the part started a thread of its own";

  ASSERT_TRUE(tarvo::testing::Eventually([&] { return component.GetSourceDefinition("short") == nullptr; }));
  // Waited for separately, since the definition disappears while the task that removed it is still
  // running.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return tarvo::testing::ProcessResources::Now().threads == before; }))
      << "the task that ran the expiry is still there";
  EXPECT_NE(component.GetSourceDefinition("images"), nullptr);

  env.cancel();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return component.GetSourceDefinition("images") == nullptr; }));
  // The end of the context needs the task a second time, and that one must return as well.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return tarvo::testing::ProcessResources::Now().threads == before; }));
}

// A part stopped before its context ends clears nothing then.
TEST(Sourcer, AStoppedPartKeepsItsDefinitionsWhenItsContextEnds) {
  ComponentContext env;
  CameraComponent component;
  InitEmbeddedTypes(component, env.ctx);
  component.AddSourceDefinition("images", "{}");
  // The stop gives up the watch on the context, so the cancel that follows has no task to start
  // and the definition stays.
  StopEmbeddedTypes(component);
  env.cancel();
  EXPECT_NE(component.GetSourceDefinition("images"), nullptr);
}

// The source part's own stop ends a call in progress and waits for its
// handler, which here reads the part's tables once its context has ended:
// the owner stops the part while the whole component stands, and the call
// never runs into a component being destroyed.
TEST(Sourcer, TheStopEndsTheCallsBeforeTheComponentGoes) {
  ComponentContext env;
  // The flags and the queue stand outside the inner block because the handler writes the flags and
  // the queue is read after the component is gone.
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  types::CallableResponseQueue queue;
  {
    CameraComponent component;
    InitEmbeddedTypes(component, env.ctx);
    component.AddSourceDefinition("images", "{}");
    auto definition = std::make_shared<types::CallableDefinition>();
    definition->Schema = {"{}", "{}"};
    component.AddCallableDefinition(
        "forever", types::CallableImp{definition, [&](const Context& ctx, auto, auto responses) {
                                        // Set before the wait, so the test can stop the part
                                        // knowing that the handler is running.
                                        started = true;
                                        ctx.wait();
                                        // Runs after the stop has ended the call's context.
                                        // Reading the table here is sound only because the
                                        // component is destroyed after the stop has returned.
                                        EXPECT_NE(component.GetSourceDefinition("images"), nullptr);
                                        returned = true;
                                        responses->close();
                                      }});
    // The call gets a context of its own that nobody cancels, so the part's stop is what ends the
    // handler.
    auto call = component.HandleCall(Context(), Request("camera1", "forever"));
    ASSERT_TRUE(call.has_value());
    queue = *call;
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return started.load(); }));
    component.DefaultSourcerStop();
    // Checked without waiting: the stop joins the handler, so the flag must already be set when it
    // returns.
    EXPECT_TRUE(returned.load()) << "the stop came back with the handler still running";
  }
  EXPECT_TRUE(queue->closed());
}

}  // namespace
}  // namespace tarvo::embedded_types
