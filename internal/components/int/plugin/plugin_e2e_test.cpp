// "plugin" end to end on the agent harness: the component manager runs the
// test plug-in (testing/plugin) through the kind, the platform double
// subscribes to its source and receives what it routes, its callable and
// its acknowledged control messages answer through the agent, its log
// records and console lines reach the agent's log, a plug-in killed from
// outside is started again and configured again, and a stopped plug-in
// leaves no process, thread or descriptor behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/channel.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/components/int/plugin/component.h"
#include "internal/shared/process/process_testing.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/peer_cache.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::plugin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";

std::size_t LinesIn(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
  }
  return n;
}

class PluginEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetRootLogLevel(5);
    auto started = AgentHarness::Start({.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(1s)}});
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    record_ = dir_.path() + "/starts";
  }
  void TearDown() override {
    agent_.reset();
    logging::SetRootLogLevel(4);
  }

  // A plug-in item of the name with the mode and the settings given.
  json Item(const std::string& name, const std::string& mode = "", json extra = json::object()) {
    json settings = {{"plugin", TARVO_TEST_PLUGIN_PROGRAM},
                     {"name", name},
                     {"envVariables", {{"TEST_PLUGIN_MODE", mode}, {"TEST_PLUGIN_RECORD", record_}}}};
    settings.update(extra);
    return {{"id", "plugin"}, {"enabled", true}, {"settings", settings}};
  }
  void Push(std::vector<json> plugins) {
    json items = json::array({{{"id", "telemetry-sender"},
                               {"enabled", true},
                               {"settings", {{"address", agent_->platform().grpc_address()}}}}});
    for (auto& p : plugins) {
      items.push_back(std::move(p));
    }
    ASSERT_TRUE(agent_->PushSettings(items, std::to_string(++version_)).has_value());
  }
  std::shared_ptr<C> Find(const std::string& name) {
    return tarvo::testing::FindInstance<C>(agent_->context(), name);
  }
  bool Started(const std::string& name) {
    auto c = Find(name);
    return c != nullptr && c->State() == types::v1::ComponentStarted;
  }
  pid_t Pid(const std::string& name) {
    auto c = Find(name);
    auto host = c != nullptr ? c->Host() : nullptr;
    return host != nullptr ? host->Pid() : -1;
  }

  tarvo::testing::TempDir dir_;
  std::string record_;
  std::unique_ptr<AgentHarness> agent_;
  int version_ = 0;
};

TEST_F(PluginEndToEnd, SourceCallControlLogsAndConsole) {
  ASSERT_NO_FATAL_FAILURE(Push({Item("counter")}));
  ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  ASSERT_TRUE(agent_->WaitForState("plugin:counter", "running"));

  // The plug-in's log record through the log service, its console lines
  // through the host.
  EXPECT_TRUE(agent_->WaitForLogged({"test plugin started", "\"answer\":42"}));
  EXPECT_TRUE(agent_->WaitForLogged({"json warning", "\"k\":\"v\""}));
  EXPECT_TRUE(agent_->WaitForLogged({"[ERROR] prefixed error line"}));

  const auto definitions = agent_->SourceDefinitions("counter");
  ASSERT_TRUE(definitions.contains("counter"));
  EXPECT_THAT(definitions.at("counter")->Schema(), HasSubstr("integer"));

  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/counter/counter?dqp=FIFO&ttl=1m"}));
  const json counted = tarvo::testing::WaitForLast(agent_->platform(), "counter", "counter",
                                                   [](const json& v) { return v.is_object() && v.contains("n"); });
  EXPECT_TRUE(counted.is_object() && counted.contains("n")) << "the plug-in's telemetry reached the platform";

  auto responses = agent_->Call("counter", "echo", R"("hello")");
  ASSERT_TRUE(responses) << responses.error().what();
  ASSERT_EQ(responses->size(), 3u);
  EXPECT_EQ((*responses)[0].Msg, "echo 1");
  EXPECT_EQ((*responses)[2].Status, types::CallableStatusSuccess);
  EXPECT_EQ((*responses)[2].Payload, R"("hello")");

  auto component = Find("counter");
  ASSERT_NE(component, nullptr);
  auto acks = std::make_shared<core::Channel<types::ControlAck>>(4);
  types::TarvoURI endpoint;
  endpoint.Path.Component = "counter";
  endpoint.Path.Topic = "lamp";
  ASSERT_TRUE(component->HandleControl(types::NewControlMessage("on", {}, endpoint, "tx-1"),
                                       [acks](const types::ControlAck* ack) {
                                         (void)acks->try_send(*ack);
                                         return Status();
                                       }));
  auto [wait, cancel] = WithTimeout(Context::Background(), kTestWait);
  const auto ack = acks->receive(wait);
  ASSERT_TRUE(ack.has_value()) << "the acknowledgement came back through the callback service";
  EXPECT_EQ(ack->TxID, "tx-1");
  EXPECT_TRUE(ack->Success);
  EXPECT_EQ(ack->Message, "done: on");
}

// What the agent presents of a plug-in's topics and services is the
// plug-in's own: each definition as the plug-in gives it (its schema text
// as written, its hash, parents and children, nothing the agent adds), a
// call's responses as it sends them, the plug-in's refusal of a call as the
// call's error, and the definitions reported to a listener once and taken
// back once when the component stops.
TEST_F(PluginEndToEnd, PresentsThePluginsOwnDefinitionsAnswersAndRefusals) {
  ASSERT_NO_FATAL_FAILURE(Push({Item("defs")}));
  ASSERT_TRUE(agent_->WaitForState("plugin:defs", "running"));
  ASSERT_TRUE(Eventually([&] { return Started("defs"); }));
  const auto component = Find("defs");
  ASSERT_NE(component, nullptr);

  const struct {
    const char* topic;
    const char* schema;
    const char* hash;
    std::vector<std::string> parent;
    bool has_children;
    int depth;
  } topics[] = {
      {"arm", R"({ "type": "object", "properties": { "joint": { "type": "number" } } })", "a7", {"robot"}, true, 2},
      {"counter", R"({"$id":"counter","type":"object","properties":{"n":{"type":"integer"}}})", "c1", {}, false, 0},
  };
  const auto definitions = agent_->SourceDefinitions("defs");
  ASSERT_EQ(definitions.size(), std::size(topics)) << "no topic of the agent's own beside the plug-in's";
  for (const auto& t : topics) {
    ASSERT_TRUE(definitions.contains(t.topic)) << t.topic;
    const auto& d = definitions.at(t.topic);
    EXPECT_EQ(d->Schema(), t.schema) << t.topic;
    EXPECT_EQ(d->Hash(), t.hash) << t.topic;
    EXPECT_EQ(d->Parent(), t.parent) << t.topic;
    EXPECT_EQ(d->HasChildren(), t.has_children) << t.topic;
    EXPECT_EQ(d->Depth(), t.depth) << t.topic;
    const auto one = component->GetSourceDefinition(t.topic);
    ASSERT_NE(one, nullptr) << t.topic;
    EXPECT_EQ(one->Hash(), t.hash) << t.topic;
  }
  EXPECT_EQ(component->GetSourceDefinition("nothing"), nullptr);

  const types::CallableDefinition echo{
      .Schema = {R"({ "type": "string" })", R"({"type":"string"})"}, .Children = {"loud"}, .Hash = "e1"};
  types::TreelikeQuery all;
  all.Type = types::kTreelikeQueryAll;
  const auto services = component->GetCallableDefinitions(all);
  ASSERT_EQ(services.size(), 1u) << "no service of the agent's own beside the plug-in's";
  ASSERT_TRUE(services.contains("echo"));
  EXPECT_EQ(*services.at("echo"), echo);
  const auto one = component->GetCallableDefinition("echo");
  ASSERT_TRUE(one.has_value() && *one != nullptr);
  EXPECT_EQ(**one, echo);
  EXPECT_FALSE(component->GetCallableDefinition("nothing").has_value());

  // The call's responses as the plug-in sends them, its transaction in each.
  auto responses = agent_->Call("defs", "echo", R"({"say":"hi"})");
  ASSERT_TRUE(responses) << responses.error().what();
  ASSERT_EQ(responses->size(), 3u);
  const types::CallableResultStatus statuses[] = {types::CallableStatusProgress, types::CallableStatusProgress,
                                                  types::CallableStatusSuccess};
  for (std::size_t i = 0; i < responses->size(); ++i) {
    const auto& r = (*responses)[i];
    EXPECT_EQ(r.Status, statuses[i]) << i;
    EXPECT_EQ(r.Msg, "echo " + std::to_string(i + 1));
    EXPECT_EQ(r.Payload, R"({"say":"hi"})");
    EXPECT_EQ(r.TxID, "harness-call");
  }
  // A service the plug-in does not have: its own refusal is the call's
  // error, no response stream.
  const auto refused = agent_->Call("defs", "nothing", "{}");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().what(), HasSubstr("no callable nothing"));

  // A listener hears the plug-in's definitions, then once that they are gone.
  struct Heard {
    std::string key;
    std::string root;
    std::optional<types::SourceDefinitionMap> definitions;
  };
  auto heard = std::make_shared<core::Channel<Heard>>(8);
  component->RegisterSourceDefinitionsCB("probe", all,
                                         [heard](const std::string& key, const std::string& root,
                                                 const std::optional<types::SourceDefinitionMap>& defs) {
                                           (void)heard->try_send({key, root, defs});
                                         });
  auto [wait, cancel] = WithTimeout(Context::Background(), kTestWait);
  const auto reported = heard->receive(wait);
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->key, "probe");
  EXPECT_EQ(reported->root, "defs");
  ASSERT_TRUE(reported->definitions.has_value());
  EXPECT_EQ(reported->definitions->size(), std::size(topics));
  EXPECT_EQ(reported->definitions->at("arm")->Hash(), "a7");
  ASSERT_NO_FATAL_FAILURE(Push({}));
  ASSERT_TRUE(agent_->WaitForGone("plugin:defs"));
  const auto gone = heard->receive(wait);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->key, "probe");
  EXPECT_EQ(gone->root, "defs");
  EXPECT_FALSE(gone->definitions.has_value());
  EXPECT_FALSE(heard->try_receive().has_value()) << "taken back once";
}

TEST_F(PluginEndToEnd, KilledPluginIsRestartedAndConfiguredAgainTwice) {
  ASSERT_NO_FATAL_FAILURE(Push({Item("counter")}));
  ASSERT_TRUE(agent_->WaitForState("plugin:counter", "running"));
  ASSERT_TRUE(Eventually([&] { return LinesIn(record_) == 1; }));
  for (std::size_t death = 1; death <= 2; ++death) {
    // Killed once the plug-in's component has started (the instance counts
    // as running from the start of its run on).
    ASSERT_TRUE(Eventually([&] { return Started("counter"); })) << "before death " << death;
    const pid_t before = Pid("counter");
    ASSERT_GT(before, 0);
    ASSERT_EQ(kill(before, SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] { return LinesIn(record_) == death + 1; })) << "restart " << death;
    EXPECT_TRUE(Eventually([&] { return Pid("counter") > 0 && Pid("counter") != before; }));
    EXPECT_TRUE(Eventually([&] { return Find("counter") != nullptr && Find("counter")->InstanceName() == "counter"; }))
        << "configured again: the plug-in knows its name";
  }
  EXPECT_EQ(agent_->Logged({"medic failed to restart plugin"}), 0u);
  EXPECT_TRUE(agent_->WaitForLogged({"plugin has shutdown unexpectedly"}, 2));
  EXPECT_EQ(agent_->Logged({R"("component":"plugin-wrapper:counter","component":"plugin-wrapper:counter")"}), 0u)
      << "a configuration given again does not add its fields to the last one's";
  EXPECT_TRUE(Eventually([&] { return process::testing::Zombies().empty(); }));
}

// A plug-in the medic started again serves what was asked of the one that
// died: the platform's subscription reaches it and its telemetry the
// platform, and a definitions listener, told that the dead one's
// definitions are gone, hears the new one's.
TEST_F(PluginEndToEnd, ARestartedPluginHasItsListenersAndSubscriptionsBack) {
  ASSERT_NO_FATAL_FAILURE(Push({Item("counter")}));
  ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  ASSERT_TRUE(agent_->WaitForState("plugin:counter", "running"));
  ASSERT_TRUE(Eventually([&] { return Started("counter"); }));
  const auto component = Find("counter");
  ASSERT_NE(component, nullptr);
  auto heard = std::make_shared<core::Channel<std::optional<std::size_t>>>(8);
  types::TreelikeQuery all;
  all.Type = types::kTreelikeQueryAll;
  component->RegisterSourceDefinitionsCB(
      "probe", all,
      [heard](const std::string&, const std::string&, const std::optional<types::SourceDefinitionMap>& defs) {
        (void)heard->try_send(defs ? std::optional<std::size_t>(defs->size()) : std::nullopt);
      });
  // What the listener hears next: the number of definitions, or nothing
  // for definitions gone; outer nothing when it hears nothing in time.
  const auto next = [heard] {
    auto [wait, cancel] = WithTimeout(Context::Background(), kTestWait);
    return heard->receive(wait);
  };
  ASSERT_EQ(next(), std::optional<std::optional<std::size_t>>(2u));

  // Each process counts from 0: a low count among what came after the kill
  // of a process that had counted past it is the new process's.
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/counter/counter?dqp=FIFO&ttl=1m"}));
  const auto count = [](const json& v) {
    return v.is_object() && v.contains("n") && v["n"].is_number_integer() ? v["n"].get<int>() : -1;
  };
  const auto counted_from = [&](std::size_t from, const std::function<bool(int)>& accept) {
    return Eventually([&] {
      const auto values = tarvo::testing::ReceivedOn(agent_->platform(), "counter", "counter");
      for (std::size_t i = from; i < values.size(); ++i) {
        if (count(values[i]) >= 0 && accept(count(values[i]))) {
          return true;
        }
      }
      return false;
    });
  };
  for (std::size_t death = 1; death <= 2; ++death) {
    const std::size_t earlier = tarvo::testing::ReceivedOn(agent_->platform(), "counter", "counter").size();
    ASSERT_TRUE(counted_from(earlier, [](int n) { return n >= 3; })) << "before death " << death;
    const pid_t before = Pid("counter");
    const std::size_t killed_at = tarvo::testing::ReceivedOn(agent_->platform(), "counter", "counter").size();
    ASSERT_EQ(kill(before, SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return LinesIn(record_) == death + 1; }));
    ASSERT_TRUE(Eventually([&] { return Started("counter") && Pid("counter") != before; }));

    const auto gone = next();
    ASSERT_TRUE(gone.has_value()) << "death " << death;
    EXPECT_FALSE(gone->has_value()) << "told that the dead plug-in's definitions are gone, death " << death;
    const auto again = next();
    ASSERT_TRUE(again.has_value()) << "the listener hears the restarted plug-in, death " << death;
    EXPECT_EQ(*again, std::optional<std::size_t>(2u));
    EXPECT_TRUE(counted_from(killed_at, [](int n) { return n < 3; }))
        << "the restarted plug-in's telemetry reaches the platform without another subscription, death " << death;
  }
  EXPECT_FALSE(heard->try_receive().has_value());
}

TEST_F(PluginEndToEnd, TwoInstancesOfOneExecutableAndTheSameNameRefused) {
  ASSERT_NO_FATAL_FAILURE(Push({Item("left"), Item("right")}));
  ASSERT_TRUE(agent_->WaitForState("plugin:left", "running"));
  ASSERT_TRUE(agent_->WaitForState("plugin:right", "running"));
  EXPECT_NE(Pid("left"), Pid("right"));
  auto left = agent_->Call("left", "echo", R"("l")");
  ASSERT_TRUE(left) << left.error().what();
  EXPECT_EQ(left->back().Payload, R"("l")");

  // A second component under a running name waits a second and is refused.
  C second;
  const auto refused = second.StartProcess(agent_->context(), TARVO_TEST_PLUGIN_PROGRAM,
                                           types::ProcessConfig(json{{"name", "left"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), std::string("plugin already running: ") + TARVO_TEST_PLUGIN_PROGRAM);
  EXPECT_EQ(second.Host(), nullptr);

  // Stopping one leaves the other running.
  ASSERT_NO_FATAL_FAILURE(Push({Item("right")}));
  ASSERT_TRUE(agent_->WaitForGone("plugin:left"));
  auto right = agent_->Call("right", "echo", R"("r")");
  ASSERT_TRUE(right) << right.error().what();
}

TEST_F(PluginEndToEnd, StopsGracefullyOrByForceAndLeavesNothingBehind) {
  // One plug-in's run first, so that what the agent makes once is in the
  // baseline.
  ASSERT_NO_FATAL_FAILURE(Push({Item("warm")}));
  ASSERT_TRUE(agent_->WaitForState("plugin:warm", "running"));
  ASSERT_NO_FATAL_FAILURE(Push({}));
  ASSERT_TRUE(agent_->WaitForGone("plugin:warm"));
  ASSERT_TRUE(Eventually([&] { return process::testing::Children().empty(); }));
  const auto baseline = tarvo::testing::ProcessResources::Now();

  ASSERT_NO_FATAL_FAILURE(Push({Item("graceful")}));
  ASSERT_TRUE(agent_->WaitForState("plugin:graceful", "running"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Push({}));
  ASSERT_TRUE(agent_->WaitForGone("plugin:graceful"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(agent_->Logged({"plugin failed to exit gracefully"}), 0u);

  // A plug-in that ignores the shutdown is killed, with the warning; one
  // whose Stop never answers costs the operation time-out.
  ASSERT_NO_FATAL_FAILURE(Push({Item("stubborn", "linger"), Item("hung", "hang-stop", {{"operationTimeout", "250ms"}})}));
  ASSERT_TRUE(agent_->WaitForState("plugin:stubborn", "running"));
  ASSERT_TRUE(agent_->WaitForState("plugin:hung", "running"));
  ASSERT_NO_FATAL_FAILURE(Push({}));
  ASSERT_TRUE(agent_->WaitForGone("plugin:stubborn"));
  ASSERT_TRUE(agent_->WaitForGone("plugin:hung"));
  EXPECT_TRUE(agent_->WaitForLogged({"plugin failed to exit gracefully"}));
  EXPECT_TRUE(agent_->WaitForLogged({"plugin timed out handling RPC; continuing without waiting further", "stop"}));

  EXPECT_TRUE(Eventually([&] { return process::testing::Children().empty(); }));
  EXPECT_TRUE(process::testing::Zombies().empty());
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

TEST_F(PluginEndToEnd, ARefusedHandshakeIsRetriedAndLeavesNoProcess) {
  ASSERT_NO_FATAL_FAILURE(Push({Item("refused", "handshake=1|1|pigeon|/x|grpc")}));
  std::string error;
  ASSERT_TRUE(Eventually([&] {
    auto instance = agent_->Instance("plugin:refused");
    error = instance ? instance->LastError : std::string();
    return instance && instance->Retries >= 1;
  }));
  EXPECT_THAT(error, HasSubstr("failed to start plugin " + std::string(TARVO_TEST_PLUGIN_PROGRAM) +
                               ": could not connect to the plugin client: Unknown address type: pigeon"));
  EXPECT_EQ(RunningPlugin("plugin:refused"), nullptr) << "no registry entry is left";
  ASSERT_NO_FATAL_FAILURE(Push({}));
  ASSERT_TRUE(agent_->WaitForGone("plugin:refused"));
  EXPECT_TRUE(Eventually([&] { return process::testing::Children().empty(); })) << "no process is left";
  EXPECT_TRUE(process::testing::Zombies().empty());
}

TEST_F(PluginEndToEnd, AnIndependentNodePlugin) {
  const std::string modules = tarvo::testing::PeerCacheDir() + "/grpc-peers/node_modules";
  for (const char* package : {"@grpc/grpc-js", "@grpc/proto-loader"}) {
    ASSERT_TRUE(std::filesystem::exists(modules + "/" + package))
        << "the npm package " << package << " is not installed in " << modules << ": run scripts/install-deps";
  }
  // The kind starts an executable without arguments: a script that runs the
  // plug-in with its own.
  const std::string launcher = dir_.path() + "/node-plugin";
  tarvo::testing::WriteFile(launcher, "#!/bin/sh\nexec /usr/bin/env NODE_PATH='" + modules + "' node '" +
                                          TARVO_NODE_PLUGIN_SCRIPT + "' '" + TARVO_NODE_PLUGIN_PROTO_DIR + "' '" +
                                          TARVO_NODE_PLUGIN_HOST_PROTO_DIR + "'\n");
  ASSERT_EQ(chmod(launcher.c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(Push({{{"id", "plugin"}, {"enabled", true}, {"settings", {{"plugin", launcher}, {"name", "node"}}}}}));
  ASSERT_TRUE(agent_->WaitForState("plugin:node", "running"));
  EXPECT_TRUE(agent_->WaitForLogged({"node plugin started", "\"name\":\"node\""}));
  EXPECT_TRUE(agent_->WaitForLogged({"[INFO] node plugin serving"}));
  auto responses = agent_->Call("node", "echo", R"("from the agent")");
  ASSERT_TRUE(responses) << responses.error().what();
  ASSERT_EQ(responses->size(), 3u);
  EXPECT_EQ(responses->back().Msg, "node echo 3");
  EXPECT_EQ(responses->back().Payload, R"("from the agent")");
  ASSERT_NO_FATAL_FAILURE(Push({}));
  ASSERT_TRUE(agent_->WaitForGone("plugin:node"));
  EXPECT_EQ(agent_->Logged({"plugin failed to exit gracefully"}), 0u);
  EXPECT_TRUE(Eventually([&] { return process::testing::Children().empty(); }));
}

}  // namespace
}  // namespace tarvo::kinds::plugin
