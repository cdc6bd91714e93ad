// The web caller service over loopback gRPC, beside the relay's receivers.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "placemat/service-gateway/relay.h"
#include "placemat/service-gateway/relay_test_util.h"
#include "placemat/service-gateway/stream_loop.h"

namespace tarvo::placemat::service_gateway {
namespace {

using namespace std::chrono_literals;
using namespace relay_testing;
using WebReader = grpc::ClientReader<pb::ResponseChannelMessage>;
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct WebClient {
  grpc::ClientContext call;
  std::unique_ptr<WebReader> reader;
};

// A call opened by start(stub, call) with the metadata.
template <class Start>
std::unique_ptr<WebClient> Open(Gateway& gw, const Metadata& md, Start start) {
  auto c = std::make_unique<WebClient>();
  Identify(c->call, md);
  auto stub = pb::WebServiceCaller::NewStub(gw.channel);
  c->reader = start(*stub, &c->call);
  return c;
}

std::unique_ptr<WebClient> CallOne(Gateway& gw, const Metadata& md, const pb::ServiceRequest& request) {
  return Open(gw, md, [&](auto& stub, auto* call) { return stub.CallService(call, request); });
}

std::unique_ptr<WebClient> CallMany(Gateway& gw, const Metadata& md, const std::vector<pb::ServiceRequest>& list) {
  pb::ServiceRequests requests;
  for (const auto& r : list) {
    *requests.add_requests() = r;
  }
  return Open(gw, md, [&](auto& stub, auto* call) { return stub.CallServices(call, requests); });
}

pb::RequestCancellation Cancellation(const std::string& hash) {
  pb::RequestCancellation cancellation;
  cancellation.mutable_uid()->set_hash(hash);
  return cancellation;
}

std::unique_ptr<WebClient> CancelOne(Gateway& gw, const Metadata& md, const std::string& hash) {
  return Open(gw, md, [&](auto& stub, auto* call) { return stub.CancelService(call, Cancellation(hash)); });
}

std::unique_ptr<WebClient> CancelMany(Gateway& gw, const Metadata& md, const std::vector<std::string>& hashes) {
  pb::RequestCancellations cancellations;
  for (const auto& h : hashes) {
    *cancellations.add_cancellations() = Cancellation(h);
  }
  return Open(gw, md, [&](auto& stub, auto* call) { return stub.CancelServices(call, cancellations); });
}

// Everything a web call wrote (heartbeats counted apart) and how it ended.
struct Outcome {
  std::vector<std::string> said;
  int heartbeats = 0;
  grpc::Status status;
};

Outcome ReadToEnd(WebClient& c) {
  Outcome o;
  pb::ResponseChannelMessage message;
  while (c.reader->Read(&message)) {
    if (message.has_heartbeat()) {
      ++o.heartbeats;
    } else {
      o.said.push_back(Say(message));
    }
  }
  o.status = c.reader->Finish();
  return o;
}

pb::ResponseChannelMessage Result(const std::string& hash, pb::ResultStatus status = pb::COMPLETE_SUCCESS) {
  pb::ResponseChannelMessage message;
  auto* r = message.mutable_responses()->add_responses();
  r->mutable_uid()->set_hash(hash);
  r->mutable_result()->set_status(status);
  return message;
}

// The receiver reads the next request and checks its uid.
void ExpectRequest(Client<ReceiverStream>& receiver, const std::string& hash) {
  pb::RequestChannelMessage got;
  ASSERT_TRUE(ReadAnswer(*receiver.stream, got));
  ASSERT_EQ(got.requests().requests_size(), 1);
  EXPECT_EQ(got.requests().requests(0).uid().hash(), hash);
}

// A receiver in the table whose channels nobody serves: it never takes anything.
void DeafReceiver(Gateway& gw, const std::string& project, const std::string& callsign) {
  core::WriterLock lock(gw.tables->connectedReceiversLock);
  gw.tables->InsertReceiverLocked({.project = project, .callsign = callsign, .subsystem = "main"},
                                  std::make_shared<connectedReceiverRecord>());
}

// A transaction of the project's caller to project/callsign/main, opened by nobody here.
void OpenTransaction(Gateway& gw, const std::string& hash, const std::string& project, const std::string& callsign) {
  ::uri::v1::TarvoURI target;
  target.mutable_path()->set_project(project);
  target.mutable_path()->set_callsign(callsign);
  target.mutable_path()->set_subsystem("main");
  pb::ServiceCallUID uid;
  uid.set_hash(hash);
  core::WriterLock lock(gw.tables->liveTransactionsLock);
  gw.tables->liveTransactions[MakeTxid(&uid, project)] = NewTransactionRecord(target);
}

void ExpectStatus(const grpc::Status& status, grpc::StatusCode code, const std::string& message) {
  EXPECT_EQ(status.error_code(), code) << status.error_message();
  EXPECT_EQ(status.error_message(), message);
}

TEST(WebCallerTest, ACallGetsTheGatewaysAckAndTheReceiversAnswersAndEndsAtTheResult) {
  Gateway gw;
  auto receiver = Receive(gw, Who("p1", "rover", "main"));
  AwaitRegistered(gw, "p1", "rover", "main");
  auto call = CallOne(gw, Who("p1", "ops", "ui"), Request("w1", "p1", "rover", "main"));
  ExpectRequest(*receiver, "w1");

  pb::ResponseChannelMessage answers;
  auto* ack = answers.mutable_responses()->add_responses();
  ack->mutable_uid()->set_hash("w1");
  ack->mutable_ack()->set_stage(pb::AGENT);
  auto* ret = answers.mutable_responses()->add_responses();
  ret->mutable_uid()->set_hash("w1");
  ret->mutable_return_()->set_payload("pong");
  ASSERT_TRUE(receiver->stream->Write(answers));
  ASSERT_TRUE(receiver->stream->Write(Result("w1")));

  Outcome o = ReadToEnd(*call);
  EXPECT_TRUE(o.status.ok()) << o.status.error_message();
  EXPECT_EQ(o.said, (std::vector<std::string>{"ack:w1:DEVICE_GATEWAY", "ack:w1:AGENT", "return:w1",
                                              "result:w1:COMPLETE_SUCCESS"}));
  // The result closed the transaction before the call ended.
  EXPECT_EQ(gw.Transactions(), 0U);
  EXPECT_EQ(gw.out->count("secret-parameters"), 0U);
  EXPECT_EQ(gw.out->count("queued request to sender"), 1U);
  EXPECT_EQ(gw.out->count("\"rpc\":\"CallService\""), gw.out->count("\"service\":\"WebServiceCaller\""));
}

TEST(WebCallerTest, RefusedCallsWriteOnlyTheGatewaysOwnResultAndChangeNoTable) {
  Gateway gw;
  auto receiver = Receive(gw, Who("p1", "rover", "main"));
  AwaitRegistered(gw, "p1", "rover", "main");
  auto busy = CallOne(gw, Who("p1", "ops", "ui"), Request("busy", "p1", "rover", "main"));
  ExpectRequest(*receiver, "busy");
  ASSERT_EQ(gw.Transactions(), 1U);

  struct Case {
    const char* name;
    Metadata md;
    pb::ServiceRequest request;
    std::vector<std::string> said;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"uid in flight", Who("p1", "ops", "ui"), Request("busy", "p1", "rover", "main"), {"result:busy:FATAL"},
       grpc::StatusCode::INVALID_ARGUMENT, "request had invalid transaction id"},
      {"another project", Who("p1", "ops", "ui"), Request("f", "p2", "rover", "main"), {},
       grpc::StatusCode::UNAUTHENTICATED, "Unauthorised to perform service call for the project"},
      {"no receiver", Who("p1", "ops", "ui"), Request("n", "p1", "nobody", "main"),
       {"result:n:REJECTED_NO_RECEIVER"}, grpc::StatusCode::ABORTED, "no endpoint for request"},
      {"no subsystem", {{"r-p", "p1"}, {"r-cs", "ops"}}, Request("m", "p1", "rover", "main"), {},
       grpc::StatusCode::INVALID_ARGUMENT, "invalid call-context metadata"},
      {"project twice", {{"r-p", "p1"}, {"r-p", "p2"}, {"r-cs", "ops"}, {"r-s", "ui"}},
       Request("m", "p1", "rover", "main"), {}, grpc::StatusCode::INVALID_ARGUMENT, "invalid call-context metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = CallOne(gw, c.md, c.request);
    Outcome o = ReadToEnd(*call);
    EXPECT_EQ(o.said, c.said);
    ExpectStatus(o.status, c.code, c.message);
    EXPECT_EQ(gw.Transactions(), 1U);
  }
  // The call in flight went on undisturbed.
  ASSERT_TRUE(receiver->stream->Write(Result("busy")));
  Outcome o = ReadToEnd(*busy);
  EXPECT_TRUE(o.status.ok());
  EXPECT_EQ(o.said, (std::vector<std::string>{"ack:busy:DEVICE_GATEWAY", "result:busy:COMPLETE_SUCCESS"}));
}

TEST(WebCallerTest, TheSameUidFromTwoProjectsIsTwoCalls) {
  Gateway gw;
  auto r1 = Receive(gw, Who("p1", "rover", "main"));
  auto r2 = Receive(gw, Who("p2", "rover", "main"));
  AwaitRegistered(gw, "p1", "rover", "main");
  AwaitRegistered(gw, "p2", "rover", "main");
  auto c1 = CallOne(gw, Who("p1", "ops", "ui"), Request("same", "p1", "rover", "main"));
  auto c2 = CallOne(gw, Who("p2", "ops", "ui"), Request("same", "p2", "rover", "main"));
  ExpectRequest(*r1, "same");
  ExpectRequest(*r2, "same");
  EXPECT_EQ(gw.Transactions(), 2U);
  ASSERT_TRUE(r2->stream->Write(Result("same", pb::COMPLETE_ERROR)));
  ASSERT_TRUE(r1->stream->Write(Result("same")));
  EXPECT_EQ(ReadToEnd(*c1).said.back(), "result:same:COMPLETE_SUCCESS");
  EXPECT_EQ(ReadToEnd(*c2).said.back(), "result:same:COMPLETE_ERROR");
}

TEST(WebCallerTest, AReceiverThatTakesNoRequestsEndsTheCallAfterTheFeedLimit) {
  Gateway gw;
  DeafReceiver(gw, "p1", "deaf");
  const auto before = std::chrono::steady_clock::now();
  auto call = CallOne(gw, Who("p1", "ops", "ui"), Request("d", "p1", "deaf", "main"));
  Outcome o = ReadToEnd(*call);
  EXPECT_GE(std::chrono::steady_clock::now() - before, kFeedReceiverLimit);
  ExpectStatus(o.status, grpc::StatusCode::DEADLINE_EXCEEDED, "server timed out feeding request");
  EXPECT_TRUE(o.said.empty());
  // The transaction stays for the monitor to end.
  EXPECT_EQ(gw.Transactions(), 1U);
}

TEST(WebCallerTest, ACallOfSeveralRequestsEndsAfterTheLastResultOrAtTheFirstRefusal) {
  Gateway gw;
  auto receiver = Receive(gw, Who("p1", "rover", "main"));
  AwaitRegistered(gw, "p1", "rover", "main");
  auto both = CallMany(gw, Who("p1", "ops", "ui"),
                       {Request("a", "p1", "rover", "main"), Request("b", "p1", "rover", "main")});
  ExpectRequest(*receiver, "a");
  ExpectRequest(*receiver, "b");
  ASSERT_TRUE(receiver->stream->Write(Result("a")));
  ASSERT_TRUE(receiver->stream->Write(Result("b")));
  Outcome o = ReadToEnd(*both);
  EXPECT_TRUE(o.status.ok());
  EXPECT_EQ(o.said, (std::vector<std::string>{"ack:a:DEVICE_GATEWAY", "ack:b:DEVICE_GATEWAY",
                                              "result:a:COMPLETE_SUCCESS", "result:b:COMPLETE_SUCCESS"}));

  // The second request has no receiver: the first still reached its own, and
  // the third was never looked at.
  auto refused = CallMany(gw, Who("p1", "ops", "ui"),
                          {Request("c", "p1", "rover", "main"), Request("d", "p1", "nobody", "main"),
                           Request("e", "p1", "rover", "main")});
  ExpectRequest(*receiver, "c");
  o = ReadToEnd(*refused);
  ExpectStatus(o.status, grpc::StatusCode::ABORTED, "no endpoint for request");
  EXPECT_EQ(o.said, (std::vector<std::string>{"result:d:REJECTED_NO_RECEIVER"}));
  EXPECT_EQ(gw.Transactions(), 1U);
}

// On real time: the ticks are 2 s apart, and a manual clock would also stop
// the bounded waits of the writes the test is reading.
TEST(WebCallerTest, HeartbeatsFlowOnlyWhileTransactionsAreOpen) {
  Gateway gw;
  auto receiver = Receive(gw, Who("p1", "rover", "main"));
  AwaitRegistered(gw, "p1", "rover", "main");
  const auto begun = std::chrono::steady_clock::now();
  // Nothing admitted: the first tick ends the call, having written nothing.
  auto empty = CallMany(gw, Who("p1", "ops", "ui"), {});
  auto call = CallOne(gw, Who("p1", "ops", "ui"), Request("hb", "p1", "rover", "main"));
  ExpectRequest(*receiver, "hb");
  Outcome o = ReadToEnd(*empty);
  EXPECT_TRUE(o.status.ok());
  EXPECT_TRUE(o.said.empty());
  EXPECT_EQ(o.heartbeats, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kHeartbeatPeriod - 100ms);

  pb::ResponseChannelMessage message;
  ASSERT_TRUE(call->reader->Read(&message));
  EXPECT_EQ(Say(message), "ack:hb:DEVICE_GATEWAY");
  ASSERT_TRUE(call->reader->Read(&message));
  EXPECT_TRUE(message.has_heartbeat());
  // The transaction vanishes from the table (its result went nowhere): the
  // next tick ends the call.
  {
    core::WriterLock lock(gw.tables->liveTransactionsLock);
    gw.tables->liveTransactions.clear();
  }
  o = ReadToEnd(*call);
  EXPECT_TRUE(o.status.ok());
  EXPECT_TRUE(o.said.empty());
  EXPECT_EQ(o.heartbeats, 0);
}

TEST(WebCallerTest, StoppingTheGatewayEndsOpenCallsAborted) {
  Gateway gw;
  auto receiver = Receive(gw, Who("p1", "rover", "main"));
  AwaitRegistered(gw, "p1", "rover", "main");
  auto call = CallOne(gw, Who("p1", "ops", "ui"), Request("s", "p1", "rover", "main"));
  ExpectRequest(*receiver, "s");
  gw.base.second();
  Outcome o = ReadToEnd(*call);
  ExpectStatus(o.status, grpc::StatusCode::ABORTED, "server is shutting down");
}

TEST(WebCancelTest, ACancellationIsAcknowledgedAndReachesTheReceiverOrIsRefused) {
  Gateway gw;
  auto receiver = Receive(gw, Who("p1", "rover", "main"));
  AwaitRegistered(gw, "p1", "rover", "main");
  auto call = CallOne(gw, Who("p1", "ops", "ui"), Request("c1", "p1", "rover", "main"));
  ExpectRequest(*receiver, "c1");
  OpenTransaction(gw, "orphan", "p1", "gone");
  DeafReceiver(gw, "p1", "deaf");
  OpenTransaction(gw, "unheard", "p1", "deaf");

  struct Case {
    const char* name;
    Metadata md;
    std::string hash;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"in flight", Who("p1", "ops", "ui"), "c1", grpc::StatusCode::OK, ""},
      {"unknown uid", Who("p1", "ops", "ui"), "zz", grpc::StatusCode::INVALID_ARGUMENT, "invalid transaction id"},
      {"another project's call", Who("p2", "ops", "ui"), "c1", grpc::StatusCode::INVALID_ARGUMENT,
       "invalid transaction id"},
      {"receiver gone", Who("p1", "ops", "ui"), "orphan", grpc::StatusCode::ABORTED, "no endpoint for cancellation"},
      {"receiver not reading", Who("p1", "ops", "ui"), "unheard", grpc::StatusCode::DEADLINE_EXCEEDED,
       "served timed out feeding cancellation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancel = CancelOne(gw, c.md, c.hash);
    Outcome o = ReadToEnd(*cancel);
    EXPECT_EQ(o.said, (std::vector<std::string>{"ack:" + c.hash + ":DEVICE_GATEWAY"}));
    ExpectStatus(o.status, c.code, c.message);
    EXPECT_EQ(gw.Transactions(), 3U);
  }
  EXPECT_EQ(gw.out->count("\"endpointCallsign\":\"gone\""), 1U);
  pb::RequestChannelMessage got;
  ASSERT_TRUE(ReadAnswer(*receiver->stream, got));
  ASSERT_EQ(got.cancellations().cancellations_size(), 1);
  EXPECT_EQ(got.cancellations().cancellations(0).uid().hash(), "c1");

  // A bad call context writes nothing, not even the ack.
  auto bad = CancelOne(gw, {{"r-cs", "ops"}, {"r-s", "ui"}}, "c1");
  Outcome o = ReadToEnd(*bad);
  EXPECT_TRUE(o.said.empty());
  ExpectStatus(o.status, grpc::StatusCode::INVALID_ARGUMENT, "invalid call-context metadata");

  // The cancelled call goes on until its receiver's result.
  ASSERT_TRUE(receiver->stream->Write(Result("c1", pb::CANCELLED)));
  EXPECT_EQ(ReadToEnd(*call).said.back(), "result:c1:CANCELLED");
}

TEST(WebCancelTest, CancellationsInOneCallAreEachAcknowledgedAndFailuresOnlyLogged) {
  Gateway gw;
  auto receiver = Receive(gw, Who("p1", "rover", "main"));
  AwaitRegistered(gw, "p1", "rover", "main");
  auto call = CallMany(gw, Who("p1", "ops", "ui"),
                       {Request("x", "p1", "rover", "main"), Request("y", "p1", "rover", "main")});
  ExpectRequest(*receiver, "x");
  ExpectRequest(*receiver, "y");
  auto cancel = CancelMany(gw, Who("p1", "ops", "ui"), {"x", "nope", "y"});
  Outcome o = ReadToEnd(*cancel);
  EXPECT_TRUE(o.status.ok());
  EXPECT_EQ(o.said, (std::vector<std::string>{"ack:x:DEVICE_GATEWAY", "ack:nope:DEVICE_GATEWAY",
                                              "ack:y:DEVICE_GATEWAY"}));
  std::vector<std::string> cancelled;
  pb::RequestChannelMessage got;
  while (cancelled.size() < 2 && ReadAnswer(*receiver->stream, got)) {
    cancelled.push_back(got.cancellations().cancellations(0).uid().hash());
  }
  EXPECT_EQ(cancelled, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(gw.out->count("cannot cancel; invalid transaction id"), 1U);

  auto bad = CancelMany(gw, {{"r-cs", "ops"}, {"r-s", "ui"}}, {"x"});
  o = ReadToEnd(*bad);
  EXPECT_TRUE(o.said.empty());
  ExpectStatus(o.status, grpc::StatusCode::UNKNOWN, "invalid call-context metadata: no project id passed to server");

  // An empty list ends at once.
  auto none = CancelMany(gw, Who("p1", "ops", "ui"), {});
  o = ReadToEnd(*none);
  EXPECT_TRUE(o.status.ok());
  EXPECT_TRUE(o.said.empty());
}

TEST(WebListTest, ACallerSeesTheReceiversOfItsOwnProjectOnly) {
  Gateway gw;
  auto r1 = Receive(gw, Who("p1", "rover", "main"));
  auto r2 = Receive(gw, Who("p2", "rover", "arm"));
  AwaitRegistered(gw, "p1", "rover", "main");
  AwaitRegistered(gw, "p2", "rover", "arm");
  auto list = [&](const Metadata& md) {
    grpc::ClientContext call;
    Identify(call, md);
    pb::ReceiverRecords records;
    EXPECT_TRUE(pb::WebServiceCaller::NewStub(gw.channel)->ListKnownReceivers(&call, {}, &records).ok());
    std::vector<std::string> seen;
    for (const auto& r : records.records()) {
      EXPECT_FALSE(r.has_gateway());
      seen.push_back(r.project() + "/" + r.callsign() + "/" + r.subsystem() + ":" + std::to_string(r.metric()));
    }
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  EXPECT_EQ(list(Who("p1", "ops", "ui")), (std::vector<std::string>{"p1/rover/main:1"}));
  EXPECT_EQ(list(Who("p3", "ops", "ui")), (std::vector<std::string>{}));
  // Only a call that names no project (an internal service's) sees them all.
  EXPECT_EQ(list({}), (std::vector<std::string>{"p1/rover/main:1", "p2/rover/arm:1"}));
}

}  // namespace
}  // namespace tarvo::placemat::service_gateway
