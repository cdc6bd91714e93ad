#include "corelib/diagnostics/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/diagnostics/stacks.h"
#include "corelib/logging/memory_output.h"
#include "testing/support/temp_dir.h"

namespace tarvo::diagnostics {
namespace {

using namespace std::chrono_literals;
using ::tarvo::testing::Eventually;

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
  // Whether the server has closed the connection or answered on it (it
  // closes after every refusal), without waiting.
  bool Dropped() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void Send(std::string_view text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Reads until the peer closes or the time passes.
  std::string ReadAll(std::chrono::seconds within = 5s) {
    timeval limit{static_cast<time_t>(within.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
  }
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
    logging::SetRootLevel(logging::Severity::kInfo);
    log_ = logging::Nop().with_output(out_).with_level(logging::Severity::kTrace);
    server_ = NewServer(log_, {WithLogLevel(), WithPprof()});
    const std::string address = server_->Start(Context::Background(), "0");
    ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
    port_ = std::stoi(address.substr(address.find(':') + 1));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(5, 0);
  }
  void TearDown() override { logging::SetRootLevel(logging::Severity::kInfo); }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // A GET of the log level, answered 200 within a second.
  void ExpectPromptAnswer() {
    const auto start = std::chrono::steady_clock::now();
    auto got = client_->Get("/logging");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }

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
  EXPECT_EQ(logging::RootLevel(), logging::Severity::kDebug);
  auto reread = client_->Get("/logging");
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->body, "{\"level\":\"debug\"}\n");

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
  EXPECT_EQ(logging::RootLevel(), logging::Severity::kDebug);  // unchanged by the refusals

  auto deleted = client_->Delete("/logging");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 405);
  EXPECT_EQ(deleted->body, "{\"error\":\"Only GET and PUT are supported.\"}\n");
}

// The switch changes what the agent writes: a component's logger, taken
// from the root before the change as every component's is, follows it at
// once; one given a level of its own keeps it.
TEST_F(DiagnosticsServerTest, TheLevelSwitchChangesWhatTheAgentsLoggersWrite) {
  const logging::Logger component = logging::Root().with({{"component", "c"}});
  const logging::Logger pinned = component.with_level(logging::Severity::kInfo);
  struct Case {
    const char* level;
    logging::Severity written;  // a line at this severity is written
    logging::Severity dropped;  // and one at this one is not
  };
  for (const Case& c : {Case{"debug", logging::Severity::kDebug, logging::Severity::kTrace},
                        Case{"error", logging::Severity::kError, logging::Severity::kInfo},
                        Case{"warn", logging::Severity::kWarn, logging::Severity::kInfo}}) {
    SCOPED_TRACE(c.level);
    auto set = client_->Put("/logging", fmt::format(R"({{"level":"{}"}})", c.level), "application/json");
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200) << set->body;
    auto got = client_->Get("/logging");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, fmt::format(R"({{"level":"{}"}})", c.level) + "\n");
    auto lines = std::make_shared<logging::MemoryOutput>();
    const logging::Logger written_to = component.with_output(lines);
    written_to.log(c.written, "written");
    written_to.log(c.dropped, "dropped");
    EXPECT_EQ(lines->count("written"), 1u);
    EXPECT_EQ(lines->count("dropped"), 0u);
    pinned.with_output(lines).debug("pinned");
    EXPECT_EQ(lines->count("pinned"), 0u);
  }
}

TEST_F(DiagnosticsServerTest, RequestsWithoutABodyAreAnsweredAtOnce) {
  // No Content-Length at all: nothing to wait for.
  for (const std::string method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    RawClient raw(port_);
    ASSERT_TRUE(raw.connected());
    const auto start = std::chrono::steady_clock::now();
    const std::string answer =
        raw.Exchange(method + " /logging HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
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

// More clients than a worker pool of the old server had threads (32), each
// dripping bytes into a header line: none of them holds up a GET.
TEST_F(DiagnosticsServerTest, ManyDrippingClientsDoNotHoldUpOthers) {
  const std::size_t threads_before = ThreadCount();
  {
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 48; ++i) {
      slow.push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(slow.back()->connected());
      slow.back()->Send("GET /logging HTTP/1.1\r\nX-Slow: ");
    }
    std::atomic<bool> stop{false};
    std::thread drip([&] {
      for (int round = 0; round < 30 && !stop; ++round) {  // at most 3 s
        for (auto& client : slow) {
          client->Send("a");
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    // The drippers are being served.
    EXPECT_TRUE(Eventually([&] { return server_->Connections() == slow.size(); })) << server_->Connections();
    for (int i = 0; i < 3; ++i) {
      ExpectPromptAnswer();
    }
    stop = true;
    drip.join();
  }
  // Their connections end with them.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads_before; })) << ThreadCount() << " > " << threads_before;
}

// A request has a deadline for the whole of its line, headers and body, however
// steadily its bytes arrive.
TEST_F(DiagnosticsServerTest, ARequestThatTakesTooLongIsCutOff) {
  RawClient dripper(port_);
  ASSERT_TRUE(dripper.connected());
  dripper.Send("PUT /logging HTTP/1.1\r\nHost: " + host() +
               "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n");
  std::atomic<bool> answered{false};
  std::string answer;
  std::thread reader([&] {
    answer = dripper.ReadAll(kRequestLimit + 5s);
    answered = true;
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100 && !answered; ++i) {  // a byte every 100 ms: 10 s for the whole body
    dripper.Send(" ");
    std::this_thread::sleep_for(100ms);
  }
  reader.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
  EXPECT_LT(took, kRequestLimit + 2s);
  EXPECT_EQ(logging::RootLevel(), logging::Severity::kInfo);
}

// At the cap a new connection ends one that is waiting on its client
// instead of being refused: connections held open without a request cannot
// keep another client out. The others are still served.
TEST_F(DiagnosticsServerTest, AtTheCapANewConnectionEndsAWaitingOne) {
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Each is being served, waiting for its request: only then is the cap
  // reached (a probe served before the last of them would leave a slot).
  ASSERT_TRUE(::tarvo::testing::Eventually([&] { return server_->Connections() == kMaxConnections; },
                                           ::tarvo::testing::kTestWait))
      << server_->Connections();
  ExpectPromptAnswer();
  // The waiting connection that makes room is closed by its own worker,
  // which a loaded machine can run after the new request was answered.
  std::vector<std::size_t> ended;
  const auto someone_ended = [&] {
    ended.clear();
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (idle[i]->Dropped()) {
        ended.push_back(i);
      }
    }
    return !ended.empty();
  };
  EXPECT_TRUE(::tarvo::testing::Eventually(someone_ended, ::tarvo::testing::kTestWait));
  ASSERT_EQ(ended.size(), 1u);
  const std::size_t kept = ended[0] == 0 ? 1 : 0;
  const std::string answer =
      idle[kept]->Exchange("GET /logging HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
}

// Clients that ask for a large answer and never read it hold connections
// that are writing: those wait on their clients too, and a new connection at
// the cap ends the one that has waited longest instead of being refused.
TEST_F(DiagnosticsServerTest, ConnectionsWritingToClientsThatDoNotReadMakeRoom) {
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (std::size_t i = 0; i < kMaxConnections + 2; ++i) {
    stalled.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(stalled.back()->connected());
    stalled.back()->Send("GET /debug/pprof/goroutine?debug=2 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  }
  // The requests that came together share one dump of the threads: soon
  // every admitted one is writing its answer (or was turned away).
  ASSERT_TRUE(::tarvo::testing::Eventually(
      [&] { return std::all_of(stalled.begin(), stalled.end(), [](const auto& c) { return c->Dropped(); }); },
      ::tarvo::testing::kTestWait));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    const std::string answer = client.Exchange("GET /logging HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  }
}

// More clients than the cap, each connecting again as soon as it is
// dropped (by the cap, or by the time limit of its request): every request
// of another client is still answered, and the server's tasks end with the
// connections.
TEST_F(DiagnosticsServerTest, ClientsThatReconnectAtOnceDoNotKeepOthersOut) {
  const std::size_t threads_before = ThreadCount();
  {
    std::atomic<std::size_t> made{0};
    std::atomic<std::size_t> reconnects{0};
    // Stopped and joined however the test leaves the scope.
    std::jthread flood([&](const std::stop_token& stop) {
      std::vector<std::unique_ptr<RawClient>> clients;
      for (std::size_t i = 0; i < kMaxConnections + 72 && !stop.stop_requested(); ++i) {
        clients.push_back(std::make_unique<RawClient>(port_));
        made.fetch_add(1);
      }
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
        for (auto& client : clients) {
          if (client->Dropped()) {
            client = std::make_unique<RawClient>(port_);
            reconnects.fetch_add(1);
          }
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    // The flood holds every connection and more are turned away. (On a
    // loaded machine making the connections takes a while: the wait goes
    // on while they come.)
    ASSERT_TRUE(::tarvo::testing::EventuallyWhileProgressing([&] { return reconnects.load() >= 72; },
                                                             [&] { return made.load() + reconnects.load(); }))
        << made.load() << " made, " << reconnects.load() << " reconnected";
    for (int i = 0; i < 10; ++i) {
      auto got = client_->Get("/logging");
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(got->status, 200) << i;
    }
    flood.request_stop();
    flood.join();
  }
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads_before; })) << ThreadCount() << " > " << threads_before;
}

TEST_F(DiagnosticsServerTest, BodiesBeyondTheLimitAreRefusedWithoutBeingRead) {
  {
    // Announced too long: refused before a byte of it is sent.
    RawClient raw(port_);
    ASSERT_TRUE(raw.connected());
    raw.Send("PUT /logging HTTP/1.1\r\nHost: " + host() +
             "\r\nContent-Type: application/json\r\nContent-Length: 400000000\r\n\r\n");
    const std::string answer = raw.ReadAll(3s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  }
  {
    // Chunked, growing past the limit.
    RawClient raw(port_);
    ASSERT_TRUE(raw.connected());
    raw.Send("PUT /logging HTTP/1.1\r\nHost: " + host() +
             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(1024, ' ');
    for (std::size_t sent = 0; sent <= kMaxRequestBody; sent += chunk.size()) {
      raw.Send(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk));
    }
    const std::string answer = raw.ReadAll(3s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  }
  EXPECT_EQ(logging::RootLevel(), logging::Severity::kInfo);
  // A body up to the limit is read, by length or in chunks.
  std::string padded = R"({"level":"warn"})";
  padded.resize(kMaxRequestBody, ' ');
  auto set = client_->Put("/logging", padded, "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200) << set->body;
  EXPECT_EQ(logging::RootLevel(), logging::Severity::kWarn);
  RawClient chunked(port_);
  ASSERT_TRUE(chunked.connected());
  const std::string answer =
      chunked.Exchange("PUT /logging HTTP/1.1\r\nHost: " + host() +
                       "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: "
                       "close\r\n\r\n9\r\n{\"level\":\r\n8\r\n\"error\"}\r\n0\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_EQ(logging::RootLevel(), logging::Severity::kError);
}

TEST_F(DiagnosticsServerTest, OnlyTheServersOwnHostNamesAreServed) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string headers;  // the Host lines of the request
    bool served;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: localhost:" + port + "\r\n", true},
      {"Host: LocalHost:" + port + "\r\n", true},
      {"Host: evil.example\r\n", false},
      {"Host: evil.example:" + port + "\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: localhost\r\n", false},
      {"Host: 127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", false},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    for (const std::string request : {"GET /debug/pprof/cmdline HTTP/1.1\r\n",
                                      "PUT /logging HTTP/1.1\r\nContent-Type: application/json\r\n"
                                      "Content-Length: 17\r\n"}) {
      logging::SetRootLevel(logging::Severity::kInfo);
      RawClient raw(port_);
      ASSERT_TRUE(raw.connected());
      raw.Send(request + c.headers + "Connection: close\r\n\r\n" +
               (request.starts_with("PUT") ? R"({"level":"debug"})" : ""));
      const std::string answer = raw.ReadAll(3s);
      EXPECT_TRUE(answer.starts_with(c.served ? "HTTP/1.1 200 " : "HTTP/1.1 403 ")) << request << answer;
      if (request.starts_with("PUT")) {
        EXPECT_EQ(logging::RootLevel(), c.served ? logging::Severity::kDebug : logging::Severity::kInfo);
      } else if (!c.served) {
        EXPECT_EQ(answer.find("tests"), std::string::npos) << "the command line leaked";
      }
    }
  }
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
