// The HTTP API on 127.0.0.1, byte for byte: routes, handler chain order,
// CORS, token check and error answers, with a peer service that records what
// reaches it.
#include "internal/components/int/mediabridge/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "corelib-shared/logging/memory_output.h"
#include "internal/components/int/mediabridge/mediabridge_test_util.h"
#include "internal/webrtc/peer_connection.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::mediabridge {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

class RecordingService final : public WebRTCService {
 public:
  Result<std::string> AddPeer(const std::string& offer) override {
    const std::lock_guard lock(mu);
    offers.push_back(offer);
    if (!fail_with.empty()) {
      return Fail("{}", fail_with);
    }
    return std::string("ZW5jb2RlZC1hbnN3ZXI=");
  }
  webrtc::Configuration GetConfiguration() const override { return {}; }

  std::mutex mu;
  std::vector<std::string> offers;
  std::string fail_with;
};

std::vector<std::string> Values(const httplib::Result& res, const std::string& name) {
  std::vector<std::string> out;
  const auto [begin, end] = res->headers.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    out.push_back(it->second);
  }
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(CorsOptions cors = {}, std::shared_ptr<WebRTCService> service = nullptr,
             std::optional<ICEServerConfig> ice = std::nullopt) {
    key_ = &keys_.AddKey("key-1");
    server_ = std::make_unique<Server>(
        ServerOptions{.JwksEndpoint = keys_.url(),
                      .ICEServers = std::move(ice),
                      .Gateway = "127.0.0.1:1",
                      .Address = "127.0.0.1:0",
                      .Cors = std::move(cors),
                      .Log = logging::Nop().with_output(lines_).with_level(logging::Severity::kTrace),
                      .Peers = nullptr,
                      .Service = service != nullptr ? service : service_});
    serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
    ASSERT_TRUE(testing::Eventually([&] { return server_->Port() != 0; }, 10s));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }
  void TearDown() override {
    if (server_ != nullptr) {
      ASSERT_TRUE(server_->Close().has_value());
      serving_.join();
    }
  }
  httplib::Headers Token() { return {{"Authorization", "Bearer " + key_->Sign(GoodClaims())}}; }

  KeySetServer keys_;
  const testing::TestSigningKey* key_ = nullptr;
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>();
  std::shared_ptr<logging::MemoryOutput> lines_ = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServerTest, HealthAnswersWithoutATokenAndOnlyToGet) {
  Start();
  auto res = client_->Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"status": "UP"})");
  EXPECT_EQ(res->body.size(), 16u);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  auto post = client_->Post("/health", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->body, "Method Not Allowed\n");
  EXPECT_EQ(post->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(post->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(ServerTest, EveryOtherPathIsNotFound) {
  Start();
  for (const char* path : {"/", "/sdp/", "/sdp/configs/x", "/healthz", "/SDP"}) {
    auto res = client_->Get(path, Token());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
  }
  EXPECT_TRUE(service_->offers.empty());
}

TEST_F(ServerTest, TheMethodFilterComesBeforeTheTokenCheck) {
  Start();
  auto get = client_->Get("/sdp");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "Method Not Allowed\n");
  auto post = client_->Post("/sdp/configs", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  // Neither request fetched the key set.
  EXPECT_EQ(keys_.fetches(), 0);
}

TEST_F(ServerTest, AMissingOrBadTokenGetsTheJSONMessageAndIsNeverLogged) {
  Start();
  auto claims = GoodClaims();
  claims["iss"] = "https://someone.else/";
  const std::string bad = key_->Sign(claims);
  for (const httplib::Headers& headers : {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer " + bad}}}) {
    auto res = client_->Post("/sdp", headers, R"({"sdp":"x"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, R"({"message":"Failed to validate JWT."})");
    EXPECT_EQ(res->body.size(), 37u);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto configs = client_->Get("/sdp/configs", headers);
    ASSERT_TRUE(configs);
    EXPECT_EQ(configs->status, 401);
  }
  EXPECT_TRUE(service_->offers.empty());
  EXPECT_GE(lines_->count("Encountered error while validating JWT"), 4u);
  EXPECT_EQ(lines_->count(bad), 0u);
  EXPECT_EQ(lines_->count(bad.substr(bad.rfind('.') + 1)), 0u);
}

TEST_F(ServerTest, PostSDPAnswersWithTheIndentedAnswerOrThePlainTextError) {
  Start();
  auto res = client_->Post("/sdp", Token(), R"({"sdp":"b2ZmZXI=","extra":1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\n  \"answer\": \"ZW5jb2RlZC1hbnN3ZXI=\"\n}");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(service_->offers, std::vector<std::string>{"b2ZmZXI="});

  struct BodyCase {
    std::string body;
    int status;
    std::string answer;
  };
  service_->fail_with = "illegal base64 data at input byte 4";
  for (const auto& c : std::vector<BodyCase>{{"not json", 400, "failed to decode request body\n"},
                                             {"[1,2]", 400, "failed to decode request body\n"},
                                             {R"({"sdp":5})", 400, "failed to decode request body\n"},
                                             {"{}", 400, "illegal base64 data at input byte 4\n"}}) {
    auto failed = client_->Post("/sdp", Token(), c.body, "application/json");
    ASSERT_TRUE(failed) << c.body;
    EXPECT_EQ(failed->status, c.status) << c.body;
    EXPECT_EQ(failed->body, c.answer) << c.body;
    EXPECT_EQ(failed->get_header_value("X-Content-Type-Options"), "nosniff") << c.body;
    EXPECT_EQ(failed->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.body;
  }
  // The empty object reached the service with an empty offer.
  EXPECT_EQ(service_->offers.back(), "");
}

TEST_F(ServerTest, APreflightIsAnsweredBeforeTheMethodFilterAndTheTokenCheck) {
  Start();
  httplib::Request req;
  req.method = "OPTIONS";
  req.path = "/sdp";
  req.headers = {{"Origin", "https://viewer.example"},
                 {"Access-Control-Request-Method", "POST"},
                 {"Access-Control-Request-Headers", "authorization,content-type"}};
  auto res = client_->send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(Values(res, "Vary"),
            (std::vector<std::string>{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}));
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "authorization,content-type");
  EXPECT_EQ(res->get_header_value("Access-Control-Max-Age"), "86400");
  EXPECT_TRUE(res->body.empty());

  // A requested header outside the allowed ones: still 204 and the three
  // Vary headers, no allow headers.
  req.headers = {{"Origin", "https://viewer.example"},
                 {"Access-Control-Request-Method", "POST"},
                 {"Access-Control-Request-Headers", "x-secret"}};
  auto refused = client_->send(req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 204);
  EXPECT_EQ(Values(refused, "Vary").size(), 3u);
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));

  // Without the requested method it is no preflight: the method filter answers.
  req.headers = {{"Origin", "https://viewer.example"}};
  auto plain = client_->send(req);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 405);
  EXPECT_EQ(plain->body, "Method Not Allowed\n");
  EXPECT_EQ(keys_.fetches(), 0);
  EXPECT_TRUE(service_->offers.empty());
}

TEST_F(ServerTest, AnOriginIsComparedWithoutCaseAndOthersAreServedWithoutAllowHeaders) {
  Start(CorsOptions{.AllowedOrigin = "https://Viewer.example", .MaxAge = 600});
  httplib::Headers headers = Token();
  headers.emplace("Origin", "https://viewer.EXAMPLE");
  auto allowed = client_->Get("/sdp/configs", headers);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "https://viewer.EXAMPLE");
  EXPECT_EQ(Values(allowed, "Vary"), std::vector<std::string>{"Origin"});

  headers = Token();
  headers.emplace("Origin", "https://elsewhere.example");
  auto other = client_->Get("/sdp/configs", headers);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(other->body, "{}");
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));
}

TEST(CorsOriginTest, AWildcardAllowsOriginsWithItsBeginningAndEnd) {
  struct Case {
    std::string allowed;
    std::string origin;
    bool passes;
  };
  for (const auto& c : std::vector<Case>{{"https://*.example", "https://a.example", true},
                                         {"https://*.example", "HTTPS://B.EXAMPLE", true},
                                         {"https://*.example", "http://a.example", false},
                                         {"https://*.example", "https://a.example.org", false},
                                         {"https://a.example", "https://a.example", true},
                                         {"https://a.example", "https://b.example", false},
                                         {"*", "null", true}}) {
    Handler next = [](const httplib::Request&, httplib::Response& res) { res.status = 200; };
    Handler cors = Cors(CorsOptions{.AllowedOrigin = c.allowed, .MaxAge = 0})(next);
    httplib::Request req;
    req.method = "GET";
    req.headers = {{"Origin", c.origin}};
    httplib::Response res;
    cors(req, res);
    EXPECT_EQ(res.has_header("Access-Control-Allow-Origin"), c.passes) << c.allowed << " " << c.origin;
    EXPECT_EQ(res.status, 200);
  }
}

TEST_F(ServerTest, TheConfigurationIsEmptyWithoutICEServersAndListsThreeWithThem) {
  webrtc::UseLoopbackOnlyForTests(true);
  Start({}, NewWebRTCService(logging::Nop(), std::make_shared<GrpcService>(logging::Nop(), "127.0.0.1:1"),
                             ICEServerConfig{.URLSTUN = "stun:127.0.0.1:3478",
                                             .URLUDP = "turn:127.0.0.1:3478?transport=udp",
                                             .URLTCP = "turn:127.0.0.1:3478?transport=tcp",
                                             .UsernameUDP = "u1",
                                             .UsernameTCP = "u2",
                                             .CredentialUDP = "p1",
                                             .CredentialTCP = "p2"},
                             NewPeerSet()));
  auto res = client_->Get("/sdp/configs", Token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const auto doc = nlohmann::ordered_json::parse(res->body);
  EXPECT_EQ(res->body, doc.dump(2));
  EXPECT_EQ(doc, nlohmann::ordered_json::parse(R"({"iceServers": [
      {"urls": ["stun:127.0.0.1:3478"]},
      {"urls": ["turn:127.0.0.1:3478?transport=udp"], "username": "u1", "credential": "p1"},
      {"urls": ["turn:127.0.0.1:3478?transport=tcp"], "username": "u2", "credential": "p2"}]})"));
  EXPECT_EQ(ConfigurationJSON({}), "{}");
}

TEST_F(ServerTest, AConfigurationThatCannotBeWrittenAsJSONIsAServerError) {
  Start({}, NewWebRTCService(logging::Nop(), std::make_shared<GrpcService>(logging::Nop(), "127.0.0.1:1"),
                             ICEServerConfig{.URLSTUN = "stun:\xff\xfe",
                                             .URLUDP = {},
                                             .URLTCP = {},
                                             .UsernameUDP = {},
                                             .UsernameTCP = {},
                                             .CredentialUDP = {},
                                             .CredentialTCP = {}},
                             NewPeerSet()));
  auto res = client_->Get("/sdp/configs", Token());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "failed to marshal SDP request into JSON\n");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(ServerTest, AnOfferThatIsNotBase64IsRefusedWithTheDecodingError) {
  webrtc::UseLoopbackOnlyForTests(true);
  auto peers = NewPeerSet();
  Start({}, NewWebRTCService(logging::Nop(), std::make_shared<GrpcService>(logging::Nop(), "127.0.0.1:1"), std::nullopt,
                             peers));
  for (const char* body : {R"({"sdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"})", "{}"}) {
    auto res = client_->Post("/sdp", Token(), body, "application/json");
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_TRUE(res->body.ends_with("\n")) << body;
    EXPECT_GT(res->body.size(), 1u) << body;
  }
  // The peers made for the refused offers were closed again.
  EXPECT_EQ(OpenPeers(*peers), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::mediabridge
