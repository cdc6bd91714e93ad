#include "internal/components/int/service-sender/sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/auth/auth.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/service-router-out/router.h"
#include "internal/shared/embedded-types/init.h"
#include "protoshelf/placemat/v1/placemat.pb.h"
#include "testing/platform_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::service_sender {
namespace {

namespace pb = ::placemat::v1;
using namespace std::chrono_literals;

constexpr const char* kCallServices = "/placemat.v1.ServiceCaller/CallServices";
constexpr const char* kListKnownReceivers = "/placemat.v1.ServiceCaller/ListKnownReceivers";

class FixedAuther final : public auth::Auther {
 public:
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return std::shared_ptr<auth::RobotIdentity>(id_); }
  void RefreshTokenCB(auth::TokenRefresher) override {}

 private:
  std::shared_ptr<auth::DefaultRobotIdentity> id_ = auth::NewRobotIdentity("rover7", "p-alpha", "sub", "token-1", "");
};

// A started sender on the double under a manual clock, its stream open and
// healthy, with the real outward router beside it.
struct SenderFixture {
  // With `relayed`, the sender reaches the double through a relay that the
  // test can stall.
  explicit SenderFixture(nlohmann::json settings = nlohmann::json::object(), bool healthy = true, bool relayed = false)
      : lines(std::make_shared<logging::MemoryOutput>()) {
    auto started = testing::PlatformDouble::Start();
    EXPECT_TRUE(started.has_value());
    platform = std::move(*started);
    if (relayed) {
      auto made = testing::TcpRelay::Start(platform->grpc_port());
      EXPECT_TRUE(made.has_value());
      relay = std::move(*made);
      settings["address"] = relay->address();
    }
    auto [base, end] = WithCancel(Context());
    cancel = end;
    log = logging::Logger().with_output(lines).with_level(logging::Severity::kTrace);
    ctx = registry::ContextWithRegistry(base, std::make_shared<logging::Logger>(log));
    registry::Register(ctx, std::make_shared<logging::Logger>(log));
    std::shared_ptr<types::TarvoURIBuilder> builder =
        types::NewTarvoURIBuilder({.Project = "p-alpha", .Callsign = "rover7", .Subsystem = "sub"});
    registry::Register(ctx, builder);
    registry::Register(ctx, std::shared_ptr<auth::Auther>(std::make_shared<FixedAuther>()));
    registry::Register(ctx, types::NewHost("9.8.7", "b1", "r1"));
    registry::Register(
        ctx, *types::NewPlatformURI("http://127.0.0.1:1", platform->grpc_address(), "", "http://127.0.0.1:1"));
    EXPECT_TRUE(outward->SetConfig({}).has_value());
    EXPECT_TRUE(outward->Start(ctx).has_value());
    registry::Register(ctx, std::shared_ptr<types::OutwardServiceRouter>(outward));

    sender_ctx = dependency::Inherit(ctx);
    registry::Register(sender_ctx, types::NewComponentName(kKind, "sender1"));
    sender->SetLog(log);
    embedded_types::InitEmbeddedTypes(*sender, sender_ctx);
    types::v1::ComponentConfig config;
    config.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
    EXPECT_TRUE(sender->SetConfig(config).has_value());
    EXPECT_TRUE(sender->Start(sender_ctx).has_value());
    registry::Register(sender_ctx, std::shared_ptr<types::ServiceSender>(sender));
    EXPECT_TRUE(OpenNext(1));
    if (healthy) {
      EXPECT_TRUE(PushAndWait(Heartbeat()));
      EXPECT_TRUE(sender->StreamHealthy());
    }
  }
  ~SenderFixture() {
    if (relay) {
      relay->Restore();
    }
    (void)sender->Stop();
    (void)outward->Stop();
    cancel();
    platform->Stop();
  }

  bool OpenNext(std::size_t n) {
    return tarvo::testing::Eventually([&] {
      if (platform->Calls(kCallServices).size() >= n && platform->OpenStreams(kCallServices) == 1) {
        return true;
      }
      clock.Advance(100ms);
      return false;
    });
  }

  std::size_t LogCount(std::string_view msg) const { return tarvo::testing::LogEntriesWith(*lines, msg).size(); }

  bool PushAndWait(const pb::ResponseChannelMessage& message) {
    const std::size_t before = LogCount("received service stream message");
    return platform->Push(kCallServices, message).has_value() &&
           tarvo::testing::Eventually([&] { return LogCount("received service stream message") > before; });
  }

  // The calls the gateway received (heartbeats left out).
  std::vector<pb::RequestChannelMessage> Received() const {
    std::vector<pb::RequestChannelMessage> out;
    for (auto& message : platform->Received<pb::RequestChannelMessage>(kCallServices)) {
      if (!message.has_heartbeat()) {
        out.push_back(std::move(message));
      }
    }
    return out;
  }
  bool WaitForReceived(std::size_t n) const {
    return tarvo::testing::Eventually([&] { return Received().size() >= n; });
  }

  static pb::ResponseChannelMessage Heartbeat() {
    pb::ResponseChannelMessage message;
    message.mutable_heartbeat();
    return message;
  }

  ScopedManualClock clock;
  std::shared_ptr<logging::MemoryOutput> lines;
  logging::Logger log;
  std::unique_ptr<testing::PlatformDouble> platform;
  std::unique_ptr<testing::TcpRelay> relay;
  CancelFunc cancel;
  Context ctx;
  Context sender_ctx;
  std::shared_ptr<service_router_out::Router> outward = std::make_shared<service_router_out::Router>();
  std::shared_ptr<Sender> sender = std::make_shared<Sender>();
};

std::shared_ptr<types::CallableRequest> Request(std::string tx, std::string payload = "{}",
                                                std::string callsign = "drone1") {
  auto endpoint = std::make_shared<types::TarvoURI>();
  endpoint->Scheme = "svc";
  endpoint->Path = {.Project = "p-beta", .Callsign = std::move(callsign), .Component = "arm", .Topic = "stow"};
  return std::make_shared<types::DefaultCallableRequest>(endpoint, std::move(payload), std::move(tx),
                                                         std::map<std::string, std::string>{{"k", "v"}},
                                                         types::TimePoint(std::chrono::seconds(1700000000)));
}

// Reads the answers of a call in a task of its own until the queue closes.
struct Reader {
  explicit Reader(types::CallableResponseQueue q, Context c = Context()) : queue(std::move(q)), ctx(std::move(c)) {
    task = std::make_unique<Task>(Context(), [this](const Context&) {
      while (auto answer = queue->receive(ctx)) {
        const core::MutexLock lock(mu);
        answers.push_back(std::move(*answer));
      }
      done = true;
    });
  }
  std::vector<types::CallableResponse> Answers() {
    const core::MutexLock lock(mu);
    return answers;
  }
  bool WaitFor(std::size_t n) {
    return tarvo::testing::Eventually([&] { return Answers().size() >= n; });
  }

  types::CallableResponseQueue queue;
  Context ctx;
  core::Mutex mu;
  std::vector<types::CallableResponse> answers TARVO_GUARDED_BY(mu);
  std::atomic<bool> done = false;
  std::unique_ptr<Task> task;
};

pb::ResponseChannelMessage Responses(const std::string& tx, const std::vector<pb::ServiceResponse>& contents) {
  pb::ResponseChannelMessage message;
  for (auto response : contents) {
    response.mutable_uid()->set_hash(tx);
    *message.mutable_responses()->add_responses() = std::move(response);
  }
  return message;
}

pb::ServiceResponse Ack(const std::string& text) {
  pb::ServiceResponse r;
  r.mutable_ack()->set_status(pb::PROGRESS);
  r.mutable_ack()->set_message(text);
  return r;
}
pb::ServiceResponse Return(const std::string& payload) {
  pb::ServiceResponse r;
  r.mutable_return_()->set_payload(payload);
  r.mutable_return_()->mutable_header()->set_created(1700000001);
  (*r.mutable_return_()->mutable_header()->mutable_meta())["m"] = "1";
  return r;
}
pb::ServiceResponse ResultOf(pb::ResultStatus status, const std::string& text) {
  pb::ServiceResponse r;
  r.mutable_result()->set_status(status);
  r.mutable_result()->set_message(text);
  return r;
}

pb::ResponseChannelMessage Chunk(const std::string& tx, std::uint32_t index, std::uint32_t count,
                                 std::optional<std::string> payload) {
  pb::ResponseChannelMessage message;
  auto* c = message.mutable_chunks()->add_chunks();
  c->mutable_uid()->set_hash(tx);
  c->set_chunkindex(index);
  c->set_chunkcount(count);
  if (payload) {
    c->set_payload(*payload);
  } else {
    c->mutable_header()->set_created(1700000002);
    (*c->mutable_header()->mutable_meta())["h"] = "2";
  }
  return message;
}

TEST(ServiceSenderTest, ACallGoesUpWithItsHeaderAndItsAnswersComeBackInOrder) {
  SenderFixture f;
  auto queue = f.sender->Call(f.ctx, Request(""));
  ASSERT_TRUE(queue.has_value()) << queue.error().what();
  Reader reader(*queue);
  ASSERT_TRUE(f.WaitForReceived(1));
  const auto sent = f.Received()[0];
  ASSERT_EQ(sent.requests().requests_size(), 1);
  const auto& request = sent.requests().requests(0);
  const std::string tx = request.uid().hash();
  EXPECT_EQ(tx.size(), 32u);
  EXPECT_EQ(tx.find_first_not_of("0123456789abcdef"), std::string::npos) << "an empty id is replaced: " << tx;
  EXPECT_EQ(request.uid().version(), pb::HEADER_HASH_RAND);
  EXPECT_EQ(request.header().source().path().project(), "p-beta");
  EXPECT_EQ(request.header().source().path().callsign(), "drone1");
  EXPECT_EQ(request.header().source().path().component(), "arm");
  EXPECT_EQ(request.header().source().path().topic(), "stow");
  EXPECT_EQ(request.header().source().scheme(), ::uri::v1::GRPC) << "only the path is filled";
  EXPECT_EQ(request.header().created(), 1700000000);
  EXPECT_EQ(request.header().meta().at("k"), "v");
  EXPECT_EQ(request.header().responselevel(), pb::ALL);
  EXPECT_EQ(request.payload(), "{}");

  ASSERT_TRUE(f.PushAndWait(Responses(tx, {Ack("on it"), Return("data"), ResultOf(pb::COMPLETE_SUCCESS, "fine")})));
  ASSERT_TRUE(reader.WaitFor(3));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return reader.done.load(); })) << "the result closes the queue";
  const auto answers = reader.Answers();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].Status, types::CallableStatusProgress);
  EXPECT_EQ(answers[0].Msg, "on it");
  EXPECT_EQ(answers[1].Status, types::CallableStatusSuccess);
  EXPECT_EQ(answers[1].Payload, "data");
  EXPECT_EQ(answers[1].Meta.at("m"), "1");
  EXPECT_EQ(answers[1].Created, types::TimePoint(std::chrono::seconds(1700000001)));
  EXPECT_EQ(answers[2].Status, types::CallableStatusSuccess);
  EXPECT_EQ(answers[2].Msg, "fine");
  EXPECT_EQ(answers[2].Payload, "data") << "the result carries the return's payload";
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.TxID, tx);
  }
  EXPECT_EQ(f.sender->Calls(), 0u);

  const auto calls = f.platform->Calls(kCallServices);
  EXPECT_EQ(calls[0].Metadata("r-cs"), "rover7");
  EXPECT_EQ(calls[0].Metadata("r-p"), "p-alpha");
  EXPECT_EQ(calls[0].Metadata("r-s"), "sub");
  EXPECT_EQ(calls[0].Metadata("r-v"), "9.8.7");
}

TEST(ServiceSenderTest, CreationTimesBeyondTheClockRangeAreHeldAtItsEnds) {
  SenderFixture f;
  auto queue = f.sender->Call(f.ctx, Request("far"));
  ASSERT_TRUE(queue.has_value());
  Reader reader(*queue);
  auto future = Return("x");
  future.mutable_return_()->mutable_header()->set_created(std::numeric_limits<std::int64_t>::max());
  auto past = Return("y");
  past.mutable_return_()->mutable_header()->set_created(std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(f.PushAndWait(Responses("far", {future, past, ResultOf(pb::COMPLETE_SUCCESS, "")})));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return reader.done.load(); }));
  const auto answers = reader.Answers();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_GT(answers[0].Created, types::TimePoint(std::chrono::hours(24 * 365 * 200)));
  EXPECT_LT(answers[1].Created, types::TimePoint(-std::chrono::hours(24 * 365 * 200)));
}

TEST(ServiceSenderTest, FailedResultsOfAnyStatusReachTheCallerAsFailures) {
  SenderFixture f;
  int n = 0;
  for (auto status : {pb::TIMED_OUT, pb::CANCELLED, pb::REJECTED_NO_RECEIVER, pb::COMPLETE_ERROR}) {
    const std::string tx = "f" + std::to_string(++n);
    auto queue = f.sender->Call(f.ctx, Request(tx));
    ASSERT_TRUE(queue.has_value());
    Reader reader(*queue);
    ASSERT_TRUE(f.PushAndWait(Responses(tx, {ResultOf(status, "nope")})));
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return reader.done.load(); }));
    ASSERT_EQ(reader.Answers().size(), 1u);
    EXPECT_EQ(reader.Answers()[0].Status, types::CallableStatusFailed);
    EXPECT_EQ(reader.Answers()[0].Msg, "nope");
  }
}

TEST(ServiceSenderTest, LargeRequestsGoInChunksOfTheChunkSize) {
  SenderFixture f;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;  // empty: one plain request
  };
  const std::vector<Case> cases = {{51200, {}}, {51201, {51200, 1}}, {102400, {51200, 51200}}, {0, {}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string tx = "big" + std::to_string(++n);
    const std::size_t before = f.Received().size();
    ASSERT_TRUE(f.sender->Call(f.ctx, Request(tx, std::string(c.size, 'p'))).has_value());
    const std::size_t messages = c.pieces.empty() ? 1 : c.pieces.size() + 1;
    ASSERT_TRUE(f.WaitForReceived(before + messages));
    const auto all = f.Received();
    if (c.pieces.empty()) {
      EXPECT_EQ(all[before].requests().requests(0).payload().size(), c.size);
      continue;
    }
    const auto& header = all[before].chunks().chunks(0);
    EXPECT_EQ(header.chunkindex(), 0u);
    EXPECT_EQ(header.chunkcount(), messages);
    EXPECT_TRUE(header.has_header());
    for (std::size_t k = 0; k < c.pieces.size(); ++k) {
      const auto& piece = all[before + 1 + k].chunks().chunks(0);
      EXPECT_EQ(piece.uid().hash(), tx);
      EXPECT_EQ(piece.chunkindex(), k + 1);
      EXPECT_EQ(piece.chunkcount(), messages);
      EXPECT_EQ(piece.payload().size(), c.pieces[k]);
    }
  }
}

TEST(ServiceSenderTest, AChunkedReturnIsAssembledAndBadChunksAreRefused) {
  SenderFixture f;
  auto queue = f.sender->Call(f.ctx, Request("cr"));
  ASSERT_TRUE(queue.has_value());
  Reader reader(*queue);
  // Each refusal is logged once the stream task has handled the message.
  ASSERT_TRUE(f.PushAndWait(Chunk("cr", 1, 3, "early")));
  EXPECT_TRUE(tarvo::testing::Eventually(
      [&] { return f.LogCount("received chunked response payload for undeclared response chunk") == 1; }));
  ASSERT_TRUE(f.PushAndWait(Chunk("cr", 0, 3, std::nullopt)));
  ASSERT_TRUE(f.PushAndWait(Chunk("cr", 0, 3, std::nullopt)));
  EXPECT_TRUE(tarvo::testing::Eventually(
      [&] { return f.LogCount("received chunked response header for existing response chunk") == 1; }));
  ASSERT_TRUE(f.PushAndWait(Chunk("cr", 1, 3, "ab")));
  ASSERT_TRUE(f.PushAndWait(Chunk("cr", 2, 3, "cd")));
  ASSERT_TRUE(reader.WaitFor(1));
  ASSERT_TRUE(f.PushAndWait(Responses("cr", {ResultOf(pb::COMPLETE_SUCCESS, "")})));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return reader.done.load(); }));
  const auto answers = reader.Answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].Payload, "abcd");
  EXPECT_EQ(answers[0].Meta.at("h"), "2");
  EXPECT_EQ(answers[0].Created, types::TimePoint(std::chrono::seconds(1700000002)));
  EXPECT_EQ(answers[1].Payload, "abcd");
}

TEST(ServiceSenderTest, CallsAreRefusedWhenTheyCannotBeSent) {
  SenderFixture f;
  auto first = f.sender->Call(f.ctx, Request("dup"));
  ASSERT_TRUE(first.has_value());
  auto second = f.sender->Call(f.ctx, Request("dup"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().what(), "can't route; service uid already exists");
  ASSERT_TRUE(f.sender->Stop().has_value());
  auto stopped = f.sender->Call(f.ctx, Request("late"));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().what(), "can't route; component not started");
  EXPECT_FALSE((*first)->receive().has_value()) << "stopping closes the calls in progress";
}

TEST(ServiceSenderTest, ACallWhoseRequestCannotBeWrittenFailsAtOnce) {
  SenderFixture f(nlohmann::json::object(), true, true);
  f.relay->Stall();  // nothing reaches the gateway: the writes back up
  auto queue = f.sender->Call(f.ctx, Request("stuck", std::string(16 << 20, 's')));
  ASSERT_TRUE(queue.has_value()) << queue.error().what();
  Reader reader(*queue);
  // The relay never passes the bytes on, so the call ends only through the
  // write limit; a loaded machine takes a while to cut 16 MiB into chunks.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return reader.done.load(); }, 3 * tarvo::testing::kTestWait));
  ASSERT_EQ(reader.Answers().size(), 1u);
  EXPECT_EQ(reader.Answers()[0].Status, types::CallableStatusFailed);
  EXPECT_EQ(reader.Answers()[0].Msg,
            "error sending service request chunks on stream: timed out waiting on TCP send buffer");
  EXPECT_EQ(f.LogCount("error forwarding service request"), 1u);
  EXPECT_EQ(f.sender->Calls(), 0u) << "the call is not kept";
}

TEST(ServiceSenderTest, ACallThatTheBusyStreamTaskDoesNotTakeInTimeIsRefused) {
  SenderFixture f;
  // The stream task offers answers to a caller that does not read them:
  // the queue keeps the first, and the task waits up to 1 s for the second.
  auto unread = f.sender->Call(f.ctx, Request("unread"));
  ASSERT_TRUE(unread.has_value());
  ASSERT_TRUE(f.platform->Push(kCallServices, Responses("unread", {Ack("kept"), Ack("waiting")})).has_value());
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return f.LogCount("received service stream message") == 2; }));
  auto [caller, end] = WithTimeout(f.ctx, 500ms);
  tarvo::Result<types::CallableResponseQueue> refused = Fail("not called");
  std::atomic<bool> returned = false;
  Task call(Context(), [&](const Context&) {
    refused = f.sender->Call(caller, Request("waiting"));
    returned = true;
  });
  f.clock.Advance(500ms);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return returned.load(); }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "can't route, channel send to gateway stream timed out");
  EXPECT_EQ(f.sender->Calls(), 1u) << "only the unread call remains";
  end();
}

// The shared caller stops reading at the return: the result after it waits
// in the queue instead of holding the stream task, so the next call is
// taken at once, with no offer's second to wait out (the clock stands still).
TEST(ServiceSenderTest, AResultNobodyReadsAfterTheReturnLeavesTheStreamTaskFree) {
  SenderFixture f;
  auto first = f.sender->Call(f.ctx, Request("first"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(f.PushAndWait(Responses("first", {Return("data"), ResultOf(pb::COMPLETE_SUCCESS, "fine")})));
  auto returned = (*first)->receive(f.ctx);
  ASSERT_TRUE(returned.has_value());
  EXPECT_EQ(returned->Payload, "data");
  tarvo::Result<types::CallableResponseQueue> next = Fail("not called");
  std::atomic<bool> taken = false;
  Task call(Context(), [&](const Context&) {
    next = f.sender->Call(f.ctx, Request("next"));
    taken = true;
  });
  const bool atOnce = tarvo::testing::Eventually([&] { return taken.load(); });
  f.clock.Advance(1s);  // lets a stream task held by the offer go, to end the case
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return taken.load(); }));
  EXPECT_TRUE(atOnce) << "the next call waited for the result's offer";
  EXPECT_TRUE(next.has_value()) << next.error().what();
  // The result is still there for a caller that reads on, and the call is over.
  auto result = (*first)->receive(f.ctx);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Status, types::CallableStatusSuccess);
  EXPECT_EQ(result->Msg, "fine");
  EXPECT_FALSE((*first)->receive(f.ctx).has_value()) << "its queue is closed";
}

TEST(ServiceSenderTest, AFreshStreamRefusesCallsUntilTheGatewaySpeaks) {
  SenderFixture f(nlohmann::json::object(), false);
  auto refused = f.sender->Call(f.ctx, Request("early"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "can't route; stream unhealthy");
  EXPECT_TRUE(f.sender->GetEndpoints().empty());
  EXPECT_EQ(f.LogCount("can't get receivers; stream unhealthy"), 1u);
  ASSERT_TRUE(f.PushAndWait(SenderFixture::Heartbeat()));
  EXPECT_TRUE(f.sender->Call(f.ctx, Request("now")).has_value());
}

TEST(ServiceSenderTest, CallersThatHaveGoneAreToldOrDropped) {
  SenderFixture f;
  // An answer for a call whose caller has gone: status 3, and the call ends.
  auto [told_ctx, hang_up] = WithCancel(Context());
  auto told = f.sender->Call(told_ctx, Request("told"));
  ASSERT_TRUE(told.has_value());
  hang_up();
  Reader reader(*told);  // still reads, with a context of its own
  ASSERT_TRUE(f.PushAndWait(Responses("told", {Ack("late")})));
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return reader.done.load(); }));
  ASSERT_EQ(reader.Answers().size(), 1u);
  EXPECT_EQ(reader.Answers()[0].Status, types::CallableStatusCancelled);
  EXPECT_EQ(reader.Answers()[0].Msg, "Context has been cancelled");

  // No answer at all: the call is dropped within a second.
  auto [dropped_ctx, leave] = WithCancel(Context());
  auto dropped = f.sender->Call(dropped_ctx, Request("dropped"));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(f.sender->Calls(), 1u);
  leave();
  f.clock.Advance(1s);
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return f.sender->Calls() == 0; }));
  EXPECT_FALSE((*dropped)->receive().has_value()) << "its queue is closed";
}

TEST(ServiceSenderTest, TheOutwardRouterReachesAnotherRobotThroughTheSender) {
  SenderFixture f;
  pb::ReceiverRecords records;
  auto* record = records.add_records();
  record->set_project("p-beta");
  record->set_callsign("drone1");
  record->mutable_gateway()->set_name("gw-1");
  record->set_metric(3);
  ASSERT_TRUE(f.platform->SetReply(kListKnownReceivers, records).has_value());

  const auto endpoints = f.sender->GetEndpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].Scheme, "svc");
  EXPECT_EQ(endpoints[0].Path, (types::TarvoURIPath{.Project = "p-beta", .Callsign = "drone1"}));
  EXPECT_EQ(endpoints[0].Authority, "");

  auto routed = f.outward->RouteOutward(f.ctx, Request("via-router"));
  ASSERT_TRUE(routed.has_value()) << routed.error().what();
  ASSERT_TRUE(f.WaitForReceived(1));
  EXPECT_EQ(f.Received()[0].requests().requests(0).uid().hash(), "via-router");

  auto unknown = f.outward->RouteOutward(f.ctx, Request("nowhere", "{}", "drone9"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "service call could not be routed");
  EXPECT_EQ(f.platform->Calls(kListKnownReceivers).size(), 3u) << "nothing is cached: one list per call";
  EXPECT_FALSE(f.platform->Calls(kListKnownReceivers)[0].Metadata("authorization").has_value());
}

// Once the stream works, the heartbeats either way wake the sender's task
// no more: the gateway's are noted as they are read, the sender's own are
// written from the ticker's step, and the watchdog counts from the last of
// them.
TEST(ServiceSenderTest, HeartbeatsOfAWorkingStreamLeaveTheSendersTaskAsleep) {
  SenderFixture f;
  const auto task = [](std::string_view name) { return name == "svc-sender"; };
  const auto heartbeats = [&] { return f.platform->Received<pb::RequestChannelMessage>(kCallServices).size(); };
  const long before = tarvo::testing::VoluntarySwitches(task);
  const std::size_t sent = heartbeats();
  constexpr std::size_t kRounds = 6;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    ASSERT_TRUE(f.PushAndWait(SenderFixture::Heartbeat()));
    f.clock.Advance(2s);
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return heartbeats() >= sent + round; }));
  }
  // Each round woke it three times before: the gateway's heartbeat, the
  // tick and its write's completion.
  EXPECT_LT(tarvo::testing::VoluntarySwitches(task) - before, static_cast<long>(kRounds) / 2);
  EXPECT_EQ(heartbeats(), sent + kRounds) << "one every 2 s";
  f.clock.Advance(7s);  // 9 s after the gateway's last heartbeat
  EXPECT_EQ(f.LogCount("service stream watchdog strike"), 0u) << "the last heartbeat counts";
  f.clock.Advance(1s);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return f.LogCount("service stream watchdog strike") == 1; }));
  EXPECT_TRUE(f.OpenNext(2)) << "a new stream after the back-off";
}

TEST(ServiceSenderTest, ASilentGatewayLosesTheStreamAndANewOneOpens) {
  SenderFixture f;
  // One heartbeat period at a time: a heartbeat that falls due while the one
  // before is still in flight is skipped, and the gateway can have a
  // heartbeat before the sender has handled its write, so each step waits
  // for the sender's side too.
  for (std::uint64_t beats = 1; beats <= 4; ++beats) {
    f.clock.Advance(2s);
    ASSERT_TRUE(tarvo::testing::Eventually([&] {
      return f.sender->HeartbeatsDone() == beats &&
             f.platform->Received<pb::RequestChannelMessage>(kCallServices).size() == beats;
    })) << "a heartbeat every 2 s; " << f.sender->HeartbeatsDone() << " done";
  }
  EXPECT_EQ(f.LogCount("service stream watchdog strike"), 0u);
  f.clock.Advance(2s);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return f.LogCount("service stream watchdog strike") == 1; }));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return !f.sender->StreamHealthy(); }));
  EXPECT_TRUE(f.OpenNext(2));
}

TEST(ServiceSenderTest, SettingsAreReadWithTheirDefaults) {
  struct Case {
    nlohmann::json settings;
    std::int64_t chunk;
    std::string name;
  };
  const std::vector<Case> cases = {
      {nlohmann::json::object(), kDefaultChunkSize, "service-sender"},
      {{{"chunkSize", 1000.7}, {"name", "s2"}}, 1000, "s2"},
      {{{"chunkSize", "big"}}, kDefaultChunkSize, "service-sender"},
      {{{"chunkSize", 0}}, kDefaultChunkSize, "service-sender"},
  };
  for (const auto& c : cases) {
    Sender sender;
    types::v1::ComponentConfig config;
    config.Settings = std::make_shared<const nlohmann::json>(c.settings);
    ASSERT_TRUE(sender.SetConfig(config).has_value());
    EXPECT_EQ(sender.ChunkSize(), c.chunk);
    EXPECT_EQ(sender.InstanceName(), c.name);
  }
  Sender sender;
  types::v1::ComponentConfig config;
  config.Settings = std::make_shared<const nlohmann::json>(nlohmann::json{{"address", "a:b:c"}});
  EXPECT_EQ(sender.SetConfig(config).error().what(), "failed to parse address");
}

}  // namespace
}  // namespace tarvo::kinds::service_sender
