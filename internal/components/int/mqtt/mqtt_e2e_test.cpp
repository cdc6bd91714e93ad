// "mqtt" end to end on the agent harness against Debian's mosquitto and its
// clients: topics published to the broker reach the platform double as
// telemetry, retained messages are replayed while they live, control
// messages arrive at the broker with their properties, the session survives
// a broker restart, a refused login is retried with the credential read
// again (mosquitto's 135 and the scripted broker's 134), mqtts works against
// a test certificate, and a removed instance gives back its threads and
// descriptors.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/components/int/mqtt/component.h"
#include "internal/shared/process/process.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/mqtt/broker.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"

namespace tarvo::kinds::mqtt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using Broker = ::tarvo::testing::mqtt::Broker;

constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
const std::string kClientID = std::string("tarvo-agent:") + AgentHarness::kProject + "." + AgentHarness::kCallsign + "/mqtt";

// A program of the mosquitto clients (or any), its output read line by line.
class Child {
 public:
  static std::unique_ptr<Child> Start(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    auto p = process::Process::Start(
        {.Argv = std::move(argv), .Stdin = process::Stream::kPipe, .Stdout = process::Stream::kPipe, .Env = std::move(env)});
    if (!p) {
      ADD_FAILURE() << p.error().what();
      return nullptr;
    }
    auto c = std::make_unique<Child>();
    c->out_ = (*p)->TakeStdout();
    c->in_ = (*p)->TakeStdin();
    c->proc_ = std::move(*p);
    return c;
  }
  // The next line, or nothing when none comes within the time.
  std::optional<std::string> Line(std::chrono::milliseconds within = kTestWait) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        return std::nullopt;
      }
      pollfd pfd{.fd = out_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_.get(), chunk, sizeof(chunk));
      if (n <= 0) {
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  process::Process& proc() { return *proc_; }

 private:
  std::unique_ptr<process::Process> proc_;
  process::Fd out_;
  process::Fd in_;
  std::string buf_;
};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

class MqttEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetRootLogLevel(5);
    auto started = AgentHarness::Start({.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(1s)}});
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
  }
  void TearDown() override {
    agent_.reset();
    logging::SetRootLogLevel(4);
  }

  void StartBroker(::tarvo::testing::mqtt::BrokerOptions options = {}) {
    auto b = Broker::Start(std::move(options));
    ASSERT_TRUE(b.has_value()) << b.error().what();
    broker_ = std::move(*b);
  }
  void Push(json settings) {
    agent_->RegisterIdentity("token-1");
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                    {{"id", "mqtt"}, {"enabled", true}, {"settings", std::move(settings)}}})
                    .has_value());
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
    ASSERT_TRUE(agent_->WaitForState("mqtt:mqtt", "running"));
  }
  std::shared_ptr<Mqtt> Instance() { return tarvo::testing::FindInstance<Mqtt>(agent_->context(), "mqtt"); }
  bool WaitForBrokerLog(const std::string& text, std::size_t count = 1) {
    return Eventually([&] { return Count(broker_->Log(), text) >= count; }, kTestWait);
  }
  Status Pub(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"mosquitto_pub", "-V", "mqttv5", "-h", "127.0.0.1", "-p",
                                     std::to_string(broker_->port())};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = process::Process::Start({.Argv = argv});
    if (!p) {
      return Fail(p.error());
    }
    return process::ToStatus((*p)->Wait());
  }
  bool Defined(const std::string& topic) {
    return Eventually(
        [&] {
          auto m = Instance();
          return m != nullptr && m->GetSourceDefinition(topic) != nullptr;
        },
        kTestWait);
  }
  // Sends a control message as the inward control router does; the
  // acknowledgement it gave.
  types::ControlAck Control(const std::string& topic, std::map<std::string, std::string> meta, std::string payload,
                            std::chrono::nanoseconds age = 0ns) {
    auto m = Instance();
    EXPECT_NE(m, nullptr);
    types::ControlAck got;
    if (m == nullptr) {
      return got;
    }
    types::TarvoURI uri;
    uri.Path.Component = "mqtt";
    uri.Path.Topic = topic;
    auto message = types::NewControlMessageAtTimeFromTopic(std::move(payload), std::move(meta),
                                                           time::Now() - std::chrono::duration_cast<time::TimePoint::duration>(age),
                                                           uri.ToCanonical(), "tx-1");
    (void)m->HandleControl(message, [&](const types::ControlAck* ack) -> Status {
      got = *ack;
      return Ok();
    });
    return got;
  }

  tarvo::testing::TempDir dir_;
  std::unique_ptr<AgentHarness> agent_;
  std::unique_ptr<Broker> broker_;
};

TEST_F(MqttEndToEnd, TopicsBecomeTelemetryUnderThePrefixAndTheSessionOutlivesABrokerRestart) {
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  ASSERT_NO_FATAL_FAILURE(Push({{"url", broker_->url()},
                                {"topicPrefix", "/robots/${robot.callsign}/"},
                                {"subscribe", {"sensors/#", "bad%zz"}}}));
  const std::string prefix = std::string("robots/") + AgentHarness::kCallsign;
  ASSERT_TRUE(WaitForBrokerLog("New client connected from 127.0.0.1")) << broker_->Log();
  EXPECT_NE(broker_->Log().find(" as " + kClientID), std::string::npos) << broker_->Log();
  ASSERT_TRUE(WaitForBrokerLog(prefix + "/sensors/# (QoS 0)")) << broker_->Log();
  // The filter that does not decode is left out, not subscribed as the prefix.
  EXPECT_EQ(broker_->Log().find("\t" + prefix + "/ (QoS"), std::string::npos) << broker_->Log();

  auto m = Instance();
  ASSERT_NE(m, nullptr);
  auto refused = m->Subscribe("sensors/t?int=1s");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), std::string("cant subscribe, no such source sensors/t"));

  const std::vector<std::string> properties = {"-D", "publish", "user-property", "a", "1", "-D", "publish",
                                               "user-property", "b", "2", "-D", "publish", "user-property", "a", "3",
                                               "-D", "publish", "content-type", "application/json", "-D", "publish",
                                               "payload-format-indicator", "0"};
  std::vector<std::string> args = {"-t", prefix + "/sensors/t", "-m", "{}"};
  args.insert(args.end(), properties.begin(), properties.end());
  ASSERT_TRUE(Pub(args));
  ASSERT_TRUE(Defined("sensors/t"));
  auto schema = m->GetSourceDefinition("sensors/t")->Schema();
  EXPECT_EQ(schema, R"({"$id":"/mqtt/sensors/t","$schema":"http://json-schema.org/draft-07/schema#","type":"object","properties":{}})");

  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "mqtt", {"sensors/t"}));
  ASSERT_TRUE(Pub(args));
  ASSERT_TRUE(Eventually([&] { return !tarvo::testing::ReceivedTextsOn(agent_->platform(), "mqtt", "sensors/t").empty(); },
                         kTestWait));
  auto received = tarvo::testing::ReceivedFrom(agent_->platform(), tarvo::testing::kTelemetryStream, "/mqtt/sensors/t");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front().payload(), R"("e30=")");
  const auto& meta = received.front().meta();
  EXPECT_EQ(meta.at("mqtt.user.a"), "1,3");
  EXPECT_EQ(meta.at("mqtt.user.b"), "2");
  EXPECT_EQ(meta.at("mqtt.contentType"), "application/json");
  EXPECT_EQ(meta.at("mqtt.pfi"), "0");
  EXPECT_EQ(meta.count("mqtt.pid"), 0u);

  // The broker gone and back on its port: Paho reconnects and the
  // subscriptions are made again.
  const std::size_t ups = agent_->Logged({"MQTT connection is up"});
  ASSERT_TRUE(broker_->Stop());
  ASSERT_TRUE(broker_->Restart());
  ASSERT_TRUE(agent_->WaitForLogged({"MQTT connection is up"}, ups + 1, 30s));
  ASSERT_TRUE(WaitForBrokerLog(prefix + "/sensors/# (QoS 0)", 2)) << broker_->Log();
  const std::size_t before = tarvo::testing::ReceivedTextsOn(agent_->platform(), "mqtt", "sensors/t").size();
  ASSERT_TRUE(Pub(args));
  EXPECT_TRUE(Eventually(
      [&] { return tarvo::testing::ReceivedTextsOn(agent_->platform(), "mqtt", "sensors/t").size() > before; },
      kTestWait));

  // Removed, the instance gives back its threads and descriptors (Paho's
  // own threads stay, made once for the process).
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  ASSERT_TRUE(agent_->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}}},
                                   "2"));
  ASSERT_TRUE(agent_->WaitForGone("mqtt:mqtt"));
  ASSERT_TRUE(WaitForBrokerLog("Client " + kClientID + " disconnected")) << broker_->Log();
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
}

TEST_F(MqttEndToEnd, EmptySettingsSubscribeEverythingAndRetainedMessagesLiveTheirTTL) {
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  // Retained before the agent subscribes: the broker sends it with the
  // retain flag on the subscription (to an existing one it goes without).
  ASSERT_TRUE(Pub({"-t", "r/t", "-r", "-m", R"({"v":1})"}));
  ASSERT_NO_FATAL_FAILURE(Push({{"url", broker_->url()}, {"retention", {{"ttl", "2s"}}}}));
  ASSERT_TRUE(WaitForBrokerLog("\t# (QoS 0)")) << broker_->Log();
  EXPECT_EQ(Count(broker_->Log(), "Received SUBSCRIBE from " + kClientID), 1u) << broker_->Log();
  ASSERT_TRUE(Defined("r/t"));
  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "mqtt", {"r/t"}));
  const json replayed = tarvo::testing::WaitForLast(agent_->platform(), "mqtt", "r/t",
                                                    [](const json& v) { return v.is_object(); });
  EXPECT_EQ(replayed, (json{{"v", 1}}));

  // Once the sweep has removed the expired entry, a new subscriber gets
  // nothing.
  ASSERT_TRUE(agent_->WaitForLogged({"deleted expired retained message", "r/t"}, 1, 10s));
  auto m = Instance();
  ASSERT_NE(m, nullptr);
  const std::size_t seen = tarvo::testing::ReceivedTextsOn(agent_->platform(), "mqtt", "r/t").size();
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/mqtt/r/t?dqp=FIFO&ttl=2m"}));
  ASSERT_TRUE(Eventually([&] { return m->CheckSubscriber("r/t?dqp=FIFO&ttl=2m"); }, kTestWait));
  EXPECT_EQ(agent_->Logged({"publishing retained message", "r/t"}), 1u);
  EXPECT_EQ(tarvo::testing::ReceivedTextsOn(agent_->platform(), "mqtt", "r/t").size(), seen);
}

TEST_F(MqttEndToEnd, ControlMessagesArriveAsPublishesWithTheirProperties) {
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  // A URL the client refuses starts no connection: control is refused.
  ASSERT_NO_FATAL_FAILURE(Push({{"url", "nosuch://127.0.0.1:1"}}));
  ASSERT_TRUE(agent_->WaitForLogged({"failed to create MQTT client connection"}));
  const types::ControlAck early = Control("cmd/go", {}, "x");
  EXPECT_EQ(early.Message, "MQTT connection not started");
  EXPECT_FALSE(early.Success);
  EXPECT_EQ(early.Stage, "final");

  ASSERT_TRUE(agent_
                  ->PushSettings({{{"id", "telemetry-sender"},
                                   {"enabled", true},
                                   {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                  {{"id", "mqtt"}, {"enabled", true}, {"settings", {{"url", broker_->url()}}}}},
                                 "2")
                  .has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"MQTT connection is up"}, 1, 30s));
  auto sub = Child::Start({"mosquitto_sub", "-V", "mqttv5", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()),
                           "-t", "cmd/#", "-C", "2", "-F", "%t|%r|%C|%F|%E|%P|%x"});
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(WaitForBrokerLog("\tcmd/# (QoS 0)")) << broker_->Log();

  const types::ControlAck ok = Control("cmd/go",
                                       {{"mqtt.retain", "true"},
                                        {"mqtt.contentType", "application%2Fjson"},
                                        {"mqtt.user.a", "1,2"},
                                        {"ttl", "30s"}},
                                       "{}");
  EXPECT_EQ(ok.Message, "ok");
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.Stage, "final");
  EXPECT_EQ(ok.TxID, "tx-1");
  const types::ControlAck bad = Control("cmd/go", {{"mqtt.retain", "yes"}}, "no");
  EXPECT_EQ(bad.Message, R"(failed to parse retain flag from metadata: parsing "yes": invalid syntax)");
  EXPECT_FALSE(bad.Success);
  EXPECT_EQ(Control("cmd/go", {{"ttl", "1s"}}, "late", 2s).Message, "message TTL has already expired");
  EXPECT_EQ(Control("cmd/%zz", {}, "no").Message.rfind("failed to unescape topic: ", 0), 0u);
  EXPECT_TRUE(Control("cmd/last", {}, "\xff").Success);

  // The refused ones published nothing: the two lines are the two accepted.
  // Its content type, indicator 1, the whole seconds left of 30 s, its user
  // property unsplit and the payload {} in hex (a live delivery goes without
  // the retain flag).
  auto first = sub->Line();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first == "cmd/go|0|application/json|1|30|a:1,2|7b7d" || *first == "cmd/go|0|application/json|1|29|a:1,2|7b7d")
      << *first;
  auto second = sub->Line();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "cmd/last|0||0|||ff");
  // It was retained: a later subscriber gets it with the flag.
  auto later = Child::Start({"mosquitto_sub", "-V", "mqttv5", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()),
                             "-t", "cmd/go", "-C", "1", "-F", "%t|%r|%x"});
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->Line(), "cmd/go|1|7b7d");
}

TEST_F(MqttEndToEnd, ADestinationNoTopicNameCanHoldIsRefusedBeforeItReachesTheBroker) {
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  ASSERT_NO_FATAL_FAILURE(Push({{"url", broker_->url()}}));
  ASSERT_TRUE(agent_->WaitForLogged({"MQTT connection is up"}, 1, 30s));
  auto sub = Child::Start({"mosquitto_sub", "-V", "mqttv5", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()),
                           "-t", "cmd/#", "-C", "1", "-F", "%t|%p"});
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(WaitForBrokerLog("\tcmd/# (QoS 0)")) << broker_->Log();

  // Wildcards, a NUL (which a C string would cut the name at) and a control
  // character: each would make mosquitto end the agent's session.
  for (const std::string destination : {"cmd/+", "cmd/%23", "cmd/a%00b", "cmd/a%01b"}) {
    const types::ControlAck refused = Control(destination, {}, "no");
    EXPECT_FALSE(refused.Success) << destination;
    EXPECT_EQ(refused.Stage, "final");
    EXPECT_TRUE(refused.Message.starts_with("invalid MQTT topic \"cmd/")) << destination << ": " << refused.Message;
  }
  // The session is the one it was: the next control goes straight through.
  const types::ControlAck next = Control("cmd/next", {}, "yes");
  EXPECT_TRUE(next.Success) << next.Message;
  EXPECT_EQ(sub->Line(), "cmd/next|yes") << "nothing of the refused ones reached the broker";
  EXPECT_EQ(Count(broker_->Log(), "protocol error"), 0u) << broker_->Log();
  EXPECT_EQ(agent_->Logged({"MQTT connection is up"}), 1u);
}

// One filter the broker refuses would make mosquitto end the session, and
// every other subscription with it: each is left out with an error that
// names it, and the good filter beside them delivers on the first session.
TEST_F(MqttEndToEnd, SubscriptionFiltersABrokerRefusesAreSkippedByNameAndTheGoodOneDelivers) {
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  // Percent-encoded as the settings are: a NUL, a byte that is no UTF-8 and
  // a control character.
  const std::vector<std::string> bad = {"a/#/b", "#/a", "a/b#", "x/+y", "", "c/%00", "c/%FF", "c/%01"};
  json subscribe = json::array({"sensors/#"});
  for (const auto& filter : bad) {
    subscribe.push_back(filter);
  }
  ASSERT_NO_FATAL_FAILURE(Push({{"url", broker_->url()}, {"subscribe", subscribe}}));
  ASSERT_TRUE(WaitForBrokerLog("\tsensors/# (QoS 0)")) << broker_->Log();
  ASSERT_TRUE(Pub({"-t", "sensors/t", "-m", "{}"}));
  ASSERT_TRUE(Defined("sensors/t"));

  EXPECT_EQ(agent_->Logged({"MQTT subscription filter skipped"}), bad.size());
  for (const auto& filter : bad) {
    if (!filter.empty()) {
      EXPECT_EQ(agent_->Logged({"MQTT subscription filter skipped", filter}), 1u) << filter;
    }
  }
  EXPECT_EQ(agent_->Logged({"MQTT subscription filter skipped", "a topic filter may not be empty"}), 1u);
  // The session is the first one: none was ended for a filter.
  EXPECT_EQ(agent_->Logged({"MQTT connection is up"}), 1u);
  EXPECT_EQ(Count(broker_->Log(), " as " + kClientID + " ("), 1u) << broker_->Log();
  EXPECT_EQ(Count(broker_->Log(), "(QoS 0)"), 1u) << "only the good filter reached the broker\n" << broker_->Log();
}

// A message larger than the instance takes costs no more than the library's
// read of it: a broker that honours the bound announced in CONNECT (mosquitto)
// never sends it, and one that ignores it has it dropped, counted and warned
// of before anything of the instance handles it.
TEST_F(MqttEndToEnd, AMessageLargerThanTheMaximumPacketSizeIsNeverHandled) {
  constexpr std::size_t kMax = 1 << 20;
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  ASSERT_NO_FATAL_FAILURE(Push({{"url", broker_->url()}, {"maxPacketSize", kMax}}));
  ASSERT_TRUE(WaitForBrokerLog("\t# (QoS 0)")) << broker_->Log();
  const std::string big = dir_.file("big.bin");
  std::ofstream(big, std::ios::binary) << std::string(2 * kMax, 'x');
  ASSERT_TRUE(Pub({"-t", "big/t", "-f", big}));
  ASSERT_TRUE(Pub({"-t", "small/t", "-m", "{}"}));
  // One worker handles the messages in their order: the small one defined
  // means the big one, had it come, was handled before it.
  ASSERT_TRUE(Defined("small/t"));
  EXPECT_EQ(Instance()->GetSourceDefinition("big/t"), nullptr) << "mosquitto sent what the client refused";

  ASSERT_TRUE(agent_
                  ->PushSettings({{{"id", "telemetry-sender"},
                                   {"enabled", true},
                                   {"settings", {{"address", agent_->platform().grpc_address()}}}}},
                                 "2")
                  .has_value());
  ASSERT_TRUE(agent_->WaitForGone("mqtt:mqtt"));
  auto script = Child::Start({"/usr/bin/python3", std::string(TARVO_MQTT_OVERSIZE_BROKER), std::to_string(4 * kMax)});
  ASSERT_NE(script, nullptr);
  auto port = script->Line();
  ASSERT_TRUE(port.has_value() && port->starts_with("port ")) << port.value_or("nothing");
  ASSERT_TRUE(agent_
                  ->PushSettings({{{"id", "telemetry-sender"},
                                   {"enabled", true},
                                   {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                  {{"id", "mqtt"},
                                   {"enabled", true},
                                   {"settings", {{"url", "mqtt://127.0.0.1:" + port->substr(5)}, {"maxPacketSize", kMax}}}}},
                                 "3")
                  .has_value());
  EXPECT_EQ(script->Line(), "max-packet-size " + std::to_string(kMax)) << "the bound is announced in CONNECT";
  ASSERT_TRUE(Defined("small/t"));
  EXPECT_EQ(Instance()->GetSourceDefinition("big/t"), nullptr) << "the scripted broker's big message was handled";
  ASSERT_TRUE(agent_->WaitForLogged(
      {"dropped MQTT message larger than the maximum packet size", "\"topic\":\"big/t\"", "\"dropped\":1"}));
}

TEST_F(MqttEndToEnd, ARefusedLoginEndsTheSessionAndTheCorrectedCredentialIsUsed) {
  ASSERT_NO_FATAL_FAILURE(StartBroker({.Users = {{.Name = "agent", .Password = "right"}}}));
  ASSERT_NO_FATAL_FAILURE(Push({{"url", broker_->url()}, {"user", "agent"}, {"pass", "wrong"}}));
  // mosquitto refuses a wrong password with 135.
  ASSERT_TRUE(agent_->WaitForLogged({"MQTT connection failed: unknown reason", "\"code\":135"}, 1, 30s));
  EXPECT_EQ(agent_->Logged({"wrong"}), 0u) << "the password is never logged";
  ASSERT_TRUE(agent_->PushGroup("credentials",
                                {{"credentials", {{"credentials", {{"mqtt", {{"broker", {{"id", "agent"}, {"key", "right"}}}}}}}}}},
                                "2"));
  ASSERT_TRUE(agent_->WaitForLogged({"MQTT connection is up"}, 1, 30s));
  EXPECT_TRUE(WaitForBrokerLog("u'agent'")) << broker_->Log();
}

TEST_F(MqttEndToEnd, TheScriptedBrokersRefusal134EndsTheSessionAndBacksOff) {
  auto script = Child::Start({"/usr/bin/python3", std::string(TARVO_MQTT_REFUSING_BROKER)});
  ASSERT_NE(script, nullptr);
  auto port = script->Line();
  ASSERT_TRUE(port.has_value() && port->starts_with("port ")) << port.value_or("nothing");
  ASSERT_NO_FATAL_FAILURE(Push({{"url", "mqtt://127.0.0.1:" + port->substr(5)}}));
  // Each session's client logs in once before its refusal ends it, so the
  // logins come from sessions in turn, the back-off between them.
  for (int i = 0; i < 3; ++i) {
    auto line = script->Line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "connect " + kClientID);
  }
  EXPECT_GE(agent_->Logged({"MQTT connection failed: bad username or password"}), 1u);
  // Each login came from a connection of its own: the refusal ended its
  // session rather than leaving the client to retry.
  EXPECT_TRUE(agent_->WaitForLogged({"MQTT client connection created"}, 3));
}

TEST_F(MqttEndToEnd, RefusedSettingsEndTheRunWithTheirTexts) {
  agent_->RegisterIdentity("token-1");
  struct Case {
    json settings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"url", "mqtt://[::1"}}, "failed to parse settings; bad URL: "},
       {{{"topicPrefix", "${robot.no.such}"}}, "failed to template topic prefix: "},
      {{{"subscribe", "#"}}, "failed to unmarshal settings: subscribe: "},
  };
  int version = 1;
  for (const Case& c : cases) {
    ASSERT_TRUE(agent_->PushSettings({{{"id", "mqtt"}, {"enabled", true}, {"settings", c.settings}}},
                                     std::to_string(version++)));
    EXPECT_TRUE(Eventually(
        [&] {
          auto info = agent_->Instance("mqtt:mqtt");
          return info && info->LastError.find(c.error) != std::string::npos;
        },
        kTestWait))
        << c.settings.dump() << ": " << (agent_->Instance("mqtt:mqtt") ? agent_->Instance("mqtt:mqtt")->LastError : "");
  }
}

TEST_F(MqttEndToEnd, MqttsAgainstATLSListenerTrustedThroughTheDefaultVerifyPaths) {
  const auto cert = ::tarvo::testing::MakeTestCert();
  ASSERT_NO_FATAL_FAILURE(StartBroker({.TlsCertPem = cert.cert_pem, .TlsKeyPem = cert.key_pem}));
  // The component passes no trust store; Paho then takes OpenSSL's default
  // verify paths, which SSL_CERT_FILE names.
  ::tarvo::testing::TempDir dir;
  const std::string root = dir.path() + "/root.pem";
  std::ofstream(root) << cert.cert_pem;
  ::setenv("SSL_CERT_FILE", root.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Push({{"url", "mqtts://localhost:" + std::to_string(broker_->tls_port())}}));
  const bool up = agent_->WaitForLogged({"MQTT connection is up"}, 1, 30s);
  agent_.reset();
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(up);
}

}  // namespace
}  // namespace tarvo::kinds::mqtt
