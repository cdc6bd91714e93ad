// The robot HTTPS client against loopback HTTPS servers of the robot double's
// root, inside a network namespace of the test's own (the robot's port 443).
#include "internal/spot/client/http/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_https.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::InPrivateNetwork;
using tarvo::testing::RobotDouble;
using tarvo::testing::RobotHttps;

// Covers both kinds of path, each with and without a port in the robot URL, and IPv6 hosts, whose
// own colons must not be taken for the start of a port.
TEST(RobotURL, APortInThePathReplacesTheRobotsPort) {
  struct Case {
    const char* robot;
    const char* path;
    const char* want;
  };
  for (const Case& c : {
           Case{"https://10.0.0.3:443", ":31102/h264.sdp", "https://10.0.0.3:31102/h264.sdp"},
           Case{"https://10.0.0.3:443", "/api/v1/status", "https://10.0.0.3/api/v1/status"},
           Case{"https://10.0.0.3", "/api/v1/status", "https://10.0.0.3/api/v1/status"},
           Case{"https://10.0.0.3", ":31102/h264.sdp", "https://10.0.0.3:31102/h264.sdp"},
           Case{"https://robot.local:8443", "/x?y=1", "https://robot.local/x?y=1"},
           Case{"https://[fd00::3]", "/x", "https://[fd00::3]/x"},
           Case{"https://[fd00::3]:443", "/x", "https://[fd00::3]/x"},
       }) {
    EXPECT_EQ(RobotURL(c.robot, c.path), c.want) << c.robot << " + " << c.path;
  }
}

// Reads one request from a plain TCP listener on 127.0.0.1, answers 200
// with an empty body and gives the request's bytes.
std::string OneRawRequest(int listener) {
  // Blocks until someone connects, so the caller must make sure that a connection comes, even when
  // its own request fails.
  const int conn = ::accept(listener, nullptr, nullptr);
  if (conn < 0) {
    return "";
  }
  std::string got;
  char buf[4096];
  // Up to the end of the headers, then the body of its Content-Length.
  while (true) {
    // Zero means that the peer closed and a negative value is an error; either way the bytes read
    // so far are returned.
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = got.find("\r\n\r\n");
    const std::size_t length_at = got.find("Content-Length: ");
    // TCP may deliver the request in parts, so the check runs again after each read. The 4 is the
    // length of the blank-line marker and the 16 that of "Content-Length: ". For the body null the
    // buffer must reach end + 4 + 4 bytes.
    if (end != std::string::npos && length_at != std::string::npos &&
        got.size() >= end + 4 + std::stoul(got.substr(length_at + 16))) {
      break;
    }
  }
  // A length of zero and Connection: close let the client finish at once, without waiting for a
  // body.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(conn);
  return got;
}

// Looks at the raw bytes on a plain socket, because the HTTPS test server does not read the body
// of a GET.
TEST(RobotHttp, GetSendsTheJsonNullAsItsBody) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  // The port stays zero from the initializer, so the kernel picks a free one, and getsockname
  // below writes it back into addr.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Plain HTTP, so the bytes can be read; the port goes in the path.
  auto client = NewHttpClient([] { return std::string("tok"); }, "http://127.0.0.1", logging::Nop(), "");
  const std::string path = ":" + std::to_string(ntohs(addr.sin_port)) + "/status";
  // Get blocks until it is answered, so the server side needs a thread of its own.
  auto request = std::async(std::launch::async, [&] { return OneRawRequest(listener); });
  auto answer = client->Get(Context::Background(), path, nullptr);
  // Not an ASSERT: returning here would wait in the future's destructor while the other thread
  // still sits in accept.
  EXPECT_TRUE(answer.has_value()) << answer.error().what();
  // If Get failed before connecting, request.get() would wait for ever. The short connection makes
  // accept return, recv then sees the close, and the result is an empty string.
  if (!answer) {
    // Unblock the listener's accept.
    const int poke = ::socket(AF_INET, SOCK_STREAM, 0);
    (void)::connect(poke, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(poke);
  }
  const std::string got = request.get();
  ::close(listener);
  EXPECT_TRUE(got.starts_with("GET /status HTTP/1.1\r\n")) << got;
  EXPECT_NE(got.find("Authorization: Bearer tok\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: application/json\r\n"), std::string::npos) << got;
  // The body starts straight after the blank line and ends the request, so exactly the four
  // characters null were sent.
  EXPECT_TRUE(got.ends_with("\r\n\r\nnull")) << got;
}

// What a server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string content_length;
  // The server reads no body of a GET (GetSendsTheJsonNullAsItsBody checks
  // that one on the wire).
  std::string body;
};

// Starts a robot double and an HTTPS server on port 443 with a few fixed answers, and a client
// that trusts the double's root. Outside the private network SetUp stops early and the pointers
// stay null, so each case has to test outside_ before it uses them.
class RobotHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetwork()) {
      outside_ = true;
      return;
    }
    auto robot = RobotDouble::Start();
    ASSERT_TRUE(robot.has_value()) << robot.error().what();
    robot_ = std::move(*robot);
    log_out_ = std::make_shared<logging::MemoryOutput>();
    // Logging at trace level captures the finest lines too, which gives the search for the token
    // in the log its worth.
    log_ = logging::Root().with_output(log_out_).with_level(logging::Severity::kTrace);
    https_ = std::make_unique<RobotHttps>(robot_->IssueServerCertificate({"robot.example"}), 443);
    Record(*https_, "/status", "{\"ok\":true}", 200);
    Record(*https_, "/empty", "", 204);
    Record(*https_, "/broken", "it broke", 500);
    // Registered directly and not through Record, so a request for /moved leaves no entry in
    // seen_.
    https_->server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/status", 302);
    });
    ASSERT_TRUE(https_->Start());
    // The callback reads the token under the lock at each request, so SetToken takes effect
    // without a new client. The port 443 is dropped by RobotURL, and https uses it by default.
    client_ = NewHttpClient([this] { return Token(); }, "https://127.0.0.1:443", log_, robot_->root_pem());
  }

  void Record(RobotHttps& server, const std::string& path, std::string answer, int code) {
    // The handler outlives this call, so it keeps its own copies of answer and code. It runs on
    // the server's threads, which is why seen_ is guarded by mu_.
    auto handler = [this, answer, code](const httplib::Request& req, httplib::Response& res) {
      {
        const core::MutexLock lock(mu_);
        seen_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type"), req.get_header_value("Content-Length"), req.body});
      }
      res.status = code;
      // Without content no Content-Type is set either, as suits the 204 answer of /empty.
      if (!answer.empty()) {
        res.set_content(answer, "application/json");
      }
    };
    server.server().Get(path, handler);
    server.server().Post(path, handler);
  }

  std::string Token() {
    const core::MutexLock lock(mu_);
    return token_;
  }
  void SetToken(std::string token) {
    const core::MutexLock lock(mu_);
    token_ = std::move(token);
  }
  // Gives a copy made under the lock, so a test can go through it while the server may still be
  // adding entries.
  std::vector<Seen> seen() {
    const core::MutexLock lock(mu_);
    return seen_;
  }

  // Set outside the namespace, where the case has run in a child already.
  bool outside_ = false;
  std::unique_ptr<RobotDouble> robot_;
  std::shared_ptr<logging::MemoryOutput> log_out_;
  logging::Logger log_;
  std::unique_ptr<RobotHttps> https_;
  std::unique_ptr<HttpClient> client_;
  core::Mutex mu_;
  std::string token_ TARVO_GUARDED_BY(mu_) = "token-1";
  std::vector<Seen> seen_ TARVO_GUARDED_BY(mu_);
};

TEST_F(RobotHttpsTest, EveryRequestCarriesTheCurrentTokenAndAJsonBody) {
  if (outside_) {
    return;
  }
  auto got = client_->Get(Context::Background(), "/status", nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().what();
  EXPECT_EQ(*got, "{\"ok\":true}");
  // Changed between two requests of the same client, so a token kept from the first one would show
  // in the second.
  SetToken("token-2");
  const nlohmann::json body = {{"name", "arm"}, {"level", 2}};
  auto posted = client_->Post(Context::Background(), "/status", &body);
  ASSERT_TRUE(posted.has_value()) << posted.error().what();

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // Four is the length of the text null; the length stands in for the body, which the server does
  // not read here.
  EXPECT_EQ(requests[0].content_length, "4");
  EXPECT_EQ(requests[0].authorization, "Bearer token-1");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body), body);
  EXPECT_EQ(requests[1].authorization, "Bearer token-2");
  EXPECT_EQ(requests[1].content_type, "application/json");
  // The token is in no log line.
  for (const auto& line : log_out_->lines()) {
    // "token-" is the common start of both tokens, so one search covers them both.
    EXPECT_EQ(line.find("token-"), std::string::npos) << line;
  }
}

TEST_F(RobotHttpsTest, AnswersOutsideTwoHundredsAreErrorsAndRedirectsAreNotFollowed) {
  if (outside_) {
    return;
  }
  // 204 lies in the accepted range, so an answer without a body is a success with an empty string.
  auto empty = client_->Get(Context::Background(), "/empty", nullptr);
  ASSERT_TRUE(empty.has_value()) << empty.error().what();
  EXPECT_EQ(*empty, "");

  auto moved = client_->Get(Context::Background(), "/moved", nullptr);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().what(), "error response received from http request; code: 302");
  auto broken = client_->Post(Context::Background(), "/broken", nullptr);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().what(), "error response received from http request; code: 500");
  // Both failures leave a log entry with the code. The text "it broke" is found there, while the
  // returned error holds the code alone.
  const auto lines = tarvo::testing::LogEntriesWith(*log_out_, "error response received from http request");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].value("code", 0), 302);
  EXPECT_EQ(lines[1].value("code", 0), 500);
  EXPECT_EQ(lines[1].value("response", ""), "it broke");
  // The redirect's target was never asked for.
  const auto requests = seen();
  // /moved is not recorded, so two entries are right; a followed redirect would have added a
  // third, for /status.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/empty");
  EXPECT_EQ(requests[1].path, "/broken");
}

TEST_F(RobotHttpsTest, APortInThePathReachesThatServerOfTheRobot) {
  if (outside_) {
    return;
  }
  // A second server on another port, recording into the same seen_ list. The path's port replaces
  // the 443 of the robot URL, so the request must arrive here.
  RobotHttps signalling(robot_->IssueServerCertificate({}), 31102);
  Record(signalling, "/h264.sdp", "v=0", 200);
  ASSERT_TRUE(signalling.Start());
  auto sdp = client_->Post(Context::Background(), ":31102/h264.sdp", nullptr);
  ASSERT_TRUE(sdp.has_value()) << sdp.error().what();
  EXPECT_EQ(*sdp, "v=0");
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].path, "/h264.sdp");
}

TEST_F(RobotHttpsTest, NoProxyIsUsedWhateverTheEnvironmentSays) {
  if (outside_) {
    return;
  }
  // Nothing in this test listens on port 9, so a request sent by way of the proxy would fail.
  const tarvo::testing::ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:9");
  const tarvo::testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  auto got = client_->Get(Context::Background(), "/status", nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().what();
}

TEST_F(RobotHttpsTest, OnlyTheRobotRootAndTheRobotsOwnNameAreTrusted) {
  if (outside_) {
    return;
  }
  // A server whose certificate another authority signed.
  const auto foreign = tarvo::testing::MakeTestCert();
  RobotHttps impostor({foreign.cert_pem, foreign.key_pem}, 31103);
  Record(impostor, "/status", "{}", 200);
  ASSERT_TRUE(impostor.Start());
  // The handshake must fail before any HTTP is sent, so the error is logged as a failed send and
  // not as an error answer.
  EXPECT_FALSE(client_->Get(Context::Background(), ":31103/status", nullptr).has_value());
  EXPECT_EQ(tarvo::testing::LogEntriesWith(*log_out_, "error sending http get request").size(), 1u);

  // The robot's certificate names 127.0.0.1 and robot.example, not localhost.
  auto by_name = NewHttpClient([] { return std::string("t"); }, "https://localhost", log_, robot_->root_pem());
  EXPECT_FALSE(by_name->Get(Context::Background(), "/status", nullptr).has_value());
  // Nor does a client without the robot root trust it.
  auto system_roots = NewHttpClient([] { return std::string("t"); }, "https://127.0.0.1", log_, "");
  EXPECT_FALSE(system_roots->Get(Context::Background(), "/status", nullptr).has_value());
  // Covers all three attempts: no handler ran, so no token reached a server.
  EXPECT_TRUE(seen().empty());
}

TEST_F(RobotHttpsTest, ServersOfTlsOlderThanOneTwoAreRefused) {
  if (outside_) {
    return;
  }
  RobotHttps old(robot_->IssueServerCertificate({}), 31104);
  SSL_CTX* ctx = old.server().ssl_context();
  // At higher security levels recent OpenSSL refuses TLS 1.0 and 1.1 by itself. Level 0 lets the
  // server offer them, so that the refusal comes from the client.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  Record(old, "/status", "{}", 200);
  ASSERT_TRUE(old.Start());
  EXPECT_FALSE(client_->Get(Context::Background(), ":31104/status", nullptr).has_value());
  EXPECT_TRUE(seen().empty());
}

TEST_F(RobotHttpsTest, TheCallersContextBoundsARequestTheRobotNeverAnswers) {
  if (outside_) {
    return;
  }
  // Declared before the server: its handler may still read it while the
  // server stops and joins its threads at the end of the test.
  auto [released, release] = WithCancel(Context::Background());
  // The handler holds its answer until release() is called or 10 s have passed, so the request can
  // end early only through the caller's deadline.
  RobotHttps stalled(robot_->IssueServerCertificate({}), 31105);
  stalled.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    (void)released.wait_for(10s);
    res.set_content("late", "text/plain");
  });
  ASSERT_TRUE(stalled.Start());
  auto [ctx, cancel] = WithDeadline(Context::Background(), core::SteadyClock::now() + 300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_->Get(ctx, ":31105/slow", nullptr).has_value());
  // 5 s lies between the 300 ms deadline and the handler's 10 s wait, so a client that waited for
  // the answer would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Lets the waiting handler finish now, so that stopping the server does not take the rest of its
  // 10 s.
  release();
  cancel();
}

}  // namespace
}  // namespace tarvo::spot
