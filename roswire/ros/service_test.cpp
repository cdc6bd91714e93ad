// Service calls and served services over loopback, against a scripted
// master: raw TCPROS clients and servers written here check every byte
// the agent's server and client exchange, and play hostile peers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/devio/net.h"
#include "roswire/ros/connection_header.h"
#include "roswire/ros/dynamic_service.h"
#include "roswire/ros/node_internal.h"
#include "roswire/ros/node_test_util.h"
#include "roswire/ros/ros_test_util.h"
#include "roswire/ros/tcpros.h"
#include "roswire/ros/wire.h"
#include "roswire/xmlrpc/xmlrpc_test_util.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::ros {
namespace {

using namespace std::chrono_literals;
using nodetest::CleanEnv;
using nodetest::Inner;
using nodetest::ScriptedMaster;
using xmlrpc::List;

// The MD5 that the node's answer headers are expected to carry for SetBool. It belongs to the
// definition text the fixture writes, so changing a field there means changing this value.
constexpr std::string_view kSetBoolMD5 = "09fb03525b03e7ea1fd3992bafd87e16";

// The whole serialized request is one byte, 1 or 0. It has no length of its own; RawCall puts the
// frame length in front.
std::string SetBoolRequest(bool data) { return std::string(1, data ? '\1' : '\0'); }

// What a raw client got: the answer header, then every byte up to the
// connection's end (or the read bound).
struct Exchange {
  // Starts as a failure, so an exchange that never read a header cannot pass for an answered one.
  Result<HeaderFields> header = Fail("not read");
  std::string rest;
  // Stays false when the read bound ran out and also when the dial itself failed.
  bool closed = false;
};

// Sends the header and the request in one write, then reads until the connection ends. Without a
// request no frame goes out at all, which is not the same as an empty one: "" is still framed and
// sends four zero length bytes.
Exchange RawCall(int port, const HeaderFields& header, std::optional<std::string> request,
                 std::chrono::milliseconds bound = 5s) {
  Exchange out;
  Result<std::unique_ptr<devio::Stream>> conn =
      devio::DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(port), devio::Family::kAny, 2s);
  if (!conn) {
    out.header = Fail(conn.error());
    return out;
  }
  devio::Stream& s = **conn;
  s.SetWriteDeadline(std::chrono::steady_clock::now() + 2s);
  std::string bytes = EncodeConnectionHeader(header);
  if (request) {
    bytes += EncodeFrame(*request);
  }
  (void)s.Write(bytes);
  // One fixed point in time bounds the header and the rest together, so a server that sends slowly
  // cannot stretch the exchange past the bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  s.SetReadDeadline(deadline);
  out.header = ReadConnectionHeader(s);
  // Closed: by the server (its end, or a reset for bytes it left unread),
  // not by the read bound.
  if (!out.header) {
    out.closed = !out.header.error().is(devio::ErrTimeout);
    return out;
  }
  char buf[4096];
  // The end of the stream arrives as an error and not as a count of zero, so a failed read is the
  // one way out of the loop.
  for (;;) {
    Result<std::size_t> n = s.Read(std::span<char>(buf, sizeof buf));
    if (!n) {
      out.closed = !n.error().is(devio::ErrTimeout);
      break;
    }
    out.rest.append(buf, *n);
  }
  (void)s.Close();
  return out;
}

// Fixture with a node under "/ns" that registers at the scripted master and logs to memory. Tests
// create servers or clients on the node, find the listening port in the master's recorded calls,
// and compare bytes, calls and log entries.
class Services : public testutil::PackagePath {
 protected:
  Services() {
    Package("std_srvs", {{"srv/SetBool.srv", "bool data\n---\nbool success\nstring message\n"}});
    Package("demo", {{"srv/Echo.srv", "string text\n---\nstring text\n"}});
    master.Reply("registerService", nodetest::Ok(1));
    master.Reply("unregisterService", nodetest::Ok(1));
    // The namespace turns "enable" into "/ns/enable" and the node's name into "/ns/node", as the
    // tests expect. The host name appears in registered URIs only; the raw clients dial 127.0.0.1.
    // The log goes down to debug level because tests count its messages.
    Result<std::unique_ptr<Node>> made =
        newDefaultNodeWithLogs("node", logging::Nop().with_output(logs).with_level(logging::Severity::kDebug),
                               {"__ns:=/ns", "__si:=false", "__hostname:=agent.example", "__master:=" + master.uri()});
    EXPECT_TRUE(made) << made.error().what();
    node = std::move(*made);
    // The raw clients here may be held up for more than the 10 ms a
    // session step gets on a loaded machine: servers get a wide step,
    // except where the steps' bounds are what a case tests.
    Inner(node).serviceServerLimits.step = 2s;
    setBool = Type("std_srvs/SetBool");
    echo = Type("demo/Echo");
  }
  // Shutdown withdraws services at the master, which is declared before the node and so is still
  // alive here. The null check is for the test that resets the node itself.
  ~Services() override {
    if (node) {
      node->Shutdown();
    }
  }
  // Looks the definition up by name, so the packages must have been written first, as the
  // constructor does.
  static std::shared_ptr<const DynamicServiceType> Type(std::string_view name) {
    Result<DynamicServiceType> type = newDynamicServiceTypeNested(name, "");
    EXPECT_TRUE(type) << type.error().what();
    return std::make_shared<const DynamicServiceType>(*type);
  }
  // The port of the rosrpc URI of the last registerService.
  int RegisteredPort() {
    const auto calls = master.calls();
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->first == "registerService") {
        const std::string uri = *it->second[2].get_if<std::string>();
        return std::stoi(uri.substr(uri.rfind(':') + 1));
      }
    }
    return 0;
  }
  // Keeps the order of the calls, so the first element is the oldest call and back() the latest.
  std::vector<List> CallsOf(const std::string& method) {
    std::vector<List> out;
    for (const auto& [name, args] : master.calls()) {
      if (name == method) {
        out.push_back(args);
      }
    }
    return out;
  }
  // The defaults make a header the SetBool server accepts; a case overrides just the field it
  // wants to be wrong or different.
  HeaderFields ClientHeader(std::string md5 = std::string(kSetBoolMD5), std::string type = "std_srvs/SetBool") {
    return {{"service", "/ns/enable"}, {"md5sum", std::move(md5)}, {"type", std::move(type)}, {"callerid", "/raw"}};
  }
  std::size_t LogCount(std::string_view msg) { return testing::LogEntriesWith(*logs, msg).size(); }

  CleanEnv clean;
  ScriptedMaster master;
  std::shared_ptr<logging::MemoryOutput> logs = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<Node> node;
  std::shared_ptr<const DynamicServiceType> setBool;
  std::shared_ptr<const DynamicServiceType> echo;
};

// Sets the SetBool response's fields from the request.
Status Enable(Service& call, std::atomic<int>& calls) {
  // Counted before the request is looked at, so a refused call counts as a handler call too.
  ++calls;
  auto& req = static_cast<DynamicMessage&>(call.ReqMessage());
  auto& res = static_cast<DynamicMessage&>(call.ResMessage());
  // The request picks the outcome: true fills the response, false fails with the text "x", short
  // enough for a test to spell out the whole failure answer.
  const bool on = std::get<bool>(req.Data().at("data"));
  if (!on) {
    return Fail("x");
  }
  res.Data()["success"] = true;
  res.Data()["message"] = std::string("on");
  return Ok();
}

// Runs the cases one after another against the same server, which also shows that a refused or
// probing session does not disturb the one after it.
TEST_F(Services, ServerAnswersEachSessionByItsHeaderAndRequest) {
  std::atomic<int> calls{0};
  std::shared_ptr<ServiceServer> server =
      node->NewServiceServer("enable", setBool, [&](Service& call) { return Enable(call, calls); });
  ASSERT_TRUE(server);
  // Handlers run as jobs of the spinning node. Without this a request would sit in the queue until
  // its bound ended the session.
  node->SpinInBackground();
  const int port = RegisteredPort();
  // success true, message "on"
  const std::string okFrame = std::string("\1") + EncodeFrame(std::string("\1") + EncodeFrame("on"));
  struct Case {
    const char* name;
    HeaderFields header;
    std::optional<std::string> request;
    // For a served call this is 12 bytes: the ok byte 01, the length 07 00 00 00, then the 7-byte
    // body of 01 for success, 02 00 00 00 and "on". It is empty where the server closes right
    // after its header.
    std::string rest;  // what follows the answer header
    int calls;         // handler calls it makes
  };
  const Case cases[] = {
      {"served", ClientHeader(), SetBoolRequest(true), okFrame, 1},
      // Only the service and MD5 are compared, not the type.
      {"another type name", ClientHeader(std::string(kSetBoolMD5), "other/Name"), SetBoolRequest(true), okFrame, 1},
      {"probe", {{"probe", "1"}, {"md5sum", "*"}, {"callerid", "/p"}, {"service", "/ns/enable"}}, std::nullopt, "", 0},
      {"wildcard md5", ClientHeader("*"), SetBoolRequest(true), "", 0},
      {"wrong service", {{"service", "/ns/other"}, {"md5sum", std::string(kSetBoolMD5)}}, SetBoolRequest(true), "", 0},
      // A one-character error text: 00, its length 01 00 00 00, the text.
      {"handler error", ClientHeader(), SetBoolRequest(false), std::string("\0\1\0\0\0x", 6), 1},
  };
  for (const Case& c : cases) {
    calls = 0;
    Exchange got = RawCall(port, c.header, c.request);
    ASSERT_TRUE(got.header) << c.name << ": " << got.header.error().what();
    // The same header is expected in every case, refused ones included. It carries the server's
    // own type and not the client's: a client naming "other/Name" still reads "std_srvs/SetBool".
    EXPECT_EQ(*got.header, (HeaderFields{{"service", "/ns/enable"},
                                         {"md5sum", std::string(kSetBoolMD5)},
                                         {"type", "std_srvs/SetBool"},
                                         {"callerid", "/ns/node"}}))
        << c.name;
    EXPECT_EQ(got.rest, c.rest) << c.name;
    // The server must end the connection itself after one exchange; otherwise the rest compared
    // above might just be what came before the read bound.
    EXPECT_TRUE(got.closed) << c.name;
    EXPECT_EQ(calls.load(), c.calls) << c.name;
  }
  // One entry each for the wildcard MD5 and the wrong service. The probe is logged under its own
  // message, counted next.
  EXPECT_EQ(LogCount("incompatible message type!"), 2U);
  EXPECT_EQ(LogCount("TCPROS header 'probe' detected. session closed"), 1U);

  // A client that ends its sending after the request still gets the answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Plain socket calls, because this client has to shut down its sending side alone and go on
  // reading.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string bytes = EncodeConnectionHeader(ClientHeader()) + EncodeFrame(SetBoolRequest(true));
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::shutdown(fd, SHUT_WR);
  // Bounds each recv, so a server that never closes ends the loop with an error instead of hanging
  // the test.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The answer header comes first in the bytes read, so only the end is compared.
  EXPECT_TRUE(got.ends_with(okFrame)) << got.size();
}

// Covers both sides of the handler: a request that fails before it runs, and a response that fails
// after it returned success. In both cases the client has to get a failure frame and not just a
// closed connection.
TEST_F(Services, ARequestThatDoesNotDecodeOrAResponseThatDoesNotSerializeIsAFailureAnswer) {
  std::atomic<int> calls{0};
  std::shared_ptr<ServiceServer> server = node->NewServiceServer("enable", setBool, [&](Service& call) -> Status {
    ++calls;
    // A field of the wrong kind: the response cannot be written.
    static_cast<DynamicMessage&>(call.ResMessage()).Data()["message"] = std::int32_t{5};
    return Ok();
  });
  ASSERT_TRUE(server);
  node->SpinInBackground();
  const int port = RegisteredPort();
  // The empty request is a frame of length 0, too short for the one-byte bool, so the handler must
  // not run. The valid one reaches the handler, whose integer in a string field then fails to
  // serialize.
  for (const auto& [request, handled] : {std::pair<std::string, int>{"", 0}, {SetBoolRequest(true), 1}}) {
    calls = 0;
    Exchange got = RawCall(port, ClientHeader(), request);
    ASSERT_TRUE(got.header) << got.header.error().what();
    // The failure frame: 00, then a text that says what went wrong.
    ASSERT_GE(got.rest.size(), 6U);
    EXPECT_EQ(got.rest[0], '\0');
    std::uint32_t n = 0;
    std::memcpy(&n, got.rest.data() + 1, 4);
    // The length must cover exactly what follows the ok byte and the four length bytes, hence the
    // 5: a 20-byte answer has to say 15.
    EXPECT_EQ(n, got.rest.size() - 5);
    EXPECT_EQ(calls.load(), handled);
  }
}

// Follows one service name through registration, replacement, a refused registration of another
// name and shutdown, and checks the master's recorded calls at each stage.
TEST_F(Services, RegistersWithTheHostNameAndReplacesAndWithdrawsByItsOwnAddress) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  std::shared_ptr<ServiceServer> a = node->NewServiceServer("enable", setBool, [&](Service& c) { return Enable(c, first); });
  ASSERT_TRUE(a);
  node->SpinInBackground();
  const int portA = RegisteredPort();
  const std::string uriA = "rosrpc://agent.example:" + std::to_string(portA);
  ASSERT_EQ(CallsOf("registerService").size(), 1U);
  EXPECT_EQ(CallsOf("registerService")[0], (List{"/ns/node", "/ns/enable", uriA, Inner(node).xmlrpcURI}));

  // The absolute name resolves to the same "/ns/enable" as the relative one above, so this
  // replaces the first server instead of adding a second.
  std::shared_ptr<ServiceServer> b = node->NewServiceServer("/ns/enable", setBool, [&](Service& c) { return Enable(c, second); });
  ASSERT_TRUE(b);
  const int portB = RegisteredPort();
  ASSERT_NE(portA, portB);
  // The old one was withdrawn first, with its own address.
  const auto calls = master.calls();
  // At least three calls: register the first server, withdraw it, register the second. The
  // withdrawal must therefore be the last but one, as NewServiceServer waits for it before it
  // registers again.
  ASSERT_GE(calls.size(), 3U);
  EXPECT_EQ(calls[calls.size() - 2].first, "unregisterService");
  EXPECT_EQ(calls[calls.size() - 2].second, (List{"/ns/node", "/ns/enable", uriA}));
  // The first server is still held by a, so its port has to close through the replacement's
  // Shutdown and not through destruction. That may take a moment, hence the retries.
  EXPECT_TRUE(testing::Eventually([&] { return !RawCall(portA, ClientHeader(), SetBoolRequest(true)).header; }));
  // Reading [0] of an empty string gives a zero byte, so a call that got no answer fails this
  // comparison cleanly.
  EXPECT_EQ(RawCall(portB, ClientHeader(), SetBoolRequest(true)).rest[0], '\1');
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);

  // A creation the master refuses gives no server and leaves the table.
  master.Reply("registerService", List{-1, "refused", 0});
  EXPECT_EQ(node->NewServiceServer("other", setBool, [&](Service& c) { return Enable(c, first); }), nullptr);
  EXPECT_EQ(LogCount("failed to register service"), 1U);
  {
    // The table is read under its own mutex, and the scope releases it before the node is shut
    // down below.
    core::ReaderLock lock(Inner(node).serversMutex);
    EXPECT_FALSE(Inner(node).servers.contains("/ns/other"));
    EXPECT_TRUE(Inner(node).servers.contains("/ns/enable"));
  }
  // Counted just before Shutdown, so that exactly one more withdrawal is expected: the second
  // server's. The first was withdrawn when it was replaced, and the refused one never entered the
  // table.
  const std::size_t withdrawn = CallsOf("unregisterService").size();
  node->Shutdown();
  ASSERT_EQ(CallsOf("unregisterService").size(), withdrawn + 1);
  EXPECT_EQ(CallsOf("unregisterService").back(),
            (List{"/ns/node", "/ns/enable", "rosrpc://agent.example:" + std::to_string(portB)}));
  // The pointers a and b still hold their servers here, so the servers outlive the node that made
  // them.
  node.reset();
}

// Takes the session through its bounds in turn: waiting in the queue, running the handler, and
// reading from the client. A normal call at the end shows that the server still works.
TEST_F(Services, EverySessionStepIsBoundedAndTheNextCallIsServed) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  // The limits are passed on when NewServiceServer creates a server, so they have to be set before
  // that call.
  Inner(node).serviceServerLimits.queued = 300ms;
  std::shared_ptr<ServiceServer> server = node->NewServiceServer("enable", setBool, [&](Service& call) -> Status {
    std::unique_lock lock(mu);
    // A request of false takes the slow path and true goes straight to Enable, so one handler
    // serves both parts. The wait ends by itself after 10 s, so a failing test still finishes.
    if (!std::get<bool>(static_cast<DynamicMessage&>(call.ReqMessage()).Data().at("data"))) {
      // Slow: past the one second a handler gets.
      cv.wait_for(lock, 10s, [&] { return release; });
    }
    return Enable(call, calls);
  });
  ASSERT_TRUE(server);
  int port = RegisteredPort();

  // Nobody spins: the job is never taken and the session ends after its bound.
  auto start = std::chrono::steady_clock::now();
  Exchange queued = RawCall(port, ClientHeader(), SetBoolRequest(true));
  ASSERT_TRUE(queued.header);
  EXPECT_TRUE(queued.closed);
  EXPECT_EQ(queued.rest, "");
  // Well above the 300 ms queue bound, yet below the 5 s read bound of RawCall, so the end has to
  // come from the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(calls.load(), 0);

  node->SpinInBackground();
  // A handler past one second: the connection closes without an answer.
  start = std::chrono::steady_clock::now();
  Exchange slow = RawCall(port, ClientHeader(), SetBoolRequest(false));
  // Slightly under the handler's one second to leave room for timing, but long enough to rule out
  // a session that closed at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(slow.closed);
  EXPECT_EQ(slow.rest, "");
  // The client may see the connection close before the log entry is written, so the entry is
  // waited for.
  EXPECT_TRUE(testing::Eventually([&] {
    for (const auto& entry : testing::LogEntriesWith(*logs, "session error")) {
      if (entry.value("err", "").find("error: service callback timeout") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  {
    // The handler is still waiting although its session is gone. Setting the flag under the mutex
    // keeps it from missing the wake-up between checking the flag and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();

  // Hostile clients: silence, a header and no request, a huge length, a
  // request cut short. Each ends in a few steps' time, of the real 10 ms.
  Inner(node).serviceServerLimits.step = ServiceServerLimits{}.step;
  // A new server is needed for the changed step to apply. It replaces the old one under the same
  // name and listens on another port, which is why the port is read again.
  server = node->NewServiceServer("enable", setBool, [&](Service& call) { return Enable(call, calls); });
  ASSERT_TRUE(server);
  port = RegisteredPort();
  struct Hostile {
    const char* name;
    // Sent exactly as it stands, with no framing added.
    std::string bytes;
  };
  const std::string header = EncodeConnectionHeader(ClientHeader());
  // The two huge lengths claim 4294967295 bytes of request and 2147483647 bytes of header, and
  // nothing follows either. The cut request claims 100 bytes and sends 3, leaving the server
  // waiting for 97.
  const Hostile hostile[] = {
      {"silent", ""},
      {"header only", header},
      {"huge length", header + std::string("\xff\xff\xff\xff", 4)},
      {"cut short", header + EncodeFrameLength(100) + "abc"},
      {"header past its limit", std::string("\xff\xff\xff\x7f", 4)},
  };
  for (const Hostile& h : hostile) {
    Result<std::unique_ptr<devio::Stream>> conn =
        devio::DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(port), devio::Family::kAny, 2s);
    ASSERT_TRUE(conn);
    (void)(*conn)->Write(h.bytes);
    start = std::chrono::steady_clock::now();
    (*conn)->SetReadDeadline(start + 5s);
    std::string drained;
    char buf[4096];
    Result<std::size_t> n;
    // Drains whatever the server sends, such as its answer header, so that the error left in n
    // tells how the connection ended.
    while ((n = (*conn)->Read(std::span<char>(buf, sizeof buf)))) {
      drained.append(buf, *n);
    }
    EXPECT_TRUE(n.error().is(devio::ErrEndOfStream)) << h.name << ": " << n.error().what();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << h.name;
  }
  // Served on, though a raw client held up past a step on a loaded
  // machine may need another go.
  EXPECT_TRUE(testing::Eventually([&] {
    const Exchange next = RawCall(port, ClientHeader(), SetBoolRequest(true));
    return next.rest.size() > 1 && next.rest[0] == '\1';
  }));
}

// Floods a server with silent connections, then checks the session limit, that each connection
// gets closed, that a new call is served, and that threads and descriptors return to where they
// were.
TEST_F(Services, AFloodOfConnectionsIsHeldToAFewSessionsAndEverythingIsGivenBack) {
  std::atomic<int> calls{0};
  // Sessions that stay long enough for the whole flood to meet them.
  Inner(node).serviceServerLimits.step = 2s;
  std::shared_ptr<ServiceServer> server =
      node->NewServiceServer("enable", setBool, [&](Service& call) { return Enable(call, calls); });
  ASSERT_TRUE(server);
  node->SpinInBackground();
  const int port = RegisteredPort();
  // A first call before the baseline, so that whatever the node sets up on first use is not
  // mistaken for a leak. Its session also counts in the log.
  ASSERT_EQ(RawCall(port, ClientHeader(), SetBoolRequest(true)).rest[0], '\1');
  const auto baseline = testing::ProcessResources::Now();
  {
    // Holds every client end open until the block ends, so no session can finish because its
    // client left.
    std::vector<std::unique_ptr<devio::Stream>> open;
    for (int i = 0; i < 1000; ++i) {
      Result<std::unique_ptr<devio::Stream>> conn =
          devio::DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(port), devio::Family::kAny, 2s);
      ASSERT_TRUE(conn) << conn.error().what();
      open.push_back(std::move(*conn));
    }
    // Eight sessions; every other connection is closed as it comes.
    EXPECT_TRUE(testing::Eventually([&] { return LogCount("too many service sessions: connection closed") == 992; }))
        << LogCount("too many service sessions: connection closed");
    // The eight sessions of the flood and the one of the first call: 8 + 1 = 9.
    EXPECT_EQ(LogCount("remoteClientSession.start"), 9U);
    // Both kinds have to end from the server's side: the 992 turned away on arrival, and the eight
    // silent sessions once their 2 s step runs out.
    for (auto& conn : open) {
      conn->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      char byte = 0;
      Result<std::size_t> n = conn->Read(std::span<char>(&byte, 1));
      ASSERT_FALSE(n);
      EXPECT_TRUE(n.error().is(devio::ErrEndOfStream)) << n.error().what();
    }
  }
  EXPECT_EQ(RawCall(port, ClientHeader(), SetBoolRequest(true)).rest[0], '\1');
  // The call before the flood and the one after it. None of the thousand connections sent a
  // request, so none may reach the handler.
  EXPECT_EQ(calls.load(), 2);
  // Compared after the block, when the test's own thousand descriptors are closed as well.
  EXPECT_TRUE(testing::BackToBaseline(baseline, 10s, {.threads = 0, .fds = 0}));
}

// The node's TCPROS thread.
bool IsLoop(std::string_view name) { return name == "ros-tcpros"; }

// Compares the thread count before and after adding a server, then counts how often the I/O thread
// goes to sleep while nothing happens.
TEST_F(Services, AnIdleServerCostsNoThreadAndNoWakeUp) {
  std::atomic<int> calls{0};
  Result<DynamicMessageType> text = NewDynamicMessageTypeLiteral("std_msgs/Header");
  ASSERT_TRUE(text) << text.error().what();
  master.Reply("registerPublisher", nodetest::Ok(List{}));
  master.Reply("unregisterPublisher", nodetest::Ok(1));
  // A publisher first, so the node's one I/O thread runs already.
  ASSERT_TRUE(node->NewPublisher("t", std::make_shared<const DynamicMessageType>(*text)));
  ASSERT_TRUE(testing::Eventually([] { return testing::ThreadsNamed(IsLoop) == 1; }));
  const auto before = testing::ProcessResources::Now();
  std::shared_ptr<ServiceServer> server =
      node->NewServiceServer("enable", setBool, [&](Service& call) { return Enable(call, calls); });
  ASSERT_TRUE(server);
  EXPECT_EQ(testing::ProcessResources::Now().threads, before.threads);
  // Waits until the server listens, so that the work of starting it does not count as idle
  // wake-ups.
  ASSERT_TRUE(testing::Eventually([&] { return LogCount("service server start listening") == 1; }));
  const long switches = testing::VoluntarySwitches(IsLoop);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(testing::ThreadsNamed(IsLoop), 1u);
  // Each time the thread blocks adds one voluntary switch. A loop polling every 10 ms would add
  // about 30 in the 300 ms, while 2 leaves room for a little late work.
  EXPECT_LE(testing::VoluntarySwitches(IsLoop) - switches, 2);
}

// A TCPROS service provider played by the test: it answers the agent's
// client with the bytes given, after reading its header (and its request
// when told), and keeps what it read.
class FakeServer {
 public:
  struct Script {
    // Left empty, the server sends nothing and holds the connection.
    HeaderFields answer;
    // When false, the server collects what arrives within 200 ms, sends its response and then
    // stops reading while keeping the connection open.
    bool readRequest = true;
    // Raw bytes, sent unframed: the script itself supplies the ok byte, the length and the body,
    // so it can get any of them wrong.
    std::string response;  // after the request
    // Sends the answer header a byte at a time, this far apart.
    std::chrono::milliseconds trickle{0};
  };
  // The listener is open before the constructor returns, so uri() can be used at once. The thread
  // starts in the body because Serve uses the mutex, condition and flag, which are declared after
  // thread_.
  explicit FakeServer(Script script) : script_(std::move(script)) {
    listener_ = xmlrpc::testing::ListenOnLoopback(4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    {
      // The order matters: the flag and the notification end a trickle or a stall, the shutdown
      // then gets the thread out of accept, and the descriptor is closed only after the join, when
      // the thread can no longer use it.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stopped_.notify_all();
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
    ::close(listener_.fd);
  }
  std::string uri() const { return "rosrpc://127.0.0.1:" + std::to_string(listener_.port); }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Serves one connection at a time until accept fails, which is how the destructor ends it.
  void Serve() {
    for (;;) {
      const int fd = ::accept(listener_.fd, nullptr, nullptr);
      if (fd < 0) {
        return;
      }
      timeval tv{.tv_sec = 3, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // The stream gets a duplicate, so the original can be closed right away whether or not the
      // stream was made. The connection then lasts as long as this pass of the loop.
      auto stream = devio::Stream::Adopt(::dup(fd), devio::StreamKind::kStream, Context::Background());
      ::close(fd);
      if (!stream) {
        continue;
      }
      devio::Stream& s = **stream;
      s.SetReadDeadline(std::chrono::steady_clock::now() + 3s);
      // Read to get the client's header out of the way. Its fields are not checked and do not show
      // up in received().
      Result<HeaderFields> header = ReadConnectionHeader(s);
      if (script_.answer.empty()) {
        // Silent: holds the connection until the client gives up.
        char byte;
        (void)s.Read(std::span<char>(&byte, 1));
        continue;
      }
      const std::string answer = EncodeConnectionHeader(script_.answer);
      if (script_.trickle.count() == 0) {
        (void)s.Write(answer);
      } else {
        // At 100 ms a byte, the 112-byte SetBool header would take about 11 s, with no single gap
        // long enough to look like silence. Only a bound on the header as a whole stops it.
        for (const char c : answer) {
          if (!s.Write(std::string_view(&c, 1))) {
            break;
          }
          std::unique_lock lock(mu_);
          // A wait instead of a sleep, so the destructor can cut the trickle short.
          if (stopped_.wait_for(lock, script_.trickle, [&] { return stop_; })) {
            break;
          }
        }
      }
      std::string got;
      if (script_.readRequest) {
        if (Result<std::string> body = ReadFrame(s)) {
          got = *body;
        }
      } else {
        // A short window to catch a request that should not have been sent, or the first part of
        // one too large to finish.
        s.SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
        char buf[64];
        while (Result<std::size_t> n = s.Read(std::span<char>(buf, sizeof buf))) {
          got.append(buf, *n);
        }
      }
      {
        // Stored before the response is written, so a client whose call succeeded can already find
        // its request in received().
        std::lock_guard lock(mu_);
        received_ = got;
      }
      (void)s.Write(script_.response);
      if (!script_.readRequest) {
        // Reads nothing more until the test ends.
        std::unique_lock lock(mu_);
        // With the connection held open, a client that is still writing runs into full buffers and
        // its own stall bound, not into a closed peer.
        stopped_.wait_for(lock, 10s, [&] { return stop_; });
        continue;
      }
      // Until the client closes (or a while).
      char byte;
      // Staying open makes a client that waits for a missing or short response hit its own read
      // bound instead of the end of the stream.
      s.SetReadDeadline(std::chrono::steady_clock::now() + 3s);
      (void)s.Read(std::span<char>(&byte, 1));
    }
  }

  Script script_;
  xmlrpc::testing::LoopbackListener listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::string received_;
};

// Plays one scripted server per case against a single client, and checks the error text and the
// time each call takes.
TEST_F(Services, TheClientChecksTheAnswerAndBoundsEveryRead) {
  std::shared_ptr<ServiceClient> client = node->NewServiceClient("enable", setBool);
  // Creating a client asks the master nothing; the lookup belongs to Call.
  EXPECT_TRUE(CallsOf("lookupService").empty());
  const HeaderFields good = {{"service", "/ns/enable"},
                             {"md5sum", std::string(kSetBoolMD5)},
                             {"type", "std_srvs/SetBool"},
                             {"callerid", "/peer"}};
  HeaderFields wildcard = good;
  wildcard[1].second = "*";
  // The framed body without the ok byte, which each case puts in front: 09 00 00 00, then 01, 04
  // 00 00 00 and "fine", as 1 + 4 + 4 = 9.
  const std::string success = EncodeFrame(std::string("\1") + EncodeFrame("fine"));
  struct Case {
    const char* name;
    FakeServer::Script script;
    std::string error;  // empty: success; else the text, or a part of it
    bool exact;
    // The least time a call must take. The 900 ms sit just under the client's one second, so an
    // error that comes too early does not pass for a timeout.
    std::chrono::milliseconds atLeast;
  };
  // Holds a control byte and a byte that is not valid UTF-8, to show that the server's text
  // reaches the caller unchanged.
  const std::string odd("bad \x01\xff text", 11);
  // The huge answer claims 4294967280 bytes and has to be refused on its length alone. The short
  // one claims 16 and sends 2, so the client waits for 14 more until its bound.
  const Case cases[] = {
      {"served", {good, true, "\1" + success}, "", true, 0ms},
      {"any nonzero ok byte", {good, true, "\2" + success}, "", true, 0ms},
      {"failure text as sent", {good, true, std::string(1, '\0') + EncodeFrame(odd)}, odd, true, 0ms},
      {"wildcard answer", {wildcard, false, ""}, "incompatible message type", true, 0ms},
      {"silent server", {{}, false, ""}, "i/o timeout", false, 900ms},
      {"no ok byte", {good, true, ""}, "i/o timeout", false, 900ms},
      {"huge answer", {good, true, std::string("\1\xf0\xff\xff\xff", 5)}, "larger than the limit", false, 0ms},
      {"short answer", {good, true, std::string("\1\x10\0\0\0ab", 7)}, "i/o timeout", false, 900ms},
      // A header that keeps coming, a byte at a time, gets its second and no more.
      {"trickling header", {good, true, "", 100ms}, "i/o timeout", false, 900ms},
  };
  for (const Case& c : cases) {
    FakeServer server(c.script);
    // Every case has a server on its own port, so the one client succeeds only if it asks the
    // master again for each call.
    master.Reply("lookupService", nodetest::Ok(server.uri()));
    std::unique_ptr<Service> call = setBool->NewService();
    static_cast<DynamicMessage&>(call->ReqMessage()).Data()["data"] = true;
    const auto start = std::chrono::steady_clock::now();
    Status got = client->Call(*call);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().what();
      EXPECT_EQ(static_cast<DynamicMessage&>(call->ResMessage()).Data().at("message"), Value(std::string("fine")))
          << c.name;
      EXPECT_EQ(server.received(), SetBoolRequest(true)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      if (c.exact) {
        EXPECT_EQ(got.error().what(), c.error) << c.name;
      } else {
        EXPECT_NE(got.error().what().find(c.error), std::string::npos) << c.name << ": " << got.error().what();
      }
    }
    EXPECT_GE(took, c.atLeast) << c.name;
    // Far below the 10 s for which a stalled server holds on, so it is the client that ends the
    // call.
    EXPECT_LT(took, 4s) << c.name;
    if (std::string_view(c.name) == "wildcard answer") {
      EXPECT_EQ(server.received(), "") << "no request goes to a server of another type";
    }
    // The client stays usable after every failure, Shutdown or not.
    client->Shutdown();
  }
  const std::vector<List> lookups = CallsOf("lookupService");
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups[0], (List{"/ns/node", "/ns/enable"}));

  // A successful reply whose value has the wrong type: an integer where the server's URI should
  // be.
  master.Reply("lookupService", nodetest::Ok(5));
  std::unique_ptr<Service> call = setBool->NewService();
  EXPECT_EQ(client->Call(*call).error().what(), "Result of 'lookupService' is not a string");
  // A request that does not serialize.
  static_cast<DynamicMessage&>(call->ReqMessage()).Data()["data"] = std::string("yes");
  FakeServer server({good, true, ""});
  master.Reply("lookupService", nodetest::Ok(server.uri()));
  // The message accepted a string in its bool field without complaint; the mismatch comes out when
  // Call serializes the request.
  Status bad = client->Call(*call);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().what().starts_with("service call failed to serialize: ")) << bad.error().what();
}

TEST_F(Services, AClientWriteThatStopsMovingIsBounded) {
  // Set before the client is created, since NewServiceClient passes the limits on at that point.
  Inner(node).serviceClientLimits.writeStall = 300ms;
  std::shared_ptr<ServiceClient> client = node->NewServiceClient("echo", echo);
  // A server that answers the header and then reads nothing.
  FakeServer server({{{"service", "/ns/echo"}, {"md5sum", echo->MD5Sum()}, {"type", "demo/Echo"}}, false, ""});
  master.Reply("lookupService", nodetest::Ok(server.uri()));
  std::unique_ptr<Service> call = echo->NewService();
  // 48 MiB is far more than the socket buffers take in, so the write has to block once the server
  // stops reading after its 200 ms.
  static_cast<DynamicMessage&>(call->ReqMessage()).Data()["text"] = std::string(48 * 1024 * 1024, 'a');
  const auto start = std::chrono::steady_clock::now();
  Status got = client->Call(*call);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().what().find("i/o timeout"), std::string::npos) << got.error().what();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace tarvo::ros
