// The relay end to end over loopback gRPC: receivers and callers of this
// test's own, on real streams through a server that serves the two services.
#include "placemat/service-gateway/relay.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "testing/support/peer_cache.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

#include "placemat/service-gateway/relay_test_util.h"

namespace tarvo::placemat::service_gateway {
namespace {

using namespace std::chrono_literals;
using namespace relay_testing;


// A gateway with one receiver of p1/rover/main registered and one caller of p1.
class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver = Receive(gw, Who("p1", "rover", "main"));
    AwaitRegistered(gw, "p1", "rover", "main");
    caller = Call(gw, Who("p1", "ops", "ui"));
  }
  // Sends a call of the uid to the receiver and reads it there.
  void RouteOne(const std::string& hash) {
    ASSERT_TRUE(caller->stream->Write(Requests({Request(hash, "p1", "rover", "main")})));
    pb::RequestChannelMessage got;
    ASSERT_TRUE(ReadAnswer(*receiver->stream, got));
    ASSERT_EQ(got.requests().requests_size(), 1);
    EXPECT_EQ(got.requests().requests(0).uid().hash(), hash);
    EXPECT_EQ(got.requests().requests(0).payload(), "secret-parameters");
  }
  Gateway gw;
  std::unique_ptr<Client<ReceiverStream>> receiver;
  std::unique_ptr<Client<CallerStream>> caller;
};

TEST_F(Connected, ACallReachesItsReceiverAndEveryAnswerComesBackInOrder) {
  RouteOne("t1");

  // Three answers in one message reach the caller as three messages.
  pb::ResponseChannelMessage answers;
  auto* list = answers.mutable_responses();
  auto* ack = list->add_responses();
  ack->mutable_uid()->set_hash("t1");
  ack->mutable_ack()->set_stage(pb::AGENT);
  auto* ret = list->add_responses();
  ret->mutable_uid()->set_hash("t1");
  ret->mutable_return_()->set_payload("pong");
  auto* result = list->add_responses();
  result->mutable_uid()->set_hash("t1");
  result->mutable_result()->set_status(pb::COMPLETE_SUCCESS);
  ASSERT_TRUE(receiver->stream->Write(answers));

  std::vector<std::string> said = ReadSaid(*caller->stream, 4);
  ASSERT_EQ(said.size(), 4U);
  EXPECT_EQ(said[0], "ack:t1:DEVICE_GATEWAY");  // the gateway's own ack comes before the receiver can answer
  EXPECT_EQ((std::vector<std::string>(said.begin() + 1, said.end())),
            (std::vector<std::string>{"ack:t1:AGENT", "return:t1", "result:t1:COMPLETE_SUCCESS"}));
  // The result closed the transaction out.
  (void)::tarvo::testing::Eventually([&] { return gw.Transactions() == 0; }, ::tarvo::testing::kTestWait);
  EXPECT_EQ(gw.Transactions(), 0U);
  // The payload is logged by its size only.
  EXPECT_EQ(gw.out->count("secret-parameters"), 0U);
  EXPECT_EQ(gw.out->count("queued request to sender"), 1U);

  caller->stream->WritesDone();
  receiver->stream->WritesDone();
  EXPECT_TRUE(caller->stream->Finish().ok());
  EXPECT_TRUE(receiver->stream->Finish().ok());
  EXPECT_FALSE(gw.Registered("p1", "rover", "main"));
  // Each stream, its reads and each caller message had a span; the caller's
  // log lines carry its trace id.
  gw.server->Shutdown(std::chrono::system_clock::now() + 5s);
  gw.server->Wait();
  gw.receivers.reset();
  gw.callers.reset();
  std::vector<std::string> names = gw.spans->names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CallServices", "RegisterReceiver", "RequestMessage", "rx thread",
                                             "rx thread"}));
  EXPECT_GE(gw.out->count("\"callerProject\":\"p1\""), 3U);
  EXPECT_EQ(gw.out->count("\"transactionID\":\""), gw.out->count("\"callerProject\":\"p1\""));
  EXPECT_GE(gw.out->count("\"serviceTransactionID\":\""), 1U);
}

TEST_F(Connected, TheGatewayAnswersItselfForMissingReceiversAndUidsInUse) {

  // No receiver for the target: an ack and REJECTED_NO_RECEIVER, in any order.
  ASSERT_TRUE(caller->stream->Write(Requests({Request("gone", "p1", "nobody", "main")})));
  std::vector<std::string> said = ReadSaid(*caller->stream, 2);
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{"ack:gone:DEVICE_GATEWAY", "result:gone:REJECTED_NO_RECEIVER"}));

  // The same uid twice: the second is FATAL, and its result closes the first.
  RouteOne("dup");
  ASSERT_TRUE(caller->stream->Write(Requests({Request("dup", "p1", "rover", "main")})));
  said = ReadSaid(*caller->stream, 3);
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{"ack:dup:DEVICE_GATEWAY", "ack:dup:DEVICE_GATEWAY", "result:dup:FATAL"}));
  (void)::tarvo::testing::Eventually([&] { return gw.Transactions() == 0; }, ::tarvo::testing::kTestWait);
  EXPECT_EQ(gw.Transactions(), 0U);

  // A later answer for it finds no transaction; the receiver's stream goes on.
  pb::ResponseChannelMessage late;
  auto* r = late.mutable_responses()->add_responses();
  r->mutable_uid()->set_hash("dup");
  r->mutable_result()->set_status(pb::COMPLETE_SUCCESS);
  ASSERT_TRUE(receiver->stream->Write(late));
  (void)::tarvo::testing::Eventually([&] { return gw.out->count("no transaction for response") != 0; }, ::tarvo::testing::kTestWait);
  EXPECT_EQ(gw.out->count("no transaction for response"), 1U);
  EXPECT_TRUE(gw.Registered("p1", "rover", "main"));
}

TEST(RelayTest, ATargetOfAnotherProjectEndsOnlyThatCallersStream) {
  Gateway gw;
  auto receiver = Receive(gw, Who("p2", "rover", "main"));
  AwaitRegistered(gw, "p2", "rover", "main");
  auto intruder = Call(gw, Who("p1", "ops", "ui"));
  auto honest = Call(gw, Who("p2", "ops", "ui"));
  // The request before the foreign one is handled; the foreign one ends the stream.
  ASSERT_TRUE(intruder->stream->Write(
      Requests({Request("own", "p1", "nobody", "main"), Request("foreign", "p2", "rover", "main")})));
  pb::ResponseChannelMessage message;
  while (ReadAnswer(*intruder->stream, message)) {
  }
  grpc::Status ended = intruder->stream->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(ended.error_message(), "Unauthorised to perform service call for the project");
  // The first request opened its transaction (its result went with the stream); the foreign one none.
  EXPECT_EQ(gw.Transactions(), 1U);
  EXPECT_EQ(gw.out->count("no endpoint for request"), 1U);

  // Another project's caller is served normally, and the receiver never saw the foreign call.
  ASSERT_TRUE(honest->stream->Write(Requests({Request("fine", "p2", "rover", "main")})));
  pb::RequestChannelMessage got;
  ASSERT_TRUE(ReadAnswer(*receiver->stream, got));
  EXPECT_EQ(got.requests().requests(0).uid().hash(), "fine");
}

TEST(RelayTest, MetadataMissingOrGivenTwiceIsRefusedBeforeAnyTableChange) {
  Gateway gw;
  const std::vector<std::pair<std::string, std::string>> bad[] = {
      {{"r-p", "p1"}, {"r-cs", "rover"}},
      {{"r-p", "p1"}, {"r-cs", "rover"}, {"r-s", "a"}, {"r-s", "b"}},
      {{"r-cs", "rover"}, {"r-s", "main"}},
  };
  for (const auto& md : bad) {
    auto receiver = Receive(gw, md);
    grpc::Status status = receiver->stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "invalid call-context metadata");
    auto caller = Call(gw, md);
    status = caller->stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "invalid call-context metadata");
  }
  core::ReaderLock lock(gw.tables->connectedReceiversLock);
  EXPECT_TRUE(gw.tables->connectedReceivers.empty());
  EXPECT_TRUE(gw.storage->calls().empty());
}

TEST(RelayTest, ANewRegistrationHangsUpTheOldOneWithTheSameKeyOnly) {
  Gateway gw;
  auto first = Receive(gw, Who("p1", "rover", "main"));
  AwaitRegistered(gw, "p1", "rover", "main");
  auto arm = Receive(gw, Who("p1", "rover", "arm"));
  AwaitRegistered(gw, "p1", "rover", "arm");
  auto second = Receive(gw, Who("p1", "rover", "main"));

  pb::RequestChannelMessage drain;
  while (first->stream->Read(&drain)) {
  }
  grpc::Status kicked = first->stream->Finish();
  EXPECT_EQ(kicked.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(kicked.error_message(), "server-side hang-up: kicked by replacement");
  AwaitRegistered(gw, "p1", "rover", "main");
  (void)::tarvo::testing::Eventually([&] { return gw.storage->calls().size() >= 4; }, ::tarvo::testing::kTestWait);
  EXPECT_EQ(gw.storage->calls(), (std::vector<std::string>{"add p1/rover", "add p1/rover", "remove p1/rover",
                                                           "add p1/rover"}));

  // The listing shows the two subsystems of the project, and nothing to another project.
  auto stub = pb::ServiceCaller::NewStub(gw.channel);
  pb::ReceiverRecords records;
  grpc::ClientContext list;
  Identify(list, Who("p1", "ops", "ui"));
  ASSERT_TRUE(stub->ListKnownReceivers(&list, google::protobuf::Empty(), &records).ok());
  std::vector<std::string> listed;
  for (const auto& r : records.records()) {
    EXPECT_EQ(r.metric(), 1U);
    listed.push_back(r.project() + "/" + r.callsign() + "/" + r.subsystem());
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"p1/rover/arm", "p1/rover/main"}));
  pb::ReceiverRecords none;
  grpc::ClientContext other;
  Identify(other, Who("p9", "ops", "ui"));
  ASSERT_TRUE(stub->ListKnownReceivers(&other, google::protobuf::Empty(), &none).ok());
  EXPECT_EQ(none.records_size(), 0);
  grpc::ClientContext unnamed;
  Identify(unnamed, {{"r-p", "p1"}, {"r-cs", "ops"}});
  grpc::Status refused = stub->ListKnownReceivers(&unnamed, google::protobuf::Empty(), &none);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.error_message(), "no subsystem passed to server");
}

TEST(RelayTest, ARegistrationWhileTheOldStreamIsEndingFailsAndTheNextOneSucceeds) {
  Gateway gw;
  auto old = Receive(gw, Who("p1", "rover", "main"));
  AwaitRegistered(gw, "p1", "rover", "main");
  // The old stream leaves its loop and is stopped before its exit steps:
  // it still has its entry, and nobody takes a hang-up any more.
  gw.spans->Hold("rx thread");
  old->call.TryCancel();
  ASSERT_TRUE(gw.spans->AwaitHolding());
  auto late = Receive(gw, Who("p1", "rover", "main"));
  pb::RequestChannelMessage message;
  EXPECT_FALSE(late->stream->Read(&message));
  grpc::Status refused = late->stream->Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(refused.error_message(), "failed to hang up on existing receiver connection");
  EXPECT_EQ(gw.out->count("failed to hang up existing receiver"), 1U);
  // The old entry is left to its own stream, which removes it once it goes on.
  EXPECT_TRUE(gw.Registered("p1", "rover", "main"));
  gw.spans->Release();
  (void)::tarvo::testing::Eventually([&] { return !gw.Registered("p1", "rover", "main"); }, ::tarvo::testing::kTestWait);
  EXPECT_FALSE(gw.Registered("p1", "rover", "main"));
  (void)old->stream->Finish();

  // The next registration finds the key free.
  auto next = Receive(gw, Who("p1", "rover", "main"));
  AwaitRegistered(gw, "p1", "rover", "main");
  (void)::tarvo::testing::Eventually([&] { return gw.storage->calls().size() >= 3; }, ::tarvo::testing::kTestWait);
  EXPECT_EQ(gw.storage->calls(), (std::vector<std::string>{"add p1/rover", "remove p1/rover", "add p1/rover"}));
  next->call.TryCancel();
  (void)next->stream->Finish();
}

TEST_F(Connected, AChunkedCallFollowsItsFirstChunkAndALaterChunkAloneIsRefused) {
  auto chunk = [](std::uint32_t index) {
    pb::ServiceRequestChunk c;
    c.mutable_uid()->set_hash("big");
    c.set_chunkindex(index);
    c.set_chunkcount(3);
    if (index == 0) {
      auto* path = c.mutable_header()->mutable_source()->mutable_path();
      path->set_project("p1");
      path->set_callsign("rover");
      path->set_subsystem("main");
    } else {
      c.set_payload("part");
    }
    pb::RequestChannelMessage m;
    *m.mutable_chunks()->add_chunks() = c;
    return m;
  };
  ASSERT_TRUE(caller->stream->Write(chunk(1)));
  std::vector<std::string> said = ReadSaid(*caller->stream, 2);
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{"ack:big:DEVICE_GATEWAY", "result:big:FATAL"}));
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(caller->stream->Write(chunk(i)));
    pb::RequestChannelMessage got;
    ASSERT_TRUE(ReadAnswer(*receiver->stream, got));
    ASSERT_EQ(got.chunks().chunks_size(), 1);
    EXPECT_EQ(got.chunks().chunks(0).chunkindex(), i);
  }
  EXPECT_EQ(gw.Transactions(), 1U);
}

// A return of the given size for the uid.
pb::ResponseChannelMessage Return(const std::string& hash, std::size_t bytes) {
  pb::ResponseChannelMessage m;
  auto* r = m.mutable_responses()->add_responses();
  r->mutable_uid()->set_hash(hash);
  r->mutable_return_()->set_payload(std::string(bytes, 'x'));
  return m;
}

TEST_F(Connected, ASlowCallerWithinItsBoundNeverMakesTheReceiversHandOversTimeOut) {
  RouteOne("t");
  // The receiver answers fast while the caller reads nothing yet: every
  // answer goes into the caller's queue at once, as long as they stay within
  // the bytes a caller's answers may hold (these are a few KiB in all).
  constexpr int kAnswers = 200;
  for (int i = 0; i < kAnswers; ++i) {
    pb::ResponseChannelMessage m;
    auto* r = m.mutable_responses()->add_responses();
    r->mutable_uid()->set_hash("t");
    r->mutable_ack()->set_stage(pb::AGENT);
    r->mutable_ack()->set_message(std::to_string(i));
    ASSERT_TRUE(receiver->stream->Write(m));
  }
  std::vector<std::string> order;
  pb::ResponseChannelMessage message;
  while (static_cast<int>(order.size()) < kAnswers && ReadAnswer(*caller->stream, message)) {
    const auto& r = message.responses().responses(0);
    if (r.ack().stage() == pb::AGENT) {
      order.push_back(r.ack().message());
    }
    std::this_thread::sleep_for(1ms);  // a slow reader
  }
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kAnswers));
  for (int i = 0; i < kAnswers; ++i) {
    EXPECT_EQ(order[i], std::to_string(i));
  }
  EXPECT_EQ(gw.out->count("no callers listening to responses"), 0U);
}

TEST_F(Connected, ACallerThatStopsReadingIsEndedOnceAWriteWaitsOutItsLimit) {
  RouteOne("t");
  // Large answers fill the transport's windows; the caller reads none of them.
  for (int i = 0; i < 200 && gw.out->count("timed out sending responses") == 0; ++i) {
    if (!receiver->stream->Write(Return("t", 1 << 20))) {
      break;
    }
  }
  (void)::tarvo::testing::Eventually([&] { return gw.out->count("timed out sending responses") != 0; }, ::tarvo::testing::kTestWait);
  ASSERT_EQ(gw.out->count("timed out sending responses"), 1U);
  pb::ResponseChannelMessage unread;
  while (caller->stream->Read(&unread)) {
  }
  grpc::Status ended = caller->stream->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(ended.error_message(), "timed out sending responses");
  // The receiver is still served.
  EXPECT_TRUE(gw.Registered("p1", "rover", "main"));
}

TEST_F(Connected, ACallerThatLeavesWithAnswersPendingCostsTheReceiverNothing) {
  RouteOne("left");
  caller->call.TryCancel();
  (void)caller->stream->Finish();
  // The caller's queue has ended: the answer is dropped without a wait, and
  // the receiver's stream goes on.
  for (int i = 0; i < 2000 && gw.out->count("no callers listening to responses") == 0; ++i) {
    pb::ResponseChannelMessage answer = Return("left", 16);
    ASSERT_TRUE(receiver->stream->Write(answer));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(gw.out->count("no callers listening to responses"), 1U);
  EXPECT_TRUE(gw.Registered("p1", "rover", "main"));
  // The transaction stays for the monitor to reap.
  EXPECT_EQ(gw.Transactions(), 1U);
}

TEST_F(Connected, AReceiverThatDoesNotTakeItsRequestsCostsACallerAtMostTheFeedLimit) {
  // Large requests that the receiver never reads block its stream's writes;
  // the requests after them are dropped with the error once 50 ms pass.
  std::string big(1 << 20, 'y');
  for (int i = 0; i < 200 && gw.out->count("timed out feeding request to sender") == 0; ++i) {
    pb::ServiceRequest r = Request("r" + std::to_string(i), "p1", "rover", "main");
    r.set_payload(big);
    ASSERT_TRUE(caller->stream->Write(Requests({r})));
    for (int j = 0; j < 100 && gw.out->count("queued request to sender") + gw.out->count("timed out feeding request") <
                                   static_cast<std::size_t>(i + 1);
         ++j) {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_GE(gw.out->count("timed out feeding request to sender"), 1U);
  // The caller's stream went on throughout: it still gets the gateway's acks.
  pb::ResponseChannelMessage message;
  ASSERT_TRUE(ReadAnswer(*caller->stream, message));
  EXPECT_EQ(message.responses().responses(0).ack().stage(), pb::DEVICE_GATEWAY);
}

TEST(RelayTest, ASilentReceiverIsEndedByTheWatchdogAfterTheGatewaysHeartbeats) {
  Gateway gw;
  auto receiver = Receive(gw, Who("p1", "rover", "main"));
  AwaitRegistered(gw, "p1", "rover", "main");
  // Nothing is sent either way: the gateway's heartbeats come every 2 s, and
  // the stream ends 5 s after the last message from the receiver.
  int heartbeats = 0;
  pb::RequestChannelMessage got;
  const auto started = std::chrono::steady_clock::now();
  while (receiver->stream->Read(&got)) {
    heartbeats += got.has_heartbeat() ? 1 : 0;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  grpc::Status ended = receiver->stream->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(ended.error_message(), "rx heartbeat watchdog strike");
  EXPECT_GE(took, 4900ms);
  EXPECT_EQ(heartbeats, 2);
  EXPECT_FALSE(gw.Registered("p1", "rover", "main"));
}

TEST_F(Connected, HeartbeatsEveryFourSecondsKeepBothStreamsOpen) {
  // Both peers read the gateway's heartbeats while they send their own at
  // the pace under test; the watchdogs would end a stream 5 s after its
  // last message.
  std::atomic<int> toReceiver = 0;
  std::atomic<int> toCaller = 0;
  std::thread rx([&] {
    pb::RequestChannelMessage m;
    while (receiver->stream->Read(&m)) {
      toReceiver += m.has_heartbeat() ? 1 : 0;
    }
  });
  std::thread tx([&] {
    pb::ResponseChannelMessage m;
    while (caller->stream->Read(&m)) {
      toCaller += m.has_heartbeat() ? 1 : 0;
    }
  });
  for (int beat = 0; beat < 2; ++beat) {
    std::this_thread::sleep_for(4s);  // the peers' own pace, not a wait for the gateway
    pb::ResponseChannelMessage fromReceiver;
    fromReceiver.mutable_heartbeat();
    EXPECT_TRUE(receiver->stream->Write(fromReceiver));
    pb::RequestChannelMessage fromCaller;
    fromCaller.mutable_heartbeat();
    EXPECT_TRUE(caller->stream->Write(fromCaller));
  }
  // 8 s in: both streams have outlived a 5 s silence they never had.
  EXPECT_TRUE(gw.Registered("p1", "rover", "main"));
  receiver->stream->WritesDone();
  caller->stream->WritesDone();
  rx.join();
  tx.join();
  EXPECT_TRUE(receiver->stream->Finish().ok());
  EXPECT_TRUE(caller->stream->Finish().ok());
  EXPECT_GE(toReceiver.load(), 3);
  EXPECT_GE(toCaller.load(), 3);
}

TEST(RelayTest, StreamsGiveBackTheirThreadsAndDescriptors) {
  auto session = [](int streams) {
    Gateway gw;
    std::vector<std::unique_ptr<Client<ReceiverStream>>> receivers;
    std::vector<std::unique_ptr<Client<CallerStream>>> callers;
    for (int i = 0; i < streams; ++i) {
      receivers.push_back(Receive(gw, Who("p1", "rover" + std::to_string(i), "main")));
    }
    for (int i = 0; i < streams; ++i) {
      AwaitRegistered(gw, "p1", "rover" + std::to_string(i), "main");
      callers.push_back(Call(gw, Who("p1", "ops", "ui")));
      ASSERT_TRUE(callers.back()->stream->Write(
          Requests({Request("c" + std::to_string(i), "p1", "rover" + std::to_string(i), "main")})));
    }
    // Everyone leaves with calls in flight.
    for (auto& c : callers) {
      c->call.TryCancel();
      (void)c->stream->Finish();
    }
    for (auto& r : receivers) {
      r->call.TryCancel();
      (void)r->stream->Finish();
    }
  };
  session(2);
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  session(50);
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
}

// 1,000 open streams, receivers and callers over 10 connections of 100,
// hold no thread each while they are open, and every thread is back once
// they have gone. A manual clock holds the heartbeats and watchdogs back
// while the streams are opened one by one; they leave on real time.
TEST(RelayTest, AThousandOpenStreamsHoldNoThreadEach) {
  std::optional<core::ScopedManualClock> clock;
  clock.emplace();
  Gateway gw;
  const ::tarvo::testing::ThreadFilter counted = [](std::string_view name) {
    return !::tarvo::testing::IsGrpcPoolThread(name);
  };
  const auto before = ::tarvo::testing::ProcessResources::Now();
  const auto baseline = ::tarvo::testing::ProcessResources::Now(counted);
  {
    std::vector<std::shared_ptr<grpc::Channel>> connections;
    for (int k = 0; k < 10; ++k) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
      connections.push_back(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(gw.port),
                                                      grpc::InsecureChannelCredentials(), args));
    }
    std::vector<std::unique_ptr<Client<ReceiverStream>>> receivers;
    std::vector<std::unique_ptr<Client<CallerStream>>> callers;
    for (int k = 0; k < 10; ++k) {
      for (int i = 0; i < 50; ++i) {
        auto r = std::make_unique<Client<ReceiverStream>>();
        Identify(r->call, Who("p1", fmt::format("rover-{}-{}", k, i), "main"));
        r->stream = pb::ServiceReceiver::NewStub(connections[k])->RegisterReceiver(&r->call);
        receivers.push_back(std::move(r));
        auto c = std::make_unique<Client<CallerStream>>();
        Identify(c->call, Who("p1", "ops", fmt::format("ui-{}-{}", k, i)));
        c->stream = pb::ServiceCaller::NewStub(connections[k])->CallServices(&c->call);
        callers.push_back(std::move(c));
      }
    }
    // Every caller is served: its request to nobody gets the gateway's ack
    // and the refusal.
    for (std::size_t i = 0; i < callers.size(); ++i) {
      ASSERT_TRUE(callers[i]->stream->Write(Requests({Request(fmt::format("c{}", i), "p1", "nobody", "main")})));
      EXPECT_EQ(ReadSaid(*callers[i]->stream, 2),
                (std::vector<std::string>{fmt::format("ack:c{}:DEVICE_GATEWAY", i),
                                          fmt::format("result:c{}:REJECTED_NO_RECEIVER", i)}));
    }
    for (int k = 0; k < 10; ++k) {
      for (int i = 0; i < 50; ++i) {
        AwaitRegistered(gw, "p1", fmt::format("rover-{}-{}", k, i), "main");
      }
    }
    const auto holding = ::tarvo::testing::ProcessResources::Now();
    std::cout << "threads with 1000 streams open: " << holding.threads << " (" << before.threads << " before)"
              << std::endl;
    EXPECT_LT(holding.threads, before.threads + 100)
        << "threads grew from " << before.ToString() << " to " << holding.ToString() << ": " << holding.thread_names;
    clock.reset();
    for (auto& c : callers) {
      c->call.TryCancel();
      (void)c->stream->Finish();
    }
    for (auto& r : receivers) {
      r->call.TryCancel();
      (void)r->stream->Finish();
    }
  }
  (void)::tarvo::testing::Eventually([&] { return gw.tables->FindReceiver("p1", "rover-9-49", "main").record == nullptr; }, ::tarvo::testing::kTestWait);
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, 20s, {.threads = 8, .fds = 4}, counted));
}

// The most threads of the process at once whose names start with prefix,
// sampled from the moment it is made until Stop.
class PeakThreads {
 public:
  explicit PeakThreads(std::string prefix)
      : prefix_(std::move(prefix)), sampler_([this] {
          while (!stop_.load()) {
            std::size_t now = ::tarvo::testing::ThreadsNamed(
                [this](std::string_view name) { return name.starts_with(prefix_); });
            peak_.store(std::max(peak_.load(), now));
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~PeakThreads() { Stop(); }
  std::size_t Stop() {
    stop_.store(true);
    if (sampler_.joinable()) {
      sampler_.join();
    }
    return peak_.load();
  }

 private:
  const std::string prefix_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread sampler_;
};

// Callers whose hand-overs all wait at once on a receiver that does not read
// hold at most the cap of step threads: the steps past it wait their turn,
// and still every request ends as the relay says (the gateway's ack to the
// caller, the request dropped as not fed in time or, once the receiver has
// been ended by its write limit, refused as having no receiver). Every
// thread is back after.
TEST(RelayTest, HandOversWaitingAtOnceHoldAtMostTheCapOfStepThreads) {
  Gateway gw;
  const ::tarvo::testing::ThreadFilter counted = [](std::string_view name) {
    return !::tarvo::testing::IsGrpcPoolThread(name);
  };
  const auto baseline = ::tarvo::testing::ProcessResources::Now(counted);
  constexpr int kCallers = 10 * static_cast<int>(kStepThreads);
  {
    auto receiver = Receive(gw, Who("p1", "rover", "main"));
    AwaitRegistered(gw, "p1", "rover", "main");
    std::vector<std::unique_ptr<Client<CallerStream>>> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.push_back(Call(gw, Who("p1", "ops", fmt::format("ui-{}", i))));
    }
    // Large requests the receiver never reads block its stream's writes,
    // until a hand-over to it waits out its limit.
    auto filler = Call(gw, Who("p1", "ops", "filler"));
    const std::string big(1 << 20, 'y');
    for (int i = 0; i < 200 && gw.out->count("timed out feeding request to sender") == 0; ++i) {
      pb::ServiceRequest r = Request(fmt::format("big{}", i), "p1", "rover", "main");
      r.set_payload(big);
      ASSERT_TRUE(filler->stream->Write(Requests({r})));
      for (int j = 0; j < 100 && gw.out->count("queued request to sender") +
                                         gw.out->count("timed out feeding request to sender") <
                                     static_cast<std::size_t>(i + 1);
           ++j) {
        std::this_thread::sleep_for(5ms);
      }
    }
    ASSERT_GE(gw.out->count("timed out feeding request to sender"), 1U);
    const auto outcomes = [&] {
      return gw.out->count("queued request to sender") + gw.out->count("timed out feeding request to sender") +
             gw.out->count("no endpoint for request");
    };
    const std::size_t before = outcomes();
    PeakThreads peak("svc-gw-calls");
    for (int i = 0; i < kCallers; ++i) {
      ASSERT_TRUE(callers[i]->stream->Write(Requests({Request(fmt::format("c{}", i), "p1", "rover", "main")})));
    }
    for (int i = 0; i < kCallers; ++i) {
      ASSERT_EQ(ReadSaid(*callers[i]->stream, 1), std::vector<std::string>{fmt::format("ack:c{}:DEVICE_GATEWAY", i)});
    }
    ASSERT_TRUE(::tarvo::testing::Eventually(
        [&] { return outcomes() - before == static_cast<std::size_t>(kCallers); }, 20s))
        << outcomes() - before << " of " << kCallers << " requests reached an outcome";
    const std::size_t most = peak.Stop();
    std::cout << "most step threads of the callers at once: " << most << " (cap " << kStepThreads << ")" << std::endl;
    EXPECT_LE(most, kStepThreads);
    // Past the filler's, most of the hand-overs waited on the blocked receiver.
    EXPECT_GE(gw.out->count("timed out feeding request to sender"), kStepThreads);
    for (auto& c : callers) {
      c->call.TryCancel();
      (void)c->stream->Finish();
    }
    filler->call.TryCancel();
    (void)filler->stream->Finish();
    receiver->call.TryCancel();
    (void)receiver->stream->Finish();
  }
  ASSERT_TRUE(::tarvo::testing::Eventually([&] { return !gw.Registered("p1", "rover", "main"); }));
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, 20s, {.threads = 8, .fds = 4}, counted));
}

// More replacements at once than the receivers' step threads (receivers
// coming back after a network drop, their old streams still open): the
// registrations wait their turn for the table's lock apart from the steps,
// so each old stream is hung up and each new one takes its place, none
// refused for a hang-up that had no thread to run on.
TEST(RelayTest, ReplacementsPastTheCapOfStepThreadsEachHangUpTheOldReceiver) {
  Gateway gw;
  constexpr int kKeys = 4 * static_cast<int>(kStepThreads);
  const auto key = [](int i) { return fmt::format("rover-{}", i); };
  std::vector<std::unique_ptr<Client<ReceiverStream>>> old;
  for (int i = 0; i < kKeys; ++i) {
    old.push_back(Receive(gw, Who("p1", key(i), "main")));
  }
  std::vector<const connectedReceiverRecord*> oldRecords;
  for (int i = 0; i < kKeys; ++i) {
    AwaitRegistered(gw, "p1", key(i), "main");
    oldRecords.push_back(gw.tables->FindReceiver("p1", key(i), "main").record.get());
  }
  PeakThreads peak("svc-gw-");
  std::vector<std::unique_ptr<Client<ReceiverStream>>> fresh;
  for (int i = 0; i < kKeys; ++i) {
    fresh.push_back(Receive(gw, Who("p1", key(i), "main")));
  }
  for (int i = 0; i < kKeys; ++i) {
    pb::RequestChannelMessage drain;
    while (old[i]->stream->Read(&drain)) {
    }
    const grpc::Status ended = old[i]->stream->Finish();
    EXPECT_EQ(ended.error_message(), "server-side hang-up: kicked by replacement") << key(i);
  }
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_TRUE(::tarvo::testing::Eventually([&] {
      auto now = gw.tables->FindReceiver("p1", key(i), "main").record;
      return now != nullptr && now.get() != oldRecords[i];
    })) << key(i) << " was not taken by its new receiver";
  }
  EXPECT_EQ(gw.out->count("failed to hang up existing receiver"), 0U);
  const std::size_t most = peak.Stop();
  // The step pools of the receivers and callers, and the lane.
  EXPECT_LE(most, 2 * kStepThreads + 1);
  for (auto& f : fresh) {
    f->call.TryCancel();
    (void)f->stream->Finish();
  }
}

// A receiver that answers every request it reads with a COMPLETE_SUCCESS
// result, on a thread of its own, until its stream ends.
class AnsweringReceiver {
 public:
  explicit AnsweringReceiver(std::unique_ptr<Client<ReceiverStream>> client)
      : client_(std::move(client)), answering_([this] {
          pb::RequestChannelMessage got;
          while (client_->stream->Read(&got)) {
            for (const pb::ServiceRequest& request : got.requests().requests()) {
              pb::ResponseChannelMessage result;
              auto* r = result.mutable_responses()->add_responses();
              *r->mutable_uid() = request.uid();
              r->mutable_result()->set_status(pb::COMPLETE_SUCCESS);
              if (!client_->stream->Write(result)) {
                return;
              }
            }
          }
        }) {}
  ~AnsweringReceiver() {
    client_->call.TryCancel();
    answering_.join();
    (void)client_->stream->Finish();
  }
  AnsweringReceiver(const AnsweringReceiver&) = delete;
  AnsweringReceiver& operator=(const AnsweringReceiver&) = delete;

 private:
  std::unique_ptr<Client<ReceiverStream>> client_;
  std::thread answering_;
};

// The results a caller has read so far, read on a thread of its own until
// its stream ends.
class ResultReader {
 public:
  explicit ResultReader(CallerStream& stream)
      : reading_([this, &stream] {
          pb::ResponseChannelMessage message;
          while (stream.Read(&message)) {
            for (const pb::ServiceResponse& r : message.responses().responses()) {
              if (r.has_result()) {
                const core::MutexLock lock(mu_);
                results_[r.uid().hash()] = pb::ResultStatus_Name(r.result().status());
              }
            }
          }
        }) {}
  ~ResultReader() { reading_.join(); }  // once the stream has been cancelled
  ResultReader(const ResultReader&) = delete;
  ResultReader& operator=(const ResultReader&) = delete;

  std::map<std::string, std::string> results() const {
    const core::MutexLock lock(mu_);
    return results_;
  }

 private:
  mutable core::Mutex mu_;
  std::map<std::string, std::string> results_ TARVO_GUARDED_BY(mu_);
  std::thread reading_;
};

// One project's receivers going away cost another project nothing: while
// p2's caller calls its own receiver every 10 ms, a few hundred receivers
// of p1, on connections of their own, all end at once (a robot dropping
// its links); every call of p2 is answered.
TEST(RelayTest, AnotherProjectsReceiversGoingAwayCostACallerNoRequest) {
  Gateway gw;
  AnsweringReceiver served(Receive(gw, Who("p2", "rover", "main")));
  AwaitRegistered(gw, "p2", "rover", "main");
  auto caller = Call(gw, Who("p2", "ops", "ui"));
  constexpr int kConnections = 4;
  constexpr int kPerConnection = 100;
  std::vector<std::unique_ptr<Client<ReceiverStream>>> dropping;
  {
    std::vector<std::shared_ptr<grpc::Channel>> connections;
    for (int k = 0; k < kConnections; ++k) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
      connections.push_back(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(gw.port),
                                                      grpc::InsecureChannelCredentials(), args));
    }
    for (int k = 0; k < kConnections; ++k) {
      for (int i = 0; i < kPerConnection; ++i) {
        auto r = std::make_unique<Client<ReceiverStream>>();
        Identify(r->call, Who("p1", fmt::format("rover-{}-{}", k, i), "main"));
        r->stream = pb::ServiceReceiver::NewStub(connections[k])->RegisterReceiver(&r->call);
        dropping.push_back(std::move(r));
      }
    }
  }
  for (int k = 0; k < kConnections; ++k) {
    for (int i = 0; i < kPerConnection; ++i) {
      AwaitRegistered(gw, "p1", fmt::format("rover-{}-{}", k, i), "main");
    }
  }
  int sent = 0;
  {
    ResultReader reader(*caller->stream);
    const auto call = [&] {
      ASSERT_TRUE(caller->stream->Write(Requests({Request(fmt::format("c{}", sent), "p2", "rover", "main")})));
      ++sent;
      std::this_thread::sleep_for(10ms);
    };
    for (int i = 0; i < 20; ++i) {
      call();
    }
    for (auto& r : dropping) {
      r->call.TryCancel();
    }
    // Calls go on while the dropped streams leave, and a while after.
    for (int i = 0; i < 150; ++i) {
      call();
    }
    (void)::tarvo::testing::Eventually([&] { return reader.results().size() == static_cast<std::size_t>(sent); });
    const std::map<std::string, std::string> results = reader.results();
    EXPECT_EQ(results.size(), static_cast<std::size_t>(sent)) << "calls answered";
    for (const auto& [uid, status] : results) {
      EXPECT_EQ(status, "COMPLETE_SUCCESS") << uid;
    }
    EXPECT_EQ(gw.out->count("timed out feeding request to sender"), 0U);
    caller->call.TryCancel();
  }
  (void)caller->stream->Finish();
  for (auto& r : dropping) {
    (void)r->stream->Finish();
  }
  EXPECT_FALSE(gw.Registered("p1", "rover-0-0", "main"));
}

// A hand-over's limit is the receiver's own wait, not the wait for a step
// thread: while other streams' steps hold every step thread of the
// receivers for four times the feed limit, a request to an idle receiver
// waits for a thread, is taken once one comes free, and is answered.
TEST(RelayTest, AHandOverWaitsForAStepThreadBeyondTheFeedLimit) {
  Gateway gw;
  AnsweringReceiver served(Receive(gw, Who("p2", "rover", "main")));
  AwaitRegistered(gw, "p2", "rover", "main");
  auto caller = Call(gw, Who("p2", "ops", "ui"));
  std::vector<std::unique_ptr<Client<ReceiverStream>>> others;
  for (std::size_t i = 0; i < kStepThreads; ++i) {
    others.push_back(Receive(gw, Who("p1", fmt::format("rover-{}", i), "main")));
    AwaitRegistered(gw, "p1", fmt::format("rover-{}", i), "main");
  }
  // Their leaving steps stop in the end of their span, one on each thread.
  gw.spans->Hold("rx thread");
  for (auto& o : others) {
    o->call.TryCancel();
  }
  ASSERT_TRUE(gw.spans->AwaitHolding(static_cast<int>(kStepThreads)));
  {
    ResultReader reader(*caller->stream);
    ASSERT_TRUE(caller->stream->Write(Requests({Request("waits", "p2", "rover", "main")})));
    std::this_thread::sleep_for(4 * kFeedReceiverLimit);
    gw.spans->Release();
    (void)::tarvo::testing::Eventually([&] { return !reader.results().empty(); });
    EXPECT_EQ(reader.results(), (std::map<std::string, std::string>{{"waits", "COMPLETE_SUCCESS"}}));
    EXPECT_EQ(gw.out->count("timed out feeding request to sender"), 0U);
    caller->call.TryCancel();
  }
  (void)caller->stream->Finish();
  for (auto& o : others) {
    (void)o->stream->Finish();
  }
}

// The relay against receivers and callers of another implementation:
// grpc-js with the project's own .proto files (testdata/grpc_js_relay_peer.js
// says what the session does).
TEST(RelayPeersTest, GrpcJsReceiversAndCallersThroughTheRelay) {
  const std::string modules = testing::PeerCacheDir() + "/grpc-peers/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/@grpc/grpc-js") &&
              std::filesystem::exists(modules + "/@grpc/proto-loader"))
      << "@grpc/grpc-js and @grpc/proto-loader are not installed in " << modules << ": run scripts/install-deps";
  Gateway gw;
  const std::string command =
      fmt::format("NODE_PATH='{}' node '{}' '{}' /usr/include 127.0.0.1:{}", modules, TARVO_RELAY_GRPC_JS_PEER,
                  TARVO_RELAY_PROTO_DIR, gw.port);
  FILE* peer = ::popen(command.c_str(), "r");
  ASSERT_NE(peer, nullptr) << command;
  std::string out;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, peer)) {
    out.append(buf, n);
  }
  EXPECT_EQ(::pclose(peer), 0) << out;
  std::map<std::string, nlohmann::json> checks;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t nl = out.find('\n', at);
    nlohmann::json line = nlohmann::json::parse(out.substr(at, nl - at), nullptr, false);
    at = nl == std::string::npos ? out.size() : nl + 1;
    ASSERT_TRUE(line.is_object()) << out;
    checks[line["check"].get<std::string>()] = line;
  }
  ASSERT_FALSE(checks.contains("crash")) << checks["crash"].dump();
  using Texts = std::vector<std::string>;
  EXPECT_EQ(checks["registered"]["ok"], true) << out;
  // The gateway's ack, then the receiver's three answers as three messages, in order.
  EXPECT_EQ(checks["call"]["said"].get<Texts>(),
            (Texts{"ack:a1:DEVICE_GATEWAY", "ack:a1:AGENT", "return:a1:echo:hi", "result:a1:COMPLETE_SUCCESS"}))
      << out;
  const Texts refusals = checks["refusals"]["said"].get<Texts>();
  EXPECT_NE(std::find(refusals.begin(), refusals.end(), "result:d1:FATAL"), refusals.end()) << out;
  EXPECT_NE(std::find(refusals.begin(), refusals.end(), "result:n1:REJECTED_NO_RECEIVER"), refusals.end()) << out;
  // The chunks reach the receiver in order; the lone later chunk does not.
  EXPECT_EQ(checks["chunks"]["received"].get<Texts>(), (Texts{"k1:0", "k1:1", "k1:2"})) << out;
  const Texts chunked = checks["chunks"]["said"].get<Texts>();
  EXPECT_NE(std::find(chunked.begin(), chunked.end(), "result:k1:COMPLETE_SUCCESS"), chunked.end()) << out;
  EXPECT_NE(std::find(chunked.begin(), chunked.end(), "result:k2:FATAL"), chunked.end()) << out;
  EXPECT_EQ(checks["other project"]["code"], grpc::StatusCode::UNAUTHENTICATED) << out;
  EXPECT_EQ(checks["other project"]["details"], "Unauthorised to perform service call for the project") << out;
  EXPECT_EQ(checks["other project"]["others_go_on"], true) << out;
  EXPECT_EQ(checks["replaced"]["code"], grpc::StatusCode::CANCELLED) << out;
  EXPECT_EQ(checks["replaced"]["details"], "server-side hang-up: kicked by replacement") << out;
  const Texts listed = checks["replaced"]["listed"].get<Texts>();
  EXPECT_NE(std::find(listed.begin(), listed.end(), "arm"), listed.end()) << out;
  EXPECT_NE(std::find(listed.begin(), listed.end(), "main"), listed.end()) << out;
  EXPECT_EQ(checks["replaced"]["second_serves"], true) << out;
  EXPECT_EQ(checks["heartbeats"]["silent_code"], grpc::StatusCode::ABORTED) << out;
  EXPECT_EQ(checks["heartbeats"]["silent_details"], "rx heartbeat watchdog strike") << out;
  EXPECT_EQ(checks["heartbeats"]["silent_listed"], false) << out;
  EXPECT_EQ(checks["heartbeats"]["beat_listed"], true) << out;
  // 40 MiB of answers for a caller that reads 1 MiB every 500 ms: the
  // gateway holds a few MiB of them (kMaxPendingAnswerBytes), then cuts the
  // caller off; the receiver is still served.
  const nlohmann::json& slow = checks["slow caller"];
  EXPECT_EQ(slow["code"], grpc::StatusCode::DEADLINE_EXCEEDED) << out;
  EXPECT_EQ(slow["details"], "timed out sending responses") << out;
  // What it read: the answers written before the cut (some MiB in the
  // transport's windows), far from all 40.
  EXPECT_LT(slow["read"].get<int>(), 20) << out;
  EXPECT_EQ(slow["bulk_listed"], true) << out;
  // A web caller's call alike, with the web callers' code for it.
  const nlohmann::json& web = checks["slow web caller"];
  EXPECT_EQ(web["code"], grpc::StatusCode::CANCELLED) << out;
  EXPECT_EQ(web["details"], "timed out sending responses") << out;
  EXPECT_LT(web["read"].get<int>(), 20) << out;
}

}  // namespace
}  // namespace tarvo::placemat::service_gateway
