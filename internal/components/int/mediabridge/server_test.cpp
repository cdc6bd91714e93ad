// The HTTP API on 127.0.0.1, byte for byte: routes, handler chain order,
// CORS, token check and error answers, with a peer service that records what
// reaches it.
#include "internal/components/int/mediabridge/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/int/mediabridge/mediabridge_test_util.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/signaling/codec.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::mediabridge {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

// Stands in for the real peer service. An offer is recorded before the outcome is chosen, so a
// call that fails shows up in `offers` as well, and an empty `offers` proves that a request was
// stopped before it got here.
class RecordingService final : public WebRTCService {
 public:
  Result<std::string> AddPeer(const std::string& offer) override {
    const core::MutexLock lock(mu);
    offers.push_back(offer);
    if (!fail_with.empty()) {
      // The text goes in as an argument of "{}", not as the format itself, so braces inside it
      // would stay as they are.
      return Fail("{}", fail_with);
    }
    // A fixed answer, which the tests expect to find unchanged in the "answer" field of the
    // response.
    return std::string("ZW5jb2RlZC1hbnN3ZXI=");
  }
  webrtc::Configuration GetConfiguration() const override { return {}; }

  core::Mutex mu;
  std::vector<std::string> offers;
  // Empty means that AddPeer succeeds; otherwise it is the error text that AddPeer returns.
  std::string fail_with;
};

// Collects the values of a repeated header in the order they are stored, one entry for each header
// line, where get_header_value would give a single one. The result must hold a response, since it
// is dereferenced unchecked.
std::vector<std::string> Values(const httplib::Result& res, const std::string& name) {
  std::vector<std::string> out;
  const auto [begin, end] = res->headers.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    out.push_back(it->second);
  }
  return out;
}

// A TCP client on loopback from a source address of its choice, that sends
// exactly what it is given and reads what comes back.
class RawClient {
 public:
  RawClient(int port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  // The object owns the descriptor, which is why copying is deleted: a copy would close the same
  // number a second time.
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a connection that the server has already closed into an error
  // return. Without it SIGPIPE would end the whole test process. A short write counts as a failure
  // too.
  bool Send(std::string_view data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()); }

  // What arrives until the server closes the connection or `within` ends;
  // `closed` tells which.
  std::string ReadUntilClosed(std::chrono::milliseconds within, bool& closed) {
    // The end is fixed once, so a server that keeps sending small pieces cannot stretch the wait.
    const auto end = std::chrono::steady_clock::now() + within;
    std::string out;
    closed = false;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // The wait is at least 1 ms. A remainder of 0.4 ms is cut to 0 and would make the loop spin,
      // and a negative one, possible when the end passes between the loop's check and this line,
      // would make poll wait without limit.
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0) {
        continue;
      }
      char buf[4096];
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly close gives 0 and a reset gives -1; both count as closed, and what came before
      // is still returned.
      if (got <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // What arrives within `within`, without waiting for the close.
  std::string ReadFor(std::chrono::milliseconds within, std::size_t enough) {
    const auto end = std::chrono::steady_clock::now() + within;
    std::string out;
    // Stops as soon as `enough` bytes are there. The result can be longer than that, since one
    // recv takes up to 4096 bytes.
    while (out.size() < enough && std::chrono::steady_clock::now() < end) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // Slices of 20 ms bring the loop back to its deadline check, so the call overruns `within`
      // by little more than one slice.
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      char buf[4096];
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// "HTTP/1.1 " is 9 characters long, so the status sits at positions 9 to 11 and a usable response
// has at least 12. "HTTP/1.1 405 Method Not Allowed" gives 405; an empty response, as after a
// reset, gives 0, which no test expects as a status.
int StatusOf(const std::string& response) {
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) {
    return 0;
  }
  return std::stoi(response.substr(9, 3));
}

// Runs a real Server on a thread of its own, with a key set server beside it for the token check.
// A test calls Start first, since `key_`, `server_` and `client_` are null until then; TearDown
// stops whatever Start began.
class ServerTest : public ::testing::Test {
 protected:
  // Without a service of its own a test gets the recording one, whose `offers` it can then inspect
  // through `service_`.
  void Start(CorsOptions cors = {}, std::shared_ptr<WebRTCService> service = nullptr,
             std::optional<ICEServerConfig> ice = std::nullopt, HttpLimits limits = {}) {
    key_ = &keys_.AddKey("key-1");
    // Port 0 in Address lets the system choose a free port, so that tests running side by side do
    // not collide. The log level is trace, so that a check that something is not logged covers the
    // most detailed lines too.
    server_ = std::make_unique<Server>(
        ServerOptions{.JwksEndpoint = keys_.url(),
                      .ICEServers = std::move(ice),
                      .Gateway = "127.0.0.1:1",
                      .Address = "127.0.0.1:0",
                      .Cors = std::move(cors),
                      .Log = logging::Nop().with_output(lines_).with_level(logging::Severity::kTrace),
                      .Peers = nullptr,
                      .Service = service != nullptr ? service : service_,
                      .Limits = limits,
                      .PeerBounds = {}});
    // ListenAndServe occupies its thread until Close, so it cannot run on the test's own thread.
    serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
    // Port() is 0 until the server listens. The client below needs the real number, hence the wait
    // before it is made.
    ASSERT_TRUE(testing::Eventually([&] { return server_->Port() != 0; }, 10s));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }
  void TearDown() override {
    if (server_ != nullptr) {
      // Close comes before join, as the serving thread returns from ListenAndServe only once the
      // server is closed. A thread still joinable at its destruction would terminate the process.
      ASSERT_TRUE(server_->Close().has_value());
      serving_.join();
    }
  }
  // Signs a new token at each call, with the key that Start registered, so it cannot be used
  // before Start.
  httplib::Headers Token() { return {{"Authorization", "Bearer " + key_->Sign(GoodClaims())}}; }

  // Declared before `server_` and therefore destroyed after it: the key set stays reachable for as
  // long as the server exists.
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
  // The space after the colon is part of the contract: with it the body has 16 bytes, while a
  // compact JSON writer would give 15.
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
  // The paths are near misses of real routes: a trailing slash, a deeper path, a longer name and
  // another letter case. They are sent with a good token, so that the 404 can come from nothing
  // but the path.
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
  // No token is sent. If the token check ran first, the answer would be 401 instead of 405.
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
  // The issuer is the one claim changed, and the token is signed with the registered key. Its
  // signature is therefore valid, and the refusal has to come from the check of the claims.
  claims["iss"] = "https://someone.else/";
  const std::string bad = key_->Sign(claims);
  for (const httplib::Headers& headers : {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer " + bad}}}) {
    auto res = client_->Post("/sdp", headers, R"({"sdp":"x"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, R"({"message":"Failed to validate JWT."})");
    // The message alone, 37 bytes, without the newline that ends the plain text errors.
    EXPECT_EQ(res->body.size(), 37u);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto configs = client_->Get("/sdp/configs", headers);
    ASSERT_TRUE(configs);
    EXPECT_EQ(configs->status, 401);
  }
  EXPECT_TRUE(service_->offers.empty());
  // Two sets of headers, each used for a POST and a GET, make four refusals, and each one leaves
  // its line in the log.
  EXPECT_GE(lines_->count("Encountered error while validating JWT"), 4u);
  EXPECT_EQ(lines_->count(bad), 0u);
  // The part after the last dot is the signature. Looking for it alone also catches a log line
  // that holds a cut or split token, which the search for the whole token would miss.
  EXPECT_EQ(lines_->count(bad.substr(bad.rfind('.') + 1)), 0u);
}

TEST_F(ServerTest, ARefusedRequestIsAnsweredAndClosedWithoutItsBodyBeingRead) {
  Start();
  const std::string good = "Authorization: Bearer " + key_->Sign(GoodClaims()) + "\r\n";
  const std::string bad = "Authorization: Bearer x.y.z\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  // Each request announces a body far beyond what an offer needs and sends
  // none of it: an answer can only come from a server that does not wait
  // for the body.
  const std::string gib = "Content-Length: 1073741824\r\n";
  // The expected codes pin down the order of the checks. An unknown path gives 404 without a
  // token, a wrong method 405 even with a good one, and the length rules (411 and 413) apply after
  // the token has passed. The folded header carries no token and still gets 400, so malformed
  // headers are refused ahead of the token check.
  const std::vector<Case> cases = {
      {"no token", "POST /sdp HTTP/1.1\r\nHost: x\r\n" + gib + "\r\n", 401},
      {"bad token", "POST /sdp HTTP/1.1\r\nHost: x\r\n" + bad + gib + "\r\n", 401},
      {"chunked without a token", "POST /sdp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 401},
      {"good token, too large", "POST /sdp HTTP/1.1\r\nHost: x\r\n" + good + gib + "\r\n", 413},
      {"good token, chunked", "POST /sdp HTTP/1.1\r\nHost: x\r\n" + good + "Transfer-Encoding: chunked\r\n\r\n", 411},
      {"wrong method", "GET /sdp HTTP/1.1\r\nHost: x\r\n" + good + gib + "\r\n", 405},
      {"unknown path", "POST /upload HTTP/1.1\r\nHost: x\r\n" + gib + "\r\n", 404},
      {"two lengths", "POST /sdp HTTP/1.1\r\nHost: x\r\n" + good + "Content-Length: 4\r\nContent-Length: 5\r\n\r\n", 400},
      {"folded header", "POST /sdp HTTP/1.1\r\nHost: x\r\n continued\r\n" + gib + "\r\n", 400},
  };
  for (const auto& c : cases) {
    // A new connection for every case, because the server is expected to close it after the
    // refusal.
    RawClient client(server_->Port());
    ASSERT_TRUE(client.connected()) << c.name;
    ASSERT_TRUE(client.Send(c.head)) << c.name;
    bool closed = false;
    const std::string response = client.ReadUntilClosed(3s, closed);
    EXPECT_EQ(StatusOf(response), c.status) << c.name << ": " << response;
    EXPECT_TRUE(closed) << c.name;
    // cpp-httplib can report an exception thrown by a handler in a header whose name starts with
    // this word. Its absence shows that the refusal was a deliberate answer.
    EXPECT_EQ(response.find("EXCEPTION"), std::string::npos) << c.name;
  }
  // This covers the cases with a good token too: a refused length keeps the offer from the
  // service.
  EXPECT_TRUE(service_->offers.empty());
}

TEST_F(ServerTest, AnAcceptedOfferIsReadWholeAfterAContinueOrInPieces) {
  Start();
  const std::string body = R"({"sdp":"b2ZmZXI="})";
  // The head stops short of its blank line. The first block adds an Expect header before ending
  // it, the second ends it at once.
  const std::string head = "POST /sdp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_->Sign(GoodClaims()) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n";
  {
    // A client that waits for the go-ahead before it sends its body.
    RawClient client(server_->Port());
    ASSERT_TRUE(client.Send(head + "Expect: 100-continue\r\n\r\n"));
    // The interim answer is exactly 25 bytes long: 21 for the status line and 4 for the two line
    // ends. Asking for 25 lets the read return as soon as it is complete, instead of using up the
    // 3 s.
    const std::string go = client.ReadFor(3s, 25);
    EXPECT_EQ(go, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.Send(body));
    bool closed = false;
    const std::string response = client.ReadUntilClosed(3s, closed);
    EXPECT_EQ(StatusOf(response), 200) << response;
    EXPECT_TRUE(response.ends_with("{\n  \"answer\": \"ZW5jb2RlZC1hbnN3ZXI=\"\n}")) << response;
  }
  {
    // The body in pieces, the first together with the head.
    RawClient client(server_->Port());
    // The body has 18 bytes: 5 travel with the head and the other 13 follow. A server that took
    // the first read for the whole body would see broken JSON and answer 400.
    ASSERT_TRUE(client.Send(head + "\r\n" + body.substr(0, 5)));
    // The pause keeps the two sends from reaching the server as one read.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client.Send(body.substr(5)));
    bool closed = false;
    EXPECT_EQ(StatusOf(client.ReadUntilClosed(3s, closed)), 200);
  }
  // Two equal entries: each connection delivered its offer whole and exactly once.
  EXPECT_EQ(service_->offers, (std::vector<std::string>{"b2ZmZXI=", "b2ZmZXI="}));
}

TEST_F(ServerTest, SlowClientsAreCutAtTheRequestDeadlineAndDoNotStopHealth) {
  Start({}, nullptr, std::nullopt,
        HttpLimits{.RequestTimeout = 1s, .MaxConnectionsPerClient = 4, .MaxConnections = 64});
  // More slow clients than any worker pool of this machine would hold,
  // from an address of their own, each dripping a request line.
  constexpr int kSlow = 48;
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(server_->Port(), "127.0.0.2"));
    ASSERT_TRUE(slow.back()->connected());
  }
  // The ones beyond the bound have their refusal before anything is sent.
  std::this_thread::sleep_for(200ms);
  // Shared between this thread and the dripping one, hence atomic.
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    const std::string line = "POST /sdp HTTP/1.1\r\nContent-Length: 10\r\n";
    // The line has 40 characters, so 40 rounds send each of them once, one every 100 ms. That
    // takes about 4 s, well past the 1 s deadline, and the blank line that would end the head is
    // not part of it, so the request never becomes complete.
    for (std::size_t i = 0; i < 40 && dripping.load(); ++i) {
      for (auto& c : slow) {
        (void)c->Send(line.substr(i % line.size(), 1));
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  httplib::Client health("127.0.0.1", server_->Port());
  // Short limits, so that a health answer held up by the slow clients fails the test within
  // seconds.
  health.set_connection_timeout(2, 0);
  health.set_read_timeout(2, 0);
  for (int i = 0; i < 5; ++i) {
    auto res = health.Get("/health");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
  int timed_out = 0;
  int busy = 0;
  // Reads while the other thread may still be sending on the same sockets. The two directions of a
  // TCP connection are independent, so neither disturbs the other.
  for (auto& c : slow) {
    bool closed = false;
    const int status = StatusOf(c->ReadUntilClosed(3s, closed));
    EXPECT_TRUE(closed);
    timed_out += status == 408 ? 1 : 0;
    busy += status == 503 ? 1 : 0;
  }
  // Cleared before the join, so that the thread leaves its loop at the next round instead of
  // finishing all 40.
  dripping.store(false);
  drip.join();
  // The clients beyond the bound were refused at once; those within it were
  // cut at the deadline while still dripping (with a 408, or reset when
  // their next byte came after the close).
  EXPECT_GE(busy, kSlow - 4);
  EXPECT_LE(timed_out, 4);
}

TEST_F(ServerTest, TheConnectionsOfOneClientAreBounded) {
  Start({}, nullptr, std::nullopt, HttpLimits{.MaxConnectionsPerClient = 3, .MaxConnections = 64});
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->Port(), "127.0.0.3"));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Let the server take all three in before the fourth comes.
  std::this_thread::sleep_for(200ms);
  {
    // Sends nothing and still expects 503, which shows that the bound is applied to the
    // connection, before any request is read.
    RawClient extra(server_->Port(), "127.0.0.3");
    bool closed = false;
    const std::string response = extra.ReadUntilClosed(3s, closed);
    EXPECT_EQ(StatusOf(response), 503) << response;
    EXPECT_TRUE(closed);
  }
  {
    // Another client is served meanwhile.
    RawClient other(server_->Port(), "127.0.0.4");
    ASSERT_TRUE(other.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(StatusOf(other.ReadUntilClosed(3s, closed)), 200);
  }
  // Once one of the three has gone, the client may connect again.
  idle.pop_back();
  // The server notices the closed connection in its own time, so an attempt that is still refused
  // with 503 counts as "not yet" and is repeated with a new connection.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        RawClient again(server_->Port(), "127.0.0.3");
        (void)again.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        bool closed = false;
        return StatusOf(again.ReadUntilClosed(2s, closed)) == 200;
      },
      10s));
}

TEST_F(ServerTest, PostSDPAnswersWithTheIndentedAnswerOrThePlainTextError) {
  Start();
  // The unknown field "extra" must not make the request fail, and the service sees the value of
  // "sdp" alone.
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
  // Set after the good request. The first three bodies below fail while being decoded and never
  // meet this error; "{}" decodes, reaches the service and gets this text with a newline added.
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
  // Built by hand, because the test needs the OPTIONS method together with headers that it
  // replaces between the three requests.
  httplib::Request req;
  req.method = "OPTIONS";
  req.path = "/sdp";
  req.headers = {{"Origin", "https://viewer.example"},
                 {"Access-Control-Request-Method", "POST"},
                 {"Access-Control-Request-Headers", "authorization,content-type"}};
  auto res = client_->send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  // Three separate Vary headers in this order, not one joined by commas.
  EXPECT_EQ(Values(res, "Vary"),
            (std::vector<std::string>{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}));
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  // The answer names the requested method alone, not a list of all that the server knows.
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
  // Neither the preflights nor the 405 got as far as the token check, which would have fetched the
  // keys.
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
  // The answer repeats the origin as the request spelled it, not as it is configured, since a
  // browser compares the header with its own origin exactly.
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "https://viewer.EXAMPLE");
  EXPECT_EQ(Values(allowed, "Vary"), std::vector<std::string>{"Origin"});

  // Headers is a multimap, so adding a second Origin to the old set would send both; the set is
  // started afresh.
  headers = Token();
  headers.emplace("Origin", "https://elsewhere.example");
  auto other = client_->Get("/sdp/configs", headers);
  ASSERT_TRUE(other);
  // A foreign origin is not refused by the server. It gets the normal answer without the allow
  // header, and the browser then withholds it from the page.
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(other->body, "{}");
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));
}

// Calls the Cors wrapper directly, without a server, which is why it does not use the fixture.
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
    // The wrapped handler sets this status, so it shows that the request was passed on whether or
    // not the origin was allowed.
    EXPECT_EQ(res.status, 200);
  }
}

TEST_F(ServerTest, TheConfigurationIsEmptyWithoutICEServersAndListsThreeWithThem) {
  webrtc::UseLoopbackOnlyForTests(true);
  // Uses the real service in place of the recording one, because the list of servers is built from
  // the ICE settings given to it.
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
  // ordered_json keeps the keys in the order of the text, so dumping with an indent of 2 must give
  // back the same bytes. The plain json type would sort them and put "credential" before "urls".
  const auto doc = nlohmann::ordered_json::parse(res->body);
  EXPECT_EQ(res->body, doc.dump(2));
  EXPECT_EQ(doc, nlohmann::ordered_json::parse(R"({"iceServers": [
      {"urls": ["stun:127.0.0.1:3478"]},
      {"urls": ["turn:127.0.0.1:3478?transport=udp"], "username": "u1", "credential": "p1"},
      {"urls": ["turn:127.0.0.1:3478?transport=tcp"], "username": "u2", "credential": "p2"}]})"));
  // Without servers the key is left out altogether, rather than written with an empty list.
  EXPECT_EQ(ConfigurationJSON({}), "{}");
}

TEST_F(ServerTest, AConfigurationThatCannotBeWrittenAsJSONIsAServerError) {
  // The bytes 0xff and 0xfe cannot occur in valid UTF-8, and nlohmann::json refuses to write such
  // a string. That makes the step after a successful token check fail.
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
  // In a raw literal \r\n stays as backslash escapes, which the JSON decoder turns into real line
  // ends. The first body is thus valid JSON with plain SDP where base64 is due; the second gives
  // an empty offer.
  for (const char* body : {R"({"sdp":"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"})", "{}"}) {
    auto res = client_->Post("/sdp", Token(), body, "application/json");
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_TRUE(res->body.ends_with("\n")) << body;
    // The exact wording belongs to the decoder, so the test asks just for some text besides the
    // final newline.
    EXPECT_GT(res->body.size(), 1u) << body;
  }
  // The peers made for the refused offers were closed again.
  EXPECT_EQ(OpenPeers(*peers), 0u);
}

// A complete offer of a local peer with one data channel; the peer is kept,
// so that the gateway's answers are never taken and its peers never connect.
struct LocalOfferer {
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::string offer;

  static LocalOfferer Make() {
    LocalOfferer made;
    auto pc = webrtc::PeerConnection::New({}, logging::Nop());
    // EXPECT is used because ASSERT needs a function returning void. On a failure the caller gets
    // an empty offer and stops there.
    EXPECT_TRUE(pc.has_value());
    if (!pc) {
      return made;
    }
    made.pc = *pc;
    // The data channel gives the offer something to negotiate; without it the description would
    // have no media section.
    EXPECT_TRUE(made.pc->CreateDataChannel("topics", {}).has_value());
    auto offer = made.pc->CreateOffer();
    EXPECT_TRUE(offer.has_value());
    EXPECT_TRUE(made.pc->SetLocalDescription(*offer).has_value());
    EXPECT_TRUE(made.pc->WaitGatheringComplete(Context::Background(), 20s).has_value());
    // Read again after gathering instead of using `offer`, because the candidates found in the
    // meantime are in the local description and not in the earlier copy.
    auto encoded = signaling::Encode(*made.pc->LocalDescription());
    EXPECT_TRUE(encoded.has_value());
    made.offer = encoded.value_or("");
    return made;
  }
};

// The deadlines run on the manual clock: each round's two peers end once the
// clock passes the deadline both of them armed when they were made.
TEST_F(ServerTest, PeersThatNeverConnectEndAtTheirDeadlineAndTheirNumberIsBounded) {
  webrtc::UseLoopbackOnlyForTests(true);
  // Installed before the service and its peers exist, so that their deadlines are armed on this
  // clock and not on real time.
  core::ScopedManualClock clock;
  auto peers = NewPeerSet();
  Start({}, NewWebRTCService(logging::Nop(), std::make_shared<GrpcService>(logging::Nop(), "127.0.0.1:1"),
                             std::nullopt, peers, PeerLimits{.ConnectTimeout = 2s, .MaxPeers = 2}));
  const auto offerer = LocalOfferer::Make();
  ASSERT_FALSE(offerer.offer.empty());
  const std::string body = nlohmann::json{{"sdp", offerer.offer}}.dump();
  auto post = [&] { return client_->Post("/sdp", Token(), body, "application/json"); };
  // The deadline of a peer made now.
  const auto deadline = [&] { return clock.steady_now() + 2s; };
  // One round first: the stack's process-wide threads and caches.
  const auto first = deadline();
  ASSERT_TRUE(post());
  // The clock may move only after the peer has armed its deadline. Advanced too early, it would
  // have the peer count its 2 s from the later time, and the peer would outlive the round.
  ASSERT_TRUE(clock.WaitForArmed(first));
  clock.Advance(2s);
  ASSERT_TRUE(testing::Eventually([&] { return OpenPeers(*peers) == 0; }, 20s));
  // Measured after the warm-up round, so that what the stack creates once and keeps is not counted
  // as a leak.
  const auto baseline = testing::ProcessResources::Now();
  for (int round = 0; round < 3; ++round) {
    // Taken before the two posts. The manual clock stands still during them, so both peers get
    // this same deadline.
    const auto due = deadline();
    for (int i = 0; i < 2; ++i) {
      auto res = post();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200) << res->body;
    }
    EXPECT_EQ(OpenPeers(*peers), 2u);
    // Two peers are open and MaxPeers is 2, so the third offer is turned away, although it is as
    // valid as the others.
    auto refused = post();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_NE(refused->body.find("too many peers"), std::string::npos) << refused->body;
    // Neither browser ever connected: both peers end at their deadline.
    ASSERT_TRUE(clock.WaitForArmed(due)) << round;
    clock.Advance(2s);
    // The clock is manual, but closing the peers takes real time on other threads, hence the wait
    // of up to 20 s. The count must be back at 0 before the next round, or its posts would be
    // refused.
    EXPECT_TRUE(testing::Eventually([&] { return OpenPeers(*peers) == 0; }, 20s)) << round;
  }
  // By now the three rounds have made and ended six peers; threads or descriptors left behind by
  // them would show here.
  EXPECT_TRUE(testing::BackToBaseline(baseline));
}

}  // namespace
}  // namespace tarvo::kinds::mediabridge
