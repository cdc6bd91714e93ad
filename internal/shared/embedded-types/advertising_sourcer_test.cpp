/*
 * Tests the telemetry source part of a component against a fake advertiser that the fixture puts
 * in the registry before it initialises the component. The fake keeps the on-subscribe callbacks
 * it receives, and the tests call them by hand to play the subscribers. One test follows messages
 * from Emit to two subscriptions and checks what changes as each of them ends. The others check
 * that a plain advertisement reaches the caller's own callback, and what the getTelemetry listing
 * contains for good, malformed, foreign and null endpoints.
 */
#include "internal/shared/embedded-types/advertising_sourcer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::embedded_types {
namespace {

using namespace std::chrono_literals;
using testutil::ComponentContext;
using testutil::MessageAt;
using testutil::Request;

class StreamComponent : public types::Component, public DefaultAdvertisingSourcer {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
};

class FakeEndpoint final : public types::TelemetryEndpoint {
 public:
  FakeEndpoint(std::string component, std::string topic, std::string schema)
      : component_(types::NewComponentName("stream", std::move(component))),
        topic_(std::move(topic)),
        schema_(std::move(schema)) {}
  std::shared_ptr<types::ComponentName> Component() override { return component_; }
  std::string JSONSchema() override { return schema_; }
  std::string Topic() override { return topic_; }

 private:
  std::shared_ptr<types::ComponentName> component_;
  std::string topic_;
  std::string schema_;
};

// A subscription manager that keeps the on-subscribe callbacks it is given and
// lists the topics it is told to.
class FakeAdvertiser final : public types::TelemetryAdvertiser {
 public:
  // A second advertisement of the same topic would add another entry to advertised but only
  // replace the entry in callbacks, so the vector is what shows a duplicate. Of the options just
  // the number is kept, which is enough to see whether they were passed on.
  types::TelemetryEndpointPtr AdvertiseTopic(const Context&, const std::string& topic,
                                             types::OnSubscribeCallback on_subscribe,
                                             std::vector<types::TelemetryAdvertisementOption> options) override {
    const core::MutexLock lock(mu);
    advertised.push_back(topic);
    option_counts.push_back(options.size());
    callbacks[topic] = std::move(on_subscribe);
    return std::make_shared<FakeEndpoint>("stream1", topic, "{}");
  }
  std::vector<types::TelemetryEndpointPtr> AdvertisedTopics() override {
    const core::MutexLock lock(mu);
    return listed;
  }

  // Taken by both overrides. The tests read and fill the containers directly, at points where no
  // advertising call is running.
  core::Mutex mu;
  std::vector<std::string> advertised;
  std::vector<std::size_t> option_counts;
  std::map<std::string, types::OnSubscribeCallback> callbacks;
  std::vector<types::TelemetryEndpointPtr> listed;
};

struct AdvertisingFixture : ::testing::Test {
  // The members are built in the order of their declaration, so advertiser already exists here
  // although only env is named in the initialiser list. component is declared last and therefore
  // destroyed first, while the context and the advertiser still live.
  AdvertisingFixture() : env("stream", "stream1") {
    registry::Register(env.ctx, advertiser);
    InitEmbeddedTypes(component, env.ctx);
  }

  ComponentContext env;
  std::shared_ptr<FakeAdvertiser> advertiser = std::make_shared<FakeAdvertiser>();
  StreamComponent component;
};

TEST_F(AdvertisingFixture, APassiveTopicFansEachMessageOutToItsSubscribers) {
  EXPECT_EQ(component.AdvertisedPassive("status"), nullptr);
  auto status = component.AdvertisePassive(env.ctx, "status", {[](types::TelemetryEndpointConfig&) {}});
  // This call passes no options and still gets the first endpoint back. The single entries in
  // advertised and option_counts below show that it was answered without going to the advertiser
  // again.
  EXPECT_EQ(component.AdvertisePassive(env.ctx, "status", {}), status) << "advertised once";
  EXPECT_EQ(component.AdvertisedPassive("status"), status);
  EXPECT_EQ(component.AdvertisedPassive("other"), nullptr);
  EXPECT_EQ(advertiser->advertised, std::vector<std::string>{"status"});
  EXPECT_EQ(advertiser->option_counts, std::vector<std::size_t>{1});
  EXPECT_EQ(status->Topic(), "status");
  EXPECT_EQ(status->Component()->Name(), "stream1");
  EXPECT_EQ(status->JSONSchema(), "{}");

  EXPECT_EQ(status->Emit(MessageAt(time::Now())).NextReadyIn, 0ns) << "no subscribers";
  EXPECT_FALSE(status->Subscribed());

  // Two subscriptions. Each on-subscribe call returns while its
  // subscription lives, so that no subscription holds a thread.
  core::Mutex mu;
  std::vector<std::string> got;
  // Each subscriber asks for a different wait, so the combined result tells who was counted: with
  // 300ms and 100ms live the shortest, 100ms, is expected, and with only the first left it is
  // 300ms. Both report EmitUnchanged as true, yet the combined result is expected to say false.
  const auto subscriber = [&](std::string name, std::chrono::nanoseconds next) -> types::TelemetryEmitCallback {
    return [&, name, next](types::TelemetryMessagePtr) {
      const core::MutexLock lock(mu);
      got.push_back(name);
      return types::EmissionResult{.NextReadyIn = next, .EmitUnchanged = true};
    };
  };
  auto [first, end_first] = WithCancel(env.ctx);
  auto [second, end_second] = WithCancel(env.ctx);
  const auto on_subscribe = advertiser->callbacks.at("status");
  // Counts the on-subscribe calls that have returned. Reaching 2 while both contexts are still
  // live proves that the calls do not block for as long as their subscriptions last.
  std::atomic<int> returned{0};
  TaskGroup subscriptions;
  subscriptions.spawn([&, ctx = first](const Context&) {
    on_subscribe(ctx, {}, subscriber("a", 300ms));
    ++returned;
  });
  subscriptions.spawn([&, ctx = second](const Context&) {
    on_subscribe(ctx, {}, subscriber("b", 100ms));
    ++returned;
  });
  // Locals are destroyed in reverse order, so this must stay declared below the task group: its
  // destructor cancels both contexts before the group waits for its tasks.
  struct EndBoth {  // should an assertion leave early, the subscriptions end before they are joined
    CancelFunc a, b;
    ~EndBoth() {
      a();
      b();
    }
  } end_both{end_first, end_second};
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return returned.load() == 2; }));
  EXPECT_FALSE(first.done());
  EXPECT_FALSE(second.done());

  const auto both = status->Emit(MessageAt(time::Now()));
  EXPECT_EQ(both.NextReadyIn, 100ms);
  EXPECT_FALSE(both.EmitUnchanged);
  EXPECT_TRUE(status->Subscribed());
  {
    const core::MutexLock lock(mu);
    // The order in which the two subscribers are reached is not part of the check, hence the sort.
    std::ranges::sort(got);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    got.clear();
  }

  // A subscription's end takes its emit out at once.
  end_second();
  // Emit follows the cancel with no wait in between, so the removal has to be complete by the time
  // the cancel function returns.
  EXPECT_EQ(status->Emit(MessageAt(time::Now())).NextReadyIn, 300ms);
  EXPECT_TRUE(status->Subscribed()) << "one subscription is left";
  end_first();
  EXPECT_EQ(status->Emit(MessageAt(time::Now())).NextReadyIn, 0ns);
  EXPECT_FALSE(status->Subscribed());
  {
    const core::MutexLock lock(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"a"})) << "only the one left was reached";
    got.clear();
  }

  // One that ended before it was served never counts; a later one is served
  // alone, and is still live when the topic goes with its component.
  auto [ended, end_ended] = WithCancel(env.ctx);
  end_ended();
  on_subscribe(ended, {}, subscriber("ended", 50ms));
  EXPECT_FALSE(status->Subscribed());
  auto [later, end_later] = WithCancel(env.ctx);
  on_subscribe(later, {}, subscriber("later", 200ms));
  EXPECT_TRUE(status->Subscribed());
  // Had the ended subscription been counted, its 50ms would be the shorter wait here and its name
  // would stand in got below.
  EXPECT_EQ(status->Emit(MessageAt(time::Now())).NextReadyIn, 200ms);
  const core::MutexLock lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"later"}));
}

TEST_F(AdvertisingFixture, AdvertiseHandsTheCallToTheAdvertiser) {
  bool called = false;
  auto endpoint = component.Advertise(env.ctx, "images",
                                      [&](const Context&, const types::TarvoURI&, types::TelemetryEmitCallback) {
                                        called = true;
                                      },
                                      {});
  EXPECT_EQ(endpoint->Topic(), "images");
  // The empty URI and empty emit callback are enough, because the lambda uses neither; the point
  // is that the stored callback leads to the caller's function.
  advertiser->callbacks.at("images")(env.ctx, {}, {});
  EXPECT_TRUE(called);
}

TEST_F(AdvertisingFixture, GetTelemetryListsTheComponentsOwnAdvertisedTopics) {
  component.BootstrapSourcerServiceDefinitions();
  // One entry for each path through the listing: a schema with spaces to compact, a text that is
  // not JSON, an endpoint of another component, and a null pointer. Only the first two may appear
  // in a result.
  advertiser->listed = {
      std::make_shared<FakeEndpoint>("stream1", "camera/front", R"({ "type": "object" })"),
      std::make_shared<FakeEndpoint>("stream1", "status", "not json"),
      std::make_shared<FakeEndpoint>("other", "camera/side", "{}"),
      nullptr,
  };
  struct Case {
    std::string payload;
    std::vector<std::string> topics;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {R"({"query":{"type":1}})", {"camera/front", "status"}},
      {R"({"query":{"type":0,"data":{"path":"camera/*"}}})", {"camera/front"}},
      {R"({"query":{"type":9}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto response = testutil::CallOnce(component, env.ctx, Request("stream1", "getTelemetry", c.payload));
    EXPECT_EQ(response.Status, types::CallableStatusSuccess) << response.Msg;
    EXPECT_EQ(testutil::MemberNames(response.Payload), c.topics);
  }
  EXPECT_TRUE(env.LinesWith("can't get telemetry definitions: invalid query type").empty())
      << "an invalid type lists nothing, without an error";

  const auto listing = nlohmann::json::parse(
      testutil::CallOnce(component, env.ctx, Request("stream1", "getTelemetry", R"({"query":{"type":1}})")).Payload);
  EXPECT_EQ(listing["camera/front"]["schema"], R"({"type":"object"})");
  EXPECT_EQ(listing["status"]["schema"], "not json");
  // The expected hash is built from the compacted text, not from the spaced one the endpoint
  // returned, so the listing has to compact before it hashes.
  DefaultSourceDefinition expected(R"({"type":"object"})");
  EXPECT_EQ(listing["camera/front"]["hash"], expected.CalculateHash());
  // Asserted rather than expected, since the next line reads element 0. The topic with the
  // malformed schema stays in the listing with its text unchanged, and is logged as well.
  ASSERT_FALSE(env.LinesWith("invalid JSON schema for topic").empty());
  EXPECT_EQ(env.LinesWith("invalid JSON schema for topic")[0]["topic"], "status");
}

}  // namespace
}  // namespace tarvo::embedded_types
