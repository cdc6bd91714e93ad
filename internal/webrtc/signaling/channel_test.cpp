#include "internal/webrtc/signaling/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/webrtc/kestrel/payload.h"
#include "internal/webrtc/signaling/codec.h"
#include "testing/platform_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::signaling {
namespace {

using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

constexpr char kConnect[] = "/kestrel.v1.camera/connect";
constexpr char kAnswer[] = "/kestrel.v1.camera/answer";
constexpr char kStream[] = "/p-1/rover-2/dev/video0";

TEST(SignallingCodec, RoundTripsAndRefusesWhatIsNotADescription) {
  const webrtc::SessionDescription answer{.Type = webrtc::SDPType::kAnswer, .SDP = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"};
  auto encoded = Encode(answer);
  ASSERT_TRUE(encoded);
  // The JSON form keeps "type" before "sdp".
  EXPECT_EQ(*Base64Decode(*encoded), R"({"type":"answer","sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"})");
  EXPECT_EQ(Decode(*encoded), answer);
  // Keys are matched without regard to case; unknown keys are ignored.
  EXPECT_EQ(Decode(Base64Encode(R"({"Type":"offer","SDP":"x","extra":1})")),
            (webrtc::SessionDescription{.Type = webrtc::SDPType::kOffer, .SDP = "x"}));

  struct Case {
    const char* name;
    std::string text;
  } refused[] = {
      {"not base64", "not*base64"},
      {"missing padding", "eyJ0eXBlIjoib2ZmZXIifQ"},
      {"base64 of text that is not JSON", Base64Encode("hello")},
      {"a JSON list", Base64Encode("[]")},
      {"no type", Base64Encode(R"({"sdp":"x"})")},
      {"an unknown type", Base64Encode(R"({"type":"question","sdp":"x"})")},
      {"an sdp that is not text", Base64Encode(R"({"type":"offer","sdp":5})")},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(Decode(c.text)) << c.name;
  }
}

TEST(SignallingCodec, Base64IsTheStandardAlphabetWithPadding) {
  for (const std::string bytes : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00\x01"}) {
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
  }
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_FALSE(Base64Decode("-_8="));  // the URL alphabet is not this one
  EXPECT_FALSE(Base64Decode("Zm=v"));  // padding only at the end
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {"Zm=v", "illegal base64 data at input byte 3"},
      {"Zg==Zm9v", "illegal base64 data at input byte 2"},
      {"Zm9v*A==", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data: the length 3 is not a multiple of 4"},
  };
  for (const auto& c : refused) {
    auto decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().what(), c.error) << c.text;
  }
}

TEST(SignallingPayloads, KeysMatchWithoutRegardToCase) {
  auto offer = kestrel::ParseOfferRequest(
      R"({"VideoCommand":"videotestsrc ! appsink name=appsink","videoid":"v","SDP":"s","iceRestart":true,"other":[1]})");
  ASSERT_TRUE(offer) << offer.error().what();
  EXPECT_EQ(offer->videocommand(), "videotestsrc ! appsink name=appsink");
  EXPECT_EQ(offer->videoid(), "v");
  EXPECT_EQ(offer->sdp(), "s");
  EXPECT_TRUE(offer->icerestart());

  auto candidate = kestrel::ParseAddIceCandidateRequest(R"({"Candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})");
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->candidate(), "candidate:1 1 udp 1 127.0.0.1 9 typ host");
  auto missing = kestrel::ParseAddIceCandidateRequest(R"({"videoId":"v","candidate":null})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->candidate(), "");

  for (const char* bad : {"{", "[]", R"({"iceRestart":"yes"})", R"({"sdp":1})"}) {
    EXPECT_FALSE(kestrel::ParseOfferRequest(bad)) << bad;
  }
}

struct ChannelTest : ::testing::Test {
  void SetUp() override {
    auto platform = tarvo::testing::PlatformDouble::Start();
    ASSERT_TRUE(platform) << platform.error().what();
    platform_ = std::move(*platform);
  }

  std::shared_ptr<Channel> Make() {
    return NewChannel(Context::Background(),
                      logging::Logger().with_output(lines_).with_level(logging::Severity::kTrace),
                      url::URL{.Scheme = "grpc", .Host = platform_->grpc_address()}, kStream);
  }
  void Push(const std::string& kind, const std::string& payload = "") {
    ::kestrel::v1::Message message;
    message.set_videoid(kStream);
    message.set_messagetype(kind);
    message.set_payload(payload);
    ASSERT_TRUE(platform_->Push(kConnect, message));
  }
  std::vector<nlohmann::json> Lines(std::string_view msg) const { return tarvo::testing::LogEntriesWith(*lines_, msg); }

  std::shared_ptr<logging::MemoryOutput> lines_ = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<tarvo::testing::PlatformDouble> platform_;
};

// Collects what a subscription's handler was given.
struct Received {
  void operator()(const Message& m) {
    core::MutexLock lock(mu);
    payloads.push_back(m.payload());
  }
  std::vector<std::string> Get() {
    core::MutexLock lock(mu);
    return payloads;
  }
  core::Mutex mu;
  std::vector<std::string> payloads TARVO_GUARDED_BY(mu);
};

TEST_F(ChannelTest, DeliversEachKindToItsSubscribersInOrder) {
  auto channel = Make();
  Received first;
  Received second;
  Received stops;
  channel->Subscribe("offer", [&](const Message& m) { first(m); });
  channel->Subscribe("offer", [&](const Message& m) { second(m); });
  channel->Subscribe("stop", [&](const Message& m) { stops(m); });
  ASSERT_TRUE(channel->Connect());
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kTestWait));
  // The request names the stream and nothing else.
  const auto requests = platform_->Received<::kestrel::v1::CameraConnectRequest>(kConnect);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].SerializeAsString(), [] {
    ::kestrel::v1::CameraConnectRequest want;
    want.set_videoid(kStream);
    return want.SerializeAsString();
  }());
  // No credentials towards a private address, and none of the identity metadata.
  for (const char* key : {"authorization", "r-cs", "r-p", "r-s", "r-v"}) {
    EXPECT_FALSE(platform_->Calls(kConnect)[0].Metadata(key)) << key;
  }

  for (int i = 0; i < 20; ++i) {
    Push("offer", std::to_string(i));
  }
  Push("heartbeat");
  Push("stop", "s");
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back(std::to_string(i));
  }
  EXPECT_TRUE(Eventually([&] { return first.Get().size() == 20 && second.Get().size() == 20; }));
  EXPECT_EQ(first.Get(), want);
  EXPECT_EQ(second.Get(), want);
  EXPECT_TRUE(Eventually([&] { return stops.Get().size() == 1; }));
  // A heartbeat nobody subscribed to is logged at trace level only.
  const auto heartbeat = [&] {
    for (const auto& line : tarvo::testing::LogEntriesWith(*lines_, "signaling channel received message")) {
      if (line.value("type", "") == "heartbeat") {
        return line;
      }
    }
    return nlohmann::json();
  }();
  EXPECT_EQ(heartbeat.value("level", ""), "trace");
  channel->Close();
  EXPECT_TRUE(platform_->WaitForOpenStreams(kConnect, 0, kTestWait));
}

TEST_F(ChannelTest, ABlockedHandlerHoldsUpOnlyItsOwnSubscription) {
  auto channel = Make();
  // Bounded, so that a failing test still ends.
  auto [released, release] = WithCancel(Context::Background());
  std::atomic<int> offers{0};
  Received candidates;
  channel->Subscribe("offer", [&](const Message&) {
    ++offers;
    (void)released.wait_for(kTestWait);
  });
  channel->Subscribe("ice-candidate", [&](const Message& m) { candidates(m); });
  ASSERT_TRUE(channel->Connect());
  Push("offer", "1");
  Push("offer", "2");
  ASSERT_TRUE(Eventually([&] { return offers == 1; }));
  Push("ice-candidate", "c");
  EXPECT_TRUE(Eventually([&] { return candidates.Get().size() == 1; }));
  EXPECT_EQ(offers, 1);
  release();
  EXPECT_TRUE(Eventually([&] { return offers == 2; }));
  channel->Close();
}

TEST_F(ChannelTest, ReopensTheStreamWithABackOffThatAMessageResets) {
  auto channel = Make();
  channel->Subscribe("offer", [](const Message&) {});
  // Every attempt fails at once.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(platform_->FailNext(kConnect, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(channel->Connect());
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, std::chrono::seconds(30)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Four waits: 100 ms, then at least 100 ms each, drawn below 200, 400 and 800 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
  EXPECT_EQ(platform_->Calls(kConnect).size(), 5u);

  Push("heartbeat");
  ASSERT_TRUE(Eventually([&] { return !Lines("signaling channel received message").empty(); }));
  channel->Close();
}

TEST_F(ChannelTest, AnswersCarryTheStreamAndTheEncodedDescription) {
  auto channel = Make();
  // Before Connect there is nothing to answer with.
  EXPECT_FALSE(channel->SendAnswer({.Type = webrtc::SDPType::kAnswer, .SDP = "v=0"}));
  ASSERT_TRUE(channel->Connect());
  const webrtc::SessionDescription answer{.Type = webrtc::SDPType::kAnswer, .SDP = "v=0\r\n"};
  ASSERT_TRUE(channel->SendAnswer(answer));
  const auto answers = platform_->Received<::kestrel::v1::AnswerRequest>(kAnswer);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].videoid(), kStream);
  EXPECT_EQ(Decode(answers[0].sdp()), answer);
  EXPECT_FALSE(platform_->Calls(kAnswer)[0].Metadata("authorization"));

  ASSERT_TRUE(platform_->FailNext(kAnswer, grpc::Status(grpc::StatusCode::INTERNAL, "no")));
  EXPECT_FALSE(channel->SendAnswer(answer));
  channel->Close();
  channel->Close();
}

TEST_F(ChannelTest, CloseBeforeConnectDoesNothing) {
  auto channel = Make();
  channel->Close();
  EXPECT_EQ(platform_->Calls(kConnect).size(), 0u);
}

TEST_F(ChannelTest, AQuietStreamSurvivesTheKeepalivePings) {
  auto channel = Make();
  Received offers;
  channel->Subscribe("offer", [&](const Message& m) { offers(m); });
  ASSERT_TRUE(channel->Connect());
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kTestWait));
  // Pings every 5 s with no data on the stream: a server that refused them
  // would end the connection after two or three.
  std::this_thread::sleep_for(std::chrono::seconds(16));
  Push("offer", "late");
  EXPECT_TRUE(Eventually([&] { return offers.Get().size() == 1; }));
  EXPECT_EQ(platform_->Calls(kConnect).size(), 1u);
  channel->Close();
}

}  // namespace
}  // namespace tarvo::signaling
