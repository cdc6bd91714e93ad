// The robot client against the robot double: credentials, the six event
// streams in the value form over mutual TLS, and their redial back-off on the
// manual clock.
#include "internal/anybotics/client/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "anymal_api_proto/subscription.pb.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "testing/anybotics/robot_double.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"

namespace tarvo::anybotics {
namespace {

namespace ap = anymal_api_proto;
using namespace std::chrono_literals;
using testing::AnymalDouble;
using testing::Eventually;
using Stream = AnymalDouble::Stream;

// What the client published, as JSON text per topic.
class Published {
 public:
  void Send(const std::string& topic, types::PayloadValue value) {
    auto payload = types::NewValuePayload(std::move(value));
    auto json = payload->Bytes(types::JSONPayloadCodec);
    const core::MutexLock lock(mu_);
    texts_[topic].push_back(json ? *json : "<" + std::string(json.error().what()) + ">");
  }
  std::vector<std::string> On(const std::string& topic) const {
    const core::MutexLock lock(mu_);
    auto it = texts_.find(topic);
    return it == texts_.end() ? std::vector<std::string>{} : it->second;
  }

 private:
  mutable core::Mutex mu_;
  std::map<std::string, std::vector<std::string>> texts_ TARVO_GUARDED_BY(mu_);
};

// Certificates made for the run: the robot's root and server certificate,
// the agent's root and client pair, written as files.
struct Pki {
  testing::TempDir dir;
  testing::TestCert robot_root = testing::MakeTestRoot();
  testing::TestCert robot_cert = testing::MakeServerCert(robot_root, {"robot.test"});
  testing::TestCert agent_root = testing::MakeTestRoot();
  testing::TestCert agent_cert = testing::internal::MakeSignedCert(
      "agent.test", 5, {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "clientAuth"}}, &agent_root);
  testing::TestCert other_cert = testing::internal::MakeSignedCert(
      "other.test", 6, {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "clientAuth"}}, &agent_root);

  Pki() {
    testing::WriteFile(dir / "agent.crt", agent_cert.cert_pem);
    testing::WriteFile(dir / "agent.key", agent_cert.key_pem);
    testing::WriteFile(dir / "robot-ca.pem", robot_root.cert_pem);
    std::filesystem::create_directories(dir / "res/certificates");
    // The default pair of this installation: another certificate's halves.
    testing::WriteFile(dir / "res/certificates/anymal.crt", other_cert.cert_pem);
    testing::WriteFile(dir / "res/certificates/anymal.key", other_cert.key_pem);
  }

  testing::GrpcDouble::Tls RobotTls() const {
    return {.cert_pem = robot_cert.cert_pem, .key_pem = robot_cert.key_pem, .client_root_pem = agent_root.cert_pem};
  }
};

TEST(AnymalClientCredentials, ChoosesAndChecksTheClientPair) {
  Pki pki;
  struct Case {
    const char* name;
    ClientConfig config;
    const char* error;  // nullptr: made
  };
  const std::string res = pki.dir / "res";
  const Case cases[] = {
      {"simulation reads no certificate", {.cert_path = "/nonexistent.crt", .resource_dir = "/nonexistent", .is_simulation = true}, nullptr},
      {"both halves from the settings", {.cert_path = pki.dir / "agent.crt", .key_path = pki.dir / "agent.key", .resource_dir = "/nonexistent"}, nullptr},
      {"the default pair", {.resource_dir = res}, nullptr},
      {"a certificate with the default key of another", {.cert_path = pki.dir / "agent.crt", .resource_dir = res},
       "tls: private key does not match public key"},
      {"a missing certificate file", {.cert_path = pki.dir / "none.crt", .key_path = pki.dir / "agent.key"}, "open"},
      {"a missing default key", {.cert_path = pki.dir / "agent.crt", .resource_dir = "/nonexistent"}, "open /nonexistent/certificates/anymal.key"},
  };
  for (const Case& c : cases) {
    ClientConfig config = c.config;
    config.address = "127.0.0.1:1";
    auto client = NewAnymalClient(Context::Background(), config);
    if (c.error == nullptr) {
      EXPECT_TRUE(client.has_value()) << c.name << ": " << client.error().what();
    } else {
      ASSERT_FALSE(client.has_value()) << c.name;
      EXPECT_TRUE(std::string(client.error().what()).starts_with(c.error)) << c.name << ": " << client.error().what();
    }
  }
}

// A client running PollData against the double on a thread of the test.
struct Running {
  Running(const std::string& address, const Pki* pki) {
    ClientConfig config;
    config.address = address;
    config.robot_name = "dog";
    if (pki == nullptr) {
      config.is_simulation = true;
    } else {
      config.cert_path = pki->dir / "agent.crt";
      config.key_path = pki->dir / "agent.key";
      config.ca_cert_path = pki->dir / "robot-ca.pem";
    }
    config.thermal_image_types = {"tiff"};
    config.send_message = [this](const std::string& topic, types::PayloadValue value) {
      published.Send(topic, std::move(value));
    };
    config.log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
    auto made = NewAnymalClient(Context::Background(), std::move(config));
    EXPECT_TRUE(made.has_value());
    client = std::move(*made);
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    thread = std::jthread([this] { client->PollData(ctx); });
  }
  ~Running() { Stop(); }
  void Stop() {
    cancel();
    if (thread.joinable()) {
      thread.join();
    }
  }

  Published published;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<AnymalClient> client;
  Context ctx;
  CancelFunc cancel;
  std::jthread thread;
};

bool AllOpen(const AnymalDouble& robot, std::size_t opens) {
  for (const Stream s : AnymalDouble::kStreams) {
    if (robot.Opens(s) != opens || robot.OpenStreams(s) != 1) {
      return false;
    }
  }
  return true;
}

TEST(AnymalClientStreams, PublishesEachStreamsEventsInTheValueFormOverMutualTls) {
  Pki pki;
  auto robot = AnymalDouble::Start({.tls = pki.RobotTls()});
  ASSERT_TRUE(robot) << robot.error().what();
  Running running((*robot)->address(), &pki);
  ASSERT_TRUE(Eventually([&] { return AllOpen(**robot, 1); }));
  const auto call = (*robot)->server().Calls(AnymalDouble::Method(Stream::kState)).at(0);
  EXPECT_EQ(call.peer_cert_pem, pki.agent_cert.cert_pem);
  ap::SubscribeAnymalStateRequest request;
  ASSERT_TRUE(call.Request(request));
  EXPECT_EQ(request.anymal_name(), "dog");

  ap::AnymalStateEvent state;
  state.mutable_timestamp()->set_value(17);
  auto* joint = state.add_joints();
  joint->set_name("LF_HFE");
  joint->set_position(0.25f);
  state.add_payload_states()->mutable_inspection()->mutable_zoom_camera()->set_zoom_level(2);
  (*robot)->Push(Stream::kState, state);

  ap::AnymalPhysicalConditionEvent nan_voltage;
  nan_voltage.mutable_battery_state()->mutable_voltage()->set_measurement(std::numeric_limits<double>::quiet_NaN());
  nan_voltage.mutable_main_body_state()->mutable_relative_humidity()->set_measurement(
      std::numeric_limits<double>::quiet_NaN());
  (*robot)->Push(Stream::kPhysicalCondition, nan_voltage);
  ap::AnymalPhysicalConditionEvent no_battery;
  no_battery.mutable_main_body_state()->mutable_temperature()->set_measurement(21.5);
  (*robot)->Push(Stream::kPhysicalCondition, no_battery);

  ap::ConnectionEvent connection;
  connection.set_connected(static_cast<ap::ConnectionState>(9));
  (*robot)->Push(Stream::kConnection, connection);

  ASSERT_TRUE(Eventually([&] {
    return running.published.On("state/state").size() == 1 && running.published.On("physicalCondition/event").size() == 2 &&
           running.published.On("connection/event").size() == 1;
  }));
  EXPECT_EQ(running.published.On("state/state")[0],
            R"({"timestamp":{"value":17},"joints":[{"name":"LF_HFE","position":0.25}],)"
            R"("payload_states":[{"Payload":{"Inspection":{"zoom_camera":{"zoom_level":2.0}}}}]})");
  EXPECT_EQ(running.published.On("physicalCondition/event"),
            (std::vector<std::string>{
                R"({"battery_state":{"voltage":{"measurement":-1.0}},"main_body_state":{"relative_humidity":{"measurement":null}}})",
                R"({"main_body_state":{"temperature":{"measurement":21.5}}})"}));
  EXPECT_EQ(running.published.On("connection/event")[0], R"({"connected":9})");
  EXPECT_EQ(running.out->count("inspection event subscription started"), 1u);

  running.Stop();
  EXPECT_TRUE(Eventually([&] { return (*robot)->OpenStreams() == 0; }));
}

TEST(AnymalClientStreams, AStreamEndedByTheRobotIsReopenedOnItsBackOff) {
  core::ScopedManualClock clock;
  auto robot = AnymalDouble::Start({});
  ASSERT_TRUE(robot) << robot.error().what();
  Running running((*robot)->address(), nullptr);
  ASSERT_TRUE(Eventually([&] { return AllOpen(**robot, 1); }));
  AnymalDouble& r = **robot;

  // Each end with status OK: not reopened before the wait's lower bound
  // (1 s), reopened by its upper bound (1 s × 2^n, at most 10 s).
  std::size_t opens = 1;
  for (const auto longest : {1s, 2s, 4s, 8s, 10s, 10s}) {
    ASSERT_EQ(r.End(Stream::kState), 1u);
    ASSERT_TRUE(Eventually([&] { return r.OpenStreams(Stream::kState) == 0; }));
    // The timer is armed once the log line is written.
    ASSERT_TRUE(Eventually([&] { return running.out->count("state subscription closed") == opens; }));
    clock.Advance(999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.Opens(Stream::kState), opens) << "reopened before 1 s";
    clock.Advance(longest - 999ms);
    ++opens;
    ASSERT_TRUE(Eventually([&] { return r.Opens(Stream::kState) == opens && r.OpenStreams(Stream::kState) == 1; }))
        << "not reopened within " << longest.count() << " s";
  }
  // The control status stream's end is at info level.
  ASSERT_EQ(r.End(Stream::kControlStatus), 1u);
  ASSERT_TRUE(Eventually([&] { return running.out->count("control status subscription closed") == 1; }));
  EXPECT_NE(running.out->last().find("\"level\":\"info\""), std::string::npos) << running.out->last();

  // A run of more than 600 s starts again from 1 s.
  clock.Advance(601s);
  ASSERT_EQ(r.End(Stream::kState), 1u);
  ASSERT_TRUE(Eventually([&] { return running.out->count("state subscription closed") == opens; }));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return r.Opens(Stream::kState) == opens + 1; }));

  // A broken stream is reopened through the back-off too, logged once in
  // 60 s for the same error.
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(Eventually([&] { return r.OpenStreams(Stream::kConnection) == 1; }));
    const std::size_t before = r.Opens(Stream::kConnection);
    ap::ConnectionEvent event;
    r.Push(Stream::kConnection, event);
    ASSERT_EQ(r.End(Stream::kConnection, 13, "robot fault"), 1u);
    ASSERT_TRUE(Eventually([&] { return r.OpenStreams(Stream::kConnection) == 0; }));
    std::this_thread::sleep_for(20ms);
    clock.Advance(10s);
    ASSERT_TRUE(Eventually([&] { return r.Opens(Stream::kConnection) == before + 1; }));
  }
  EXPECT_EQ(running.out->count("error on connection subscription"), 1u);
  running.Stop();
  EXPECT_TRUE(Eventually([&] { return r.OpenStreams() == 0; }));
}

}  // namespace
}  // namespace tarvo::anybotics
