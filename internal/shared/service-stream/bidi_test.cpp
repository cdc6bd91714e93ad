#include "internal/shared/service-stream/bidi.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "protoshelf/placemat/v1/placemat.grpc.pb.h"

namespace tarvo::service_stream {
namespace {

using namespace std::chrono_literals;
namespace pb = ::placemat::v1;
using Session = BidiSession<pb::ResponseChannelMessage, pb::RequestChannelMessage>;

const ErrorKind kOwnEnded("EOF");
const ErrorKind kOwnTimedOut("timed out waiting on TCP send buffer");

// A send that the session could not write fails as its failures say, and
// cancels the session unless only a time-out may.
TEST(BidiSession, ASendOnAStreamThatIsNotThereFailsAsTheFailuresSay) {
  struct Case {
    const char* name;
    SessionFailures failures;
    std::string text;
    const ErrorKind* kind;  // the failure's kind; none: a text of its own
    bool cancels;
  };
  const std::vector<Case> cases = {
      {"default", {}, "EOF", &ErrStreamEnded, true},
      {"own kinds", {.ended = &kOwnEnded, .timedOut = &kOwnTimedOut, .cancelOnTimeOutOnly = true}, "EOF", &kOwnEnded,
       false},
      {"own text", {.endedBeforeWritten = "stream context ended"}, "stream context ended", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Session session(ctx, cancel, c.failures);
    auto sent = session.Send(pb::ResponseChannelMessage(), 1s);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().what(), c.text);
    if (c.kind != nullptr) {
      EXPECT_TRUE(sent.error().is(*c.kind));
    } else {
      EXPECT_FALSE(sent.error().is(ErrStreamEnded));
    }
    EXPECT_EQ(session.ctx().done(), c.cancels);
    EXPECT_FALSE(session.Opened());
  }
}

// A connection that cannot be used fails the opening with its state, in the
// failures' text when they give one.
TEST(BidiSession, AnOpeningThatFindsNoConnectionSaysSoInItsOwnText) {
  for (const auto& [own, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "connection TRANSIENT_FAILURE"},
           {"failed to register service receiver", "failed to register service receiver: connection TRANSIENT_FAILURE"}}) {
    SCOPED_TRACE(want);
    auto refused = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    auto [ctx, cancel] = WithCancel(Context::Background());
    Session session(ctx, cancel, {.notOpened = own});
    bool asked = false;
    auto opened = session.Open(*refused, {}, [&](grpc::ClientContext*) {
      asked = true;
      return std::unique_ptr<Session::Stream>();
    });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().what(), want);
    EXPECT_FALSE(asked) << "no stream is asked for on an unusable connection";
    EXPECT_FALSE(session.Opened());
  }
}

}  // namespace
}  // namespace tarvo::service_stream
