#include "corelib/diagnostics/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "testing/support/temp_dir.h"

namespace tarvo::diagnostics {
namespace {

using namespace std::chrono_literals;

// A connected loopback socket, closed at the end.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Sends the text and reads until the peer closes or 5 s pass.
  std::string Exchange(std::string_view text) {
    Send(text);
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
      if (answer.find("\r\n\r\n") != std::string::npos && answer.find("}\n") != std::string::npos) {
        break;
      }
    }
    return answer;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class DiagnosticsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetGlobalLevel(logging::Severity::kInfo);
    log_ = logging::Nop().with_output(out_).with_level(logging::Severity::kTrace);
    server_ = NewServer(log_, {WithLogLevel(), WithPprof()});
    const std::string address = server_->Start(Context::Background(), "0");
    ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
    port_ = std::stoi(address.substr(address.find(':') + 1));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(5, 0);
  }
  void TearDown() override { logging::SetGlobalLevel(logging::Severity::kTrace); }

  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  logging::Logger log_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DiagnosticsServerTest, IndexListsEveryRouteInByteOrderForAnyUnmatchedPath) {
  for (const std::string path : {"/", "/nothing/here"}) {
    auto answer = client_->Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 200);
    const std::string& body = answer->body;
    EXPECT_NE(body.find("<title>/debug/pprof/</title>"), std::string::npos);
    EXPECT_NE(body.find("Things to do:"), std::string::npos);
    std::size_t at = 0;
    for (const std::string route : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile",
                                    "/debug/pprof/symbol", "/debug/pprof/trace", "/logging"}) {
      const std::size_t found = body.find("<a href=\"" + route + "\">", at);
      ASSERT_NE(found, std::string::npos) << route;
      at = found;
    }
    EXPECT_NE(body.find("loglevelselector"), std::string::npos);
    EXPECT_NE(body.find("PProf related things:"), std::string::npos);
  }
  // A subtree route without its slash is redirected.
  auto moved = client_->Get("/debug/pprof");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->get_header_value("Location"), "/debug/pprof/");
}

TEST_F(DiagnosticsServerTest, LogLevelIsReadAndSetAndBadRequestsGetTheirTexts) {
  auto got = client_->Get("/logging");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "{\"level\":\"info\"}\n");

  auto set = client_->Put("/logging", R"({"level":"debug"})", "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  EXPECT_EQ(set->body, "{\"level\":\"debug\"}\n");
  EXPECT_EQ(logging::GlobalLevel(), logging::Severity::kDebug);

  struct Case {
    std::string content_type;
    std::string body;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"application/json; charset=utf-8", R"({"level":"warn"})",
       "invalid content type: application/json; charset=utf-8"},
      {"text/plain", R"({"level":"warn"})", "invalid content type: text/plain"},
      {"application/json", R"({"other":1})", "must specify logging level"},
      {"application/json", R"({"level":""})", "must specify logging level"},
      {"application/json", "not json", "malformed request body: "},
      {"application/json", R"({"level":"loud"})", "failed to parse level, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " as " + c.content_type);
    auto refused = client_->Put("/logging", c.body, c.content_type.c_str());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    const auto answer = nlohmann::json::parse(refused->body);
    EXPECT_TRUE(answer.at("error").get<std::string>().starts_with(c.error_prefix)) << refused->body;
    EXPECT_FALSE(answer.contains("level"));
  }
  EXPECT_EQ(logging::GlobalLevel(), logging::Severity::kDebug);  // unchanged by the refusals

  auto deleted = client_->Delete("/logging");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 405);
  EXPECT_EQ(deleted->body, "{\"error\":\"Only GET and PUT are supported.\"}\n");
}

TEST_F(DiagnosticsServerTest, RequestsWithoutABodyAreAnsweredAtOnce) {
  // No Content-Length at all: nothing to wait for.
  for (const std::string method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    RawClient raw(port_);
    ASSERT_TRUE(raw.connected());
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = raw.Exchange(method + " /logging HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(answer.starts_with(method == "PUT" ? "HTTP/1.1 400" : "HTTP/1.1 405")) << answer;
  }
}

TEST_F(DiagnosticsServerTest, IdleAndSlowClientsDoNotHoldUpOthers) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->connected());
  }
  // One more sends half a request line and stalls.
  RawClient slow(port_);
  ASSERT_TRUE(slow.connected());
  slow.Send("GET /logg");
  const auto start = std::chrono::steady_clock::now();
  auto got = client_->Get("/logging");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(DiagnosticsServerTest, ProfilerRoutesAnswer) {
  auto stacks = client_->Get("/debug/pprof/goroutine?debug=2");
  ASSERT_TRUE(stacks);
  EXPECT_EQ(stacks->status, 200);
  EXPECT_TRUE(stacks->body.starts_with("thread ")) << stacks->body.substr(0, 200);

  auto cmdline = client_->Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->body.find("tests"), std::string::npos);

  auto trace = client_->Get("/debug/pprof/trace?seconds=1");
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->status, 501);

  auto unknown = client_->Get("/debug/pprof/nothing");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  auto symbol = client_->Get("/debug/pprof/symbol");
  ASSERT_TRUE(symbol);
  EXPECT_EQ(symbol->body, "num_symbols: 1\n");
}

TEST(DiagnosticsMux, DuplicateAndMalformedRoutesAreLoggedAndSkipped) {
  auto out = std::make_shared<logging::MemoryOutput>();
  const auto log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  auto server = NewServer(log, {[](Mux& mux) {
                                  mux.HandleFuncWithDescription("/a", "first",
                                                                [](Response& r, const Request&) { r.body = "1"; });
                                  mux.HandleFunc("/a", [](Response& r, const Request&) { r.body = "2"; });
                                  mux.HandleFunc("", [](Response& r, const Request&) { r.body = "3"; });
                                  mux.Handler("/a", nullptr);
                                }});
  EXPECT_EQ(out->count("unexpected error in mux handleFunc"), 2u);
  EXPECT_EQ(out->count("unexpected error in mux handler\""), 1u);
  EXPECT_EQ(out->count("\"panic_value\":\"http: multiple registrations for /a\""), 1u);
  EXPECT_EQ(out->count("\"panic_type\""), 3u);
  EXPECT_EQ(out->count("\"stack\""), 3u);
  Request request;
  request.method = "GET";
  request.path = "/a";
  EXPECT_EQ(server->Serve(request).body, "1");
}

TEST(DiagnosticsMux, APortThatCannotBeOpenedIsLogged) {
  auto out = std::make_shared<logging::MemoryOutput>();
  const auto log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  auto first = NewServer(log, {});
  const std::string address = first->Start(Context::Background(), "0");
  ASSERT_FALSE(address.empty());
  auto second = NewServer(log, {});
  EXPECT_EQ(second->Start(Context::Background(), address.substr(address.find(':') + 1)), "");
  EXPECT_EQ(second->Start(Context::Background(), "not-a-port"), "");
  EXPECT_EQ(out->count("failed to serve port"), 2u);
  EXPECT_EQ(out->count("\"port\":\"not-a-port\""), 1u);
}

}  // namespace
}  // namespace tarvo::diagnostics
