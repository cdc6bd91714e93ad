/*
 * Drives the component as its manager would (SetConfig, Start, Subscribe, Unsubscribe, Stop,
 * service calls) and judges it by what can be seen from outside: returned errors, log lines,
 * instrumentation values and live child processes. The ordinary programs sleep and true stand in
 * for the launcher, so subscription counting is checked against real processes without a media
 * pipeline. Most tests share one fixture, which builds a fresh component and log for each test;
 * counts of log lines therefore add up within a test, across repeated configurations, but not
 * between tests. The last test calls toUDPPipeParams directly and needs no component.
 */
#include "internal/components/int/gstreamer/component.h"

#include <gtest/gtest.h>

#include <set>

#include <fstream>

#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/gstreamer/gstreamer_test_util.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/shared/process/process_testing.h"
#include "testing/support/refused_threads.h"

namespace tarvo::kinds::gstreamer {
namespace {

using namespace std::chrono_literals;
using embedded_types::testutil::ComponentContext;
using embedded_types::testutil::RecordingRouter;
using nlohmann::json;
using testutil::RecordingInstrumentation;
using tarvo::testing::Eventually;

// The live children of this process that run the program.
std::vector<pid_t> Running(const std::string& program) {
  // A child that vanishes between the listing and the open leaves the name empty and so isn't
  // counted. Linux cuts comm to 15 characters, so a longer program name would never match here.
  std::vector<pid_t> out;
  for (const auto& child : process::testing::Children()) {
    std::ifstream comm("/proc/" + std::to_string(child.pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // An ended child that hasn't been reaped keeps its comm, so state Z must be ruled out for the
    // result to mean running processes.
    if (name == program && child.state != 'Z') {
      out.push_back(child.pid);
    }
  }
  return out;
}

// A pipeline whose process is "sleep 30": it runs until SIGINT.
const json kSleeper = {{"executable", "sleep"}, {"command", "30"}, {"channels", {{"video", json::object()}, {"audio", json::object()}}}};

// GoogleTest makes a new fixture object for each test, so no configuration, subscriber or log line
// carries over from one test to the next.
struct Component : ::testing::Test {
  void SetUp() override {
    // Both registrations come before InitEmbeddedTypes, so that the context already holds them
    // when the component is handed it.
    registry::Register(env.ctx, router);
    // Registered under the interface type, while instr keeps the concrete type whose recorded
    // values the tests read.
    registry::Register(env.ctx, std::static_pointer_cast<instrumentation::Instrumentation>(instr));
    c = std::make_shared<C>();
    embedded_types::InitEmbeddedTypes(*c, env.ctx);
    // The lowest severity lets lines of every level reach env.lines; the tests count lines by
    // their text.
    c->SetLog(logging::Nop().with_output(env.lines).with_level(logging::Severity::kTrace));
  }
  void TearDown() override {
    // Stop fails on a component that isn't started, and several tests stop it themselves or never
    // start it, hence the look at the state first.
    if (c->State() == types::v1::ComponentStarted || c->State() == types::v1::ComponentStarting) {
      (void)c->Stop();
    }
    // Done whatever the state was, as the counterpart of InitEmbeddedTypes, which SetUp ran for
    // every test.
    embedded_types::StopEmbeddedTypes(*c);
  }
  Status Configure(json settings) {
    types::v1::ComponentConfig config;
    config.ID = kKind;
    // A null argument leaves Settings unset, which is a different case from passing an empty
    // object.
    if (!settings.is_null()) {
      config.Settings = std::make_shared<const json>(std::move(settings));
    }
    return c->SetConfig(config);
  }
  // Gathers the responses of one service call until receive yields nothing more. A refused call is
  // recorded as a test failure and gives an empty vector, so callers must check for empty before
  // they use back().
  std::vector<types::CallableResponse> Call(const std::string& service, const std::string& payload) {
    auto queue = c->HandleCall(env.ctx, embedded_types::testutil::Request("gst", service, payload));
    std::vector<types::CallableResponse> out;
    if (!queue) {
      ADD_FAILURE() << queue.error().what();
      return out;
    }
    // One deadline covers the whole loop: the 30 s are for all responses together, not for each,
    // so a queue that never ends can't hang the test.
    auto [bounded, cancel] = WithTimeout(env.ctx, 30s);
    while (auto response = (*queue)->receive(bounded)) {
      out.push_back(*response);
    }
    cancel();
    return out;
  }

  ComponentContext env{"gstreamer", "gst"};
  std::shared_ptr<RecordingRouter> router = std::make_shared<RecordingRouter>();
  std::shared_ptr<RecordingInstrumentation> instr = std::make_shared<RecordingInstrumentation>();
  // Declared last, so the fixture's reference to the component is dropped first, while the router,
  // the instrumentation and the context still exist.
  std::shared_ptr<C> c;
};

TEST_F(Component, SettingsAreReadWithTheirDefaults) {
  ASSERT_TRUE(Configure({{"name", "gst"},
                         {"pipelines",
                          {{"a", {{"command", "x"}, {"maxRetries", 2.9}, {"maxRetryBackoff", "abc"}, {"envVariables", {{"K", 1}}}}},
                           {"b", {{"maxRetryBackoff", "10s"}, {"executable", "/opt/gst"}, {"logLevel", 2}}},
                           {"bad", {{"channels", {{"video", json::object()}, {"x", {{"encoding", "VP8"}}}}}}},
                           {"number", 5}}},
                         {"services", {{"rec", {{"topic", "a/b/c"}}}, {"broken", "text"}}},
                         {"allowedPipelineElements", {"filesink", "", 7, "rtmp://"}}}));
  // The empty string and the number 7 are dropped one by one; they don't spoil the entries beside
  // them.
  EXPECT_EQ(c->AllowedPipelineElements(), (std::set<std::string>{"filesink", "rtmp://"}));
  EXPECT_EQ(c->PipelineNames(), (std::vector<std::string>{"a", "b"}));  // "bad" is left out whole
  const auto* a = c->Pipe("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->command, "x");
  // 2.9 is cut to 2, not rounded to 3.
  EXPECT_EQ(a->maxRetries, 2);
  // "abc" doesn't parse as a duration, so the default of 5 s stays and the pipeline is still
  // accepted.
  EXPECT_EQ(a->maxRetryBackoff, 5s);
  EXPECT_EQ(a->executable, "gst-launch-1.0");
  EXPECT_EQ(a->envVariables.at("K"), 1);
  const auto* b = c->Pipe("b");
  EXPECT_EQ(b->maxRetries, -1);
  EXPECT_EQ(b->maxRetryBackoff, 10s);
  EXPECT_EQ(b->executable, "/opt/gst");
  EXPECT_EQ(b->log.level(), logging::Severity::kError);
  EXPECT_EQ(env.LinesWith("failed to parse channel info").size(), 1u);
  EXPECT_EQ(c->ServiceNames(), std::vector<std::string>{"rec"});
  EXPECT_EQ(env.LinesWith("service info not an object").size(), 1u);

  // A "pipelines" that is present but not an object refuses the whole configuration, null
  // included; leaving the key out is accepted, as the end of this test shows.
  for (const json& bad : {json{{"pipelines", json::array()}}, json{{"pipelines", nullptr}}}) {
    auto refused = Configure(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "config setting 'pipelines' should be an object");
  }
  ASSERT_TRUE(Configure({{"pipelines", json::object()}}));
  EXPECT_EQ(env.LinesWith("no pipelines configured").size(), 1u);
  EXPECT_TRUE(c->AllowedPipelineElements().empty()) << "a new configuration starts from the default";
  // Without pipelines only the services exist.
  ASSERT_TRUE(Configure(json::object()));
  ASSERT_TRUE(c->Start(env.ctx));
  EXPECT_TRUE(c->GetSourceDefinitions(embedded_types::testutil::Query(1)).empty());
}

// Each pipeline's lines come in the order of its settings; values of the
// wrong type are ignored without a word, numbers are truncated and bounded.
TEST_F(Component, PipelineSettingsOfTheWrongTypeAreIgnoredAndTheLinesKeepTheirOrder) {
  ASSERT_TRUE(Configure({{"name", 7},
                         {"pipelines",
                          {{"a", {{"command", "x"}, {"logLevel", 6}, {"maxRetries", 1e300}, {"maxRetryBackoff", "2s"}}},
                           {"b", {{"command", 5}, {"logLevel", "debug"}, {"maxRetries", "3"}, {"maxRetryBackoff", 3},
                                  {"executable", 1}, {"envVariables", "K=1"}, {"channels", "video"}}},
                           {"c", {{"maxRetries", -7.5}, {"envVariables", {{"A", "1"}, {"B", {{"x", nullptr}}}}}}}}},
                         {"services", {{"rec", {{"topic", "a/b/c"}, {"duration", "1s"}, {"other", {1, 2}}}}}},
                         {"allowedPipelineElements", "filesink"}}));
  // The name 7 isn't a string, so the instance name falls back to the kind.
  EXPECT_EQ(c->InstanceName(), "gstreamer");
  EXPECT_TRUE(c->AllowedPipelineElements().empty());
  EXPECT_EQ(c->PipelineNames(), (std::vector<std::string>{"a", "b", "c"}));
  const auto* a = c->Pipe("a");
  ASSERT_NE(a, nullptr);
  // 1e300 is far beyond a 64-bit integer, and converting such a double is undefined in C++, so the
  // value has to be bounded first. The bound lies just under the type's maximum of about 9.22e18.
  EXPECT_EQ(a->maxRetries, 9200000000000000000);
  EXPECT_EQ(a->maxRetryBackoff, 2s);
  const auto* b = c->Pipe("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->command, "");
  EXPECT_EQ(b->maxRetries, -1);
  EXPECT_EQ(b->maxRetryBackoff, 5s);
  EXPECT_EQ(b->executable, "gst-launch-1.0");
  EXPECT_TRUE(b->envVariables.empty());
  EXPECT_TRUE(b->channels.empty());
  const auto* cp = c->Pipe("c");
  ASSERT_NE(cp, nullptr);
  // Truncation goes toward zero, so -7.5 gives -7 and not -8. A negative number is kept as read
  // and isn't replaced by the default -1.
  EXPECT_EQ(cp->maxRetries, -7);
  // Values keep their JSON type, nested objects and nulls included; nothing is turned into text at
  // this stage.
  EXPECT_EQ(cp->envVariables, (executor::EnvVariables{{"A", "1"}, {"B", {{"x", nullptr}}}}));
  EXPECT_EQ(c->ServiceNames(), std::vector<std::string>{"rec"});
  std::vector<std::string> lines;
  for (const auto& line : env.lines->lines()) {
    const json j = json::parse(line);
    // Lines without a pipeline field yield "" and are skipped, and those of "c" are left out on
    // purpose. "b" is let through so that any line about its ignored values would break the
    // comparison below.
    if (j.value("pipeline", "") == "a" || j.value("pipeline", "") == "b") {
      lines.push_back(j.value("pipeline", "") + ": " + j.value("msg", ""));
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a: added pipeline definition to configuration", "a: setting the log level",
                                             "a: setting the pipeline maximum retry limit",
                                             "a: setting the gstreamer retry period"}));
  // Null is tolerated for "services" and for a single pipeline, which is then left out, unlike
  // null for "pipelines" itself.
  ASSERT_TRUE(Configure({{"services", nullptr}, {"pipelines", {{"a", nullptr}}}}));
  EXPECT_TRUE(c->ServiceNames().empty());
  EXPECT_TRUE(c->PipelineNames().empty());
}

TEST_F(Component, LifecycleTexts) {
  auto unconfigured = c->Start(env.ctx);
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().what(), "attempted to start component without configuration loaded");
  EXPECT_EQ(c->State(), types::v1::ComponentFailed);
  // The failed start above doesn't block the component: it can still be configured and started
  // from the failed state.
  ASSERT_TRUE(Configure({{"pipelines", {{"cam", kSleeper}}}}));
  // Being configured isn't enough to subscribe; the component must have been started.
  EXPECT_EQ(c->Subscribe("cam/video").error().what(), "can't subscribe; component not started: gstreamer");
  ASSERT_TRUE(c->Start(env.ctx));
  EXPECT_EQ(c->Start(env.ctx).error().what(), "attempted to start component which is already started");
  EXPECT_EQ(Configure(json::object()).error().what(), "attempted to load configuration while started");
  ASSERT_TRUE(c->Stop());
  EXPECT_EQ(c->Stop().error().what(), "attempted to stop component which is not started");
}

TEST_F(Component, TopicsInstrumentationAndSubscriptionCounting) {
  ASSERT_TRUE(Configure({{"name", "gst"}, {"pipelines", {{"cam", kSleeper}}}}));
  ASSERT_TRUE(c->Start(env.ctx));
  auto definition = c->GetSourceDefinition("cam/video");
  ASSERT_NE(definition, nullptr);
  // Parsed before comparing, so the order of members in the schema text doesn't matter.
  EXPECT_EQ(json::parse(definition->Schema()),
            json({{"$id", "/gst/cam/video"}, {"$schema", "http://json-schema.org/draft-07/schema#"},
                  {"type", "array"}, {"properties", json::object()}}));
  ASSERT_NE(c->GetSourceDefinition("cam/audio"), nullptr);
  // Read before any subscription: the zeros are there from the start, for the pipeline as a whole
  // and for each channel.
  for (const std::string key : {"gstreamer/gst/cam/retries", "gstreamer/gst/cam/bitrate", "gstreamer/gst/cam/framerate",
                                "gstreamer/gst/cam/video/bitrate", "gstreamer/gst/cam/audio/framerate"}) {
    auto values = instr->Values(key);
    ASSERT_FALSE(values.empty()) << key;
    EXPECT_EQ(values.front(), 0) << key;
    // The comparison with 0 would also pass for 0.0, since the JSON library compares numbers
    // across types, so the integer type is checked on its own.
    EXPECT_TRUE(values.front().is_number_integer()) << key;
  }

  auto missing = c->Subscribe("cam/video/extra");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "cant subscribe, no such source cam/video/extra");
  EXPECT_TRUE(Running("sleep").empty());

  // Two sources that differ in their query count twice; a second channel
  // of the same pipeline shares its one process.
  ASSERT_TRUE(c->Subscribe("cam/video?int=100"));
  ASSERT_TRUE(c->Subscribe("cam/video?int=500"));
  ASSERT_TRUE(c->Subscribe("cam/audio"));
  ASSERT_TRUE(c->Subscribe("cam/audio"));  // the same source again is one subscriber
  // Polled because the runner works in its own task, so Subscribe can return before the child
  // shows up under the name sleep.
  ASSERT_TRUE(Eventually([] { return Running("sleep").size() == 1; }));
  const pid_t pid = Running("sleep").front();
  // Four subscriptions give 2 and 1: the two queries count separately on video, while the repeated
  // audio source counts once.
  EXPECT_EQ(c->Pipe("cam")->channels.at("video")->NumSubscribers(), 2u);
  EXPECT_EQ(c->Pipe("cam")->channels.at("audio")->NumSubscribers(), 1u);

  c->Unsubscribe("cam/video?int=100");
  c->Unsubscribe("cam/audio");
  c->Unsubscribe("cam/video?int=999");  // never subscribed
  EXPECT_EQ(env.LinesWith("can't unsubscribe; not subscribed").size(), 1u);
  // After the three calls audio has 0 subscribers and video 1 (int=500), so the same process must
  // still run. The source that was never subscribed only logs a line and lowers no count.
  EXPECT_EQ(Running("sleep"), std::vector<pid_t>{pid});
  c->Unsubscribe("cam/video?int=500");
  // Checked without polling, unlike the start, because Unsubscribe is expected to return only
  // after the process has gone.
  EXPECT_TRUE(Running("sleep").empty()) << "the last unsubscription waits for the run's end";
  EXPECT_EQ(env.LinesWith("no remaining subscribers; successfully stopped pipeline").size(), 1u);

  // A new first subscriber starts a new process; Stop ends it and returns
  // once its task has ended.
  ASSERT_TRUE(c->Subscribe("cam/video"));
  ASSERT_TRUE(Eventually([&] { return Running("sleep").size() == 1 && Running("sleep").front() != pid; }));
  ASSERT_TRUE(c->Stop());
  EXPECT_TRUE(Running("sleep").empty());
  // Running leaves out zombies, so whether the ended children were also reaped needs this separate
  // check.
  EXPECT_TRUE(Eventually([] { return process::testing::Zombies().empty(); }));
}

// A first subscription whose pipeline thread the system refuses fails and
// counts no subscriber; the next one starts the pipeline.
TEST_F(Component, AFirstSubscriptionRefusedItsThreadFailsAndTheNextStartsThePipeline) {
  ASSERT_TRUE(Configure({{"pipelines", {{"cam", kSleeper}}}}));
  ASSERT_TRUE(c->Start(env.ctx));
  Status refused_subscription;
  {
    // Refuses threads only within this block. Were it still alive below, the second subscription
    // would be refused as well.
    const ::tarvo::testing::RefusedThreads refused;
    refused_subscription = c->Subscribe("cam/video");
  }
  ASSERT_FALSE(refused_subscription);
  EXPECT_TRUE(refused_subscription.error().what().starts_with(
      "error starting pipeline on subscribe request: error starting pipeline cam: "))
      << refused_subscription.error().what();
  // The count must be back at 0: if the failed subscriber stayed counted, the next one wouldn't be
  // the first and the pipeline wouldn't start.
  EXPECT_EQ(c->Pipe("cam")->channels.at("video")->NumSubscribers(), 0u);
  EXPECT_TRUE(Running("sleep").empty());
  ASSERT_TRUE(c->Subscribe("cam/video"));
  ASSERT_TRUE(Eventually([] { return Running("sleep").size() == 1; }));
  EXPECT_EQ(c->Pipe("cam")->channels.at("video")->NumSubscribers(), 1u);
  ASSERT_TRUE(c->Stop());
  EXPECT_TRUE(Running("sleep").empty());
}

TEST_F(Component, ARunThatEndsByItselfIsNotRestartedUntilItsLastSubscriberLeft) {
  // The program true exits at once with success, which ends the run while its subscriber is still
  // there.
  ASSERT_TRUE(Configure({{"pipelines", {{"cam", {{"executable", "true"}, {"channels", {{"video", json::object()}}}}}}}}));
  ASSERT_TRUE(c->Start(env.ctx));
  ASSERT_TRUE(c->Subscribe("cam/video?a=1"));
  // The run must be over before the second source subscribes; otherwise that source might just
  // join a live run and the test would show nothing.
  ASSERT_TRUE(Eventually([&] { return env.LinesWith("stopped gstreamer pipeline runner").size() == 1; }));
  ASSERT_TRUE(c->Subscribe("cam/video?a=2"));
  c->Unsubscribe("cam/video?a=1");
  c->Unsubscribe("cam/video?a=2");
  // Going from 1 to 2 subscribers isn't a first subscription, so the ended run wasn't started
  // again. Once both have left the count is 0, and the next subscriber brings the second start.
  EXPECT_EQ(env.LinesWith("started gstreamer pipeline").size(), 1u);
  ASSERT_TRUE(c->Subscribe("cam/video"));
  ASSERT_TRUE(Eventually([&] { return env.LinesWith("started gstreamer pipeline").size() == 2; }));
}

TEST_F(Component, ServiceRequestsThatFailGetTheirTexts) {
  ASSERT_TRUE(Configure({{"name", "gst"},
                         {"services",
                          {{"record", {{"topic", "rover7.p-alpha/gst/cam/video"}, {"pipeline", "-e fakesink"}}},
                           {"bare", json::object()}}}}));
  ASSERT_TRUE(c->Start(env.ctx));
  auto request = c->GetCallableDefinition("record");
  ASSERT_TRUE(request);
  EXPECT_EQ(json::parse((*request)->Schema.RequestSchema),
            json({{"$id", "/gst/record"}, {"$schema", "http://json-schema.org/draft-07/schema#"}, {"type", "object"}}));

  // Each entry holds the service, the payload and the start of the expected message. The defaults
  // of "record" are complete, so each of its payloads spoils one thing only. The empty payload
  // counts as an empty request, since "bare" gets as far as the missing topic, and that is
  // reported before the missing pipeline. The last entry passes the parameter checks and fails
  // only when its template is filled.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"record", "[1]", "failed to unmarshal request: "},
      {"record", "{", "failed to unmarshal request: "},
      {"record", R"({"duration": 30})", "failed to get recording params: duration must be a string"},
      {"record", R"({"duration": "soon"})", "failed to get recording params: failed to parse duration: "},
      {"record", R"({"pipeline": ""})", "failed to get recording params: pipeline cannot be empty"},
      {"record", R"({"pipeline": 5})", "failed to get recording params: pipeline must be a string"},
      {"record", R"({"topic": 5})", "failed to get recording params: topic must be a string"},
      {"bare", "", "failed to get recording params: topic is required"},
      {"bare", R"({"topic": "a.b/c/d"})", "failed to get recording params: pipeline is required"},
      {"record", R"({"pipeline": "${(() => { throw new Error('x'); })()}"})",
       "error running pipeline: failed to pipe RTP packets: failed to build tokens: failed to template pipeline: "
       "failed to fill the template"},
  };
  for (const auto& [service, payload, message] : cases) {
    auto responses = Call(service, payload);
    ASSERT_FALSE(responses.empty()) << payload;
    // The verdict is in the last response; earlier ones, if there are any, aren't looked at.
    EXPECT_EQ(responses.back().Status, types::CallableStatusFailed) << payload;
    EXPECT_TRUE(responses.back().Msg.starts_with(message)) << payload << ": " << responses.back().Msg;
  }
  // A failed call is the caller's matter alone and must not move the component out of its started
  // state.
  EXPECT_EQ(c->State(), types::v1::ComponentStarted);
}

TEST(ServiceParams, RequestMembersOverrideTheDefaultsAndTheRestAreParams) {
  service svc{.params = {{"topic", "a.b/c/d"}, {"pipeline", "x"}, {"bitrate", 100}}};
  auto params = toUDPPipeParams(svc, json{{"pipeline", "y"}, {"bitrate", 500}, {"duration", "3s"}, {"file", "f"}});
  ASSERT_TRUE(params) << params.error().what();
  EXPECT_EQ(params->Topic, "a.b/c/d");
  EXPECT_EQ(params->Pipeline, "y");
  EXPECT_EQ(params->Duration, 3s);
  // Topic, pipeline and duration are taken out into their own fields. Of the rest, the request's
  // bitrate 500 replaces the default 100, and file is added though the service has no such
  // default.
  EXPECT_EQ(params->Params, (std::map<std::string, json>{{"bitrate", 500}, {"file", "f"}}));
  // A pipeline of the request is the caller's; the service's own is not,
  // also when the request repeats it.
  EXPECT_TRUE(params->CallerPipeline);
  auto empty = toUDPPipeParams(svc, json::object());
  ASSERT_TRUE(empty);
  // Without a duration in either place the result is zero, not an error.
  EXPECT_EQ(empty->Duration, 0s);
  EXPECT_FALSE(empty->CallerPipeline);
  auto same = toUDPPipeParams(svc, json{{"pipeline", "x"}});
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->CallerPipeline);
  // With no pipeline among the defaults there is nothing the request could repeat, so the same "x"
  // now counts as the caller's.
  service bare{.params = {{"topic", "a.b/c/d"}}};
  auto given = toUDPPipeParams(bare, json{{"pipeline", "x"}});
  ASSERT_TRUE(given);
  EXPECT_TRUE(given->CallerPipeline);
}

}  // namespace
}  // namespace tarvo::kinds::gstreamer
