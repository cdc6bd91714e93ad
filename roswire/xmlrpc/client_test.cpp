// The client against the handler on the agent's own server, and against a
// raw socket peer that answers what a broken or hostile one would.
#include "roswire/xmlrpc/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "roswire/xmlrpc/codec.h"
#include "roswire/xmlrpc/handler.h"
#include "roswire/xmlrpc/xmlrpc_test_util.h"
#include "testing/support/gate.h"
#include "testing/support/temp_dir.h"

namespace tarvo::xmlrpc {
namespace {

using namespace std::chrono_literals;

// A peer on loopback that answers every connection's first request with a
// fixed reply (or with nothing, holding the connection until it ends).
class RawPeer {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns: the backlog holds it until Run accepts. The check is an EXPECT because
  // gtest's fatal ASSERT cannot be used in a constructor.
  explicit RawPeer(std::string reply, bool silent = false) : reply_(std::move(reply)), silent_(silent) {
    const testing::LoopbackListener listener = testing::ListenOnLoopback(8);
    EXPECT_GE(listener.fd, 0);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: stop_ is set first so that Run leaves its loop, the shutdown wakes a
  // blocked accept, and the descriptor is closed after the join so that its number cannot be
  // reused while Run still holds it. A client of a silent peer must let go of its connection
  // first, since the join waits for that recv to end.
  ~RawPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Run() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        return;
      }
      std::string in;
      char buf[4096];
      // The whole buffer is searched after each read, so a closing tag split across two reads is
      // still found. Reading the request to its end also matters for the reply: closing a socket
      // with unread input can reset the connection and lose what was sent.
      while (in.find("</methodCall>") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          break;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      if (silent_) {
        while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      } else {
        // A send may take just part of a large reply, so the loop goes on from where the last one
        // ended. MSG_NOSIGNAL turns a client that hung up early into an error return instead of a
        // SIGPIPE that would kill the test.
        for (std::size_t at = 0; at < reply_.size();) {
          const ssize_t n = ::send(c, reply_.data() + at, reply_.size() - at, MSG_NOSIGNAL);
          if (n <= 0) {
            break;
          }
          at += static_cast<std::size_t>(n);
        }
      }
      ::close(c);
    }
  }

  const std::string reply_;
  const bool silent_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while Run reads it on the peer's thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The length is taken from the body, so "<<<" is announced as 3 bytes. "Connection: close" matches
// Run, which closes after one reply, and keeps a client from reusing the connection.
std::string HttpReply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The code is pasted in as markup, not escaped, so that a test picks the type as well as the
// number: an int, an i4 or, for a malformed fault, a double.
std::string FaultDoc(std::string_view code_xml) {
  return "<methodResponse><fault><value><struct><member><name>faultCode</name><value>" + std::string(code_xml) +
         "</value></member><member><name>faultString</name><value>no</value></member></struct></value></fault>"
         "</methodResponse>";
}

// Member order counts here: members are destroyed in reverse, so the client and the server go
// before gate_ and entered_, which the "slow" method uses through the captured this.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    Handler::Mapping methods;
    methods["add"] = Typed<std::int32_t, std::int32_t>(
        [](std::int32_t a, std::int32_t b) -> Result<Value> { return Value(List{1, "", a + b}); });
    methods["echo"] = Typed<Value>([](const Value& v) -> Result<Value> { return v; });
    // The error text is a marker that must not reach the caller: the test below expects the
    // generic "call failed" fault in its place.
    methods["fails"] = Typed<>([]() -> Result<Value> { return Fail("secret detail"); });
    // 2^63 is one more than the largest signed 64-bit integer, so the method succeeds but its
    // result cannot be written as XML.
    methods["huge"] = Typed<>([]() -> Result<Value> { return Value(std::uint64_t{1} << 63); });
    // The count goes up before the gate is passed, so a test that sees entered_ change knows that
    // the method is running and held.
    methods["slow"] = Typed<>([this]() -> Result<Value> {
      ++entered_;
      gate_.Pass();
      return Value("late but answered");
    });
    handler_ = std::make_shared<Handler>(std::move(methods));
    // 64 KiB is small enough for the 100 KiB string of the limits test to exceed it.
    server_ = std::make_unique<Server>(logging::Nop(), handler_, ServerLimits{.max_body_bytes = 64 * 1024});
    Result<int> port = server_->Listen("127.0.0.1");
    ASSERT_TRUE(port) << port.error().what();
    server_->Start();
    url_ = "http://127.0.0.1:" + std::to_string(*port) + "/RPC2";
  }

  std::atomic<int> entered_{0};
  tarvo::testing::Gate gate_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<Server> server_;
  std::string url_;
  XMLClient client_{ClientSettings{}};
};

TEST_F(Served, CallsReachTheirMethodAndFaultsCarryTheHandlersTexts) {
  Result<Value> sum = client_.Call(url_, "add", {2, 3});
  ASSERT_TRUE(sum) << sum.error().what();
  EXPECT_EQ(*sum, Value(List{1, "", 5}));

  // One value mixes a list, a double, a string, bytes and a bool under a struct, so the comparison
  // covers both nesting and the type each element comes back with.
  const Value nested = Struct{{"a", List{1.5, "x", Bytes{1, 2}}}, {"b", true}};
  Result<Value> echoed = client_.Call(url_, "echo", {nested});
  ASSERT_TRUE(echoed) << echoed.error().what();
  EXPECT_EQ(*echoed, nested);

  // Fault texts are compared whole. The leading space in " add" must survive the trip and miss the
  // method, since names are not trimmed, and the string "2" must not be converted to a number for
  // an integer parameter.
  struct Case {
    std::string method;
    List args;
    std::string error;
  } cases[] = {
      {"nope", {}, "XMLRPC Fault: code=1 string=No method named 'nope'."},
      {" add", {1, 2}, "XMLRPC Fault: code=1 string=No method named ' add'."},
      {"fails", {}, "XMLRPC Fault: code=1 string=Method 'fails' call failed."},
      {"huge", {}, "XMLRPC Fault: code=1 string=Method 'huge' return an invalid result type."},
      {"add", {1}, "XMLRPC Fault: code=1 string=Method 'add' called with invalid arguments."},
      {"add", {1, "2"}, "XMLRPC Fault: code=1 string=Method 'add' called with invalid arguments."},
  };
  for (const Case& c : cases) {
    Result<Value> r = client_.Call(url_, c.method, c.args);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().what(), c.error);
  }
}

TEST_F(Served, RefusesRequestsBeyondItsLimitsAndKeepsServing) {
  Result<Value> big = client_.Call(url_, "echo", {std::string(100 * 1024, 'x')});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().what().find("413"), std::string::npos) << big.error().what();
  // This one fails in the client while the request is being built, unlike the oversized string
  // above, which the server turns down with a 413.
  Result<Value> bad = client_.Call(url_, "echo", {std::uint64_t{1} << 63});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().what().find("Building request failed"), std::string::npos);
  EXPECT_TRUE(client_.Call(url_, "add", {1, 1}));
}

TEST_F(Served, StopAnswersTheCallBeingServedAndRefusesLaterOnes) {
  gate_.Close();
  Result<Value> slow;
  std::thread caller([&] { slow = client_.Call(url_, "slow", {}); });
  // Stop must begin while the method runs; without this wait it could win the race and the slow
  // call would be refused.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return entered_ == 1; }));
  std::thread stopper([&] { server_->Stop(); });
  // The server is closing: a new call is refused while the first one runs.
  XMLClient other(ClientSettings{});
  Result<Value> refused;
  // The stopper thread may not have got far yet, so early calls can still succeed; the loop
  // repeats until one is refused.
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    refused = other.Call(url_, "add", {1, 2});
    return !refused;
  }));
  // Opened once a refusal has been seen, which proves that the server turned a call away while the
  // slow one was still held.
  gate_.Open();
  caller.join();
  stopper.join();
  ASSERT_TRUE(slow) << slow.error().what();
  EXPECT_EQ(*slow, Value("late but answered"));
  EXPECT_FALSE(client_.Call(url_, "add", {1, 2}));
}

// Every local client calls from one address: at the bound a new connection
// ends the one that has waited longest on its client, and is refused only
// while every connection runs a method.
TEST_F(Served, AtTheBoundTheLongestIdleConnectionMakesRoomAndOnlyBusyOnesRefuse) {
  // The fixture's server is replaced by one with tight bounds. The handler is shared, so the same
  // methods, gate and counter serve the new one.
  server_->Stop();
  server_ = std::make_unique<Server>(logging::Nop(), handler_,
                                     ServerLimits{.max_connections = 3, .max_connections_per_client = 2});
  Result<int> port = server_->Listen("127.0.0.1");
  ASSERT_TRUE(port);
  server_->Start();
  url_ = "http://127.0.0.1:" + std::to_string(*port) + "/";
  // Opens a connection that sends nothing, which the server sees as idle. The caller owns the
  // descriptor and closes it.
  const auto dial = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(*port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // Ended by the server: its end of the connection is read.
  const auto ended = [](int fd) {
    char c;
    // recv gives 0 when the other side has closed. On an open, quiet connection MSG_DONTWAIT makes
    // it return -1 instead of blocking, so the two cases stay apart.
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  // Two idle connections fill the client's share; a call still gets
  // through, and the older idle one is the one ended.
  const int older = dial();
  // Waiting for the server to count the first connection before dialing again fixes which of the
  // two is older.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return server_->open() == 1; }));
  const int newer = dial();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return server_->open() == 2; }));
  XMLClient kept(ClientSettings{});
  // The first call takes the place of the older connection and the next two must reuse it. A fresh
  // connection for each call would push out the newer idle one as well, and the check below would
  // fail.
  for (int i = 0; i < 3; ++i) {
    Result<Value> sum = kept.Call(url_, "add", {i, 1});
    ASSERT_TRUE(sum) << sum.error().what();
  }
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return ended(older); }));
  EXPECT_FALSE(ended(newer));
  // The kept-alive connection answered last: the idle one goes before it.
  EXPECT_TRUE(XMLClient(ClientSettings{}).Call(url_, "add", {1, 1}));
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return ended(newer); }));
  EXPECT_TRUE(kept.Call(url_, "add", {2, 2}));
  ::close(older);
  ::close(newer);

  // Two calls that run their method hold the client's share: a third is
  // refused, and both are answered once their method returns.
  gate_.Close();
  Result<Value> first, second;
  // Ten seconds leave the held calls ample time, so that they end by the gate and not by their own
  // timeout.
  std::thread a([&] { first = XMLClient(ClientSettings{.timeout = 10s}).Call(url_, "slow", {}); });
  std::thread b([&] { second = XMLClient(ClientSettings{.timeout = 10s}).Call(url_, "slow", {}); });
  // Both methods must be running before the third call, because a connection that is still idle
  // could be ended to make room for it.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return entered_ == 2; }));
  Result<Value> refused = XMLClient(ClientSettings{}).Call(url_, "add", {1, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "HTTP failed with code 503 Service Unavailable");
  gate_.Open();
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error().what();
  EXPECT_TRUE(second) << second.error().what();
  EXPECT_TRUE(XMLClient(ClientSettings{}).Call(url_, "add", {1, 2}));
}

TEST_F(Served, ASlowClientLosesItsConnectionAtTheRequestDeadline) {
  server_->Stop();
  server_ = std::make_unique<Server>(logging::Nop(), handler_, ServerLimits{.request_deadline = 300ms});
  Result<int> port = server_->Listen("127.0.0.1");
  ASSERT_TRUE(port);
  server_->Start();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The header announces 100 body bytes and 12 follow, so the server is left waiting for the other
  // 88.
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n<methodCall>";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The body never completes: the server answers 408 and closes.
  std::string got;
  char buf[512];
  // The loop ends when recv returns 0 or fails, so getting past it also shows that the server let
  // go of the connection.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 408", 0), 0u) << got;
}

// In the first two cases the body is a well-formed fault, yet the HTTP status must be what is
// reported. Expected texts are matched as substrings, since some messages go on with more detail.
TEST(XMLClientPeers, ReportsWhatABrokenPeerAnswers) {
  struct Case {
    std::string name, reply, error;
  } cases[] = {
      {"not found with a fault body", HttpReply("404 Not Found", FaultDoc("<int>1</int>")),
       "HTTP failed with code 404 Not Found"},
      {"server error", HttpReply("500 Internal Server Error", FaultDoc("<int>1</int>")),
       "HTTP failed with code 500 Internal Server Error"},
      {"fault code as a double", HttpReply("200 OK", FaultDoc("<double>1</double>")),
       "Malformed XMLRPC Fault Response"},
      {"fault without a struct", HttpReply("200 OK", "<methodResponse><fault><value>x</value></fault>"
                                                     "</methodResponse>"),
       "Malformed XMLRPC Fault Response"},
      {"well-formed fault", HttpReply("200 OK", FaultDoc("<i4>7</i4>")), "XMLRPC Fault: code=7 string=no"},
      {"not XML", HttpReply("200 OK", "<<<"), "Parsing response failed for"},
      {"i8", HttpReply("200 OK", "<methodResponse><params><param><value><i8>1</i8></value></param></params>"
                                 "</methodResponse>"),
       "Not supported: t.Name.Local = i8"},
  };
  XMLClient client(ClientSettings{});
  for (const Case& c : cases) {
    RawPeer peer(c.reply);
    Result<Value> r = client.Call(peer.url(), "getUri", {"/x"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().what().find(c.error), std::string::npos) << c.name << ": " << r.error().what();
  }
}

// The text alone is 300 KiB, above the small client's 256 KiB bound. The second client reads the
// same document with default settings, which shows that size was the sole objection.
TEST(XMLClientPeers, BoundsTheAnswerInSizeAndTime) {
  std::string doc = "<methodResponse><params><param><value><string>" + std::string(300 * 1024, 'a') +
                    "</string></value></param></params></methodResponse>";
  RawPeer big(HttpReply("200 OK", doc));
  XMLClient small(ClientSettings{.max_response_bytes = 256 * 1024});
  Result<Value> r = small.Call(big.url(), "getSystemState", {"/x"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("larger than"), std::string::npos) << r.error().what();
  XMLClient roomy(ClientSettings{});
  EXPECT_TRUE(roomy.Call(big.url(), "getSystemState", {"/x"}));

  // This peer accepts and reads the request but sends nothing back, so the call can end only by
  // the client's own 200 ms timeout. The 5 s limit leaves a wide margin for a loaded machine.
  RawPeer silent("", true);
  XMLClient quick(ClientSettings{.timeout = 200ms});
  const auto start = std::chrono::steady_clock::now();
  Result<Value> late = quick.Call(silent.url(), "getUri", {"/x"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().what().find("Sending request failed for"), std::string::npos) << late.error().what();
  EXPECT_LT(took, 5s);

  // The client still takes a call after dropping its idle connections. Port 1 is expected to have
  // no listener, so that call must come back as an error.
  quick.CloseIdleConnections();
  Result<Value> refused = quick.Call("http://127.0.0.1:1/", "getUri", {});
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace tarvo::xmlrpc
