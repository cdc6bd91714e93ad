// The remote-mission servers against the robot double acting as the robot:
// its directory takes the registrations, its mission runner dials the
// servers and sends the session calls.
#include "internal/spot/client/remote-mission-servers/remote_mission_servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <fmt/format.h>
#include <google/protobuf/util/time_util.h>

#include "bosdyn/api/mission/remote.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/test_robot.h"
#include "testing/spot/robot_double_missions.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro and Clang through __has_feature, so both
// are mapped to one name that the rest of the code can test.
#define TARVO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVO_TEST_ASAN 1
#endif
#endif
#ifdef TARVO_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace tarvo::spot::remote_mission_servers {
namespace {

using namespace std::chrono_literals;
using bosdyn::api::mission::EstablishSessionResponse;
using bosdyn::api::mission::StopResponse;
using bosdyn::api::mission::TeardownSessionResponse;
using bosdyn::api::mission::TickRequest;
using bosdyn::api::mission::TickResponse;
using tarvo::testing::Eventually;
using tarvo::testing::MissionClient;
using tarvo::testing::MissionRunner;

// An action the test steers: each start is recorded with its tick and waits
// until the test lets it finish with a result, or until its context ends.
class ScriptedAction {
 public:
  // The returned function keeps a bare pointer to this object, so the object has to outlive each
  // server that was given it.
  MissionActionFunc Func() {
    return [this](const Context& ctx, const TickRequest& tick) -> Status {
      core::UniqueLock held(mu_);
      // The start is recorded before the wait, so Starts() counts an action that is still blocked.
      // A session whose action is started twice is counted twice.
      ticks_.push_back(tick.session_id());
      const std::string& id = tick.session_id();
      // The wait ends when this session has a result or the context's stop token fires. The
      // predicate looks at this session's id only, so Finish for one session wakes the other
      // waiting actions but leaves them waiting.
      held.Wait(cv_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return results_.contains(id); });
      // The result map decides here, not the context: a result that arrived together with the
      // cancellation is still returned and is not counted as cancelled.
      if (!results_.contains(id)) {
        ++cancelled_;
        return Fail(ctx.status().error());
      }
      // The result stays in the map, so a later start for the same session returns it at once.
      return results_.at(id);
    };
  }
  // Lets the action of the session return result.
  void Finish(const std::string& session, Status result) {
    // Finish may come before the action starts. The result is stored under the lock and the action
    // then finds it without waiting.
    core::MutexLock held(mu_);
    results_.insert_or_assign(session, std::move(result));
    cv_.notify_all();
  }
  std::size_t Starts() {
    core::MutexLock held(mu_);
    return ticks_.size();
  }
  int Cancelled() {
    core::MutexLock held(mu_);
    return cancelled_;
  }

 private:
  core::Mutex mu_;
  // The _any variant is needed because only it has a wait that takes a stop token. With a plain
  // condition variable, cancelling the context would not wake a blocked action.
  std::condition_variable_any cv_;
  std::vector<std::string> ticks_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, Status> results_ TARVO_GUARDED_BY(mu_);
  int cancelled_ TARVO_GUARDED_BY(mu_) = 0;
};

// Bytes the process's heap holds in live allocations (the sanitizer's own
// count where it serves malloc).
std::size_t LiveHeapBytes() {
#ifdef TARVO_TEST_ASAN
  // Under the sanitizer malloc is served by its own allocator, so glibc's statistics would not see
  // the allocations.
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  // glibc serves large blocks with mmap and counts them apart from the arena, so both figures are
  // added. Without hblkhd, big buffers that were kept could go unnoticed.
  return info.uordblks + info.hblkhd;
#endif
}

// Each test gets a logged-in robot double with a mission runner, a directory client, the servers
// under test and one context that all servers started through Start share.
class RemoteMissionServersTest : public spot::testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    // The runner is installed on the double before any server registers, because the tests read
    // the registrations back through it.
    missions_ = MissionRunner::Install(*robot_);
    auto directory = NewDirectoryClient(nullptr, Dial(), log_);
    ASSERT_TRUE(directory.has_value()) << directory.error().what();
    directory_ = std::move(*directory);
    // The servers hold a bare pointer to the directory client. It is declared before them, so it
    // is also destroyed after them.
    servers_ = std::make_unique<RemoteMissionServers>(directory_.get(), log_);
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
  void TearDown() override {
    // The cancellation comes first, so that actions still blocked in ScriptedAction wake up.
    // Destroying the servers then waits until they have stopped, while action_ and directory_
    // still exist.
    cancel_();
    servers_.reset();
  }

  // Starts the server "mission" on 127.0.0.1 at a free port and connects the
  // double's mission runner to it through the directory.
  std::unique_ptr<MissionClient> Start(MissionActionFunc action, const std::string& name = "mission") {
    // Port 0 lets the system choose a free port, so tests running at the same time do not collide.
    auto port = servers_->RegisterRemoteMissionServiceServer(ctx_, name, {"127.0.0.1", 0, ""}, std::move(action));
    EXPECT_TRUE(port.has_value()) << port.error().what();
    // The runner looks the name up in the directory, so this works only after the registration
    // above has gone through.
    auto client = missions_->Connect(name);
    EXPECT_TRUE(client.has_value()) << client.error().what();
    // A helper that returns a value cannot use ASSERT, so a failure comes back as null and the
    // tests check for it before they use the client.
    return client ? std::move(*client) : nullptr;
  }

  // Opens a session and gives its id. On a server with a running action this also cancels that
  // action, so where tests call it matters.
  static std::string Establish(MissionClient& client) {
    EstablishSessionResponse established;
    EXPECT_TRUE(client.EstablishSession(&established).has_value());
    EXPECT_EQ(established.status(), EstablishSessionResponse::STATUS_OK);
    return established.session_id();
  }

  // Checks only that the call itself went through. The status inside the answer is left to the
  // test, since an invalid session is also a successful call.
  static TickResponse Tick(MissionClient& client, const std::string& session) {
    TickRequest tick;
    tick.set_session_id(session);
    TickResponse ticked;
    EXPECT_TRUE(client.Tick(tick, &ticked).has_value());
    return ticked;
  }

  // Outlives the servers, which the fixture stops first.
  ScriptedAction action_;
  std::shared_ptr<MissionRunner> missions_;
  std::unique_ptr<DirectoryClient> directory_;
  std::unique_ptr<RemoteMissionServers> servers_;
  Context ctx_;
  CancelFunc cancel_;
};

TEST_F(RemoteMissionServersTest, TheFirstTickStartsTheActionOnceAndLaterTicksRepeatItsOutcome) {
  struct Case {
    const char* name;
    Status result;
    TickResponse::Status outcome;
  };
  // The wrapped case shows that the error's kind decides the outcome, not its outermost text. The
  // last case carries a detail that must not reach the robot.
  const std::vector<Case> cases = {
      {"success", Ok(), TickResponse::STATUS_SUCCESS},
      {"nil uri", Fail(ErrNilURI), TickResponse::STATUS_MISSING_INPUTS},
      {"wrapped nil uri", Fail(Error(ErrNilURI).wrap("calling")), TickResponse::STATUS_MISSING_INPUTS},
      {"other error", Fail("service failed; uri: x, msg: secret detail"), TickResponse::STATUS_FAILURE},
  };
  ScriptedAction& action = action_;
  auto client = Start(action.Func());
  ASSERT_NE(client, nullptr);
  // One server runs all the cases, so the action's start count goes on from case to case. This
  // holds the count before the current one.
  std::size_t starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = Establish(*client);
    EXPECT_EQ(session.size(), 32u);
    // This answer does not prove that the action has begun, since it starts in the background. The
    // wait on the next line does.
    EXPECT_EQ(Tick(*client, session).status(), TickResponse::STATUS_RUNNING);
    ASSERT_TRUE(Eventually([&] { return action.Starts() == starts + 1; }));
    EXPECT_EQ(Tick(*client, session).status(), TickResponse::STATUS_RUNNING);
    // The result is released only after a second tick has seen STATUS_RUNNING, so that answer
    // cannot race with the outcome.
    action.Finish(session, c.result);
    TickResponse ticked;
    ASSERT_TRUE(Eventually([&] {
      // The answer is kept outside the lambda, so the checks below look at the very answer that
      // first carried the outcome.
      ticked = Tick(*client, session);
      return ticked.status() != TickResponse::STATUS_RUNNING;
    }));
    EXPECT_EQ(ticked.status(), c.outcome);
    // The error is logged, never sent.
    EXPECT_EQ(ticked.error_message(), "");
    // Repeated ticks must give the same outcome without a new start, which the count below
    // confirms.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Tick(*client, session).status(), c.outcome);
    }
    // Exactly one start is added per case: in the second case starts goes from 1 to 2, and the
    // action must have been called twice in all.
    EXPECT_EQ(action.Starts(), ++starts);
  }
  // The detail the robot was not sent is in the log.
  bool logged = false;
  // The text of the last case is searched for in the logged error, because an empty error message
  // alone would also fit an error that was lost.
  for (const auto& entry : tarvo::testing::LogEntriesWith(*log_out_, "error received on action completion")) {
    logged = logged || entry.value("err", "").find("secret detail") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(RemoteMissionServersTest, SessionsTheServerDoesNotHoldAreInvalidAndRunNothing) {
  ScriptedAction& action = action_;
  auto client = Start(action.Func());
  ASSERT_NE(client, nullptr);
  // The three ids are an empty one, one of the right length that was never given out, and one of
  // 4096 characters, far beyond kMaxSessionIDLength.
  for (const std::string& id : {std::string(), std::string("0123456789abcdef0123456789abcdef"),
                                std::string(4096, 'z')}) {
    EXPECT_EQ(Tick(*client, id).status(), TickResponse::STATUS_INVALID_SESSION_ID);
    StopResponse stopped;
    ASSERT_TRUE(client->Stop(id, &stopped).has_value());
    EXPECT_EQ(stopped.status(), StopResponse::STATUS_INVALID_SESSION_ID);
    TeardownSessionResponse torn;
    ASSERT_TRUE(client->TeardownSession(id, &torn).has_value());
    EXPECT_EQ(torn.status(), TeardownSessionResponse::STATUS_INVALID_SESSION_ID);
  }
  // A session that did exist must become as unknown as the ids above once it is torn down, for a
  // second teardown as well as for a tick.
  const std::string session = Establish(*client);
  TeardownSessionResponse torn;
  ASSERT_TRUE(client->TeardownSession(session, &torn).has_value());
  EXPECT_EQ(torn.status(), TeardownSessionResponse::STATUS_OK);
  ASSERT_TRUE(client->TeardownSession(session, &torn).has_value());
  EXPECT_EQ(torn.status(), TeardownSessionResponse::STATUS_INVALID_SESSION_ID);
  EXPECT_EQ(Tick(*client, session).status(), TickResponse::STATUS_INVALID_SESSION_ID);
  // Neither the unknown ids nor the removed session may have reached the action.
  EXPECT_EQ(action.Starts(), 0u);
}

// Anybody who reaches the server can call it: what callers send must not
// stay behind in the server.
TEST_F(RemoteMissionServersTest, HostileTicksLeaveNothingBehind) {
  // The trace lines of each tick would pile up in the test's log.
  servers_ = std::make_unique<RemoteMissionServers>(directory_.get(), log_.with_level(logging::Severity::kInfo));
  ScriptedAction& action = action_;
  auto client = Start(action.Func());
  ASSERT_NE(client, nullptr);
  // One round first, so that the connection and the server's own buffers are
  // in place before the baseline.
  const auto hostile = [&](int rounds, std::size_t length) {
    for (int i = 0; i < rounds; ++i) {
      // The counter at the front makes each id of a run different, so a server that kept them
      // could not hide it by storing one entry. The padding only brings the id to the wanted
      // length.
      std::string id = fmt::format("{:08d}", i);
      id.resize(length, 'x');
      // An ASSERT inside a lambda leaves only the lambda. The rounds stop there, but the test
      // itself goes on.
      ASSERT_EQ(Tick(*client, id).status(), TickResponse::STATUS_INVALID_SESSION_ID);
    }
  };
  // The warm-up uses the long ids, so that buffers which grow to the size of a message have grown
  // before the baseline is read.
  hostile(20, 64 * 1024);
  const std::size_t before = LiveHeapBytes();
  // Unknown ids of 64 KiB (25 MiB in all), then many short unknown ids.
  hostile(400, 64 * 1024);
  // Ids of 32 characters are within the length limit, so these ticks get past that check and are
  // refused because no such session exists.
  hostile(4000, 32);
  const std::size_t after = LiveHeapBytes();
  // The limit of 2 MiB leaves room for allocator noise but lies far below the 25 MiB sent. The
  // difference in the message cannot wrap below zero, because it is computed only when the check
  // fails and after is then the larger.
  EXPECT_LT(after, before + 2 * 1024 * 1024) << "the heap grew by " << (after - before) << " bytes";
  // The server still serves.
  const std::string session = Establish(*client);
  EXPECT_EQ(Tick(*client, session).status(), TickResponse::STATUS_RUNNING);
  action.Finish(session, Ok());
}

TEST_F(RemoteMissionServersTest, TheSessionTableIsBoundedAndForgetsIdleSessions) {
  // With a manual clock the test decides when sessions count as idle, and an hour passes without
  // waiting.
  ScopedManualClock clock;
  ScriptedAction& action = action_;
  auto client = Start(action.Func());
  ASSERT_NE(client, nullptr);
  // A session in use is kept through a flood of sessions nobody uses; the
  // oldest unused one goes first.
  const std::string used = Establish(*client);
  EXPECT_EQ(Tick(*client, used).status(), TickResponse::STATUS_RUNNING);
  ASSERT_TRUE(Eventually([&] { return action.Starts() == 1; }));
  // The action must finish before the flood starts. Each new session cancels a running action, and
  // the used session would then start it again at its next tick.
  action.Finish(used, Ok());
  ASSERT_TRUE(Eventually([&] { return Tick(*client, used).status() == TickResponse::STATUS_SUCCESS; }));
  const std::string oldest = Establish(*client);
  std::vector<std::string> flood;
  // The used and the oldest session already take two places, so 254 more make the full 256. One
  // more turn of this loop would push a session out too early.
  for (std::size_t i = 0; i + 2 < kMaxSessions; ++i) {
    flood.push_back(Establish(*client));
    // The step gives sessions made one after the other different times of last use, so there is an
    // order to evict them by.
    clock.Advance(1ms);
  }
  // Full: the used session is ticked, so the next one pushes out the oldest.
  EXPECT_EQ(Tick(*client, used).status(), TickResponse::STATUS_SUCCESS);
  // This is session 257, so one has to go. The tick above has just renewed the used session, which
  // leaves the oldest as the one unused for longest.
  const std::string newest = Establish(*client);
  StopResponse stopped;
  ASSERT_TRUE(client->Stop(oldest, &stopped).has_value());
  EXPECT_EQ(stopped.status(), StopResponse::STATUS_INVALID_SESSION_ID);
  // Stop serves as the probe because it tells whether a session is held without starting its
  // action, as a first tick would. It also counts as a use, so the idle time of these sessions
  // begins here.
  for (const std::string& kept : {used, flood.front(), flood.back(), newest}) {
    ASSERT_TRUE(client->Stop(kept, &stopped).has_value());
    EXPECT_EQ(stopped.status(), StopResponse::STATUS_OK) << kept;
  }

  // Sessions left idle past the expiry are gone; one ticked meanwhile stays.
  clock.Advance(kSessionIdleExpiry - 1s);
  // The used session is renewed 3599 s after the stops above, one second before it would expire.
  EXPECT_EQ(Tick(*client, used).status(), TickResponse::STATUS_SUCCESS);
  clock.Advance(2s);
  // Now 3601 s have passed since the last use of the sessions that were only stopped, which is
  // past the expiry, while the used one has been idle for 2 s.
  EXPECT_EQ(Tick(*client, newest).status(), TickResponse::STATUS_INVALID_SESSION_ID);
  EXPECT_EQ(Tick(*client, flood.back()).status(), TickResponse::STATUS_INVALID_SESSION_ID);
  EXPECT_EQ(Tick(*client, used).status(), TickResponse::STATUS_SUCCESS);
  // The used session kept its outcome through eviction and expiry, and the ticks on forgotten
  // sessions started nothing.
  EXPECT_EQ(action.Starts(), 1u);
}

TEST_F(RemoteMissionServersTest, AStoppedActionIsCancelledAndItsSessionStartsItAgainAtTheNextTick) {
  ScriptedAction& action = action_;
  auto client = Start(action.Func());
  ASSERT_NE(client, nullptr);
  const std::string session = Establish(*client);
  EXPECT_EQ(Tick(*client, session).status(), TickResponse::STATUS_RUNNING);
  // Stop must meet an action that is really running, otherwise the cancellation counted below
  // would not happen.
  ASSERT_TRUE(Eventually([&] { return action.Starts() == 1; }));

  // Stop returns once the action has ended; the session stays.
  StopResponse stopped;
  ASSERT_TRUE(client->Stop(session, &stopped).has_value());
  EXPECT_EQ(stopped.status(), StopResponse::STATUS_OK);
  // The count is read without Eventually on purpose: Stop may answer only after the action has
  // returned, so the number must already be right.
  EXPECT_EQ(action.Cancelled(), 1);

  // The cancelled run never gave an outcome to the robot, so the same session id starts a second
  // run.
  EXPECT_EQ(Tick(*client, session).status(), TickResponse::STATUS_RUNNING);
  ASSERT_TRUE(Eventually([&] { return action.Starts() == 2; }));
  action.Finish(session, Ok());
  ASSERT_TRUE(Eventually([&] { return Tick(*client, session).status() == TickResponse::STATUS_SUCCESS; }));

  // A new session cancels a running action before it answers.
  const std::string second = Establish(*client);
  // The first action is finished, so making the second session cancelled nothing. This tick gives
  // the next EstablishSession something to cancel.
  EXPECT_EQ(Tick(*client, second).status(), TickResponse::STATUS_RUNNING);
  ASSERT_TRUE(Eventually([&] { return action.Starts() == 3; }));
  (void)Establish(*client);
  // As with Stop, there is no retry here: EstablishSession has to wait for the cancelled action
  // before it answers.
  EXPECT_EQ(action.Cancelled(), 2);
  // The finished session keeps its outcome through the cancellations.
  EXPECT_EQ(Tick(*client, session).status(), TickResponse::STATUS_SUCCESS);
}

TEST_F(RemoteMissionServersTest, EachSessionTakesOnlyItsOwnActionsOutcome) {
  ScriptedAction& action = action_;
  auto client = Start(action.Func());
  ASSERT_NE(client, nullptr);
  // Both sessions are made before either is ticked, because a new session would cancel an action
  // that is already running.
  const std::string failing = Establish(*client);
  const std::string passing = Establish(*client);
  EXPECT_EQ(Tick(*client, failing).status(), TickResponse::STATUS_RUNNING);
  EXPECT_EQ(Tick(*client, passing).status(), TickResponse::STATUS_RUNNING);
  // Two starts without a result show that the two actions run side by side.
  ASSERT_TRUE(Eventually([&] { return action.Starts() == 2; }));

  action.Finish(passing, Ok());
  // The passing session's completion is there to take; the other session
  // must not take it.
  ASSERT_TRUE(Eventually([&] { return Tick(*client, passing).status() == TickResponse::STATUS_SUCCESS; }));
  // The outcome of the other session has been delivered by now, and this one must still report its
  // own action as running.
  EXPECT_EQ(Tick(*client, failing).status(), TickResponse::STATUS_RUNNING);
  action.Finish(failing, Fail("refused"));
  ASSERT_TRUE(Eventually([&] { return Tick(*client, failing).status() == TickResponse::STATUS_FAILURE; }));
  // The failure that came later must not replace the outcome the passing session already has.
  EXPECT_EQ(Tick(*client, passing).status(), TickResponse::STATUS_SUCCESS);
  EXPECT_EQ(action.Starts(), 2u);
}

TEST_F(RemoteMissionServersTest, AnswerHeadersCarryTheRequestAndAgentClockTimes) {
  ScriptedAction& action = action_;
  auto client = Start(action.Func());
  ASSERT_NE(client, nullptr);
  const std::string session = Establish(*client);
  // The request is built by hand because the Tick helper sends only a session id, and the echo
  // check needs an input to look for.
  TickRequest tick;
  tick.set_session_id(session);
  tick.add_inputs()->set_key("uri");
  const auto before = time::Now();
  TickResponse ticked;
  ASSERT_TRUE(client->Tick(tick, &ticked).has_value());
  const auto after = time::Now();

  const auto& header = ticked.header();
  EXPECT_EQ(header.request_header().client_name(), "robot-mission-runner");
  EXPECT_EQ(header.error().code(), bosdyn::api::CommonError::CODE_OK);
  EXPECT_EQ(header.error().message(), "");
  TickRequest echoed;
  // Unpacking fails if the Any holds another message type, and the checks that follow show that
  // fields beyond the session id survived.
  ASSERT_TRUE(header.request().UnpackTo(&echoed));
  EXPECT_EQ(echoed.session_id(), session);
  ASSERT_EQ(echoed.inputs_size(), 1);
  EXPECT_EQ(echoed.inputs(0).key(), "uri");
  // Turns a protobuf timestamp into the clock's own time type, so that it can be compared with the
  // times taken around the call.
  const auto nanos = [](const google::protobuf::Timestamp& t) {
    return time::TimePoint(std::chrono::duration_cast<time::TimePoint::duration>(
        std::chrono::nanoseconds(google::protobuf::util::TimeUtil::TimestampToNanoseconds(t))));
  };
  const auto received = nanos(header.request_received_timestamp());
  const auto answered = nanos(header.response_timestamp());
  // The three comparisons form one chain: before, received, answered, after. Both header times
  // must therefore fall within the call and be in order.
  EXPECT_LE(before, received);
  EXPECT_LE(received, answered);
  EXPECT_LE(answered, after);

  const auto [code, message] = client->GetRemoteMissionServiceInfo();
  EXPECT_EQ(code, 12);  // UNIMPLEMENTED
  EXPECT_EQ(message, "method GetRemoteMissionServiceInfo not implemented");
}

TEST_F(RemoteMissionServersTest, AServerThatCannotListenStartsNothingAndRegistersNothing) {
  // This server stays up for the whole test, so its port is known to be in use for the third case.
  auto taken = servers_->RegisterRemoteMissionServiceServer(ctx_, "first", {"127.0.0.1", 0, ""},
                                                            action_.Func());
  ASSERT_TRUE(taken.has_value()) << taken.error().what();
  struct Case {
    const char* name;
    MissionAddress address;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no ip", {"", 0, ""}, "no tablet service IP provided"},
      {"host name", {"localhost", 0, ""}, "no tablet service IP provided"},
      {"port in use", {"127.0.0.1", *taken, ""}, "failed to listen on 127.0.0.1:" + std::to_string(*taken)},
      {"port out of range", {"127.0.0.1", -1, ""}, "failed to listen on 127.0.0.1:-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = servers_->RegisterRemoteMissionServiceServer(ctx_, "second", c.address, action_.Func());
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error().what(), c.error);
  }
  // A failed start must leave no directory entry, and the entry of the server that already runs
  // must be untouched.
  EXPECT_FALSE(missions_->Find("second").has_value());
  ASSERT_TRUE(missions_->Find("first").has_value());
  EXPECT_EQ(missions_->Find("first")->port, *taken);
  EXPECT_EQ(missions_->Find("first")->host, "127.0.0.1");
}

TEST_F(RemoteMissionServersTest, ARegisteredServerIsKeptInTheDirectoryWhileItRuns) {
  ScopedManualClock clock;
  auto port = servers_->RegisterRemoteMissionServiceServer(ctx_, "kept", {"127.0.0.1", 0, ""}, action_.Func());
  ASSERT_TRUE(port.has_value()) << port.error().what();
  ASSERT_TRUE(missions_->Find("kept").has_value());
  // The registration at the start counts as the first, so the loop below expects 2 and then 3.
  EXPECT_EQ(missions_->Find("kept")->registrations, 1);
  for (int renewals = 1; renewals <= 2; ++renewals) {
    clock.Advance(kKeepAliveMissionServiceInterval);
    // The clock moves one interval at a time and the test waits for each renewal, so two steps
    // cannot merge into a single one.
    ASSERT_TRUE(Eventually([&] { return missions_->Find("kept")->registrations == renewals + 1; }));
  }
  // The renewals must repeat the port that was actually bound, not the 0 that was asked for.
  EXPECT_EQ(missions_->Find("kept")->port, *port);
}

TEST_F(RemoteMissionServersTest, TheEndOfTheContextEndsTheActionStopsTheServersAndUnregistersThem) {
  // The resources are measured before the first round. Three rounds let anything that a start or a
  // stop leaves behind add up.
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each round has a context of its own, because the fixture's context can end only once while
    // servers_ is used again in the next round.
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The action lives only for this round, so the wait for the shutdown below must come before
    // the end of the loop body.
    ScriptedAction action;
    std::vector<std::unique_ptr<MissionClient>> clients;
    // Both servers hang on the same context, so one cancellation has to stop and unregister the
    // two of them.
    for (const char* name : {"one", "two"}) {
      auto port = servers_->RegisterRemoteMissionServiceServer(ctx, name, {"127.0.0.1", 0, ""}, action.Func());
      ASSERT_TRUE(port.has_value()) << port.error().what();
      auto client = missions_->Connect(name);
      ASSERT_TRUE(client.has_value());
      clients.push_back(std::move(*client));
    }
    // An action that only ends with its context is running when the
    // server's context ends.
    const std::string session = Establish(*clients[0]);
    EXPECT_EQ(Tick(*clients[0], session).status(), TickResponse::STATUS_RUNNING);
    ASSERT_TRUE(Eventually([&] { return action.Starts() == 1; }));
    // The list of removals keeps growing over the rounds, so the check below compares with its
    // size before the cancellation.
    const auto unregistered = missions_->Unregistered().size();
    cancel();
    servers_->WaitForRemoteMissionServersShutdown();
    // The wait covers the action as well as the servers, so these checks need no retries.
    EXPECT_EQ(action.Cancelled(), 1);
    EXPECT_EQ(missions_->Unregistered().size(), unregistered + 2);
    EXPECT_FALSE(missions_->Find("one").has_value());
    EXPECT_FALSE(missions_->Find("two").has_value());
    // Nothing listens any more.
    EstablishSessionResponse established;
    EXPECT_FALSE(clients[1]->EstablishSession(&established).has_value());
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

}  // namespace
}  // namespace tarvo::spot::remote_mission_servers
