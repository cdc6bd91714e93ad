// The files kind in the agent's own wiring: settings pushed as the platform
// pushes them, services called through the inward service router, telemetry
// taken from the inward telemetry router, a stand-in for the cloud-storage
// transfer component and the map stand-in's position service.
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib/auth/auth.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "corelib-shared/files/files.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/control_json.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/components/component-manager/factory/factory.h"
#include "internal/components/int/files/component.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "testing/agent_harness.h"
#include "testing/kinds/map-standin/component.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::files {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;

// What the transfer stand-in was asked, by service path.
struct Recorded {
  std::string service;
  std::string payload;
  std::string tx;
  std::map<std::string, std::string> meta;
};
core::Mutex recordedMu;
std::vector<Recorded> recorded TARVO_GUARDED_BY(recordedMu);

types::CallableResponse Response(types::CallableResultStatus status, std::string msg, std::string payload,
                                 std::string tx, std::map<std::string, std::string> meta = {}) {
  types::CallableResponse r;
  r.Status = status;
  r.Msg = std::move(msg);
  r.Payload = std::move(payload);
  r.TxID = std::move(tx);
  r.Meta = std::move(meta);
  r.Created = time::Now();
  return r;
}

std::vector<Recorded> Calls() {
  const core::MutexLock lock(recordedMu);
  return recorded;
}

// The cloud-storage transfer component as the files component sees it: the
// four transfer services, each answering a progress and a final response
// under its own ids, and the two progress topics, published on request.
class TransferDouble final : public types::Component, public embedded_types::DefaultSourcer {
 public:
  ~TransferDouble() override { StopCalls(); }
  Status Run(const Context& ctx) override {
    BootstrapCallableServiceDefinitions();
    BootstrapSourcerServiceDefinitions();
    for (const char* path : {"transfers/downloads/start", "transfers/uploads/start", "transfers/downloads/stop",
                             "transfers/uploads/stop"}) {
      AddCallableDefinition(path, Answering(path));
    }
    AddCallableDefinition("publish", Publishing());
    AddSourceDefinition("transfers/downloads", R"({"type":"object"})");
    AddSourceDefinition("transfers/uploads", R"({"type":"object"})");
    ctx.wait();
    return ctx.status();
  }
  Status Subscribe(const std::string& source) override {
    AddSubscriber(source);
    return Ok();
  }
  void Unsubscribe(const std::string& source) override { RemoveSubscriber(source); }

 private:
  static types::CallableImp Answering(std::string path) {
    auto definition = std::make_shared<types::CallableDefinition>();
    definition->Schema = {R"({"type":"object"})", R"({"type":"object"})"};
    return {definition, [path](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                               types::CallableResponseQueue responses) {
              {
                const core::MutexLock lock(recordedMu);
                recorded.push_back({path, request->Payload(), request->TxID(), request->Meta()});
              }
              (void)responses->send(
                  ctx, Response(types::CallableStatusProgress, "working...", "", "double-progress", {{"step", "1"}}));
              (void)responses->send(ctx, Response(types::CallableStatusSuccess, "", R"({"ok":true})", "double-final"));
              responses->close();
            }};
  }
  types::CallableImp Publishing() {
    auto definition = std::make_shared<types::CallableDefinition>();
    definition->Schema = {R"({"type":"object"})", R"({"type":"object"})"};
    return {definition, [this](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                               types::CallableResponseQueue responses) {
              const json body = json::parse(request->Payload());
              SendTelemetryMessage(body.at("topic"), types::NewTelemetryMessage(types::NewValuePayload(body.at("value"))));
              (void)responses->send(ctx, Response(types::CallableStatusSuccess, "", "", request->TxID()));
              responses->close();
            }};
  }
};

factory::DefinitionPtr TransferDoubleKind() {
  return factory::BaseDefinition("transfer-double", [](const Context&) -> Result<factory::ComponentPtr> {
    return std::make_shared<TransferDouble>();
  });
}

class FilesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      const core::MutexLock lock(recordedMu);
      recorded.clear();
    }
    auto started = AgentHarness::Start({.kinds = {TransferDoubleKind(), kinds::map_standin::Definition()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
  }
  void TearDown() override {
    if (agent_ != nullptr) {
      dependency::Get<types::InwardTelemetryRouter>(agent_->context())->UnsubscribeAll("viewer");
    }
  }

  void Boot(json files_settings, const std::string& files_key = "files:files", json extra = json::array()) {
    json items = {{{"id", "files"}, {"enabled", true}, {"settings", files_settings}},
                  {{"id", "transfer-double"}, {"enabled", true}, {"settings", {{"name", "files-transfer-gcs"}}}},
                  {{"id", "map-standin"}, {"enabled", true}, {"settings", {{"name", "map"}}}}};
    for (auto& item : extra) {
      items.push_back(std::move(item));
    }
    ASSERT_TRUE(agent_->PushSettings(items).has_value());
    ASSERT_TRUE(agent_->WaitForState(files_key, "running"));
    ASSERT_TRUE(agent_->WaitForState("transfer-double:files-transfer-gcs", "running"));
    ASSERT_TRUE(agent_->WaitForState("map-standin:map", "running"));
    // The position service is added once the double runs: a write tags its
    // file only when the service answers.
    ASSERT_TRUE(agent_->WaitForState("service-router-out:service-router-out", "running"));
    ASSERT_TRUE(Eventually([&] {
      auto position = agent_->Call("map", "position/get", "null");
      return position && !position->empty() && position->back().Status == types::CallableStatusSuccess;
    }));
    // An instance runs once its Start has begun: wait for what Start ends with.
    const std::string instance = files_key.substr(files_key.find(':') + 1);
    ASSERT_TRUE(Eventually([&] {
      auto component = Component(instance);
      return component != nullptr && component->GetSourceDefinition("transfers/uploads") != nullptr;
    }));
  }

  // Calls a service as the inward service router is called for a call from
  // the platform, and gathers every response.
  std::vector<types::CallableResponse> Route(const std::string& local, std::string payload,
                                             std::map<std::string, std::string> meta = {}) {
    const Context& ctx = agent_->context();
    auto endpoint = dependency::Get<types::TarvoURIBuilder>(ctx)->FromLocal(local);
    EXPECT_TRUE(endpoint.has_value());
    auto request = std::make_shared<types::DefaultCallableRequest>(
        std::make_shared<types::TarvoURI>(std::move(*endpoint)), std::move(payload), "caller-tx", std::move(meta),
        time::Now());
    auto [call, end] = WithTimeout(ctx, tarvo::testing::kTestWait);
    auto queue = dependency::Get<types::InwardServiceRouter>(ctx)->RouteInward(call, request);
    std::vector<types::CallableResponse> responses;
    if (!queue) {
      ADD_FAILURE() << queue.error().what();
      return responses;
    }
    while (auto response = (*queue)->receive(call)) {
      responses.push_back(std::move(*response));
    }
    EXPECT_FALSE(call.done()) << "the call did not end in time";
    end();
    return responses;
  }

  // Every message of a local topic from now on.
  struct Inbox {
    core::Mutex mu;
    std::vector<types::TelemetryMessagePtr> messages TARVO_GUARDED_BY(mu);
    std::size_t size() {
      const core::MutexLock lock(mu);
      return messages.size();
    }
    types::TelemetryMessagePtr at(std::size_t i) {
      const core::MutexLock lock(mu);
      return messages.at(i);
    }
  };
  std::shared_ptr<Inbox> Watch(const std::string& local) {
    auto inbox = std::make_shared<Inbox>();
    const Context& ctx = agent_->context();
    auto uri = dependency::Get<types::TarvoURIBuilder>(ctx)->FromLocal(local);
    EXPECT_TRUE(uri.has_value());
    EXPECT_TRUE(dependency::Get<types::InwardTelemetryRouter>(ctx)
                    ->Subscribe(ctx, "viewer", *uri,
                                [inbox](types::TelemetryMessagePtr m) {
                                  const core::MutexLock lock(inbox->mu);
                                  inbox->messages.push_back(std::move(m));
                                })
                    .has_value());
    return inbox;
  }

  std::shared_ptr<C> Component(const std::string& instance) {
    std::shared_ptr<C> found;
    dependency::group::GetAll<types::Sourcer>(agent_->context())([&](const std::shared_ptr<types::Sourcer>& member) {
      if (member->Root() == instance) {
        found = std::dynamic_pointer_cast<C>(member);
      }
      return found == nullptr;
    });
    return found;
  }

  std::unique_ptr<AgentHarness> agent_;
};

// The robot identity the telemetry sender's stream asks for.
class HarnessAuther final : public auth::Auther {
 public:
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return id_; }
  void RefreshTokenCB(auth::TokenRefresher) override {}

 private:
  std::shared_ptr<auth::RobotIdentity> id_ =
      auth::NewRobotIdentity(AgentHarness::kCallsign, AgentHarness::kProject, "", "token-1", "");
};

json Value(const types::TelemetryMessagePtr& message) {
  auto value = message->Payload()->Value();
  return value ? std::get<json>(**value) : json();
}

TEST_F(FilesEndToEnd, TransferServicesAreForwardedAndTheirAnswersRelayedUnchanged) {
  Boot(json::object());
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"transfers/downloads/start", "transfers/downloads/start"},
      {"transfers/uploads/start", "transfers/uploads/start"},
      {"transfers/downloads/stop", "transfers/downloads/stop"},
      {"transfers/uploads/stop", "transfers/uploads/stop"},
  };
  const std::string payload = R"({ "id" : "t-1", "params": {"Bucket":"b", "n": 1.50} })";
  // The double's services are routable once the outward router has read
  // them, which a loaded machine may not have done when the double runs.
  ASSERT_TRUE(Eventually([&] { return Route("/files/transfers/uploads/stop", R"({"id":"probe"})").size() == 2; }));
  const std::size_t probes = Calls().size();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto& [service, target] = routes[i];
    SCOPED_TRACE(service);
    const auto responses = Route("/files/" + service, payload, {{"custom", "1"}});
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].Status, types::CallableStatusProgress);
    EXPECT_EQ(responses[0].TxID, "double-progress");
    EXPECT_EQ(responses[0].Msg, "working...");
    EXPECT_EQ(responses[0].Meta.at("step"), "1");
    EXPECT_EQ(responses[1].Status, types::CallableStatusSuccess);
    EXPECT_EQ(responses[1].TxID, "double-final");
    EXPECT_EQ(responses[1].Payload, R"({"ok":true})");

    const auto calls = Calls();
    ASSERT_EQ(calls.size(), probes + i + 1);
    EXPECT_EQ(calls.back().service, target);
    EXPECT_EQ(calls.back().payload, payload) << "byte for byte";
    EXPECT_TRUE(std::regex_match(calls.back().tx, uuid)) << calls.back().tx;
    EXPECT_EQ(calls.back().meta.at("custom"), "1");
  }
  EXPECT_NE(Calls()[probes].tx, Calls()[probes + 1].tx) << "a new transaction id per forwarded call";
}

TEST_F(FilesEndToEnd, AnUnreachableTargetGivesOneFailedResponseUnderTheCallersId) {
  Boot({{"uploader", {{"start", "/nobody/start"}, {"stop", "/nobody/stop"}, {"monitor", "/nobody/progress"}}}});
  const auto responses = Route("/files/transfers/uploads/stop", R"({"id":"t-1"})");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Status, types::CallableStatusFailed);
  EXPECT_EQ(responses[0].TxID, "caller-tx");
  EXPECT_FALSE(responses[0].Msg.empty());
  EXPECT_TRUE(Calls().empty());
  // The download side still reaches its default target (once the target's
  // run has defined its services: it reports running a little before).
  EXPECT_TRUE(Eventually([&] { return Route("/files/transfers/downloads/stop", R"({"id":"t-1"})").size() == 2u; }));
}

TEST_F(FilesEndToEnd, ProgressTopicsArePublishedAgainUnderTheComponentsName) {
  // Asked for before the component runs: the subscription waits for the
  // topic and is made at the component once it is defined.
  ASSERT_TRUE(agent_->PushSettings(json::array(), "0").has_value());
  ASSERT_TRUE(agent_->WaitForState("subscription-manager:subscription-manager", "running"));
  ASSERT_TRUE(agent_->WaitForState("telemetry-router-in:telemetry-router-in", "running"));
  auto uploads = Watch("/files/transfers/uploads");
  Boot(json::object());
  const json progress = {{"t-1",
                          {{"completed", 0.5}, {"speed", 10}, {"bytesTotal", 100}, {"bytesCompleted", 50},
                           {"bytesRemaining", 50}, {"startTime", 1}, {"elapsedDuration", 2},
                           {"remainingDuration", 3}, {"path", "/data/x"}}}};
  // The subscriptions complete in the background: publish until one arrives.
  ASSERT_TRUE(Eventually([&] {
    (void)agent_->Call("files-transfer-gcs", "publish", json{{"topic", "transfers/uploads"}, {"value", progress}}.dump());
    return uploads->size() > 0;
  }));
  EXPECT_EQ(Value(uploads->at(0)), progress);
}

TEST_F(FilesEndToEnd, SubscriptionsNeedADefinedTopicAndSchemasCarryTheInstanceName) {
  Boot({{"name", "myfiles"}}, "files:myfiles");
  auto component = Component("myfiles");
  ASSERT_NE(component, nullptr);
  auto copy = component->GetCallableDefinition("ops/copy");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(json::parse((*copy)->Schema.RequestSchema).at("$id"), "/myfiles/ops/copy");
  EXPECT_EQ(json::parse((*copy)->Schema.ResponseSchema).at("$id"), "/myfiles/ops/copy");

  ASSERT_TRUE(component->Subscribe("transfers/downloads?int=1s").has_value());
  EXPECT_TRUE(component->CheckSubscriber("transfers/downloads?int=1s"));
  auto missing = component->Subscribe("monitoring/changes/tmp/x?int=1s");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "cant subscribe, no such source monitoring/changes/tmp/x?int=1s");

  // Stopped, the component takes no subscriptions and has no topics left.
  ASSERT_TRUE(agent_->PushSettings(json::array(), "2").has_value());
  ASSERT_TRUE(agent_->WaitForGone("files:myfiles"));
  ASSERT_TRUE(Eventually([&] { return component->State() == types::v1::ComponentStopped; }));
  auto stopped = component->Subscribe("transfers/downloads");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().what(), "can't subscribe; component not started: files");
  EXPECT_EQ(component->GetSourceDefinition("transfers/downloads"), nullptr);
}

TEST_F(FilesEndToEnd, AMonitoringRegistrationOutlivesTheCallThatMadeIt) {
  Boot(json::object());
  tarvo::testing::TempDir dir;
  auto status = Watch("/files/monitoring/status");
  // The id "files" is an operator's id like any other.
  auto started = agent_->Call("files", "monitoring/start",
                              json{{"id", "files"}, {"paths", {dir.path()}}, {"content", true}}.dump());
  ASSERT_TRUE(started.has_value()) << started.error().what();
  ASSERT_EQ(started->size(), 1u);
  EXPECT_EQ(started->at(0).Status, types::CallableStatusSuccess);
  EXPECT_EQ(started->at(0).Payload, "");
  const json watching = {{"processes", {{"files", {{"paths", {{dir.path(), true}}}}}}}};
  const auto watched_in = [&](std::size_t from) {
    for (std::size_t i = from; i < status->size(); ++i) {
      if (Value(status->at(i)) == watching) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return watched_in(0); }));
  const std::size_t seen = status->size();
  ASSERT_TRUE(Eventually([&] { return status->size() > seen + 1; }));
  EXPECT_TRUE(watched_in(seen + 1)) << "still watched seconds after the call ended";

  // A change of a file: its topic has no leading "/", "files.path" keeps it.
  const std::string file = dir / "a.txt";
  auto changes = Watch("/files/monitoring/changes/" + file.substr(1));
  int n = 0;
  ASSERT_TRUE(Eventually([&] {
    // Written whole under a hidden name and moved into place, so that the
    // content read for the change is never a half-written file.
    tarvo::testing::WriteFile(dir / ".a.txt", "v" + std::to_string(++n));
    std::filesystem::rename(dir / ".a.txt", file);
    return changes->size() > 0;
  }));
  const auto first = changes->at(0);
  EXPECT_EQ(first->Meta().at("files.path"), file);
  EXPECT_EQ(first->Meta().at("files.is_dir"), "false");
  EXPECT_NE(first->Meta().at("files.modified_time"), "0");
  const std::string content = Value(first).get<std::string>();
  auto bytes = types::internal::DecodeBase64(content);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->starts_with("v")) << *bytes;
  const auto sources = agent_->SourceDefinitions("files");
  EXPECT_TRUE(sources.contains("monitoring/changes/" + file.substr(1)));

  // Removed: no content, and the topic's definition goes. A write still
  // pending when the file goes is joined to the removal ("WRITE|REMOVE").
  std::filesystem::remove(file);
  ASSERT_TRUE(Eventually([&] {
    const auto last = changes->at(changes->size() - 1);
    return last->Meta().at("files.operation").find("REMOVE") != std::string::npos;
  }));
  EXPECT_EQ(Value(changes->at(changes->size() - 1)), "");
  EXPECT_TRUE(Eventually(
      [&] { return !agent_->SourceDefinitions("files").contains("monitoring/changes/" + file.substr(1)); }));

  ASSERT_TRUE(agent_->Call("files", "monitoring/stop", R"({"id":"files"})").has_value());
  const std::size_t before_stop = status->size();
  ASSERT_TRUE(Eventually([&] {
    return status->size() > before_stop && Value(status->at(status->size() - 1)) == json{{"processes", json::object()}};
  }));
}

TEST_F(FilesEndToEnd, FileOperationsAnswerThroughTheServicesAndTagPositions) {
  Boot(json::object());
  tarvo::testing::TempDir dir;
  const std::string file = dir / "note.txt";
  auto written = agent_->Call("files", "ops/write", json{{"path", file}, {"content", "aGVsbG8="}}.dump());
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->size(), 1u);
  EXPECT_EQ(written->at(0).Status, types::CallableStatusSuccess) << written->at(0).Msg;
  EXPECT_EQ(written->at(0).TxID, "harness-call");

  auto read = agent_->Call("files", "ops/read", json{{"path", file}}.dump());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->at(0).Payload, R"("aGVsbG8=")");

  auto listed = agent_->Call("files", "ops/list", json{{"source", dir.path()}}.dump());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(json::parse(listed->at(0).Payload).size(), 1u);
  EXPECT_EQ(json::parse(listed->at(0).Payload)[0].at("name"), "note.txt");

  auto failed = agent_->Call("files", "ops/list", json{{"source", file}}.dump());
  ASSERT_TRUE(failed.has_value());
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ(failed->at(0).Status, types::CallableStatusFailed);
  EXPECT_EQ(failed->at(0).Msg, "path input is not a directory");

  if (const int err = tarvo::testing::UserAttributeSupport(dir.path()); err != 0) {
    GTEST_SKIP() << "the file system of " << dir.path() << " refuses user extended attributes: "
                 << std::strerror(err);
  }
  const auto attributes = tarvo::files::ExtendedAttributeList(file);
  ASSERT_TRUE(attributes.status.has_value());
  EXPECT_EQ(attributes.values.at("frame-id"), "odom");
  EXPECT_EQ(attributes.values.at("x"), "1");
  EXPECT_EQ(attributes.values.at("y"), "2");
  EXPECT_EQ(attributes.values.at("z"), "0.5");
  EXPECT_EQ(attributes.values.at("qw"), "1");
  EXPECT_TRUE(attributes.values.contains("timestamp"));
  auto listed_attributes = agent_->Call("files", "attributes/list", json{{"path", file}}.dump());
  ASSERT_TRUE(listed_attributes.has_value());
  EXPECT_EQ(json::parse(listed_attributes->at(0).Payload).at("frame-id"), "odom");
}

TEST_F(FilesEndToEnd, MonitoringTelemetryReachesThePlatformsGateway) {
  constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
  constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";
  registry::Register(agent_->context(), std::shared_ptr<auth::Auther>(std::make_shared<HarnessAuther>()));
  Boot(json::object(), "files:files",
       {{{"id", "telemetry-sender"},
         {"enabled", true},
         {"settings", {{"address", agent_->platform().grpc_address()}, {"brokerHeartbeatTimeout", "10s"}}}}});
  ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
  ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, tarvo::testing::kTestWait));
  tarvo::testing::TempDir dir;
  ASSERT_TRUE(agent_->Call("files", "monitoring/start", json{{"id", "ops"}, {"paths", {dir.path()}}}.dump()));

  // The platform subscribes to the status topic as it does for any topic.
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("noop").has_value());
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/files/monitoring/status?dqp=FIFO&ttl=1m"}).has_value());
  ASSERT_TRUE(agent_->platform().WaitForReceived(kStream, 1, tarvo::testing::kTestWait));
  const auto received = agent_->platform().Received<marmalade::v1::TelemetryMessage>(kStream);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].source(), "/files/monitoring/status?dqp=FIFO&ttl=1m");
  EXPECT_EQ(json::parse(received[0].payload()),
            (json{{"processes", {{"ops", {{"paths", {{dir.path(), false}}}}}}}}));
}

}  // namespace
}  // namespace tarvo::kinds::files
