// A flow loader in the whole agent: a component hosting it as the flow
// engine does, the platform double subscribed to the flow's log topics
// through the telemetry sender and calling the flow's dynamic service on its
// service stream.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentkit/dependency/group/group.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/kinds/flowhost/definition.h"

namespace tarvo::kinds::flowhost {
namespace {

using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
namespace rx = ::tarvo::kinds::service_receiver::testutil;

constexpr const char* kTelemetryRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kTelemetryStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";
// Both sources are the host's address "/flowhost" followed by a topic that its Run adds. They have
// no query, as Received cuts it off before comparing.
constexpr const char* kAggregate = "/flowhost/flows/agg/logs";
constexpr const char* kInstance = "/flowhost/flows/f1/i1/logs";

// Runs the host beside a service receiver and a telemetry sender. Calls go in through the
// receiver's stream, log entries come out through the sender's, and the platform double stands at
// the far end of both.
class FlowLoaderEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start({.kinds = {Definition()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    // The identity is registered before the components that talk to the platform are pushed.
    agent_->RegisterIdentity("token-1");
    auto& platform = agent_->platform();
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", kKind}, {"enabled", true}},
                                    {{"id", "service-receiver"}, {"enabled", true}, {"settings", {{"name", "rx"}}}},
                                    {{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", platform.grpc_address()}}}}})
                    .has_value());
    // The keys are kind and name: the receiver is called "rx" by its setting, while the other two
    // carry the name of their kind.
    for (const char* key : {"flowhost:flowhost", "service-receiver:rx", "telemetry-sender:telemetry-sender"}) {
      ASSERT_TRUE(agent_->WaitForState(key, "running")) << key;
    }
    // A running component need not have connected yet, so the streams are awaited separately; the
    // heartbeat below needs the receiver's stream to travel on.
    ASSERT_TRUE(platform.WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    ASSERT_TRUE(platform.WaitForOpenStreams(rx::kRegister, 1, kTestWait));
    ASSERT_TRUE(platform.Push(rx::kRegister, rx::Heartbeat()).has_value());
  }

  // The messages the gateway received on the source (without its query).
  std::vector<marmalade::v1::TelemetryMessage> Received(const std::string& source) {
    std::vector<marmalade::v1::TelemetryMessage> out;
    for (const auto& m : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kTelemetryStream)) {
      // For example "/flowhost/flows/agg/logs?dqp=FIFO&ttl=1m" matches kAggregate once the query
      // is cut off.
      if (m.source().substr(0, m.source().find('?')) == source) {
        out.push_back(m);
      }
    }
    return out;
  }

  // Only sends the request and does not wait; Finished with the same ID gives the outcome. Each
  // call needs an ID of its own, because the double keeps the earlier messages and Finished would
  // find the old result.
  void CallFlowHost(const std::string& tx, const std::string& service) {
    auto header = rx::Header(service, rx::pb::ALL);
    // The path of project, callsign and component directs the request to this agent's host
    // component.
    header.mutable_source()->mutable_path()->set_project(AgentHarness::kProject);
    header.mutable_source()->mutable_path()->set_callsign(AgentHarness::kCallsign);
    header.mutable_source()->mutable_path()->set_component(kKind);
    ASSERT_TRUE(agent_->platform().Push(rx::kRegister, rx::Request(tx, header, "")).has_value());
  }

  // The summaries of the call once its result arrived.
  std::vector<std::string> Finished(const std::string& tx) {
    // Reads the whole stream again on each poll and leaves out heartbeats, which belong to no
    // call.
    auto sent = [&] {
      std::vector<rx::pb::ResponseChannelMessage> out;
      for (auto& m : agent_->platform().Received<rx::pb::ResponseChannelMessage>(rx::kRegister)) {
        if (!m.has_heartbeat()) {
          out.push_back(std::move(m));
        }
      }
      return rx::Summaries(out, tx);
    };
    EXPECT_TRUE(Eventually([&] {
      auto s = sent();
      // A call is over when its last summary starts with "result ", whatever the outcome, so
      // refused calls end the wait too.
      return !s.empty() && s.back().starts_with("result ");
    })) << tx;
    return sent();
  }

  // The hosting component as the registry's group of sources holds it.
  std::shared_ptr<embedded_types::DefaultSourcer> Host() {
    std::shared_ptr<embedded_types::DefaultSourcer> found;
    dependency::group::GetAll<types::Sourcer>(agent_->context())([&](const std::shared_ptr<types::Sourcer>& s) {
      // The match is by root name; the cast gives null if that source is not a DefaultSourcer.
      if (s->Root() == kKind) {
        found = std::dynamic_pointer_cast<embedded_types::DefaultSourcer>(s);
        return false;
      }
      return true;
    });
    return found;
  }

  std::unique_ptr<AgentHarness> agent_;
};

// Follows one flow through "act", "report" and "withdraw", checking after each what the platform
// can see and call.
TEST_F(FlowLoaderEndToEnd, EntriesReachThePlatformAndTheFlowsServiceAndTopicComeAndGo) {
  auto& platform = agent_->platform();
  ASSERT_TRUE(platform
                  .PushTelemetryConfig("subscribe", {std::string(kAggregate) + "?dqp=FIFO&ttl=1m",
                                                     std::string(kInstance) + "?dqp=FIFO&ttl=1m"})
                  .has_value());
  // The sender subscribes the component to both topics.
  ASSERT_TRUE(Eventually([&] {
    auto host = Host();
    // Both topics are checked, since each is subscribed on its own.
    return host != nullptr && host->CheckForTopicSubscribers("flows/agg/logs") &&
           host->CheckForTopicSubscribers("flows/f1/i1/logs");
  }));

  // The flow logs only now, when both topics have a subscriber to receive the entries.
  CallFlowHost("act-1", "act");
  EXPECT_EQ(Finished("act-1").back(), "result COMPLETE_SUCCESS");
  // The result of "act" and the log entries travel on different streams, so a successful call does
  // not mean that the entries have arrived.
  ASSERT_TRUE(Eventually([&] { return Received(kInstance).size() >= 3 && Received(kAggregate).size() >= 3; }))
      << Received(kInstance).size() << " " << Received(kAggregate).size();

  const auto instance = Received(kInstance);
  const auto aggregate = Received(kAggregate);
  std::vector<std::string> kinds;
  // Entry i of one topic is compared with entry i of the other, which relies on both topics
  // delivering the three lines in the order they were logged.
  for (std::size_t i = 0; i < 3; ++i) {
    const json entry = json::parse(instance[i].payload());
    kinds.push_back(entry.at("kind").get<std::string>());
    EXPECT_EQ(entry.at("id"), "<loader>");
    // The three lines were logged with info and carry level 4; the runtime's debug entry in the
    // next test carries 2.
    EXPECT_EQ(entry.at("level"), 4);
    EXPECT_EQ(instance[i].meta().at("flow.id"), "f1");
    EXPECT_EQ(instance[i].meta().at("flow.instanceid"), "i1");
    // The aggregate topic puts each entry into a container with the flow and instance IDs, so its
    // content sits one level deeper, under "entry".
    const json container = json::parse(aggregate[i].payload());
    EXPECT_EQ(container.at("id"), "f1");
    EXPECT_EQ(container.at("instance_id"), "i1");
    EXPECT_EQ(container.at("entry").at("kind"), entry.at("kind"));
    EXPECT_EQ(aggregate[i].meta().at("flow.instanceid"), "i1");
  }
  // The plain sentence stays a log entry, while the two lines of JSON text are recognised as
  // markers.
  EXPECT_EQ(kinds, (std::vector<std::string>{"logEntry", "marker", "marker"}));
  const json marker = json::parse(instance[1].payload()).at("content");
  EXPECT_EQ(marker.at("settings").at("color"), "red");
  // The 7 comes from the JSON text of the line, and the step 2 below from the fields logged along
  // with it.
  EXPECT_EQ(marker.at("transform").at("tim"), 7);
  EXPECT_EQ(marker.at("fields").at("step"), 2);
  // The bare transform had "parent" at its top level; in the entry it is found under "transform",
  // like that of a full marker.
  EXPECT_EQ(json::parse(instance[2].payload()).at("content").at("transform").at("parent"), "map");
  EXPECT_EQ(json::parse(instance[0].payload()).at("content").at("message"), "flow says hello");

  // The flow's topic and dynamic service are on the host.
  EXPECT_EQ(agent_->SourceDefinitions(kKind).count("flows/f1/i1/output/temperature"), 1U);
  // The host's Run does not add "report" itself, so this call succeeds only because "act" had the
  // loader advertise it.
  CallFlowHost("report-1", "report");
  EXPECT_EQ(Finished("report-1").back(), "result COMPLETE_SUCCESS");

  // Withdrawn: the topic is gone and the platform's call finds no service.
  CallFlowHost("withdraw-1", "withdraw");
  EXPECT_EQ(Finished("withdraw-1").back(), "result COMPLETE_SUCCESS");
  // No polling is needed: the handler removes the topics before it sends its answer, and that
  // answer has been received.
  EXPECT_EQ(agent_->SourceDefinitions(kKind).count("flows/f1/i1/output/temperature"), 0U);
  CallFlowHost("report-2", "report");
  const auto refused = Finished("report-2");
  // The call still gets a result, but not a successful one, and its text names the service that
  // was asked for.
  EXPECT_NE(refused.back(), "result COMPLETE_SUCCESS");
  EXPECT_NE(refused.back().find("report"), std::string::npos) << refused.back();
}

// Covers the native entries: first a correct call whose values are logged by the flow, then a
// wrong one that the runtime itself logs.
TEST_F(FlowLoaderEndToEnd, NativeEntriesReadTheAgentsIdentityAndAFailedCallLeavesDebugEntries) {
  auto& platform = agent_->platform();
  // Only the instance topic is subscribed, as this test does not look at the aggregate one.
  ASSERT_TRUE(platform.PushTelemetryConfig("subscribe", {std::string(kInstance) + "?dqp=FIFO&ttl=1m"}).has_value());
  ASSERT_TRUE(Eventually([&] {
    auto host = Host();
    return host != nullptr && host->CheckForTopicSubscribers("flows/f1/i1/logs");
  }));

  CallFlowHost("identity-1", "identity");
  EXPECT_EQ(Finished("identity-1").back(), "result COMPLETE_SUCCESS");
  // Searches everything received so far, so it can be polled until an entry turns up and then
  // called again to read it.
  auto entriesWith = [&](const std::string& message) {
    std::vector<json> found;
    for (const auto& m : Received(kInstance)) {
      const json entry = json::parse(m.payload());
      // Entries without a "message" count as an empty one and are passed over instead of throwing.
      if (entry.at("content").value("message", "") == message) {
        found.push_back(entry);
      }
    }
    return found;
  };
  ASSERT_TRUE(Eventually([&] { return !entriesWith("identity").empty(); }));
  const json identity = entriesWith("identity").at(0).at("content").at("fields");
  // The flow is not given these values by the test: they have to come from the agent's identity
  // through the native entries.
  EXPECT_EQ(identity.at("callsign"), AgentHarness::kCallsign);
  EXPECT_EQ(identity.at("project"), AgentHarness::kProject);

  // A call with an argument the entry does not take fails, and the
  // runtime's line about it reaches the platform as a debug entry.
  CallFlowHost("misused-1", "identity-misused");
  const auto misused = Finished("misused-1");
  EXPECT_NE(misused.back(), "result COMPLETE_SUCCESS");
  const std::string refusal = "number of inputs doesn't match the number of inputs for signature";
  // The refused call's result may arrive before the debug entry, so the entry is awaited on its
  // own.
  ASSERT_TRUE(Eventually([&] { return !entriesWith(refusal).empty(); }));
  const json entry = entriesWith(refusal).at(0);
  // The entry names the native runtime as its file and ID, unlike the flow's own lines, whose ID
  // is "<loader>".
  EXPECT_EQ(entry.at("file"), "<native_runtime>");
  EXPECT_EQ(entry.at("id"), "<native_runtime>");
  EXPECT_EQ(entry.at("level"), 2);
  // The service passes a single "x", yet 2 inputs are counted against 1 in the signature, so the
  // count includes one input beyond those the flow gives.
  EXPECT_EQ(entry.at("content").at("fields").at("inputs"), 2);
  EXPECT_EQ(entry.at("content").at("fields").at("sig-types"), 1);
}

}  // namespace
}  // namespace tarvo::kinds::flowhost
