#include "internal/components/int/whip-sender/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "corelib/core/mutex.h"
#include "internal/components/int/whip-sender/whip_test_util.h"
#include "internal/shared/http/test_server.h"
#include "internal/webrtc/testpeers/peer_process.h"
#include "testing/rest_double.h"

namespace tarvo::kinds::whip_sender {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using webrtc::testpeers::PeerProcess;

TEST(WHIPClient, EndpointJoinsDomainAndPathWithOneSlash) {
  struct Case {
    const char* domain;
    const char* output;
    const char* want;
  };
  const Case cases[] = {
      {"https://media.example/", "/p/r/cam/whip/", "https://media.example/p/r/cam/whip"},
      {"https://media.example", "p/r/cam/whip", "https://media.example/p/r/cam/whip"},
      {"http://127.0.0.1:8889/prefix/", "//x//", "http://127.0.0.1:8889/prefix/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Client(c.domain).Endpoint(c.output), c.want);
  }
}

TEST(WHIPClient, LinkHeaders) {
  auto both = LinkHeaderUnmarshal({R"(<stun:stun.example:3478>; rel="ice-server")",
                                   R"(<turn:turn.example:3478?transport=udp>; rel="ice-server"; username="u\u0041"; )"
                                   R"(credential="p\"w"; credential-type="password", <stun:ignored>; rel="ice-server")"});
  ASSERT_TRUE(both) << both.error().what();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].URLs, std::vector<std::string>{"stun:stun.example:3478"});
  EXPECT_EQ((*both)[0].Username, "");
  EXPECT_EQ((*both)[1].URLs, std::vector<std::string>{"turn:turn.example:3478?transport=udp"});
  EXPECT_EQ((*both)[1].Username, "uA") << "the user name is read as the inside of a JSON string";
  EXPECT_EQ((*both)[1].Credential, "p\"w");

  auto no_type = LinkHeaderUnmarshal({R"(<turn:t:3478>; rel="ice-server"; username="u"; credential="p")"});
  ASSERT_TRUE(no_type);
  EXPECT_EQ((*no_type)[0].Username, "") << "without a credential type the optional group does not match";

  auto bad = LinkHeaderUnmarshal({R"(<stun:a:1>; rel="ice-server")", R"(<https://x/>; rel="next")"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), R"(invalid link header: '<https://x/>; rel="next"')");
}

TEST(WHIPClient, ResourceURLResolution) {
  struct Case {
    const char* location;  // null: no Location header
    const char* want;      // null: refused, the resource is on another origin
  };
  const std::string endpoint = "https://media.example:8443/app/live/whip";
  const Case cases[] = {
      {"/res/1", "https://media.example:8443/res/1"},
      {"res/1", "https://media.example:8443/app/live/res/1"},
      {"../x", "https://media.example:8443/app/x"},
      {"HTTPS://Media.Example:8443/r", "HTTPS://Media.Example:8443/r"},
      {nullptr, "https://media.example:8443/app/live/whip"},
      // The session's requests carry the robot's token: none goes elsewhere.
      {"https://other.example/r?t=1", nullptr},
      {"//cdn.example/r", nullptr},
      {"https://media.example/r", nullptr},
      {"https://media.example:8444/r", nullptr},
      {"http://media.example:8443/r", nullptr},
      {"https://media.example:8443@evil.example/r", nullptr},
      {"https://evil.example/#https://media.example:8443/", nullptr},
  };
  for (const auto& c : cases) {
    http::Header headers;
    if (c.location != nullptr) {
      headers.Add("Location", c.location);
    }
    auto got = ParseResourceURL(endpoint, headers);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.location << " gave " << *got;
      EXPECT_NE(got.error().what().find("is not on the origin of the endpoint"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_EQ(*got, c.want) << (c.location ? c.location : "(none)");
  }
  // A default port and the one written out are the same origin.
  http::Header headers;
  headers.Add("Location", "https://media.example:443/r");
  EXPECT_TRUE(ParseResourceURL("https://media.example/whip", headers));
  EXPECT_FALSE(ParseResourceURL("not a url", http::Header{}));
}

TEST(WHIPClient, TrickleFragments) {
  const std::string offer =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:UF\r\na=ice-pwd:PW\r\na=mid:video0\r\n";
  auto fragment = ICEFragmentMarshal(
      offer, {{.Candidate = "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", .SDPMLineIndex = 0}});
  ASSERT_TRUE(fragment) << fragment.error().what();
  EXPECT_EQ(*fragment,
            "a=ice-ufrag:UF\r\na=ice-pwd:PW\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
            "a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host\r\n");
  auto no_index = ICEFragmentMarshal(offer, {{.Candidate = "candidate:1 1 UDP 1 127.0.0.1 1 typ host"}});
  ASSERT_FALSE(no_index);
  EXPECT_EQ(no_index.error().what(), "sdpMLineIndex is null");
  auto no_media = ICEFragmentMarshal("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", {});
  ASSERT_TRUE(no_media);
  EXPECT_EQ(*no_media, "");
}

TEST(WHIPClient, ProbeOfferShape) {
  const std::string& probe = ProbeOffer();
  EXPECT_EQ(probe.size(), 2942u);
  EXPECT_EQ(std::count(probe.begin(), probe.end(), '\n'), 108);
  EXPECT_EQ(probe.find('\r'), std::string::npos);
  EXPECT_TRUE(probe.ends_with("a=sendonly\n"));
}

// ---------------------------------------------------------------------------
// Sessions against the Node server.

class FixedAuther : public auth::Auther {
 public:
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override {
    return std::shared_ptr<auth::RobotIdentity>(auth::NewRobotIdentity("r2", "p1", "s", "tok", ""));
  }
  void RefreshTokenCB(auth::TokenRefresher) override {}
};

// The threads of one session test. However the test ends, even through a
// failed assertion, the session's context is cancelled and every thread is
// joined before the values they use go away, so a failure fails that test
// alone.
class SessionThreads {
 public:
  explicit SessionThreads(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  ~SessionThreads() { Stop(); }

  void Run(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }

  // Cancels the session and waits for every thread.
  void Stop() {
    cancel_();
    for (auto& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }

 private:
  CancelFunc cancel_;
  std::vector<std::jthread> threads_;
};

class WHIPSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = media_testing::GstLaunchMissing()) {
      GTEST_SKIP() << *missing;
    }
    webrtc::UseLoopbackOnlyForTests(true);
  }

  // Starts the server with its behaviour.
  void Serve(nlohmann::json args) {
    auto server = PeerProcess::Start("whip_server.js", args, "werift");
    ASSERT_TRUE(server) << server.error().what();
    server_ = std::move(*server);
    auto listening = server_->Next("listening", kTestWait);
    ASSERT_TRUE(listening) << "the WHIP server did not start";
    domain_ = fmt::format("http://127.0.0.1:{}/", (*listening)["port"].get<int>());
  }

  StreamRef Stream() {
    auto track = Track::New(Context::Background(), log_, "/cam/video", "video/H264");
    EXPECT_TRUE(track);
    track_ = *track;
    return StreamRef{.Output = "/whip/cam/", .MediaTrack = track_, .Log = log_, .Suppression = types::NewSuppression()};
  }

  // The next request of the method, in order.
  std::optional<nlohmann::json> Request(const std::string& method, std::chrono::milliseconds within = kTestWait) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto r = server_->Next("request", std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now()));
      if (!r) {
        return std::nullopt;
      }
      requests_.push_back(*r);
      if ((*r)["method"] == method) {
        return r;
      }
    }
    return std::nullopt;
  }

  // Feeds the track numbered RTP messages until stopped.
  void Feed(const Context& ctx) {
    std::uint32_t ts = 0;
    for (int i = 0; ctx.wait_for(33ms); ++i) {
      track_->OnTelemetry(RTPMessage({RTP(static_cast<std::uint16_t>(i), ts += 3000, fmt::format("m{}", i))}));
    }
  }

  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  logging::Logger log_ = logging::Nop().with_output(out_).with_level(logging::Severity::kTrace);
  std::unique_ptr<PeerProcess> server_;
  std::string domain_;
  std::shared_ptr<Track> track_;
  std::vector<nlohmann::json> requests_;
};

TEST_F(WHIPSession, ProbesTricklesStreamsAndDeletesOnceWhenCancelled) {
  ASSERT_NO_FATAL_FAILURE(Serve({{"options", "405"}}));
  auto client = NewClient(domain_, {WithAuth(std::make_shared<FixedAuther>())});
  auto stream = Stream();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Status> result;
  SessionThreads threads(cancel);
  threads.Run([&] { result = client->Start(ctx, stream); });
  threads.Run([&, c = ctx] { Feed(c); });

  auto options = Request("OPTIONS");
  ASSERT_TRUE(options);
  EXPECT_EQ((*options)["path"], "/whip/cam");
  EXPECT_EQ((*options)["authorization"], "Bearer tok");
  auto probe = Request("POST");
  ASSERT_TRUE(probe);
  EXPECT_EQ((*probe)["body"], ProbeOffer());
  EXPECT_EQ((*probe)["contentType"], "application/sdp");
  auto probe_delete = Request("DELETE");
  ASSERT_TRUE(probe_delete);
  EXPECT_EQ((*probe_delete)["path"], "/whip/probe") << "the temporary session is removed";
  auto stale = Request("DELETE");
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["path"], "/whip/cam") << "the pre-emptive DELETE of the endpoint";
  auto offer = Request("POST");
  ASSERT_TRUE(offer);
  EXPECT_NE((*offer)["body"].get<std::string>().find("a=sendonly"), std::string::npos);
  auto patch = Request("PATCH");
  ASSERT_TRUE(patch);
  EXPECT_EQ((*patch)["path"], "/whip/res/0");
  EXPECT_EQ((*patch)["contentType"], "application/trickle-ice-sdpfrag");
  const std::string fragment = (*patch)["body"];
  EXPECT_EQ(std::count(fragment.begin(), fragment.end(), '\n'), 5) << fragment;
  EXPECT_NE(fragment.find("\r\na=mid:0\r\na=candidate:"), std::string::npos) << fragment;
  EXPECT_EQ(fragment.find("\n\n"), std::string::npos);

  ASSERT_TRUE(server_->Next("rtp", kTestWait)) << "media reaches the server";
  ASSERT_TRUE(Eventually([&] { return track_->Stats().Connection == "connected" || track_->Stats().Connection == "completed"; }, kTestWait));
  ASSERT_TRUE(Eventually([&] { return track_->Stats().PacketsSent.total > 0; }, kTestWait))
      << "the stack's counters reach the track";

  threads.Stop();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().what();
  // Exactly one DELETE of the resource.
  while (Request("NONE", 500ms)) {
  }
  const auto deletes = std::count_if(requests_.begin(), requests_.end(), [](const nlohmann::json& r) {
    return r["method"] == "DELETE" && r["path"] == "/whip/res/0";
  });
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(track_->Stats().WHIPFailures, 0u);
}

TEST_F(WHIPSession, SenderReportsMapRTPTimesToCaptureTimes) {
  ASSERT_NO_FATAL_FAILURE(Serve({{"options", "links"}, {"links", nlohmann::json::array()}}));
  auto client = NewClient(domain_);
  auto stream = Stream();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Media captured 300 ms before it is handed over, one message every 1/30 s.
  std::map<std::string, time::TimePoint> captured;
  core::Mutex mu;
  SessionThreads threads(cancel);
  threads.Run([&] { (void)client->Start(ctx, stream); });
  threads.Run([&, c = ctx] {
    std::uint32_t ts = 0;
    const auto start = time::Now();
    for (int i = 0; c.wait_for(33ms); ++i) {
      const auto capture = start + std::chrono::microseconds(33'333LL * i) - 300ms;
      const std::string payload = fmt::format("m{}", i);
      {
        core::MutexLock lock(mu);
        captured[payload] = capture;
      }
      const std::string json = fmt::format(
          R"([{{"header":{{"version":2,"payloadType":96,"sequenceNumber":{},"timestamp":{},"ssrc":1}},"payload":"{}"}}])",
          i, ts += 3000, Base64(payload));
      track_->OnTelemetry(types::NewEncodedTelemetryMessageAtTime(json, {{"mimetype", "rtp.v0"}}, capture, {},
                                                                  types::JSONPayloadCodec));
    }
  });
  auto sr = server_->Next("sr", kTestWait);
  ASSERT_TRUE(sr) << "a sender report arrives within the interval";
  // A packet received after the report, mapped through it.
  std::optional<nlohmann::json> rtp;
  for (int i = 0; i < 200 && !rtp; ++i) {
    auto p = server_->Next("rtp", kTestWait);
    ASSERT_TRUE(p);
    rtp = p;
  }
  threads.Stop();
  ASSERT_TRUE(rtp);
  const auto ts = (*rtp)["ts"].get<std::uint32_t>();
  const auto diff = static_cast<std::int32_t>(ts - (*sr)["rtp"].get<std::uint32_t>());
  const double mapped_ms = (*sr)["ntpUnixMs"].get<double>() + diff / 90.0;
  core::MutexLock lock(mu);
  const auto it = captured.find((*rtp)["payload"].get<std::string>());
  ASSERT_NE(it, captured.end());
  const double capture_ms =
      std::chrono::duration<double, std::milli>(it->second.time_since_epoch()).count();
  EXPECT_NEAR(mapped_ms, capture_ms, 40.0) << "the report's NTP and RTP times belong to the capture time";
  EXPECT_GT((*sr)["packets"].get<std::uint32_t>(), 0u);
  EXPECT_GT((*sr)["octets"].get<std::uint32_t>(), 0u);
}

TEST_F(WHIPSession, ServerDropIsAnUnexpectedDisconnection) {
  ASSERT_NO_FATAL_FAILURE(Serve({{"options", "204"}}));
  auto client = NewClient(domain_);
  auto stream = Stream();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> ended{false};
  std::optional<Status> result;
  SessionThreads threads(cancel);
  threads.Run([&] {
    result = client->Start(ctx, stream);
    ended = true;
  });
  threads.Run([&, c = ctx] { Feed(c); });
  ASSERT_TRUE(server_->Next("rtp", kTestWait));
  server_->Send({{"cmd", "drop"}});
  // The stack notices a peer that has gone by its keep-alive checks, in
  // about 50 s.
  ASSERT_TRUE(Eventually([&] { return ended.load(); }, 120s)) << "the session notices the server has gone";
  threads.Stop();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->error().is(ErrUnexpectedDisconnection)) << result->error().what();
  EXPECT_EQ(track_->Stats().WHIPFailures, 0u);
}

TEST_F(WHIPSession, RefusedSessionsFailAndCount) {
  struct Case {
    const char* post;
    const char* want;
  };
  const Case cases[] = {
      {"refuse", "WHIP HTTP response returned unexpected code 503 at endpoint "},
      {"200", "WHIP HTTP response returned unexpected code 200 at endpoint "},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(
        Serve({{"options", "links"}, {"links", {R"(<stun:127.0.0.1:9>; rel="ice-server")"}}, {"post", c.post}}));
    auto client = NewClient(domain_);
    auto stream = Stream();
    auto status = client->Start(Context::Background(), stream);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().what().find(c.want), std::string::npos) << status.error().what();
    EXPECT_NE(status.error().what().find("failed to establish session"), std::string::npos);
    EXPECT_EQ(track_->Stats().WHIPFailures, 1u);
    bool used = false;
    for (const auto& line : out_->lines()) {
      used |= line.find("using ICE servers for new session") != std::string::npos &&
              line.find("stun:127.0.0.1:9") != std::string::npos;
    }
    EXPECT_TRUE(used) << "the OPTIONS servers are used";
    EXPECT_EQ(out_->count("/whip/probe"), 0u) << "no probe after a useful OPTIONS";
    out_ = std::make_shared<logging::MemoryOutput>();
    log_ = logging::Nop().with_output(out_).with_level(logging::Severity::kTrace);
  }
}

TEST_F(WHIPSession, ASessionOnAnotherOriginIsRefusedAndNeverSentTheToken) {
  // Where the server's Location points: another origin, which records
  // whatever reaches it.
  auto elsewhere = testing::RestDouble::Start();
  ASSERT_TRUE(elsewhere) << elsewhere.error().what();
  const std::string foreign = (*elsewhere)->base_url() + "/steal";
  ASSERT_NO_FATAL_FAILURE(
      Serve({{"options", "links"}, {"links", {R"(<stun:127.0.0.1:9>; rel="ice-server")"}}, {"location", foreign}}));
  auto client = NewClient(domain_, {WithAuth(std::make_shared<FixedAuther>())});
  auto stream = Stream();
  // Bounded: a session that took the foreign resource would run on.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto status = client->Start(ctx, stream);
  cancel();
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().what().find("is not on the origin of the endpoint"), std::string::npos)
      << status.error().what();
  EXPECT_EQ(track_->Stats().WHIPFailures, 1u);
  // No PATCH and no DELETE, with or without the token, went to the other
  // origin.
  EXPECT_FALSE((*elsewhere)->WaitForRequests(1, 1s));
  EXPECT_TRUE((*elsewhere)->Requests().empty());
}

TEST_F(WHIPSession, FailedDiscoveryLogsOnceThroughTheSuppression) {
  auto stream = Stream();
  http::testing::TestServer refusing;
  refusing.server().Options(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  refusing.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });
  refusing.Start();
  auto refused = NewClient(refusing.url("/"));
  for (int i = 0; i < 3; ++i) {
    auto status = refused->Start(Context::Background(), stream);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().what(),
              "failed to get ICE servers: neither OPTIONS nor POST succeeded in getting ICE servers");
  }
  EXPECT_EQ(CountLines(*out_, "error", "bad response requesting ICE servers"), 1u);
  EXPECT_EQ(CountLines(*out_, "debug", "bad response requesting ICE servers"), 2u);
  EXPECT_EQ(CountLines(*out_, "warn", "failed to request ICE servers"), 1u);
  EXPECT_EQ(CountLines(*out_, "debug", "failed to request ICE servers"), 2u);
  EXPECT_EQ(track_->Stats().WHIPFailures, 3u);
}

TEST_F(WHIPSession, SelfSignedServerIsRefused) {
  auto cert = tarvo::testing::MakeTestCert();
  http::testing::TestServer tls(cert);
  std::atomic<int> requests{0};
  tls.server().Options(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 204;
  });
  tls.Start();
  auto client = NewClient(tls.url("/"));
  auto stream = Stream();
  // A trusted server would answer the first OPTIONS at once; the retries of
  // the refused ones are cut short.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  auto status = client->Start(ctx, stream);
  cancel();
  ASSERT_FALSE(status);
  EXPECT_EQ(requests.load(), 0) << "no request passes an unverified certificate";
}

}  // namespace
}  // namespace tarvo::kinds::whip_sender
