// The robot client against the robot double: credentials, the six event
// streams in the value form over mutual TLS, and their redial back-off on the
// manual clock.
#include "internal/anybotics/client/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <google/protobuf/wrappers.pb.h>

#include "anymal_api_proto/power_cut.pb.h"
#include "anymal_api_proto/protective_stop.pb.h"
#include "anymal_api_proto/subscription.pb.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/anybotics/client/client_test_util.h"
#include "testing/anybotics/robot_double.h"
#include "testing/anybotics/test_pki.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::anybotics {
namespace {

namespace ap = anymal_api_proto;
using namespace std::chrono_literals;
using testing::AnymalDouble;
using testing::Eventually;
using Stream = AnymalDouble::Stream;

using Pki = testing::AnymalPki;
using testutil::AllOpen;
using testutil::Running;

// Each case builds a client from settings alone. Construction sends nothing, so success or failure
// depends only on how the two halves of the pair are chosen, read and matched.
TEST(AnymalClientCredentials, ChoosesAndChecksTheClientPair) {
  Pki pki;
  struct Case {
    const char* name;
    ClientConfig config;
    const char* error;  // nullptr: made
  };
  // Holds a complete default pair at the two default paths below it. That pair is a different one
  // from agent.crt and agent.key, which the mismatch case relies on.
  const std::string res = pki.dir / "res";
  // The halves fall back separately: with only cert_path set, the key still comes from
  // resource_dir, so agent.crt meets the key of the default pair and the match check fails. The
  // /dev/zero case needs the file type checked before reading, because a read to the end of that
  // device would never finish.
  const Case cases[] = {
      {"simulation reads no certificate", {.cert_path = "/nonexistent.crt", .resource_dir = "/nonexistent", .is_simulation = true}, nullptr},
      {"both halves from the settings", {.cert_path = pki.dir / "agent.crt", .key_path = pki.dir / "agent.key", .resource_dir = "/nonexistent"}, nullptr},
      {"the default pair", {.resource_dir = res}, nullptr},
      {"a certificate with the default key of another", {.cert_path = pki.dir / "agent.crt", .resource_dir = res},
       "tls: private key does not match public key"},
      {"a missing certificate file", {.cert_path = pki.dir / "none.crt", .key_path = pki.dir / "agent.key"}, "stat"},
      {"a missing default key", {.cert_path = pki.dir / "agent.crt", .resource_dir = "/nonexistent"},
       "stat /nonexistent/certificates/anymal.key: No such file or directory"},
      {"a device as the key", {.cert_path = pki.dir / "agent.crt", .key_path = "/dev/zero"},
       "open /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    ClientConfig config = c.config;
    // No robot has to listen here, since making the client sends nothing.
    config.address = "127.0.0.1:1";
    auto client = NewAnymalClient(Context::Background(), config);
    if (c.error == nullptr) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on a result that holds a client.
      EXPECT_TRUE(client.has_value()) << c.name << ": " << client.error().what();
    } else {
      ASSERT_FALSE(client.has_value()) << c.name;
      // Only the start is compared, because the missing-file text can go on with a path in this
      // run's temporary directory. A case can therefore expect just "stat".
      EXPECT_TRUE(std::string(client.error().what()).starts_with(c.error)) << c.name << ": " << client.error().what();
    }
  }
}

// Pushes hand-built messages through a TLS robot double and compares the exact JSON text published
// on each topic, so a change in field naming, number form or the omission of unset fields shows up
// here.
TEST(AnymalClientStreams, PublishesEachStreamsEventsInTheValueFormOverMutualTls) {
  Pki pki;
  auto robot = AnymalDouble::Start({.tls = pki.RobotTls()});
  ASSERT_TRUE(robot) << robot.error().what();
  Running running((*robot)->address(), &pki);
  // The state call must have reached the robot before the next line, where at(0) would throw on an
  // empty list of calls.
  ASSERT_TRUE(Eventually([&] { return AllOpen(**robot, 1); }));
  const auto call = (*robot)->server().Calls(AnymalDouble::Method(Stream::kState)).at(0);
  // Compares the certificate the robot saw with the agent's own, which shows that the client
  // presented its half and not merely that the connection was encrypted.
  EXPECT_EQ(call.peer_cert_pem, pki.agent_cert.cert_pem);
  ap::SubscribeAnymalStateRequest request;
  ASSERT_TRUE(call.Request(request));
  EXPECT_EQ(request.anymal_name(), "dog");

  // Touches a wrapped number, a repeated message and a nested payload. 0.25 has an exact float
  // form, so it prints as 0.25; a value such as 0.1f could print with extra digits once widened to
  // double.
  ap::AnymalStateEvent state;
  state.mutable_timestamp()->set_value(17);
  auto* joint = state.add_joints();
  joint->set_name("LF_HFE");
  joint->set_position(0.25f);
  state.add_payload_states()->mutable_inspection()->mutable_zoom_camera()->set_zoom_level(2);
  (*robot)->Push(Stream::kState, state);

  // One event carries NaN in two fields because they are treated differently: the battery voltage
  // comes out as -1.0, while the relative humidity becomes null, JSON having no NaN.
  ap::AnymalPhysicalConditionEvent nan_voltage;
  nan_voltage.mutable_battery_state()->mutable_voltage()->set_measurement(std::numeric_limits<double>::quiet_NaN());
  nan_voltage.mutable_main_body_state()->mutable_relative_humidity()->set_measurement(
      std::numeric_limits<double>::quiet_NaN());
  (*robot)->Push(Stream::kPhysicalCondition, nan_voltage);
  // Guards the voltage replacement against creating what was not sent: an event without a battery
  // state must be published without a battery_state key, not with a voltage of -1.0.
  ap::AnymalPhysicalConditionEvent no_battery;
  no_battery.mutable_main_body_state()->mutable_temperature()->set_measurement(21.5);
  (*robot)->Push(Stream::kPhysicalCondition, no_battery);

  ap::ConnectionEvent connection;
  // The cast puts in a bare number, and the expected text carries that same number, 9, rather than
  // a name.
  connection.set_connected(static_cast<ap::ConnectionState>(9));
  (*robot)->Push(Stream::kConnection, connection);

  // The three topics are fed by separate streams, so their relative order is not fixed and all
  // counts are awaited before anything is indexed. The two physical condition events share a
  // stream, which keeps them in the order pushed.
  ASSERT_TRUE(Eventually([&] {
    return running.published.On("state/state").size() == 1 && running.published.On("physicalCondition/event").size() == 2 &&
           running.published.On("connection/event").size() == 1;
  }));
  // Fields left unset do not appear, so the joint shows only its name and position. The chosen
  // payload sits under "Payload" and "Inspection", whereas ordinary fields keep their proto names.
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
  // The robot learns of the cancelled calls a little after the client drops them, hence the wait
  // instead of a direct check.
  EXPECT_TRUE(Eventually([&] { return (*robot)->OpenStreams() == 0; }));
}

// Ends the state stream again and again and moves a manual clock to both edges of each wait, then
// checks the reset after a long run and the path for a stream that breaks with an error.
TEST(AnymalClientStreams, AStreamEndedByTheRobotIsReopenedOnItsBackOff) {
  // Declared first so that it is destroyed last, after the client and the robot that run under it.
  core::ScopedManualClock clock;
  auto robot = AnymalDouble::Start({});
  ASSERT_TRUE(robot) << robot.error().what();
  Running running((*robot)->address(), nullptr);
  ASSERT_TRUE(Eventually([&] { return AllOpen(**robot, 1); }));
  AnymalDouble& r = **robot;

  // Each end with status OK: not reopened before the wait's lower bound
  // (1 s), reopened by its upper bound (1 s × 2^n, at most 10 s).
  std::size_t opens = 1;
  // The longest wait doubles from 1 s until the cap: after 8 s it would be 16 s, so 10 s is used
  // from then on. Jitter can end a wait earlier, but not before 1 s.
  for (const auto longest : {1s, 2s, 4s, 8s, 10s, 10s}) {
    ASSERT_EQ(r.End(Stream::kState), 1u);
    ASSERT_TRUE(Eventually([&] { return r.OpenStreams(Stream::kState) == 0; }));
    // The n-th end must have logged its n-th redial before the clock moves. If the clock moved
    // first, the wait would be counted from the later time and the advances below might not reach
    // its end.
    ASSERT_TRUE(Eventually([&] { return running.out->count(R"("reopens":"state/state")") == opens; }));
    clock.Advance(999ms);
    // A short real pause gives a redial that came too early time to reach the robot. Nothing can
    // be awaited here, since the expected outcome is that nothing happens.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.Opens(Stream::kState), opens) << "reopened before 1 s";
    // Brings the total to exactly the upper bound: for 4 s, 999 ms and then 3001 ms.
    clock.Advance(longest - 999ms);
    ++opens;
    // Also requires the new stream to be open, because the next round's End must find exactly one
    // stream to end.
    ASSERT_TRUE(Eventually([&] { return r.Opens(Stream::kState) == opens && r.OpenStreams(Stream::kState) == 1; }))
        << "not reopened within " << longest.count() << " s";
  }
  // The control status stream's end is at info level.
  ASSERT_EQ(r.End(Stream::kControlStatus), 1u);
  ASSERT_TRUE(Eventually([&] { return running.out->count("control status subscription closed") == 1; }));
  const auto closed = testing::LogEntriesWith(*running.out, "control status subscription closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].value("level", ""), "info");
  // An end with status OK is an error for the state stream, unlike the control status stream ended
  // just above by the same means.
  EXPECT_EQ(testing::LogEntriesWith(*running.out, "state subscription closed").at(0).value("level", ""), "error");

  // A run of more than 600 s starts again from 1 s.
  clock.Advance(601s);
  // The last wait was already at the 10 s cap, and the stream has now been open for 601 s. The 1 s
  // advance below is sure to be enough only if the back-off went back to its start.
  ASSERT_EQ(r.End(Stream::kState), 1u);
  ASSERT_TRUE(Eventually([&] { return running.out->count(R"("reopens":"state/state")") == opens; }));
  // After six rounds opens is 7, and this is the seventh end. Each clean end gets its own line, in
  // contrast to the repeated error further down.
  EXPECT_EQ(running.out->count("state subscription closed"), opens);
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
    ASSERT_TRUE(Eventually(
        [&] { return running.out->count(R"("reopens":"connection/event")") == static_cast<std::size_t>(k + 1); }));
    // 10 s covers whatever wait the back-off picked. It also puts the second break about 10 s
    // after the first on this clock, inside the 60 s in which the same error is logged once.
    clock.Advance(10s);
    ASSERT_TRUE(Eventually([&] { return r.Opens(Stream::kConnection) == before + 1; }));
  }
  EXPECT_EQ(running.out->count("error on connection subscription"), 1u);
  running.Stop();
  EXPECT_TRUE(Eventually([&] { return r.OpenStreams() == 0; }));
}

// Here the client has to end the stream itself: the robot double sends bad bytes but never closes
// the call.
TEST(AnymalClientStreams, ARobotMessageThatDoesNotParseEndsItsStreamForARedial) {
  core::ScopedManualClock clock;
  auto robot = AnymalDouble::Start({});
  ASSERT_TRUE(robot) << robot.error().what();
  Running running((*robot)->address(), nullptr);
  ASSERT_TRUE(Eventually([&] { return AllOpen(**robot, 1); }));
  AnymalDouble& r = **robot;
  // Field 1 of a connection event is its timestamp: these bytes make it a
  // truncated message.
  google::protobuf::BytesValue garbage;
  // On the wire this is 0A 01 FF: field 1, length 1, one byte. Read as a nested message, FF starts
  // a varint whose continuation bit promises another byte that is not there.
  garbage.set_value("\xff");
  ASSERT_EQ(r.Push(Stream::kConnection, garbage), 1u);
  ASSERT_TRUE(Eventually([&] { return r.OpenStreams(Stream::kConnection) == 0; })) << "the stream stayed open";
  ASSERT_TRUE(Eventually([&] { return running.out->count(R"("reopens":"connection/event")") == 1; }));
  EXPECT_EQ(running.out->count("error on connection subscription"), 1u);
  // Nothing of the partly read message may reach the topic.
  EXPECT_TRUE(running.published.On("connection/event").empty());
  // The other streams go on; this one comes back after its wait.
  EXPECT_EQ(r.OpenStreams(Stream::kState), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return r.Opens(Stream::kConnection) == 2 && r.OpenStreams(Stream::kConnection) == 1; }));
  // A valid event after the redial shows that the new stream is really being read and published,
  // not just open. CS_CONNECTED goes out as its number, 2.
  ap::ConnectionEvent event;
  event.set_connected(ap::CS_CONNECTED);
  r.Push(Stream::kConnection, event);
  ASSERT_TRUE(Eventually([&] { return running.published.On("connection/event").size() == 1; }));
  EXPECT_EQ(running.published.On("connection/event")[0], R"({"connected":2})");
}

// The robot's lease belongs to another client from the start, so the two topics must differ: the
// status names that holder, while control/held stays false because it speaks only of the agent.
TEST(AnymalClientPolls, PublishTheAuthorityStatusAndWhetherTheLeaseIsHeldEvery3s) {
  core::ScopedManualClock clock;
  auto robot = AnymalDouble::Start({});
  ASSERT_TRUE(robot) << robot.error().what();
  (*robot)->SetHolder("Operator-Tablet", "theirs");
  Running running((*robot)->address(), nullptr);
  ASSERT_TRUE(Eventually([&] { return AllOpen(**robot, 1); }));
  EXPECT_TRUE(running.published.On("control/held").empty()) << "the first poll comes after one interval";
  // Moves the clock a period at a time until cond holds: a tick that comes
  // while the last pass is still finishing (a loaded machine) is skipped,
  // and the next one serves. At most one publication of each per period.
  std::size_t periods = 0;
  const auto advance_until = [&](const std::function<bool()>& cond) {
    for (int i = 0; i < 5; ++i) {
      // Waits until a timer due in exactly one period is armed. Moving the clock before that could
      // let the tick fall due later than the advance reaches.
      if (!clock.WaitForArmed(clock.steady_now() + 3s)) {
        return false;
      }
      clock.Advance(3s);
      ++periods;
      // This 1 s is spent waiting for the condition; the poll interval itself passes only through
      // Advance.
      if (Eventually(cond, 1s)) {
        return true;
      }
    }
    return false;
  };
  for (std::size_t pass = 1; pass <= 2; ++pass) {
    // Both topics must have reached the pass number, since one may be published before the other.
    ASSERT_TRUE(advance_until([&] {
      return running.published.On("control/held").size() >= pass && running.published.On("control/status").size() >= pass;
    }));
  }
  EXPECT_LE(running.published.On("control/held").size(), periods);
  EXPECT_LE(running.published.On("control/status").size(), periods);
  EXPECT_EQ(running.published.On("control/held")[0], "false");
  EXPECT_EQ(running.published.On("control/status")[0], R"({"lease_id":"theirs","client_name":"Operator-Tablet"})");

  // A refused status is logged with its name and publishes nothing.
  ap::GetControlAuthorityStatusResponse refused;
  refused.set_status(ap::SCS_ERROR_UNKNOWN);
  (*robot)->server().Handle(AnymalDouble::kControlStatus, nullptr);
  (*robot)->server().Answer(AnymalDouble::kControlStatus, refused);
  // Read once the refusing answer is in place, so an unchanged count after the log line shows that
  // the refused poll published nothing.
  const std::size_t statuses = running.published.On("control/status").size();
  ASSERT_TRUE(advance_until([&] { return running.out->count("not ok control authority status") >= 1; }));
  EXPECT_EQ(testing::LogEntriesWith(*running.out, "not ok control authority status").at(0).value("status", ""),
            "SCS_ERROR_UNKNOWN");
  EXPECT_EQ(running.published.On("control/status").size(), statuses);
  running.Stop();
  EXPECT_TRUE(Eventually([&] { return (*robot)->OpenStreams() == 0; }));
}

// A client on a plain-text robot double, without its streams running.
struct Plain {
  // Uses EXPECT because a fatal assertion returns from its function, which googletest does not
  // allow in a constructor.
  Plain() {
    auto started = AnymalDouble::Start({});
    EXPECT_TRUE(started.has_value());
    robot = std::move(*started);
    ClientConfig config;
    config.address = robot->address();
    config.robot_name = "dog";
    config.is_simulation = true;
    // Trace level lets the tests count lines of any severity in the memory output.
    config.log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
    std::tie(run_ctx, stop) = WithCancel(Context::Background());
    client = std::move(*NewAnymalClient(run_ctx, std::move(config)));
  }
  ~Plain() {
    // Ends the run context before destroying the client, so work bound to that context is already
    // told to stop.
    stop();
    client.reset();
  }
  std::size_t LeaseRequests() const {
    std::size_t n = 0;
    // Releases travel in the same message list, so only messages that ask for a lease are counted.
    for (const auto& m : robot->ControlMessages()) {
      n += m.has_lease_control() ? 1 : 0;
    }
    return n;
  }
  std::vector<ap::ControlAuthorityHeartbeat> Heartbeats() const { return robot->Heartbeats(); }

  // Declared before the client and therefore destroyed after it: the robot is still there while
  // the client shuts down.
  std::unique_ptr<AnymalDouble> robot;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  Context run_ctx;
  CancelFunc stop;
  std::unique_ptr<AnymalClient> client;
};

TEST(AnymalClientLease, TakesVerifiesAndKeepsTheLeaseWithHeartbeatsSentThenAnswered) {
  core::ScopedManualClock clock;
  Plain p;
  ASSERT_TRUE(p.client->AcquireControl(Context::Background()));
  EXPECT_TRUE(p.client->IsControlHeld());
  EXPECT_EQ(p.client->LeaseID(), "lease-1");
  const auto messages = p.robot->ControlMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].anymal_name(), "dog");
  EXPECT_EQ(messages[0].lease_control().client_name(), "Brindlemoor-Agent");
  EXPECT_EQ(messages[0].lease_control().client_type(), 2);
  // The single status call is the read-back that proves the lease after the robot granted it.
  EXPECT_EQ(p.robot->server().Calls(AnymalDouble::kControlStatus).size(), 1u);

  // A second acquisition reaches no robot.
  ASSERT_TRUE(p.client->AcquireControl(Context::Background()));
  EXPECT_EQ(p.LeaseRequests(), 1u);
  EXPECT_EQ(p.robot->server().Calls(AnymalDouble::kControlAuthority).size(), 1u);

  // Every 7.5 s one heartbeat with the lease id and the agent-clock time.
  for (std::size_t beat = 1; beat <= 3; ++beat) {
    // Beats fall at 7.5, 15 and 22.5 s after the acquisition. Each round waits for the next timer
    // to be armed, so no beat is skipped by a clock that runs ahead of the heartbeat thread.
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 7500ms));
    clock.Advance(7500ms);
    ASSERT_TRUE(Eventually([&] { return p.Heartbeats().size() == beat; }));
    const ap::ControlAuthorityHeartbeat hb = p.Heartbeats().back();
    EXPECT_EQ(hb.lease_id(), "lease-1");
    // Equality to the nanosecond is possible only because the clock stands still between the send
    // and this read.
    EXPECT_EQ(hb.timestamp().value(),
              std::chrono::duration_cast<std::chrono::nanoseconds>(time::Now().time_since_epoch()).count());
  }
  EXPECT_TRUE(p.client->IsControlHeld());

  // Returning it stops the heartbeats and releases the lease at the robot.
  ASSERT_TRUE(p.client->ReturnControl(Context::Background()));
  EXPECT_FALSE(p.client->IsControlHeld());
  // The release is handled by the robot after the call has returned. Without this wait, the last
  // control message read below could still be the lease request.
  ASSERT_TRUE(Eventually([&] { return p.robot->LeaseId().empty(); }));
  EXPECT_EQ(p.robot->ControlMessages().back().release_control().lease_id(), "lease-1");
  EXPECT_EQ(p.out->count("successfully released control"), 1u);
  EXPECT_TRUE(Eventually([&] { return p.robot->OpenStreams() == 0; }));
}

TEST(AnymalClientLease, AFailedAcquisitionHoldsNothing) {
  struct Case {
    const char* name;
    std::function<void(AnymalDouble&)> script;
    const char* error;
  };
  const Case cases[] = {
      {"another client reported",
       [](AnymalDouble& robot) {
         // The robot grants the lease but reports another holder, so the failure comes from the
         // verification step alone and the lease just granted must be given up.
         robot.server().Handle(AnymalDouble::kControlStatus, [](const testing::GrpcDouble::Call&) {
           ap::GetControlAuthorityStatusResponse response;
           response.mutable_control_authority_status()->set_client_name("Operator-Tablet");
           response.mutable_control_authority_status()->set_lease_id("theirs");
           return testing::GrpcDouble::Reply::Of(response);
         });
       },
       "error acquiring control and verifying: error verifying control status: status doesn't match expected "
       "client name; got: Operator-Tablet, expected: Brindlemoor-Agent"},
      {"lease refused", [](AnymalDouble& robot) { robot.SetLeaseAnswer(ap::SCS_ERROR_UNKNOWN, "busy"); },
       "error acquiring control and verifying: error sending acquire control request: lease control status not ok: "
       "SCS_ERROR_UNKNOWN; msg: busy"},
      {"status call fails",
       [](AnymalDouble& robot) {
         robot.server().Handle(AnymalDouble::kControlStatus, [](const testing::GrpcDouble::Call&) {
           return testing::GrpcDouble::Reply::Error(14, "gone");
         });
       },
       "error acquiring control and verifying: error verifying control status: error getting control authority "
       "status: rpc error: code = Unavailable desc = gone"},
  };
  for (const Case& c : cases) {
    Plain p;
    c.script(*p.robot);
    const Status acquired = p.client->AcquireControl(Context::Background());
    ASSERT_FALSE(acquired) << c.name;
    // The whole text is compared, from the outer step to the robot's own words, so rewording any
    // layer of the error shows here.
    EXPECT_EQ(acquired.error().what(), std::string(c.error)) << c.name;
    EXPECT_FALSE(p.client->IsControlHeld()) << c.name;
    // A failed acquisition leaves no id behind, unlike a lease that was held and then lost, which
    // keeps its id.
    EXPECT_EQ(p.client->LeaseID(), "") << c.name;
    EXPECT_TRUE(Eventually([&] { return p.robot->OpenStreams() == 0; })) << c.name << ": lease stream left open";
  }

  // An unanswered lease request ends with the caller's deadline.
  Plain p;
  p.robot->SetAnswersLease(false);
  // No manual clock is installed in this test, so the 200 ms pass in real time.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  const Status acquired = p.client->AcquireControl(ctx);
  ASSERT_FALSE(acquired);
  EXPECT_TRUE(std::string(acquired.error().what())
                  .starts_with("error acquiring control and verifying: context cancelled before control acquired: "))
      << acquired.error().what();
  EXPECT_FALSE(p.client->IsControlHeld());
  EXPECT_TRUE(Eventually([&] { return p.robot->OpenStreams() == 0; }));
}

TEST(AnymalClientLease, ALostLeaseIsNoLongerHeld) {
  struct Case {
    const char* name;
    std::function<void(AnymalDouble&)> script;
    std::chrono::milliseconds after_send;  // how long past the heartbeat the loss shows
    const char* reason;
  };
  const Case cases[] = {
      {"non-OK heartbeat answer", [](AnymalDouble& r) { r.SetHeartbeatAnswer(ap::SCS_ERROR_UNKNOWN); }, 0ms,
       "error receiving control heartbeat: control heartbeat status not ok: SCS_ERROR_UNKNOWN"},
      {"a robot that stops answering", [](AnymalDouble& r) { r.SetAnswersHeartbeats(false); }, 15000ms,
       "error receiving control heartbeat: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    core::ScopedManualClock clock;
    Plain p;
    ASSERT_TRUE(p.client->AcquireControl(Context::Background())) << c.name;
    c.script(*p.robot);
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 7500ms)) << c.name;
    clock.Advance(7500ms);
    ASSERT_TRUE(Eventually([&] { return p.Heartbeats().size() == 1; })) << c.name;
    if (c.after_send > 0ms) {
      // Acquired at 0 s, the lease sends its heartbeat at 7.5 s and may wait two periods for the
      // answer, until 22.5 s. The timer must be armed exactly 15 s ahead, and until it fires the
      // lease still counts as held.
      ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + c.after_send)) << c.name;
      EXPECT_TRUE(p.client->IsControlHeld()) << c.name;
      clock.Advance(c.after_send);
    }
    ASSERT_TRUE(Eventually([&] { return !p.client->IsControlHeld(); })) << c.name;
    const auto lines = testing::LogEntriesWith(*p.out, "error sending and receiving control heartbeats");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].value("err", ""), c.reason) << c.name;
    // The kept id is what a later ReturnControl sends, so the robot can still be asked to release
    // this lease.
    EXPECT_EQ(p.client->LeaseID(), "lease-1") << c.name << ": the id is kept";
  }
}

TEST(AnymalClientSafety, StopsCarryTheLeaseOnlyToDisengageAndRefusalsNameTheStatus) {
  // Time stands still: nothing here waits for the clock to move.
  core::ScopedManualClock clock;
  Plain p;
  // Without a lease ever held, a release carries an empty id.
  ASSERT_TRUE(p.client->ReturnControl(Context::Background()));
  // The release reaches the robot even though no lease was taken: ReturnControl does not depend on
  // the held state.
  ASSERT_EQ(p.robot->ControlMessages().size(), 1u);
  EXPECT_TRUE(p.robot->ControlMessages()[0].has_release_control());
  EXPECT_EQ(p.robot->ControlMessages()[0].release_control().lease_id(), "");

  ASSERT_TRUE(p.client->AcquireControl(Context::Background()));
  ASSERT_TRUE(p.client->EngagePowerCut(Context::Background()));
  ASSERT_TRUE(p.client->DisengagePowerCut(Context::Background()));
  ASSERT_TRUE(p.client->EngageProtectiveStop(Context::Background()));
  ASSERT_TRUE(p.client->DisengageProtectiveStop(Context::Background()));
  // Serves both stop services, whose request types share these fields. The two requests are passed
  // by value as scratch messages to parse into; call 0 is the engage and call 1 the disengage, in
  // the order made above.
  auto check = [&]<class Request>(const char* method, Request engage, Request disengage) {
    const auto calls = p.robot->server().Calls(method);
    ASSERT_EQ(calls.size(), 2u) << method;
    ASSERT_TRUE(calls[0].Request(engage));
    ASSERT_TRUE(calls[1].Request(disengage));
    EXPECT_EQ(engage.anymal_name(), "dog");
    EXPECT_EQ(engage.command(), ap::SC_ENGAGE);
    EXPECT_EQ(disengage.command(), ap::SC_DISENGAGE);
    // The key must be absent, not merely empty. The lease is held at this point, so its absence
    // shows that engaging leaves it out on purpose rather than for want of an id.
    EXPECT_EQ(calls[0].metadata.count("control-authority-id"), 0u) << method;
    EXPECT_EQ(calls[1].Metadata("control-authority-id"), "lease-1") << method;
  };
  check(AnymalDouble::kPowerCut, ap::PowerCutRequest(), ap::PowerCutRequest());
  check(AnymalDouble::kProtectiveStop, ap::ProtectiveStopRequest(), ap::ProtectiveStopRequest());

  // The call itself succeeds and the refusal lies in the response's status, which the client must
  // turn into an error. The robot's message goes to the log summary, while the returned error
  // names only the status.
  ap::PowerCutServiceResponse refused;
  refused.set_status(ap::SCS_ERROR_UNKNOWN);
  refused.set_message("motors too hot");
  p.robot->server().Answer(AnymalDouble::kPowerCut, refused);
  const Status engaged = p.client->EngagePowerCut(Context::Background());
  ASSERT_FALSE(engaged);
  EXPECT_EQ(engaged.error().what(), std::string("error engaging power cut stop; status: SCS_ERROR_UNKNOWN"));

  auto version = p.client->GetVersionDetails(Context::Background());
  ASSERT_TRUE(version) << version.error().what();
  EXPECT_EQ(version->version, "24.04.1");
  EXPECT_EQ(version->git_version, "a1b2c3d");

  // Each answer of the robot is summarised in the log: the stops by their
  // status and message, the version by its two texts.
  const auto summaries = [&](std::string_view msg) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : testing::LogEntriesWith(*p.out, msg)) {
      // An entry without a response field yields null, which makes the comparison fail visibly
      // instead of throwing.
      out.push_back(entry.value("response", nlohmann::json()));
    }
    return out;
  };
  const nlohmann::json ok = {{"status", "SCS_OK"}, {"message", ""}};
  // Three answers in call order: the engage, the disengage and the refused engage.
  EXPECT_EQ(summaries("power cut response"),
            (std::vector<nlohmann::json>{ok, ok, {{"status", "SCS_ERROR_UNKNOWN"}, {"message", "motors too hot"}}}));
  EXPECT_EQ(summaries("protective stop response"), (std::vector<nlohmann::json>{ok, ok}));
  EXPECT_EQ(summaries("version details response"),
            (std::vector<nlohmann::json>{{{"version", "24.04.1"}, {"gitVersion", "a1b2c3d"}}}));

  // A client dropped while it holds the lease stops its heartbeats at once
  // (its run context still live) and leaves no lease stream open.
  p.client.reset();
  // With the clock standing still no further heartbeat falls due, so the stream can close only
  // through the client's destruction. The fixture's own reset later finds an empty pointer and
  // does nothing.
  EXPECT_TRUE(Eventually([&] { return p.robot->OpenStreams() == 0; }));
}

}  // namespace
}  // namespace tarvo::anybotics
