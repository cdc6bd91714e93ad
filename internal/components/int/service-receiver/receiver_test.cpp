/*
 * Drives a started receiver from both ends: as the gateway, by pushing messages down a stream of
 * the platform double, and as the component, by registering services whose answers are scripted.
 * What the receiver writes back is reduced to short strings per transaction id and compared whole,
 * so order and number count as well as content. Time moves only when a test advances the manual
 * clock, while the receiver works on threads of its own. A test therefore waits for a visible
 * effect, such as a log line, a sent message or an empty call table, before it moves time on or
 * checks that something did not happen.
 */
#include "internal/components/int/service-receiver/receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::service_receiver {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using V = std::vector<std::string>;

// A started receiver on the double under a manual clock, its first stream
// open and made healthy by a heartbeat from the gateway.
struct Streaming {
  // The services are registered before the start, so a call can be routed as soon as the stream is
  // open. EXPECT is used because the ASSERT macros return from the function, which a constructor
  // does not allow; a failed step is recorded and the test goes on.
  explicit Streaming(nlohmann::json settings = nlohmann::json::object()) {
    env.provider->AddCallableDefinition("progress", Service({Answer(types::CallableStatusProgress, "half way"),
                                                             Answer(types::CallableStatusSuccess, "", "done")}));
    env.provider->AddCallableDefinition("failing", Service({Answer(types::CallableStatusFailed, "broken")}));
    // 250000 bytes do not fit one message: the answer goes out as a header chunk and three bodies
    // of 102400, 102400 and 45200 bytes.
    env.provider->AddCallableDefinition("big",
                                        Service({Answer(types::CallableStatusSuccess, "", std::string(250000, 'x'))}));
    // The placeholder comes back as the payload of the request: a call made with "abcd" returns
    // "abcd".
    env.provider->AddCallableDefinition("echo", Service({Answer(types::CallableStatusSuccess, "", "<echo>")}));
    env.provider->AddCallableDefinition("nothing", Service({Answer(types::CallableStatusCancelled, "gave up")}));
    // Answers once and then keeps its call open; silent_ended turns true when the context of the
    // call ends, which lets tests see that the end reached the component.
    env.provider->AddCallableDefinition(
        "silent", Service({Answer(types::CallableStatusProgress, "working")}, true, silent_ended));
    EXPECT_TRUE(env.Start(std::move(settings)).has_value());
    EXPECT_TRUE(OpenNext(1));
    // This returns once the reader has taken the heartbeat, which can be before the stream task
    // has marked the stream healthy. Tests that depend on that state wait for its log line or its
    // published value.
    EXPECT_TRUE(env.PushAndWait(Heartbeat()));
  }

  // Lets the back-off pass until the n-th stream is open.
  bool OpenNext(std::size_t n) {
    // Each failed poll moves the clock by 100 ms, so the jittered back-off passes whatever its
    // length, and the time afterwards is not a fixed value. Both conditions are needed: the number
    // of streams opened so far shows that it is the n-th, and the open count shows that it is
    // still up.
    return tarvo::testing::Eventually([&] {
      if (env.platform->Calls(kRegister).size() >= n && env.platform->OpenStreams(kRegister) == 1) {
        return true;
      }
      clock.Advance(100ms);
      return false;
    });
  }

  // Moves time on by d in steps, with a heartbeat from the gateway between
  // them, so that the stream stays alive.
  void PassKeepingTheStream(std::chrono::seconds d) {
    // Steps of 5 s stay below the 10 s after which a silent stream is given up. No heartbeat
    // follows the last step: 9 s is 5 s, a heartbeat, then 4 s, so a following call with 1 s ends
    // 5 s after the gateway was last heard.
    for (auto left = d; left > 0s; left -= 5s) {
      clock.Advance(std::min<std::chrono::seconds>(left, 5s));
      if (left > 5s) {
        EXPECT_TRUE(env.PushAndWait(Heartbeat()));
      }
    }
  }

  // Members are built in this order and destroyed in reverse, so the manual clock is in place
  // before the receiver's environment exists and stays until that is gone.
  ScopedManualClock clock;
  // Shared with the service's handler, which runs on a thread of the component's and may set it
  // late.
  std::shared_ptr<std::atomic<bool>> silent_ended = std::make_shared<std::atomic<bool>>(false);
  ReceiverEnv env;
};

// Metadata gives an optional: "r-s" has to be present with an empty value, whereas "authorization"
// has to be absent altogether.
TEST(ServiceReceiverTest, TheStreamCarriesTheRobotMetadataAndNoTokenTowardsAPrivateAddress) {
  Streaming s;
  const auto calls = s.env.platform->Calls(kRegister);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Metadata("r-cs"), "rover7");
  EXPECT_EQ(calls[0].Metadata("r-p"), "p-alpha");
  EXPECT_EQ(calls[0].Metadata("r-s"), "");
  EXPECT_EQ(calls[0].Metadata("r-v"), "9.8.7");
  EXPECT_FALSE(calls[0].Metadata("authorization").has_value());
  EXPECT_EQ(s.env.LogCount("server address is private IP - using insecure transport"), 1u);
  EXPECT_EQ(s.env.receiver->State(), types::v1::ComponentStarted);
}

TEST(ServiceReceiverTest, AnswersFollowTheResponseLevelAndEndWithOneResult) {
  struct Case {
    std::string service;
    pb::ServiceResponseLevel level;
    V want;
  };
  // The level changes the number of messages as well as their content, because an answer that is
  // held back can still go out as an empty message. "progress" makes four messages at ALL, three
  // at RESULT_ONLY, two of them empty, and one at NONE. The result comes last in every row.
  const std::vector<Case> cases = {
      {"progress", pb::ALL, {"ack RECEIVED", "ack PROGRESS half way", "return done", "result COMPLETE_SUCCESS"}},
      {"progress", pb::RETURN_AND_RESULT, {"empty", "empty", "result COMPLETE_SUCCESS"}},
      {"progress", pb::RESULT_ONLY, {"empty", "empty", "result COMPLETE_SUCCESS"}},
      {"progress", pb::NONE, {"result COMPLETE_SUCCESS"}},
      {"failing", pb::ALL, {"ack RECEIVED", "result COMPLETE_ERROR broken"}},
      {"failing", pb::RETURN_AND_RESULT, {"result COMPLETE_ERROR broken"}},
      // The levels that hold failures back still end the call with it.
      {"failing", pb::RESULT_ONLY, {"empty", "result COMPLETE_ERROR broken"}},
      {"failing", pb::NONE, {"result COMPLETE_ERROR broken"}},
      {"nothing", pb::ALL, {"ack RECEIVED", "result COMPLETE_ERROR service did not report back any result"}},
      {"big",
       pb::ALL,
       {"ack RECEIVED", "chunk 0/4 header", "chunk 1/4 body 102400", "chunk 2/4 body 102400", "chunk 3/4 body 45200",
        "result COMPLETE_SUCCESS"}},
      {"big", pb::RETURN_AND_RESULT, {"result COMPLETE_SUCCESS"}},
  };
  Streaming s;
  int n = 0;
  // A rendezvous queue is served on the component's thread, a buffered one
  // read on a task of the receiver's: the same messages either way.
  for (const bool buffered : {false, true}) {
    s.env.provider->buffered = buffered;
    for (const auto& c : cases) {
      // A fresh id for each case keeps its messages apart from those of the earlier ones, which
      // stay in the list of sent messages.
      const std::string tx = "tx-" + std::to_string(++n);
      SCOPED_TRACE(c.service + " " + pb::ServiceResponseLevel_Name(c.level) + (buffered ? " buffered" : ""));
      const std::size_t before = s.env.Sent().size();
      ASSERT_TRUE(s.env.PushAndWait(Request(tx, Header(c.service, c.level))));
      ASSERT_TRUE(s.env.WaitForSent(before + c.want.size()));
      // Reading the messages only after the call has left the table means that one written after
      // the result would show up in the comparison, and that nothing of this call leaks into the
      // next case's count.
      ASSERT_TRUE(tarvo::testing::Eventually([&] { return s.env.receiver->Calls() == 0; })) << "the call is over";
      // One snapshot supplies both ends of the range; two separate reads could differ in length or
      // belong to different containers.
      const auto all = s.env.Sent();
      EXPECT_EQ(Summaries({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, tx), c.want);
    }
  }
}

// These calls never reach a service, so the routing error itself becomes the result. It is written
// even at NONE, since the caller would otherwise wait for an end that does not come.
TEST(ServiceReceiverTest, RoutingFailuresEndTheCallWithAFailedResultAtEveryLevel) {
  struct Case {
    pb::ServiceRequestHeader header;
    std::string error;
  };
  // Indexing the map creates the "ttl" key without adding a value to it, which is the case under
  // test: the query is present but empty.
  auto no_ttl_values = Header("echo", pb::RESULT_ONLY);
  (*no_ttl_values.mutable_source()->mutable_query())["ttl"];
  const std::vector<Case> cases = {
      {Header("echo", pb::ALL, "rover8"), "service call could not be routed"},
      {Header("echo", pb::NONE, "rover8"), "service call could not be routed"},
      {no_ttl_values, "no values provided with ttl query"},
      {Header("missing", pb::RETURN_AND_RESULT), "no such service definition: /provider/missing"},
  };
  Streaming s;
  int n = 0;
  for (const auto& c : cases) {
    const std::string tx = "rf-" + std::to_string(++n);
    SCOPED_TRACE(c.error);
    const std::size_t before = s.env.Sent().size();
    // Only ALL lets the acknowledgement through, so two messages are expected there and one at the
    // other levels.
    const bool all = c.header.responselevel() == pb::ALL;
    ASSERT_TRUE(s.env.PushAndWait(Request(tx, c.header)));
    ASSERT_TRUE(s.env.WaitForSent(before + (all ? 2 : 1)));
    const auto sent = s.env.Sent();
    V want = {"result COMPLETE_ERROR error routing service call: " + c.error};
    if (all) {
      want.insert(want.begin(), "ack RECEIVED");
    }
    EXPECT_EQ(Summaries({sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()}, tx), want);
    EXPECT_TRUE(tarvo::testing::Eventually([&] { return s.env.receiver->Calls() == 0; }))
        << "the call is forgotten once its result is written";
  }
}

// The 10 s run from the component's last answer, so both early messages have to be out before the
// clock moves. Heartbeats keep the stream alive meanwhile; without them the stream's own 10 s
// limit would fall due at about the same time and hide the call's.
TEST(ServiceReceiverTest, ASilentComponentFailsTheCallAfterTenSeconds) {
  Streaming s;
  ASSERT_TRUE(s.env.PushAndWait(Request("quiet", Header("silent", pb::ALL))));
  ASSERT_TRUE(s.env.WaitForSent(2));
  s.PassKeepingTheStream(9s);
  EXPECT_EQ(Summaries(s.env.Sent(), "quiet"), (V{"ack RECEIVED", "ack PROGRESS working"})) << "not yet";
  s.PassKeepingTheStream(1s);
  ASSERT_TRUE(s.env.WaitForSent(3));
  EXPECT_EQ(Summaries(s.env.Sent(), "quiet"),
            (V{"ack RECEIVED", "ack PROGRESS working",
               "result COMPLETE_ERROR timed out waiting for response from service provider"}));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return s.silent_ended->load(); }))
      << "the component's call context ends with the call";
  EXPECT_EQ(s.env.LogCount("service call timed out"), 1u);
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return s.env.receiver->Calls() == 0; }))
      << "the call is forgotten once its result is written";
}

TEST(ServiceReceiverTest, ACancellationEndsARunningCallOnce) {
  Streaming s;
  ASSERT_TRUE(s.env.PushAndWait(Request("c1", Header("silent", pb::RESULT_ONLY))));
  // The service's first answer, emptied by the level, shows that the call is running, so the
  // cancellation meets a routed call and not one still on its way.
  ASSERT_TRUE(s.env.WaitForSent(1));
  ASSERT_TRUE(s.env.PushAndWait(Cancellation("c1")));
  ASSERT_TRUE(s.env.WaitForSent(2));
  EXPECT_EQ(Summaries(s.env.Sent(), "c1"), (V{"empty", "result CANCELLED cancelled"}));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return s.silent_ended->load(); }));
  // The id has to be out of the table before it is cancelled again, so that the second
  // cancellation finds nothing, just like the one for an id that was never used.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return s.env.receiver->Calls() == 0; }));
  ASSERT_TRUE(s.env.PushAndWait(Cancellation("c1")));
  ASSERT_TRUE(s.env.PushAndWait(Cancellation("unknown")));
  EXPECT_EQ(s.env.Sent().size(), 2u) << "a second cancellation does nothing";
}

// A service that answers once, then again when the test lets it, and
// records whether that second answer was taken (1) or refused (0). Called
// with "nohup", its call is detached from the stream, so it outlives the
// call's end and the receiver's.
types::CallableImp AnswersAgainWhenReleased(std::shared_ptr<Channel<bool>> release,
                                            std::shared_ptr<std::atomic<int>> second_sent) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {R"({"type":"object"})", R"({"type":"object"})"};
  // The wait for the release takes no context, so the end of the call does not wake it: a test has
  // to release the handler, or its thread stays blocked. That is what makes the second answer come
  // after the end of the call.
  return {definition, [release, second_sent](const Context& ctx, std::shared_ptr<types::CallableRequest>,
                                             types::CallableResponseQueue responses) {
            (void)responses->send(ctx, Answer(types::CallableStatusProgress, "first"));
            (void)release->receive();
            *second_sent = responses->send(ctx, Answer(types::CallableStatusProgress, "second")) ? 1 : 0;
            // The receiver may have closed the queue already, as it does when it stops reading, so
            // this can be the second close.
            responses->close();
          }};
}

TEST(ServiceReceiverTest, ADetachedComponentAnsweringAfterTheCallEndedIsRefusedNotBlocked) {
  Streaming s;
  // Room for one value lets the test release the handler without waiting for it to reach its
  // receive.
  auto release = std::make_shared<Channel<bool>>(1);
  // Starts at -1 so that a second answer not yet tried is not mistaken for a refused one, which is
  // 0.
  auto second_sent = std::make_shared<std::atomic<int>>(-1);
  s.env.provider->AddCallableDefinition("late", AnswersAgainWhenReleased(release, second_sent));
  auto header = Header("late", pb::ALL);
  (*header.mutable_source()->mutable_query())["nohup"];
  ASSERT_TRUE(s.env.PushAndWait(Request("detached", header)));
  // The acknowledgement and the first answer are through, so the handler has only its second
  // answer left when the cancellation comes.
  ASSERT_TRUE(s.env.WaitForSent(2));
  ASSERT_TRUE(s.env.PushAndWait(Cancellation("detached")));
  ASSERT_TRUE(s.env.WaitForSent(3));
  EXPECT_EQ(Summaries(s.env.Sent(), "detached"),
            (V{"ack RECEIVED", "ack PROGRESS first", "result CANCELLED cancelled"}));
  release->send(true);
  // The call's context was detached from the stream's, so only the closed
  // queue stops the answer; a send that waited for a reader would hang here.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return second_sent->load() == 0; }));
}

TEST(ServiceReceiverTest, AComponentAnsweringAfterTheReceiverIsGoneIsRefused) {
  Streaming s;
  auto release = std::make_shared<Channel<bool>>(1);
  auto second_sent = std::make_shared<std::atomic<int>>(-1);
  // Its answers run the receiver's code on the handler's thread.
  s.env.provider->AddCallableDefinition("outliving", AnswersAgainWhenReleased(release, second_sent));
  auto header = Header("outliving", pb::ALL);
  (*header.mutable_source()->mutable_query())["nohup"];
  ASSERT_TRUE(s.env.PushAndWait(Request("outlived", header)));
  ASSERT_TRUE(s.env.WaitForSent(2));
  // The handler is still waiting for its release here, so its second send comes after the receiver
  // has been stopped and destroyed. It can only be refused by what the call itself keeps alive:
  // the closed queue and the run's closed gate.
  ASSERT_TRUE(s.env.receiver->Stop().has_value());
  s.env.receiver.reset();
  release->send(true);
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return second_sent->load() == 0; }))
      << "the answer is refused, and the receiver's memory is not touched";
}

// A service that answers with the answers given, each only when the test
// releases it, with no transaction id of its own.
types::CallableImp Released(std::shared_ptr<Channel<bool>> release, std::vector<types::CallableResponse> answers) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {R"({"type":"object"})", R"({"type":"object"})"};
  return {definition, [release, answers](const Context& ctx, std::shared_ptr<types::CallableRequest>,
                                         types::CallableResponseQueue responses) {
            for (const auto& answer : answers) {
              // Unlike the service above, this wait ends with the context, so a cancelled or
              // stopped call does not leave the handler blocked. A refused send ends the loop as
              // well, and the queue is closed on either way out.
              if (!release->receive(ctx) || !responses->send(ctx, answer)) {
                break;
              }
            }
            responses->close();
          }};
}

TEST(ServiceReceiverTest, AnswersGoUnderTheCallsIdWhateverTheComponentWrote) {
  Streaming s;
  auto release = std::make_shared<Channel<bool>>(1);
  s.env.provider->AddCallableDefinition("anonymous",
                                        Released(release, {Answer(types::CallableStatusSuccess, "", "mine")}));
  ASSERT_TRUE(s.env.PushAndWait(Request("named", Header("anonymous", pb::ALL))));
  release->send(true);
  ASSERT_TRUE(s.env.WaitForSent(3));
  // The summary picks messages by id, so an answer sent under the component's empty id would be
  // missing from this list.
  EXPECT_EQ(Summaries(s.env.Sent(), "named"), (V{"ack RECEIVED", "return mine", "result COMPLETE_SUCCESS"}));
}

// Entries are kept by id, so the second request takes the place of the first while both calls run.
// When the older one ends it may remove only an entry that is its own; otherwise the newer call
// could no longer be cancelled.
TEST(ServiceReceiverTest, ARepeatedIdLeavesTheNewerCallCancellableWhenTheOlderEnds) {
  Streaming s;
  auto release = std::make_shared<Channel<bool>>(1);
  s.env.provider->AddCallableDefinition("held", Released(release, {Answer(types::CallableStatusSuccess, "", "old")}));
  // At NONE each call writes nothing but its result, so the first message sent is the end of the
  // older call and the second that of the newer.
  ASSERT_TRUE(s.env.PushAndWait(Request("same", Header("held", pb::NONE))));
  ASSERT_TRUE(s.env.PushAndWait(Request("same", Header("silent", pb::NONE))));
  release->send(true);  // the older call ends
  ASSERT_TRUE(s.env.WaitForSent(1));
  EXPECT_EQ(s.env.receiver->Calls(), 1u) << "the newer call keeps its entry";
  ASSERT_TRUE(s.env.PushAndWait(Cancellation("same")));
  ASSERT_TRUE(s.env.WaitForSent(2));
  EXPECT_EQ(Summaries(s.env.Sent(), "same"), (V{"result COMPLETE_SUCCESS", "result CANCELLED cancelled"}));
}

TEST(ServiceReceiverTest, AChunkedRequestStartsAtItsLastPieceAndRefusesPiecesBeyondIt) {
  Streaming s;
  // Piece 0 carries the header and the later ones the payload, and the header counts as a piece: a
  // count of 3 means the header and two payload pieces, with indexes 0 to 2.
  auto chunk = [](std::uint32_t index, std::uint32_t count, std::string payload) {
    pb::RequestChannelMessage message;
    auto* c = message.mutable_chunks()->add_chunks();
    c->mutable_uid()->set_hash("ch");
    c->set_chunkindex(index);
    c->set_chunkcount(count);
    if (index == 0) {
      *c->mutable_header() = Header("echo", pb::ALL);
    } else {
      c->set_payload(std::move(payload));
    }
    return message;
  };
  ASSERT_TRUE(s.env.PushAndWait(chunk(0, 3, "")));
  ASSERT_TRUE(s.env.PushAndWait(chunk(1, 3, "ab")));
  // Index 3 of 3 is the first one out of range. The piece is dropped but the call being assembled
  // is kept, so piece 2 still completes it and "ab" and "cd" arrive as "abcd".
  ASSERT_TRUE(s.env.PushAndWait(chunk(3, 3, "zz")));
  // The stream's reader logs a message as it takes it; the refusal follows when it is handled.
  EXPECT_TRUE(::tarvo::testing::Eventually(
      [&] { return s.env.LogCount("chunk index greater than chunk count, ignoring service request") == 1u; }));
  EXPECT_TRUE(s.env.Sent().empty()) << "the call has not started";
  ASSERT_TRUE(s.env.PushAndWait(chunk(2, 3, "cd")));
  ASSERT_TRUE(s.env.WaitForSent(3));
  EXPECT_EQ(Summaries(s.env.Sent(), "ch"), (V{"ack RECEIVED", "return abcd", "result COMPLETE_SUCCESS"}));

  pb::RequestChannelMessage empty;
  // Selects the chunks content with an empty list. That is only logged, whereas a message with no
  // content selected at all ends the stream.
  empty.mutable_chunks();
  ASSERT_TRUE(s.env.PushAndWait(empty));
  EXPECT_EQ(s.env.LogCount("received empty chunks"), 1u);
}

TEST(ServiceReceiverTest, HalfBuiltRequestsGoWithTheirStream) {
  Streaming s;
  pb::RequestChannelMessage header;
  auto* c = header.mutable_chunks()->add_chunks();
  c->mutable_uid()->set_hash("half");
  // Only piece 0 of 3 is ever sent, the index being 0 by default, so the request stays unfinished
  // and counts as a held call without running.
  c->set_chunkcount(3);
  *c->mutable_header() = Header("echo", pb::ALL);
  // A second after the heartbeat that opened the stream: the watchdog, armed
  // once the stream task has taken that first message (and found the stream
  // healthy), finds this one when it falls due and waits for the rest of
  // the 10 s after it.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return s.env.LogCount("service stream healthy") == 1; }));
  s.clock.Advance(1s);
  ASSERT_TRUE(s.env.PushAndWait(header));
  // The reader logs the message before it handles it.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return s.env.receiver->Calls() == 1; }));
  const auto heard = s.clock.steady_now();
  // With the opening heartbeat at 0 s and the header at 1 s, this reaches 10 s, where the watchdog
  // first falls due. It has to arm itself again for 11 s instead of striking.
  s.clock.Advance(9s);
  // The new deadline is set on another thread, so the test waits for it; only then does the
  // missing strike below mean anything.
  ASSERT_TRUE(s.clock.WaitForArmed(heard + 10s)) << "the watchdog counts from the last message";
  EXPECT_EQ(s.env.LogCount("service stream watchdog strike"), 0u);
  s.clock.Advance(1s);  // no message from the gateway: the watchdog strikes
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return s.env.LogCount("service stream watchdog strike") == 1; }));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return s.env.receiver->Calls() == 0; }));
  EXPECT_TRUE(s.OpenNext(2)) << "a new stream after the back-off";
}

TEST(ServiceReceiverTest, UnexpectedContentGivesTheStreamUpAndANewOneOpens) {
  Streaming s;
  // A default message has none of the content kinds set, which the receiver treats as an error of
  // the stream and not of a single call.
  ASSERT_TRUE(s.env.PushAndWait(pb::RequestChannelMessage()));
  ASSERT_TRUE(
      tarvo::testing::Eventually([&] { return s.env.LogCount("error processing service stream message") == 1; }));
  EXPECT_EQ(s.env.Logged("error processing service stream message")[0]["err"],
            "unexpected type of content in gRPC RequestChannelMessage");
  EXPECT_TRUE(s.OpenNext(2));
  EXPECT_EQ(s.env.receiver->State(), types::v1::ComponentStarted) << "the component stays up";
  ASSERT_TRUE(s.env.PushAndWait(Heartbeat()));
  ASSERT_TRUE(s.env.PushAndWait(Request("after", Header("echo", pb::NONE))));
  ASSERT_TRUE(s.env.WaitForSent(1));
  EXPECT_EQ(Summaries(s.env.Sent(), "after"), V{"result COMPLETE_SUCCESS"});
}

TEST(ServiceReceiverTest, HealthIsPublishedWhenItChangesAndWireSizesEverySecond) {
  Streaming s;
  auto health = [&] {
    std::vector<bool> out;
    for (const auto& p : s.env.published->Values("services/service-receiver/healthy")) {
      EXPECT_TRUE(p.async);
      out.push_back(p.value.get<bool>());
    }
    return out;
  };
  // The stream's task reports health as it handles the fixture's heartbeat,
  // after the reader has logged it.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return !health().empty(); }));
  EXPECT_EQ(health(), std::vector<bool>{true}) << "the first report (unhealthy) equals the start value";
  ASSERT_TRUE(s.env.PushAndWait(Heartbeat()));
  EXPECT_EQ(health(), std::vector<bool>{true}) << "equal reports publish nothing";

  s.clock.Advance(2s);  // a heartbeat goes up, and two wire-size reports
  // The heartbeat has to be out before the third second passes, so that a report still to come can
  // include its bytes.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return s.env.Heartbeats() == 1; }));
  s.clock.Advance(1s);
  ASSERT_TRUE(tarvo::testing::Eventually(
      [&] { return s.env.published->Values("services/service-receiver/wiresizeUp").size() >= 3; }));
  // The reports are added up because the second in which a heartbeat is counted is not fixed; a
  // single report may well be zero.
  std::uint64_t down = 0;
  std::uint64_t up = 0;
  for (const auto& p : s.env.published->Values("services/service-receiver/wiresizeDown")) {
    EXPECT_FALSE(p.async);
    down += p.value.get<std::uint64_t>();
  }
  for (const auto& p : s.env.published->Values("services/service-receiver/wiresizeUp")) {
    up += p.value.get<std::uint64_t>();
  }
  EXPECT_GT(down, 0u) << "the gateway's heartbeats and headers";
  EXPECT_GT(up, 0u) << "the receiver's heartbeat";

  s.clock.Advance(10s);  // the gateway stays silent: the stream is given up
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return health().size() == 2; }));
  EXPECT_EQ(health(), (std::vector<bool>{true, false}));
}

TEST(ServiceReceiverTest, ARejectedTokenIsReportedAndTheStreamIsOpenedAgain) {
  ScopedManualClock clock;
  ReceiverEnv env;
  // Set before the start so that the very first stream meets the refusal. The fixture cannot be
  // used here, since it expects its first stream to open.
  ASSERT_TRUE(env.platform->FailNext(kRegister, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token")));
  ASSERT_TRUE(env.Start().has_value());
  auto streams_opened = [&](std::size_t n) {
    return tarvo::testing::Eventually([&] {
      if (env.platform->Calls(kRegister).size() >= n && env.platform->OpenStreams(kRegister) == 1) {
        return true;
      }
      clock.Advance(100ms);
      return false;
    });
  };
  // The clock has to move inside the poll: the back-off must pass before the stream is opened, and
  // the refusal comes to light only with the heartbeat sent after 2 s of idling.
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    clock.Advance(100ms);
    return env.auther->forced == 1;
  })) << "the identity holder is asked for a new token";
  // The stream's failure is logged after the token is given up.
  ASSERT_TRUE(tarvo::testing::Eventually(
      [&] { return !env.Logged("error on service stream; unknown gRPC error").empty(); }));
  const auto lines = env.Logged("error on service stream; unknown gRPC error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  // 16 is the number of UNAUTHENTICATED among the gRPC status codes.
  EXPECT_EQ(lines[0]["code"], 16);
  EXPECT_TRUE(streams_opened(2)) << "the failed heartbeat ends the stream, and the next one opens";
}

TEST(ServiceReceiverTest, AnUnreachableGatewayIsLoggedOnceWhileTheAttemptsGoOn) {
  ScopedManualClock clock;
  ReceiverEnv env;
  // A port on which nothing listens.
  ASSERT_TRUE(env.Start({{"address", "127.0.0.1:1"}}).has_value());
  // No message arrives to reset the back-off, so it keeps growing: without jitter its terms for n
  // = 0 to 4 are 0.1, 0.2, 0.4, 0.8 and 1.6 s, 3.1 s together. Steps of 1 s get through that in
  // few polls.
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    clock.Advance(1s);
    return env.LogCount("service stream unhealthy") >= 5;
  }));
  EXPECT_EQ(env.LogCount("couldn't register service receiver"), 1u);
  EXPECT_EQ(env.receiver->State(), types::v1::ComponentStarted);
}

TEST(ServiceReceiverTest, HeartbeatsGoUpOnlyAfterTwoSecondsWithoutASend) {
  Streaming s;
  EXPECT_EQ(s.env.Heartbeats(), 0u);
  s.clock.Advance(2s);
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return s.env.Heartbeats() == 1; }));
  s.clock.Advance(1500ms);
  ASSERT_TRUE(s.env.PushAndWait(Request("hb", Header("echo", pb::NONE))));
  // The answer has to be written while the clock stands at 3.5 s; moving on earlier would shift
  // the start of the idle time.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return s.env.LogCount("sent service response message") == 1; }));
  s.clock.Advance(1s);  // 2.5 s after the last heartbeat, 1 s after the answer
  EXPECT_EQ(s.env.Heartbeats(), 1u);
  s.clock.Advance(1s);
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return s.env.Heartbeats() == 2; }));
}

// Once the stream works, the heartbeats either way wake the stream's task
// no more: the gateway's are noted as they are read, the receiver's own are
// written from the timer's step, and the watchdog counts from the last of
// them.
TEST(ServiceReceiverTest, HeartbeatsOfAWorkingStreamLeaveTheStreamTaskAsleep) {
  Streaming s;
  // Taking the first message wakes the stream task once more, so the count starts only after that
  // has been handled.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return s.env.LogCount("service stream healthy") == 1; }));
  const auto task = [](std::string_view name) { return name == "svc-receiver"; };
  const long before = tarvo::testing::VoluntarySwitches(task);
  const std::size_t sent = s.env.Heartbeats();
  // Six rounds allow at most two voluntary switches, since the limit is below 6 / 2 = 3. Even a
  // single wake-up per round would make six and fail, while a stray one is tolerated.
  constexpr std::size_t kRounds = 6;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    ASSERT_TRUE(s.env.PushAndWait(Heartbeat()));
    s.clock.Advance(2s);
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return s.env.Heartbeats() >= sent + round; }));
  }
  // Each round woke it twice before: the tick and its write's completion.
  EXPECT_LT(tarvo::testing::VoluntarySwitches(task) - before, static_cast<long>(kRounds) / 2);
  // The last round pushed its heartbeat before advancing 2 s, so these 7 s bring the gateway's
  // silence to 9 s and the next second to the limit of 10 s.
  s.clock.Advance(7s);  // 9 s after the gateway's last heartbeat
  EXPECT_EQ(s.env.LogCount("service stream watchdog strike"), 0u) << "the last heartbeat counts";
  s.clock.Advance(1s);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return s.env.LogCount("service stream watchdog strike") == 1; }));
  EXPECT_TRUE(s.OpenNext(2));
}

TEST(ServiceReceiverTest, StopEndsTheCallsAndTheStream) {
  Streaming s;
  ASSERT_TRUE(s.env.PushAndWait(Request("held", Header("silent", pb::ALL))));
  // The acknowledgement and the first answer are out, so the stop meets a call whose handler is
  // running and holding on.
  ASSERT_TRUE(s.env.WaitForSent(2));
  ASSERT_TRUE(s.env.receiver->Stop().has_value());
  EXPECT_EQ(s.env.receiver->State(), types::v1::ComponentStopped);
  // The stop ends the call's context; the component's handler, on a thread
  // of the component's, sees it end then.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return s.silent_ended->load(); }))
      << "the component's call context ends with the stop";
  EXPECT_TRUE(s.env.platform->WaitForOpenStreams(kRegister, 0, 10s));
  EXPECT_EQ(s.env.receiver->Calls(), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::service_receiver
