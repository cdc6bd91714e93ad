// The telemetry gateway's clients and routing end to end: grpc-js receivers
// and senders of their own on the test's loopback gateway, put together
// from the gateway's library.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "testing/marmalade/loopback_gateway.h"
#include "testing/marmalade/telemetry_peer.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::marmalade {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using tarvo::testing::gateway::NodeModules;
using tarvo::testing::marmalade::LoopbackGateway;
using tarvo::testing::marmalade::Peer;

// Runs grpc-js peers against a loopback gateway and compares the events they report with what the
// gateway's own registries and log hold. Each test gets a fresh fixture: a manual clock, an
// in-memory log, a context carrying that log and a gateway built on the context. A test opens
// peers, waits for their ids or registrations, then subscribes, routes and removes by calling the
// gateway in process. Heartbeats and time limits are brought on by advancing the clock, while
// bytes still travel to the peers in real time. So a test waits with WaitFor or Eventually before
// it checks what a peer received.
class TelemetryGatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no peer is launched without its
    // node modules or against a gateway that did not start.
    ASSERT_TRUE(std::filesystem::exists(NodeModules("grpc-peers") + "/@grpc/grpc-js")) << "run scripts/install-deps";
    ASSERT_TRUE(gateway_.Started());
  }
  std::size_t logged(const std::string& text) { return tarvo::testing::LogEntriesWith(*out_, text).size(); }
  // Moves the clock a step at a time until done holds.
  bool advanceUntil(std::chrono::seconds step, const std::function<bool()>& done) {
    // Advancing the clock only makes timers due; the gateway's threads and the peer still need
    // real time to act, hence up to 100 ms of polling after each step. With a 4 s step the loop
    // covers at most 400 s on the clock.
    for (int i = 0; i < 100; ++i) {
      clock_.Advance(step);
      if (Eventually(done, 100ms)) {
        return true;
      }
    }
    return false;
  }

  // Members are built in this order and destroyed in reverse: ctx_ needs out_, gateway_ needs
  // ctx_, and the manual clock is in place before the gateway starts and outlives it.
  ScopedManualClock clock_;
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  Context ctx_ = logging::Insert(Context::Background(), logging::Root().with_output(out_));
  LoopbackGateway gateway_{ctx_};
};

TEST_F(TelemetryGatewayE2E, AGrpcJsReceiverLearnsItsIDThenGetsHeartbeatsAndEachFormItSubscribedWith) {
  Peer peer(gateway_, "receivers", {{"count", 1}, {"method", "RegisterServerStreamReceiverOverGRPC"}});
  const auto id = peer.ID();
  ASSERT_EQ(id.size(), 32u) << peer.Output();
  // The clock has not moved yet, so no heartbeat can be due.
  EXPECT_TRUE(peer.Events("heartbeat").empty());
  ASSERT_TRUE(advanceUntil(4s, [&] { return !peer.Events("heartbeat").empty(); }));

  // Two spellings of one topic are two subscriptions: the single message routed below arrives
  // twice, with the same payload and uid, and each copy carries as its source the form that was
  // subscribed with.
  EXPECT_TRUE(gateway_.Subscribe(id, {"/comp/topic", "comp/topic"}, {"r1"}).empty());
  ASSERT_TRUE(gateway_.Route("r1", "/comp/topic", "{\"v\":1}", "m1"));
  ASSERT_TRUE(peer.WaitFor("message", 2));
  std::vector<std::string> forms;
  for (const auto& m : peer.Events("message")) {
    forms.push_back(m.value("source", ""));
    EXPECT_EQ(m.value("payload", ""), "{\"v\":1}");
    EXPECT_EQ(m.value("uid", ""), "m1");
  }
  EXPECT_EQ(forms, (std::vector<std::string>{"/comp/topic", "comp/topic"}));
}

TEST_F(TelemetryGatewayE2E, AGrpcJsReceiverThatStopsReadingIsCutOffAndItsStreamEnded) {
  // Receiver 0 stops reading after one message, which is why a single message is routed before
  // waiting for the paused event.
  Peer peer(gateway_, "receivers", {{"count", 1}, {"pause", {{"0", 1}}}});
  const auto id = peer.ID();
  ASSERT_FALSE(id.empty()) << peer.Output();
  (void)gateway_.Subscribe(id, {"/cam/frames"}, {"r1"});
  ASSERT_TRUE(gateway_.Route("r1", "/cam/frames", "first"));
  ASSERT_TRUE(peer.WaitFor("paused", 1));
  // The gateway keeps writing until the stream's windows are full and a
  // write waits; 5 s on the clock then cut the client off.
  const std::string kib(1024, 'x');
  bool cut = false;
  // Each round offers 64 messages of 1 KiB and moves the clock by 1 s, so a write that has started
  // to wait is overdue about five rounds later. The results of Route are dropped because the
  // receiver may vanish in the middle of a batch, leaving the rest without a receiver.
  for (int i = 0; i < 2000 && !cut; ++i) {
    for (int j = 0; j < 64; ++j) {
      (void)gateway_.Route("r1", "/cam/frames", kib);
    }
    clock_.Advance(1s);
    cut = gateway_.receivers.Count() == 0;
  }
  ASSERT_TRUE(cut);
  ASSERT_TRUE(peer.WaitFor("ended", 1));
  // The gateway ended the call.
  EXPECT_EQ(peer.Events("ended").front().value("code", -1), 1);
  const auto errors = tarvo::testing::LogEntriesWith(*out_, "encountered error");
  // Many messages were pending, yet the cut-off is logged once, not once per message.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value("error", ""),
            "timed out forwarding msg through receiver channel, require receiver to re-connect");
  // Its subscription went with it.
  EXPECT_FALSE(gateway_.routes.SubscriberHasRoutes("p1", id));
}

TEST_F(TelemetryGatewayE2E, EachGrpcJsReceiverOfExactlyTheMessagesSourceGetsItOnce) {
  Peer peer(gateway_, "receivers", {{"count", 2}});
  const auto a = peer.ID(0);
  const auto b = peer.ID(1);
  ASSERT_FALSE(a.empty() || b.empty()) << peer.Output();
  (void)gateway_.Subscribe(a, {"/cam/frames", "/cam/frames?q=1"}, {"r1"});
  (void)gateway_.Subscribe(a, {"/cam/frames"}, {"r1"});  // again
  (void)gateway_.Subscribe(b, {"/cam/frames"}, {"r1"});
  ASSERT_TRUE(gateway_.Route("r1", "/cam/frames", "x", "m1"));
  ASSERT_TRUE(gateway_.Route("r1", "/cam/frames?q=1", "x", "m2"));
  // The query is part of the source and has to match as a whole: q=2 reaches neither the
  // subscriber of q=1 nor those of the bare topic. The callsign has to match as well, so r2 has no
  // receivers.
  EXPECT_TRUE(gateway_.Route("r1", "/cam/frames?q=2", "x", "m3").error().is(router::ErrNoReceivers));
  EXPECT_TRUE(gateway_.Route("r2", "/cam/frames", "x", "m4").error().is(router::ErrNoReceivers));
  // Three deliveries are due: m1 to both receivers and m2 to a. Had the repeated subscription
  // added a route, a would list m1 twice.
  ASSERT_TRUE(peer.WaitFor("message", 3));
  // Lists source#uid in order of arrival, so the comparisons below check order as well as content.
  const auto uids = [&](int rx) {
    std::vector<std::string> out;
    for (const auto& m : peer.Events("message", rx)) {
      out.push_back(m.value("source", "") + "#" + m.value("uid", ""));
    }
    return out;
  };
  EXPECT_EQ(uids(0), (std::vector<std::string>{"/cam/frames#m1", "/cam/frames?q=1#m2"}));
  EXPECT_EQ(uids(1), (std::vector<std::string>{"/cam/frames#m1"}));
}

TEST_F(TelemetryGatewayE2E, ASubscribeFollowedAtOnceByAnUnsubscribeLeavesNoRouteAndStopsTheSender) {
  Peer rxPeer(gateway_, "receivers", {{"count", 1}});
  const auto a = rxPeer.ID(0);
  ASSERT_FALSE(a.empty()) << rxPeer.Output();
  Peer sender(gateway_, "sender", {{"callsign", "r1"}, {"agent", "dev"}});
  // The sender has to be registered before the first pair, since the count of configs below relies
  // on it hearing of every change.
  ASSERT_TRUE(Eventually([&] { return gateway_.Sender("r1") != nullptr; }, kTestWait));
  for (int i = 0; i < 20; ++i) {
    (void)gateway_.Subscribe(a, {"/cam/frames"}, {"r1"});
    gateway_.Unsubscribe(a, {"/cam/frames"}, {"r1"});
    // Checked without waiting: the route has to be gone by the time Unsubscribe returns.
    ASSERT_FALSE(gateway_.routes.SourceHasRoutes("p1", "r1", "/cam/frames"));
  }
  // The agent is told both, in order, every time.
  ASSERT_TRUE(sender.WaitFor("config", 40)) << sender.Output();
  const auto told = sender.Events("config");
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(told[i]["actions"][0].value("operation", ""), i % 2 == 0 ? "subscribe" : "unsubscribe") << i;
  }
}

TEST_F(TelemetryGatewayE2E, AReceiverOfTwoCallsignsThatGoesStopsAtEachSenderExactlyItsIdleSources) {
  Peer rxPeer(gateway_, "receivers", {{"count", 2}});
  const auto a = rxPeer.ID(0);
  const auto b = rxPeer.ID(1);
  ASSERT_FALSE(a.empty() || b.empty()) << rxPeer.Output();
  Peer r1(gateway_, "sender", {{"callsign", "r1"}, {"agent", "dev"}});
  Peer r2(gateway_, "sender", {{"callsign", "r2"}, {"agent", "dev"}});
  ASSERT_TRUE(Eventually([&] { return gateway_.senders.Count() == 2; }, kTestWait));
  (void)gateway_.Subscribe(a, {"/x/a", "/y/a"}, {"r1", "r2"});
  (void)gateway_.Subscribe(b, {"/y/a"}, {"r1"});
  // r1 is named in both Subscribe calls and is told twice, although b adds only a source that a
  // already has there; r2 is named in one. Waiting for these first makes the next config of each
  // sender the one caused by the removal.
  ASSERT_TRUE(r1.WaitFor("config", 2));
  ASSERT_TRUE(r2.WaitFor("config", 1));
  // a's client goes: its receiver ends and its subscriptions with it.
  gateway_.receivers.Remove(ctx_, "p1", a);
  ASSERT_TRUE(r1.WaitFor("config", 3)) << r1.Output();
  ASSERT_TRUE(r2.WaitFor("config", 2)) << r2.Output();
  // At r1 the source /y/a still has b, so only /x/a is stopped. At r2 nobody else is subscribed,
  // so both sources stop, together in one config.
  EXPECT_EQ(r1.Events("config").back()["actions"], (json{{{"operation", "unsubscribe"}, {"sources", {"/x/a"}}}}));
  EXPECT_EQ(r2.Events("config").back()["actions"],
            (json{{{"operation", "unsubscribe"}, {"sources", {"/x/a", "/y/a"}}}}));
  EXPECT_TRUE(gateway_.routes.SourceHasRoutes("p1", "r1", "/y/a"));
}

TEST_F(TelemetryGatewayE2E, AGrpcJsBidirectionalReceiversAnswersEndEachAcknowledgedDelivery) {
  // The answers are keyed by message uid. The uids "ok" and "after" have no entry and get the
  // peer's default answer.
  Peer peer(gateway_, "bidi",
            {{"answers", {{"reject", "reject"}, {"noretry", "noretry"}, {"twice", "twice"}, {"silent", "none"}}}});
  const auto id = peer.ID();
  ASSERT_FALSE(id.empty()) << peer.Output();
  auto rx = gateway_.Receiver(id);
  ASSERT_NE(rx, nullptr);
  // Blocks until the delivery is acknowledged or fails, which is why the silent case further down
  // needs a thread of its own.
  const auto send = [&](const std::string& uid) {
    message::Telemetry msg;
    msg.Uri.emplace();
    msg.Uri->Path = {.Project = "p1", .Callsign = "r1", .Component = "arm", .Topic = "cmd"};
    msg.Uri->Query = types::v1::QueryMap{{"rx.p", {"unary"}}, {"rx.timeout", {"2s"}}};
    msg.Payload = std::make_shared<const std::string>("{}");
    msg.Uid = uid;
    return rx->SendAndWait(ctx_, msg);
  };
  // Only a rejection comes back as an error; "noretry" counts as delivered. "after" follows
  // "twice" to show that a surplus answer does not disturb the next delivery, and none of the five
  // stops the receiver.
  for (const auto& [uid, want] : std::vector<std::pair<std::string, std::string>>{
           {"ok", ""}, {"reject", "subscriber rejected the message"}, {"noretry", ""}, {"twice", ""}, {"after", ""}}) {
    const auto sent = send(uid);
    EXPECT_EQ(sent ? std::string() : sent.error().what(), want) << uid;
    EXPECT_FALSE(rx->Stopped()) << uid;
  }
  EXPECT_TRUE(peer.WaitFor("message", 5));
  // A client that never answers: the acknowledgement's limit stops it.
  std::atomic<bool> answered{false};
  // Not atomic: the waiter writes it before setting answered, and the test reads it only after the
  // join.
  Status silent = Ok();
  std::jthread waiter([&] {
    silent = send("silent");
    answered = true;
  });
  // The send is waiting in the other thread, so this one is free to move the clock past the limit.
  ASSERT_TRUE(advanceUntil(1s, [&] { return answered.load(); }));
  waiter.join();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().what(), "wait for ack timed out");
  // Unlike a rejection, a missing answer costs the client its stream and its registration.
  ASSERT_TRUE(peer.WaitFor("ended", 1));
  EXPECT_TRUE(Eventually([&] { return gateway_.receivers.Count() == 0; }, kTestWait));
}

TEST_F(TelemetryGatewayE2E, AGroupOfGrpcJsReceiversSharesItsSourceAndAMemberCutOffLeavesIt) {
  const std::string kGroup = "/cam/frames?rg=workers";
  // The third member pauses after three messages, exactly its share of the nine routed below, so
  // it still reports all of them.
  Peer peer(gateway_, "receivers", {{"count", 3}, {"pause", {{"2", 3}}}});
  std::vector<std::string> ids;
  for (int rx = 0; rx < 3; ++rx) {
    ids.push_back(peer.ID(rx));
    ASSERT_FALSE(ids.back().empty()) << peer.Output();
    (void)gateway_.Subscribe(ids.back(), {kGroup}, {"r1"});
  }
  // Each message reaches exactly one member, and all of them are shared out.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(gateway_.Route("r1", kGroup, "m", "m" + std::to_string(i)));
  }
  ASSERT_TRUE(Eventually([&] { return peer.Events("message").size() == 9; }, kTestWait));
  for (int rx = 0; rx < 3; ++rx) {
    EXPECT_EQ(peer.Events("message", rx).size(), 3u) << rx;
  }
  // Another query key, another "rg" value or no "rg" is not this group.
  for (const std::string other : {"/cam/frames?q=1&rg=workers", "/cam/frames?rg=others", "/cam/frames"}) {
    const auto routed = gateway_.Route("r1", other, "x");
    ASSERT_FALSE(routed) << other;
    EXPECT_TRUE(routed.error().is(router::ErrNoReceivers)) << other;
  }

  // The third member has stopped reading: its writes fill the stream's
  // windows until one waits, and 5 s on the clock cut it off. The others
  // write only heartbeats meanwhile, and have the time to between steps.
  ASSERT_TRUE(peer.WaitFor("paused", 1, 2));
  // Filling through the receiver itself bypasses the group's routing, so none of this load lands
  // on the two members that must survive.
  auto third = gateway_.Receiver(ids[2]);
  ASSERT_NE(third, nullptr);
  message::Telemetry fill;
  fill.Uri.emplace();
  fill.Uri->Path = {.Project = "p1", .Callsign = "r1", .Component = "cam", .Topic = "frames"};
  fill.Payload = std::make_shared<const std::string>(1024, 'x');
  bool cut = false;
  // A round queues 256 KiB and then steps 6 s, more than the limit, so one step is enough for a
  // write that is already waiting.
  for (int i = 0; i < 100 && !cut; ++i) {
    for (int j = 0; j < 256; ++j) {
      third->Send(ctx_, fill);
    }
    clock_.Advance(6s);
    cut = Eventually([&] { return gateway_.receivers.Count() == 2; }, 200ms);
  }
  ASSERT_TRUE(cut);
  ASSERT_TRUE(peer.WaitFor("ended", 1, 2));
  EXPECT_FALSE(gateway_.routes.SubscriberHasRoutes("p1", ids[2]));
  // With two members left, ten messages split five and five. The "late" uid prefix tells them from
  // the first nine and from the fill messages, which have no uid.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(gateway_.Route("r1", kGroup, "late", "late" + std::to_string(i)));
  }
  const auto late = [&](int rx) {
    std::size_t n = 0;
    for (const auto& m : peer.Events("message", rx)) {
      n += m.value("uid", "").starts_with("late") ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return late(0) + late(1) == 10; }, kTestWait));
  // The sum is 10, so five here also means five for the second member.
  EXPECT_EQ(late(0), 5u);
  EXPECT_EQ(late(2), 0u);

  // Termination by one member removes the other's route and makes the
  // source idle.
  gateway_.Unsubscribe(ids[0], {kGroup}, {"r1"}, true);
  // ids[1] never unsubscribed; the true passed above extends the removal to the whole group.
  EXPECT_FALSE(gateway_.routes.SubscriberHasRoutes("p1", ids[1]));
  EXPECT_FALSE(gateway_.routes.SourceHasRoutes("p1", "r1", kGroup));
  EXPECT_TRUE(gateway_.Route("r1", kGroup, "gone").error().is(router::ErrNoReceivers));
}

TEST_F(TelemetryGatewayE2E, AGrpcJsV2SenderIsToldWhatEarlierSubscriptionsRouteAndWhatChanges) {
  Peer rxPeer(gateway_, "receivers", {{"count", 2}});
  const auto a = rxPeer.ID(0);
  const auto b = rxPeer.ID(1);
  ASSERT_FALSE(a.empty() || b.empty()) << rxPeer.Output();
  (void)gateway_.Subscribe(a, {"/cam/frames"}, {"r1"});

  // A development agent takes its subscriptions first.
  Peer sender(gateway_, "sender", {{"version", "v2"}, {"callsign", "r1"}, {"agent", "dev"}});
  ASSERT_TRUE(sender.WaitFor("config", 1)) << sender.Output();
  // The subscription predates the sender, so its first config has to carry what is already routed.
  const auto first = sender.Events("config").front()["actions"];
  EXPECT_EQ(first, (json{{{"operation", "subscribe"}, {"sources", {"/cam/frames"}}}}));

  // A second receiver of the source changes nothing for the agent until the
  // last one goes.
  (void)gateway_.Subscribe(b, {"/cam/frames", "/arm/state"}, {"r1"});
  gateway_.Unsubscribe(a, {"/cam/frames"}, {"r1"});
  gateway_.Unsubscribe(b, {"/cam/frames"}, {"r1"});
  // These are the second and third changes told to the sender; the first one was checked above.
  // The subscribe names both of b's sources, including the one that a already had.
  const json want = {
      json{{{"operation", "subscribe"}, {"sources", {"/cam/frames", "/arm/state"}}}},
      json{{{"operation", "unsubscribe"}, {"sources", {"/cam/frames"}}}},
  };
  // Rebuilds the list from all configs so far on each call and leaves out "noop" ones, so that the
  // indexes below count real changes only.
  const auto told = [&] {
    json got = json::array();
    for (const auto& c : sender.Events("config")) {
      if (c["actions"][0].value("operation", "") != "noop") {
        got.push_back(c["actions"]);
      }
    }
    return got;
  };
  ASSERT_TRUE(Eventually([&] { return told().size() >= 3; }, kTestWait)) << sender.Output();
  EXPECT_EQ(told()[1], want[0]);
  EXPECT_EQ(told()[2], want[1]);
}

TEST_F(TelemetryGatewayE2E, StopEndsTheRegistrationOfAGrpcJsSenderThatPausedAndTheCallsignRegistersAgain) {
  auto paused = std::make_unique<Peer>(gateway_, "sender", json{{"callsign", "r1"}, {"agent", "unknown"}, {"pause", true}});
  ASSERT_TRUE(paused->WaitFor("paused", 1)) << paused->Output();
  auto tx = gateway_.Sender("r1");
  ASSERT_NE(tx, nullptr);
  // Big subscriptions fill the stream's windows: Run waits in a write.
  for (int i = 0; i < 64; ++i) {
    // Each source is about 64 KiB, some 4 MiB over the loop. The letters repeat after 26 rounds,
    // and the number at the end keeps the sources distinct.
    tx->Subscribe(ctx_, {"/" + std::string(64 * 1024, static_cast<char>('a' + i % 26)) + std::to_string(i)});
  }
  // Removal has to end the call even though the write in progress cannot finish while the peer is
  // not reading.
  gateway_.senders.Remove(ctx_, "p1", "r1");
  ASSERT_TRUE(paused->WaitFor("ended", 1)) << paused->Output();
  EXPECT_EQ(paused->Events("ended").front().value("code", -1), 1);  // cancelled
  EXPECT_TRUE(Eventually([&] { return gateway_.senders.Count() == 0; }, kTestWait));

  Peer again(gateway_, "sender", {{"callsign", "r1"}, {"agent", "unknown"}});
  ASSERT_TRUE(again.WaitFor("config", 1)) << again.Output();
  // The big subscriptions were given to the old sender object directly, so the new registration
  // starts with nothing to subscribe to.
  EXPECT_EQ(again.Events("config").front()["actions"][0].value("operation", ""), "noop");
  EXPECT_NE(gateway_.Sender("r1"), tx);
}

}  // namespace
}  // namespace tarvo::marmalade
