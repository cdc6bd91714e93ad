// The "http" component's lifecycle: a refused configuration leaves it
// unconfigured with the sources read before the fault, subscriptions refused
// while not running and to an undefined source, and the stop rules.
#include "internal/components/int/http/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/mutex.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "internal/shared/http/test_server.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::http {
namespace {

using nlohmann::json;

types::v1::ComponentConfig Config(json settings) {
  types::v1::ComponentConfig config;
  config.ID = kKind;
  config.Settings = std::make_shared<const json>(std::move(settings));
  return config;
}

json Source() { return {{"address", "http://127.0.0.1:1/x"}, {"interval", 60000}}; }

TEST(HttpComponent, ARefusedConfigurationKeepsEarlierSourcesAndCannotStart) {
  C c;
  c.SetLog(logging::Nop());
  ASSERT_TRUE(c.SetConfig(Config({{"sources", {{"a", Source()}}}})).has_value());
  auto refused = c.SetConfig(Config({{"sources", {{"b", Source()}, {"c", json{{"address", 1}}}}}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().what().find("source 'address' property should be string"), std::string::npos)
      << refused.error().what();
  EXPECT_EQ(c.Sources().size(), 2u);  // "a" from before, "b" read before the fault
  auto start = c.Start(Context::Background());
  ASSERT_FALSE(start.has_value());
  EXPECT_NE(start.error().what().find("attempted to start component without configuration loaded"), std::string::npos)
      << start.error().what();
  EXPECT_EQ(c.State(), types::v1::ComponentFailed);
}

TEST(HttpComponent, SubscriptionsOnlyWhileRunningAndToDefinedSources) {
  C c;
  c.SetLog(logging::Nop());
  ASSERT_TRUE(c.SetConfig(Config({{"name", "web"}, {"sources", {{"temp", Source()}}}})).has_value());
  auto early = c.Subscribe("temp");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().what(), "can't subscribe; component not started: http");

  ASSERT_TRUE(c.Start(Context::Background()).has_value());
  EXPECT_EQ(c.State(), types::v1::ComponentStarted);
  EXPECT_FALSE(c.Start(Context::Background()).has_value());  // already running
  auto unknown = c.Subscribe("nope?int=5");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "can't subscribe; no such source: nope?int=5");
  // A subscription that takes needs the agent's registry: the end-to-end
  // test makes them.

  ASSERT_TRUE(c.Stop().has_value());
  EXPECT_EQ(c.State(), types::v1::ComponentStopped);
  EXPECT_EQ(c.GetSourceDefinition("temp"), nullptr);
  auto again = c.Stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().what().find("attempted to stop component which is not started"), std::string::npos)
      << again.error().what();
}

// "makeRequest" as the platform reads it: its two documents as written, and
// a payload refused in the same words for a call and for a control message,
// each under its own preface.
TEST(HttpComponent, MakeRequestPublishesItsDocumentsAndRefusesAsTheControlPathDoes) {
  C c;
  c.SetLog(logging::Nop());
  ASSERT_TRUE(c.SetConfig(Config({{"name", "web"}})).has_value());
  ASSERT_TRUE(c.Start(Context::Background()).has_value());
  const auto definition = c.GetCallableDefinition("makeRequest");
  ASSERT_TRUE(definition.has_value());
  EXPECT_EQ((*definition)->Schema.RequestSchema,
            R"({"$id":"/web/makeRequest","$schema":"https://json-schema.org/draft-07/schema#","type":"object",)"
            R"("properties":{"address":{"type":"string"},"method":{"type":"string"},"body":{"type":"string"},)"
            R"("headers":{"type":"object"},"timeout":{"type":"integer"},"destinationFile":{"type":"string"}}})");
  EXPECT_EQ((*definition)->Schema.ResponseSchema,
            R"({"$id":"/web/makeRequest","$schema":"https://json-schema.org/draft-07/schema#","type":"object",)"
            R"("properties":{}})");

  struct Case {
    std::string payload;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {R"({"Address":"http://h","SKIPVERIFYTLS":1})",
       "could not unmarshal control payload to http request: cannot unmarshal number into field SKIPVERIFYTLS of type "
       "bool"},
      {R"({"headers":{}})", "could not create request - address must be provided"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.payload);
    const types::CallableResponse called = embedded_types::testutil::CallOnce(
        c, Context::Background(), embedded_types::testutil::Request("web", "makeRequest", k.payload));
    EXPECT_EQ(called.Status, types::CallableStatusFailed);
    EXPECT_EQ(called.Msg, "unable to parse request payload; err: " + k.refusal);
    types::ControlAck acked;
    (void)c.HandleControl(
        types::NewControlMessageAtTimeFromTopic(k.payload, {}, {}, "robot.p/web/anything", "tx-1"),
        [&](const types::ControlAck* ack) {
          acked = *ack;
          return Status(Ok());
        });
    EXPECT_FALSE(acked.Success);
    EXPECT_EQ(acked.Message, "HTTP request not sent, could not parse payload: " + k.refusal);
    EXPECT_EQ(acked.Stage, "final");
  }
  ASSERT_TRUE(c.Stop().has_value());
}

// A device whose answers take 300 ms, counting the requests under way.
class SlowDevice {
 public:
  SlowDevice() {
    server_.server().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      {
        const core::MutexLock lock(mu_);
        ++hits_;
        ++in_flight_;
        most_ = std::max(most_, in_flight_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      {
        const core::MutexLock lock(mu_);
        --in_flight_;
      }
      res.set_content("ok", "text/plain");
    });
    server_.Start();
  }
  std::string url() { return server_.url("/slow"); }
  int hits() {
    const core::MutexLock lock(mu_);
    return hits_;
  }
  int in_flight() {
    const core::MutexLock lock(mu_);
    return in_flight_;
  }
  int most() {
    const core::MutexLock lock(mu_);
    return most_;
  }

 private:
  ::tarvo::http::testing::TestServer server_;
  core::Mutex mu_;
  int hits_ TARVO_GUARDED_BY(mu_) = 0;
  int in_flight_ TARVO_GUARDED_BY(mu_) = 0;
  int most_ TARVO_GUARDED_BY(mu_) = 0;
};

std::size_t PollThreads() {
  return ::tarvo::testing::ThreadsNamed([](std::string_view name) { return name == "http-poll"; });
}

TEST(HttpComponent, PassesNeverOverlapAndStopWaitsForTheOneUnderWay) {
  SlowDevice device;
  embedded_types::testutil::ComponentContext env{"http", "web"};
  C c;
  embedded_types::InitEmbeddedTypes(c, env.ctx);
  ASSERT_TRUE(c.SetConfig(Config({{"name", "web"}, {"sources", {{"slow", {{"address", device.url()}, {"interval", 20}}}}}}))
                  .has_value());
  ASSERT_TRUE(c.Start(env.ctx).has_value());
  // Idle while nobody subscribes: no request and no pass task.
  EXPECT_EQ(PollThreads(), 0u);
  ASSERT_TRUE(c.Subscribe("slow?int=0").has_value());
  // Ticks come every 20 ms while each pass takes 300 ms: the kept tick starts
  // the next request as the last ends, one at a time.
  ASSERT_TRUE(::tarvo::testing::Eventually([&] { return device.hits() >= 3; }, ::tarvo::testing::kTestWait));
  EXPECT_EQ(device.most(), 1);
  ASSERT_TRUE(::tarvo::testing::Eventually([&] { return device.in_flight() == 1; }, ::tarvo::testing::kTestWait));
  EXPECT_EQ(PollThreads(), 1u);  // the pass's task, and only while it runs
  ASSERT_TRUE(c.Stop().has_value());
  EXPECT_EQ(device.in_flight(), 0);  // Stop waited for the request under way
  EXPECT_EQ(PollThreads(), 0u);
  EXPECT_EQ(c.GetSourceDefinition("slow"), nullptr);
}

}  // namespace
}  // namespace tarvo::kinds::http
