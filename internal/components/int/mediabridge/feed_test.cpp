// The feed: topic addresses, payload decoding into written packets, and one
// subscription at the platform double's telemetry gateway.
#include "internal/components/int/mediabridge/feed.h"

#include <gtest/gtest.h>

#include <fstream>

#include "clientkit/common/client.h"
#include "clientkit/common/test_tokens.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/int/mediabridge/mediabridge_test_util.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/platform_double.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"

namespace tarvo::kinds::mediabridge {
namespace {

using namespace std::chrono_literals;
namespace telemetry = clientkit::telemetry;
using testutil::kRegister;
using testutil::kRequest;

// One table covers both outcomes: an accepted topic is compared with its full canonical text, and
// an empty expectation means refusal. The "fps" case shows that adding "enc" keeps the other query
// entries.
TEST(CreateURITest, AddsJSONEncodingUnlessTheTopicNamesOne) {
  struct Case {
    std::string topic;
    std::string canonical;  // empty: refused
  };
  for (const auto& c : std::vector<Case>{
           {"front", "other.proj/camera/front?enc=json"},
           {"front?enc=cbor", "other.proj/camera/front?enc=cbor"},
           {"stream/front?fps=5", "other.proj/camera/stream/front?enc=json&fps=5"},
           {"tarvo://host/p/c/x/y", ""},
       }) {
    auto uri = CreateURI("proj", "other", "camera", c.topic);
    if (c.canonical.empty()) {
      EXPECT_FALSE(uri.has_value()) << c.topic;
      continue;
    }
    ASSERT_TRUE(uri.has_value()) << c.topic << ": " << uri.error().what();
    EXPECT_EQ(uri->Path.Project, "proj");
    EXPECT_EQ(uri->Path.Callsign, "other");
    EXPECT_EQ(uri->Path.Component, "camera");
    // Comparing the whole text also catches a query entry too many, which the field checks above
    // would miss.
    EXPECT_EQ(uri->ToCanonical(), c.canonical);
  }
}

// Stands in for the browser's track. It copies each packet, because the view passed in points at a
// buffer that the callback drops after the write.
class RecordingTrack final : public RTPWriter {
 public:
  Status WriteRTP(std::string_view packet) override {
    const core::MutexLock lock(mu);
    written.emplace_back(packet);
    // The packet is recorded before the failure is reported, so a refused write still counts in
    // the list. The size is 1 only during the first call, so later writes succeed.
    if (fail_first && written.size() == 1) {
      return Fail("track closed");
    }
    return Ok();
  }
  core::Mutex mu;
  std::vector<std::string> written;
  bool fail_first = false;
};

// Makes a packet whose timestamp follows from its sequence number: 7 gives 90007. Two packets of
// one test can thus be told apart by either field.
rtp::WirePacketPtr Packet(std::uint16_t seq, bool marker, std::string payload, bool extension = false) {
  rtp::WirePacket p;
  p.header.version = 2;
  p.header.marker = marker;
  p.header.payload_type = 102;
  p.header.sequence_number = seq;
  p.header.timestamp = 90000u + seq;
  p.header.ssrc = 0x11223344;
  p.payload = std::move(payload);
  if (extension) {
    EXPECT_TRUE(p.header.SetExtension(5, "\x01\x02").has_value());
  }
  return std::make_shared<const rtp::WirePacket>(std::move(p));
}

telemetry::TelemetryMessage Message(std::string payload, std::optional<std::string> encoding) {
  telemetry::TelemetryMessage m;
  m.Payload = std::move(payload);
  // Without a value the metadata has no "encoding" entry at all, which is a different case from an
  // entry with an unknown name.
  if (encoding) {
    m.Meta["encoding"] = *encoding;
  }
  return m;
}

// Sends the same two packets through each codec and parses what reached the track, so decoding and
// marshalling are checked together.
TEST(TelemetryMessageTest, PacketsAreWrittenInOrderWithTheirFieldsUnderEitherCodec) {
  // The explicit length of 2 keeps the trailing zero byte, at which a plain literal would end.
  const rtp::Payload unit({Packet(7, false, "\x65\x88\x84", true), Packet(8, true, std::string("\x65\x00", 2))});
  struct Case {
    std::string name;
    std::string payload;
    std::optional<std::string> encoding;
  };
  // The "YAML" case carries JSON text, so it passes only if an unknown name falls back to JSON.
  for (const auto& c : std::vector<Case>{{"no encoding", *unit.MarshalJSON(), std::nullopt},
                                         {"unknown encoding", *unit.MarshalJSON(), "YAML"},
                                         {"CBOR", *unit.MarshalCBOR(), "CBOR"}}) {
    // Collects lines from trace level up, so the emptiness check at the end of the loop covers
    // lower severities as well as errors.
    auto lines = std::make_shared<logging::MemoryOutput>();
    RecordingTrack track;
    onTelemetryMsgCallback(logging::Nop().with_output(lines).with_level(logging::Severity::kTrace),
                           Message(c.payload, c.encoding), track);
    ASSERT_EQ(track.written.size(), 2u) << c.name;
    auto first = rtp::ParseRTP(track.written[0]);
    auto second = rtp::ParseRTP(track.written[1]);
    ASSERT_TRUE(first && second) << c.name;
    EXPECT_EQ(first->header.sequence_number, 7);
    EXPECT_EQ(first->header.timestamp, 90007u);
    EXPECT_FALSE(first->header.marker);
    EXPECT_EQ(first->payload, "\x65\x88\x84");
    EXPECT_EQ(first->header.GetExtension(5), std::optional<std::string_view>("\x01\x02"));
    EXPECT_EQ(second->header.sequence_number, 8);
    EXPECT_TRUE(second->header.marker);
    EXPECT_EQ(second->payload, std::string_view("\x65\x00", 2));
    EXPECT_TRUE(lines->lines().empty()) << c.name;
  }
}

TEST(TelemetryMessageTest, WhatCannotBeDecodedIsLoggedAndTheRestStillGoes) {
  // The marshalled payload is a list; taking element 0 gives the text of one packet, from which
  // the cases build their own lists or which they pass bare.
  const std::string good = nlohmann::json::parse(*rtp::Payload({Packet(1, true, "\x65")}).MarshalJSON())[0].dump();
  struct Case {
    std::string name;
    std::string payload;
    std::optional<std::string> encoding;
    std::size_t written;
    bool logged;
  };
  // Each row gives the packets expected in the track and whether an error is logged. In the last
  // row the element without a header is passed over, so two of three are written and one line is
  // logged.
  for (const auto& c : std::vector<Case>{
           {"empty list", "[]", std::nullopt, 0, false},
           {"malformed", "[{\"header\":", std::nullopt, 0, true},
           {"JSON read as CBOR", "[" + good + "]", "CBOR", 0, true},
           {"not a list", good, std::nullopt, 0, true},
           {"a packet without header among good ones", "[" + good + ",{\"payload\":\"ZQ==\"}," + good + "]",
            std::nullopt, 2, true},
       }) {
    auto lines = std::make_shared<logging::MemoryOutput>();
    RecordingTrack track;
    onTelemetryMsgCallback(logging::Nop().with_output(lines).with_level(logging::Severity::kTrace),
                           Message(c.payload, c.encoding), track);
    EXPECT_EQ(track.written.size(), c.written) << c.name;
    // The count is at most one per message, because decoding keeps a single error and the callback
    // logs it once.
    EXPECT_EQ(lines->count("failed to unmarshal msg.Payload into []rtp.TarvoRtpPacket in onTelemetryMsgCallback"),
              c.logged ? 1u : 0u)
        << c.name;
  }

  // A failed write is logged and the next packet still goes.
  auto lines = std::make_shared<logging::MemoryOutput>();
  RecordingTrack track;
  track.fail_first = true;
  onTelemetryMsgCallback(logging::Nop().with_output(lines).with_level(logging::Severity::kTrace),
                         Message("[" + good + "," + good + "]", std::nullopt), track);
  // Both packets are recorded although the first write failed, and only that failure is logged.
  EXPECT_EQ(track.written.size(), 2u);
  EXPECT_EQ(lines->count("error writing to track"), 1u);
}

// Follows one subscription through its life: stream opened, subscriber id received, topic
// requested, message relayed, context cancelled, topic given up.
TEST(ReadFromTelemetryTest, APrivateGatewayGetsNoTokenAndTheTopicsMessagesArrive) {
  auto platform = tarvo::testing::PlatformDouble::Start();
  ASSERT_TRUE(platform.has_value()) << platform.error().what();
  // The double's address counts as private, so the token passed below must not show up in any call
  // checked here.
  const GrpcService feed(logging::Nop(), (*platform)->grpc_address());
  auto uri = CreateURI("proj", "other", "camera", "front");
  ASSERT_TRUE(uri.has_value());
  struct Got {
    core::Mutex mu;
    std::vector<telemetry::TelemetryMessage> messages TARVO_GUARDED_BY(mu);
  };
  // The callback shares ownership, since it runs on the subscription's own task and must find this
  // storage valid whenever it is called.
  auto got = std::make_shared<Got>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  const std::string token = "user.token.text";
  auto sub = feed.ReadFromTelemetry(ctx, *uri, token, [got](Result<telemetry::TelemetryMessage> m) {
    if (m) {
      const core::MutexLock lock(got->mu);
      got->messages.push_back(std::move(*m));
    }
  });
  ASSERT_TRUE(sub.has_value()) << sub.error().what();
  ASSERT_TRUE((*platform)->WaitForCalls(kRegister, 1, 10s));
  marmalade::v1::TelemetryMessage subscribed;
  // The test now plays the gateway: it announces the subscriber id on the open stream, and after
  // that expects the request for the topic.
  subscribed.set_source(telemetry::kSubscribedSource);
  subscribed.set_payload(R"({"subscriberId":"id-1"})");
  ASSERT_TRUE((*platform)->Push(kRegister, subscribed).has_value());
  ASSERT_TRUE((*platform)->WaitForCalls(kRequest, 1, 10s));
  for (const auto& call : (*platform)->Calls(kRegister)) {
    EXPECT_FALSE(call.Metadata("authorization").has_value());
  }
  const auto request = (*platform)->Received<marmalade::v1::TelemetryRequest>(kRequest).at(0);
  EXPECT_EQ(request.requestedactions(0).callsigns(0), "other");
  EXPECT_EQ(request.requestedactions(0).operation(), "subscribe");

  marmalade::v1::TelemetryMessage relayed;
  relayed.set_source("/camera/front");
  relayed.set_callsign("other");
  // An empty list will do, because this callback stores messages without decoding them.
  relayed.set_payload("[]");
  relayed.set_seq(9);
  ASSERT_TRUE((*platform)->Push(kRegister, relayed).has_value());
  // Delivery happens on another task, so the test polls. The lock is held for one check at a time,
  // which lets the callback in between checks.
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    const core::MutexLock lock(got->mu);
    return got->messages.size() == 1;
  }));
  {
    const core::MutexLock lock(got->mu);
    EXPECT_EQ(got->messages[0].Seq, 9u);
  }

  // Cancelling the context is what ends the subscription. The client is kept until the second
  // request, the unsubscribe, has arrived, and only then released.
  cancel();
  ASSERT_TRUE((*platform)->WaitForReceived(kRequest, 2, 10s));
  EXPECT_EQ((*platform)->Received<marmalade::v1::TelemetryRequest>(kRequest).at(1).requestedactions(0).operation(),
            "unsubscribe");
  sub->client.reset();
  (*platform)->Stop();
}

const tarvo::testing::TestCert& Cert() {
  // Made once, on the first call, which happens during static initialisation below. The TLS server
  // and the trust roots must use this same certificate, or the handshake would fail.
  static const tarvo::testing::TestCert cert = tarvo::testing::MakeTestCert();
  return cert;
}

// Before main, so that gRPC reads both at its first use: the native
// resolver and the test certificate as the default trust roots.
const bool kTrustTestCert = [] {
  // Static, so the directory object outlives the lambda: the environment keeps a path into it that
  // is read later.
  static const tarvo::testing::TempDir dir;
  const std::string roots = dir.file("roots.pem");
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // path is published.
  std::ofstream(roots) << Cert().cert_pem;
  ::setenv("GRPC_DNS_RESOLVER", "native", 1);
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", roots.c_str(), 1);
  return true;
}();

TEST(ReadFromTelemetryTest, AGatewayByNameGetsTheBrowsersTokenOverTLS) {
  ASSERT_TRUE(kTrustTestCert);
  auto platform = tarvo::testing::PlatformDouble::StartTls(Cert().cert_pem, Cert().key_pem);
  ASSERT_TRUE(platform.has_value()) << platform.error().what();
  const GrpcService feed(logging::Nop(), "localhost:" + std::to_string((*platform)->grpc_port()));
  auto uri = CreateURI("proj", "other", "camera", "front");
  ASSERT_TRUE(uri.has_value());
  // A user's token: the tenant section without a robot.
  const std::string token = clientkit::common::test_tokens::MakeToken(
      {{std::string(clientkit::common::TenantClaim()), {{"org", "o"}}}, {"sub", "user-1"}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The messages do not matter here, only the metadata of the call that opens the stream.
  auto sub = feed.ReadFromTelemetry(ctx, *uri, token, [](Result<telemetry::TelemetryMessage>) {});
  ASSERT_TRUE(sub.has_value()) << sub.error().what();
  ASSERT_TRUE((*platform)->WaitForCalls(kRegister, 1, 10s));
  const auto call = (*platform)->Calls(kRegister).at(0);
  ASSERT_TRUE(call.Metadata("authorization").has_value());
  // Searches for the token instead of comparing, as the header value may hold more than the token
  // itself.
  EXPECT_NE(call.Metadata("authorization")->find(token), std::string::npos);
  cancel();
  sub->client.reset();
  (*platform)->Stop();
}

// Builds the address by hand to get an empty topic past CreateURI. The exact error text shows that
// the topic is the reason for the refusal, not a failed connection, as this test starts no
// gateway.
TEST(ReadFromTelemetryTest, AnAddressWithoutATopicIsRefused) {
  const GrpcService feed(logging::Nop(), "127.0.0.1:1");
  types::v1::TarvoURI uri{.Path = {.Project = "proj", .Callsign = "other", .Component = "camera", .Topic = ""}};
  auto sub = feed.ReadFromTelemetry(Context::Background(), uri, "", [](Result<telemetry::TelemetryMessage>) {});
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().what(), "missing topic");
}

}  // namespace
}  // namespace tarvo::kinds::mediabridge
