/*
 * Pins the kestrel schema: the order of its messages, the paths and streaming kinds of its two
 * services, and the number behind each field. The first test reads descriptors only. The second
 * fills messages and lets ExpectFields compare the fields present with literal name and number
 * pairs. The last looks at the encoded field numbers alone, to show what a partly filled request
 * sends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protoshelf/kestrel/v1/kestrel.grpc.pb.h"
#include "protoshelf/kestrel/v1/kestrel.pb.h"
#include "protoshelf/schema_test_util.h"

namespace tarvo::protoshelf {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace schema_test;

TEST(KestrelSchema, MessagesAndServices) {
  const auto* file = kestrel::v1::Message::descriptor()->file();
  EXPECT_EQ(file->name(), "kestrel/v1/kestrel.proto");
  EXPECT_EQ(file->package(), "kestrel.v1");
  EXPECT_THAT(MessageNames(file), ElementsAre("Message", "CameraConnectRequest", "AnswerRequest", "Outcome",
                                              "OfferRequest", "AddIceCandidateRequest", "OperatorConnectRequest",
                                              "GetDetailsRequest", "GetDetailsResponse"));
  // Services are looked up by their full schema names as strings. That also suits the one called
  // operator, a reserved word in C++. gRPC paths are case-sensitive, so the lower-case service and
  // method names here are part of the protocol: renaming connect to Connect would change the path
  // that a client calls.
  EXPECT_THAT(
      Methods(ServiceByName("kestrel.v1.camera")),
      ElementsAreArray(std::vector<Method>{
          {"/kestrel.v1.camera/connect", "kestrel.v1.CameraConnectRequest", "kestrel.v1.Message", Streaming::kServer},
          {"/kestrel.v1.camera/answer", "kestrel.v1.AnswerRequest", "kestrel.v1.Outcome", Streaming::kUnary},
      }));
  // The operator side is declared in the same file although the agent never calls it.
  EXPECT_THAT(Methods(ServiceByName("kestrel.v1.operator")),
              ElementsAreArray(std::vector<Method>{
                  {"/kestrel.v1.operator/connect", "kestrel.v1.OperatorConnectRequest", "kestrel.v1.Message",
                   Streaming::kServer},
                  {"/kestrel.v1.operator/get", "kestrel.v1.GetDetailsRequest", "kestrel.v1.GetDetailsResponse",
                   Streaming::kUnary},
                  {"/kestrel.v1.operator/offer", "kestrel.v1.OfferRequest", "kestrel.v1.Outcome", Streaming::kUnary},
                  {"/kestrel.v1.operator/addIceCandidate", "kestrel.v1.AddIceCandidateRequest", "kestrel.v1.Outcome",
                   Streaming::kUnary},
              }));
  // The generated client speaks the paths the schema declares.
  EXPECT_STREQ(kestrel::v1::camera::service_full_name(), "kestrel.v1.camera");
}

TEST(KestrelSchema, FieldsAndNumbers) {
  // Values in this test are neither empty, zero nor false. A field without explicit presence is
  // left out of the encoding when it holds its default, and would then be absent from the list
  // being compared.
  kestrel::v1::Message message;
  message.set_videoid("/p/cs/dev/video0");
  message.set_messagetype("offer");
  message.set_payload("{}");
  ExpectFields(message, {"videoId=1", "messageType=2", "payload=3"});

  kestrel::v1::AnswerRequest answer;
  answer.set_videoid("v");
  answer.set_sdp("e30=");
  ExpectFields(answer, {"videoId=1", "sdp=2"});

  // The outcome field is text, so "0" is a non-empty string and is sent. A numeric zero without
  // explicit presence would be dropped.
  kestrel::v1::Outcome outcome;
  outcome.set_outcome("0");
  outcome.set_message("ok");
  ExpectFields(outcome, {"outcome=1", "message=2"});

  kestrel::v1::OfferRequest offer;
  offer.set_videoid("v");
  offer.set_clientid("c");
  offer.set_sdp("s");
  offer.set_videoformat("f");
  offer.set_videocommand("videotestsrc ! appsink name=appsink");
  // Only true makes iceRestart=6 appear, as false is the default for a bool.
  offer.set_icerestart(true);
  ExpectFields(offer, {"videoId=1", "clientId=2", "sdp=3", "videoFormat=4", "videoCommand=5", "iceRestart=6"});

  kestrel::v1::AddIceCandidateRequest candidate;
  candidate.set_videoid("v");
  candidate.set_clientid("c");
  candidate.set_candidate("candidate:1 1 UDP 1 127.0.0.1 5000 typ host");
  ExpectFields(candidate, {"videoId=1", "clientId=2", "candidate=3"});

  // Here videoId and clientId use numbers 1 and 2, as in the offer and the candidate.
  kestrel::v1::OperatorConnectRequest op;
  op.set_videoid("v");
  op.set_clientid("c");
  ExpectFields(op, {"videoId=1", "clientId=2"});
  kestrel::v1::GetDetailsRequest details;
  details.set_videoid("v");
  ExpectFields(details, {"videoId=1"});
  kestrel::v1::GetDetailsResponse operators;
  // The response carries a single number rather than a list, and 3 keeps it distinct from the
  // default.
  operators.set_operators(3);
  ExpectFields(operators, {"operators=1"});
}

TEST(KestrelSchema, ConnectRequestWithoutClientCarriesOnlyTheStreamId) {
  kestrel::v1::CameraConnectRequest request;
  request.set_videoid("/p/cs/videotest");
  // Field numbers are enough here: a lone 1 shows that nothing but the stream id takes up space in
  // the encoded request.
  EXPECT_THAT(WireFieldNumbers(request), ElementsAre(1));
}

}  // namespace
}  // namespace tarvo::protoshelf
