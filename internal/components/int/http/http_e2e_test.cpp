// "http" end to end on the agent harness against a loopback device server:
// sources are polled only while the platform subscribes, each answer reaches
// the platform in the form its content type gives, control messages send
// their request and are acknowledged, and "makeRequest" answers through the
// service path with its limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "internal/components/int/http/component.h"
#include "internal/components/int/http/http_test_util.h"
#include "internal/shared/http/test_server.h"
#include "quoits/quoits.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
namespace net = ::tarvo::http;

// The stream Push waits to see open before a test goes on to subscribe or send.
constexpr const char* kRegisterSender = "/marmalade.v1.TelemetryGateway/RegisterSender";
// Used in both directions: control messages are pushed down this stream and their acknowledgements
// are read back from it.
constexpr const char* kControlStream = "/quoits.v1.RobotControl/ConnectRobotWithAckStream";

// Each test gets its own device server and agent. The tests drive the agent through settings,
// subscriptions, control messages or service calls, then compare what the platform received with
// what the device served or recorded.
class HttpE2E : public ::testing::Test {
 protected:
  // Routes are registered before the server starts and the agent starts after it, so the first
  // poll already finds its endpoint. A failed assertion here keeps the test body from running, so
  // the tests use agent_ without a null check.
  void SetUp() override {
    auto& s = device_.server();
    s.Get("/json", [this](const httplib::Request&, httplib::Response& res) {
      // Counted on a server thread and read on the test thread, hence the atomic.
      ++json_hits_;
      res.set_content("[1,2]", "application/json");
    });
    testutil::AddDeviceRoutes(s);
    // The body is three bytes: a, the BEL control character, b. It exercises the quoting of a
    // character that JSON has no short escape for.
    s.Get("/bell", [](const httplib::Request&, httplib::Response& res) { res.set_content("a\ab", "text/plain"); });
    s.Post("/control", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a server thread while the test thread reads the same vectors.
      const core::MutexLock lock(mu_);
      for (const auto& [name, value] : req.headers) {
        // The prefix match is case-sensitive, so a name sent as "x-robot-name" would not be
        // recorded. Finding a header in the record therefore also shows that its name was sent in
        // canonical form. Headers the client adds itself, such as Host, stay out.
        if (name.starts_with("X-")) {
          control_headers_.push_back(name + "=" + value);
        }
      }
      control_bodies_.push_back(req.body);
      res.set_content("{}", "application/json");
    });
    device_.Start();

    auto agent = AgentHarness::Start({.kinds = {}, .timing = {}});
    ASSERT_TRUE(agent.has_value()) << agent.error().what();
    agent_ = std::move(*agent);
    agent_->RegisterIdentity("token-1");
  }

  // Settings of one source polled every 100 ms. Members of extra are merged last, so they replace
  // the address or interval when they carry the same key.
  json Source(const std::string& path, json extra = json::object()) {
    json s = {{"address", device_.url(path)}, {"interval", 100}};
    s.update(extra);
    return s;
  }

  // Brings up the kind as instance "web" with these sources, along with the sender and the control
  // receiver, then waits until telemetry can flow. The assertions return only from this helper, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Push(const json& sources) {
    const json components = {
        {{"id", kKind}, {"enabled", true}, {"settings", {{"name", "web"}, {"sources", sources}}}},
        {{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent_->platform().grpc_address()}}}},
        {{"id", "control-receiver"}, {"enabled", true}, {"settings", {{"name", "ctl"}}}}};
    ASSERT_TRUE(agent_->PushSettings(components).has_value());
    ASSERT_TRUE(agent_->WaitForState("http:web", "running"));
    // A running component does not yet mean an open sender stream, so the stream is awaited
    // separately.
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegisterSender, 1, kTestWait));
  }

  std::vector<json> On(const std::string& topic) { return ::tarvo::testing::ReceivedOn(agent_->platform(), "web", topic); }
  // The first value on the topic, waiting up to kTestWait. On a timeout it gives a null JSON
  // value, so the caller's comparison fails with a readable difference instead of at(0) throwing
  // on an empty list.
  json First(const std::string& topic) {
    return Eventually([&] { return !On(topic).empty(); }, kTestWait) ? On(topic).at(0) : json();
  }

  // Sends one control message to "web" and waits for its final acknowledgement. The result is
  // empty when the push fails or when no such acknowledgement comes within kTestWait.
  std::optional<::quoits::v1::ControlAck> Control(const std::string& tx, const std::string& payload) {
    ::quoits::v1::ControlMessage message;
    // The part after the first slash must name the instance that Push configures, "web".
    message.set_destination(std::string(AgentHarness::kCallsign) + "." + AgentHarness::kProject + "/web/send");
    message.set_txid(tx);
    message.set_payload(payload);
    if (!agent_->platform().Push(kControlStream, message).has_value()) {
      return std::nullopt;
    }
    std::optional<::quoits::v1::ControlAck> found;
    (void)Eventually(
        [&] {
          for (const auto& ack : agent_->platform().Received<::quoits::v1::ControlAck>(kControlStream)) {
            // Matching on the txid keeps an acknowledgement of another message from being taken
            // for this one, so each call in a test needs its own txid. Stages other than "final"
            // are passed over.
            if (ack.txid() == tx && ack.stage() == "final") {
              found = ack;
              return true;
            }
          }
          return false;
        },
        kTestWait);
    return found;
  }

  // The final response of one "makeRequest" call.
  types::CallableResponse MakeRequest(const json& payload) {
    auto responses = agent_->Call("web", "makeRequest", payload.dump());
    EXPECT_TRUE(responses.has_value()) << responses.error().what();
    // The EXPECT above records a failure but does not return, so this guard keeps back() from
    // being reached on an error or an empty list. The caller then gets a default response and the
    // test is already marked failed.
    if (!responses || responses->empty()) {
      ADD_FAILURE() << "no response";
      return {};
    }
    return responses->back();
  }

  net::testing::TestServer device_;
  std::atomic<int> json_hits_{0};
  core::Mutex mu_;
  // Entries read "Name=value", with the name as it arrived.
  std::vector<std::string> control_headers_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> control_bodies_ TARVO_GUARDED_BY(mu_);
  ::tarvo::testing::TempDir dir_;
  // Declared last and so destroyed first: the agent is gone before the device server it polls and
  // before the records the handlers write to.
  std::unique_ptr<AgentHarness> agent_;
};

// Covers one source for each form of answer: JSON, plain text, binary, an error status, no
// connection, and a source with its own schema template.
TEST_F(HttpE2E, SourcesArePolledOnlyWhileSubscribedInTheFormsOfTheirAnswers) {
  ASSERT_NO_FATAL_FAILURE(Push({{"json", Source("/json")},
                                {"text", Source("/text")},
                                {"png", Source("/png")},
                                {"missing", Source("/missing")},
                                {"down", {{"address", "http://127.0.0.1:1/x"}, {"interval", 100}}},
                                {"bell", Source("/bell", {{"response", R"({"$id":"%s","type":"string"})"}})}}));
  // "json" is absent from this list, which is what the zero hit count further down relies on.
  ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "web",
                                            {"text", "png", "missing", "down", "bell"}));
  // The expected value is a JSON string that itself contains the quotes: the device's hi arrives
  // as the four characters "hi". The PNG's ten bytes become 16 base64 characters, quoted the same
  // way. The 404 body has no such inner quotes, and a refused connection gives the empty string.
  EXPECT_EQ(First("text"), json("\"hi\""));
  EXPECT_EQ(First("png"), json("\"iVBORw0KGgoAAQ==\""));
  EXPECT_EQ(First("missing"), json("Not found"));
  EXPECT_EQ(First("down"), json(""));
  // The quoted text holds \a, which JSON does not know: it still arrives as
  // a JSON string.
  EXPECT_EQ(First("bell"), json("\"a\\ab\""));
  // At least one, not exactly one: the source is polled again each interval, so the count depends
  // on timing.
  EXPECT_GE(agent_->Logged({"error calling HTTP operation for source", "received error code from endpoint: 404, body: Not found"}),
            1u);
  // Several intervals have passed and nobody asked for "json".
  ASSERT_TRUE(Eventually([&] { return On("text").size() >= 3; }, kTestWait));
  // Three answers on "text", polled every 100 ms as "json" would be, show that there was time for
  // "json" to be polled as well.
  EXPECT_EQ(json_hits_.load(), 0);
  // The subscription carries a query, yet the values are looked up under the plain topic name.
  ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "web", {"json?int=500"}));
  EXPECT_EQ(First("json"), json::parse("[1,2]"));
  // More than one hit shows that the subscription started repeated polling and not a single fetch.
  ASSERT_TRUE(Eventually([&] { return json_hits_.load() >= 3; }, kTestWait));
  const auto defs = agent_->SourceDefinitions("web");
  // Checked before at(), which throws on an absent key. The schema expected for a JSON answer has
  // the type "object", although this device's body is the array [1,2].
  ASSERT_EQ(defs.count("json"), 1u);
  // The sourcer keeps schemas compacted, the object schema's blank included.
  EXPECT_EQ(defs.at("json")->Schema(),
            R"({"$id":"/web/json","$schema":"https://json-schema.org/draft-07/schema#","type":"object"})");
  ASSERT_EQ(defs.count("text"), 1u);
  EXPECT_EQ(defs.at("text")->Schema(),
            R"({"$id":"/web/text","$schema":"https://json-schema.org/draft-07/schema#","type":"string"})");
  // The source's own template is used with %s replaced by the topic's URI, /web/bell. No "$schema"
  // member is added to it.
  EXPECT_EQ(defs.at("bell")->Schema(), R"({"$id":"/web/bell","type":"string"})");
}

TEST_F(HttpE2E, ControlMessagesSendTheirRequestAndAreAcknowledged) {
  // No sources are configured, so the requests the device sees come from the control messages
  // alone.
  ASSERT_NO_FATAL_FAILURE(Push(json::object()));
  // Push waits for the sender's stream only; this one opens separately, and a message pushed
  // before that would have no stream to travel on.
  ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kControlStream, 1, kTestWait));
  const auto ok = Control("c-1", json{{"address", device_.url("/control")},
                                      {"method", "POST"},
                                      {"body", "hello"},
                                      {"headers", {{"x-robot-name", "r1"}}}}
                                     .dump());
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success());
  EXPECT_EQ(ok->message(), "ok");
  {
    // The lock ends with this block, before further messages go out. Held longer, it would block a
    // handler that needs mu_ while the test waits for the acknowledgement.
    const core::MutexLock lock(mu_);
    EXPECT_EQ(control_headers_, (std::vector<std::string>{"X-Robot-Name=r1"}));
    EXPECT_EQ(control_bodies_, (std::vector<std::string>{"hello"}));
  }

  const std::string file = dir_.path() + "/saved";
  // With a destination file, a 404 is still acknowledged as "ok" and its body is what gets
  // written.
  const auto saved = Control("c-2", json{{"address", device_.url("/missing")}, {"destinationFile", file}}.dump());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->message(), "ok");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "Not found");

  const auto refused = Control("c-3", R"({"method":"GET"})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->success());
  EXPECT_EQ(refused->message(),
            "HTTP request not sent, could not parse payload: could not create request - address must be provided");

  // The value holds a line break that would start a second header, X-B. The request is refused,
  // and the message names the header in its canonical form, X-A, though it was given as x-a.
  const auto injected =
      Control("c-4", json{{"address", device_.url("/control")}, {"method", "POST"}, {"headers", {{"x-a", "1\r\nX-B: 2"}}}}
                         .dump());
  ASSERT_TRUE(injected.has_value());
  EXPECT_FALSE(injected->success());
  EXPECT_EQ(injected->message(), "HTTP request failed: error sending http request: invalid header field X-A");
  const core::MutexLock lock(mu_);
  // Still only the "hello" of c-1: the refused c-4 was addressed to /control and never arrived
  // there.
  EXPECT_EQ(control_bodies_.size(), 1u);
}

TEST_F(HttpE2E, MakeRequestAnswersWithTheBodyAndKeepsItsLimits) {
  ASSERT_NO_FATAL_FAILURE(Push(json::object()));
  struct Case {
    json payload;
    int status;
    std::string text;  // the payload of a result, or the start of a failure's message
  };
  // The first and third rows fix the redirect limit: /hop/10 is redirected ten times and ends at
  // /hop/0, one redirect more fails. The last row shows that a fractional timeout is refused here,
  // whereas the settings of a source drop the fraction.
  const std::vector<Case> cases = {
      {{{"address", device_.url("/hop/10")}}, types::CallableStatusSuccess, R"({"end":true})"},
      {{{"address", device_.url("/text")}}, types::CallableStatusSuccess, R"("hi")"},
      {{{"address", device_.url("/hop/11")}}, types::CallableStatusFailed, "unable to send http request: "},
      {{{"address", device_.url("/slow")}, {"timeout", 200}}, types::CallableStatusFailed,
       "unable to send http request: error sending http request"},
      {{{"address", device_.url("/text")}, {"timeout", 1.5}}, types::CallableStatusFailed,
       "unable to parse request payload; err: could not unmarshal control payload to http request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const auto start = std::chrono::steady_clock::now();
    const types::CallableResponse last = MakeRequest(c.payload);
    // /slow answers after 2 s, so staying under 1.9 s shows that the 200 ms timeout ended the call
    // and not the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
    EXPECT_EQ(last.Status, c.status) << last.Msg;
    if (c.status == types::CallableStatusSuccess) {
      EXPECT_EQ(last.Payload, c.text);
    } else {
      // Only the start is compared, because the rest of the message carries the underlying reason.
      EXPECT_TRUE(last.Msg.starts_with(c.text)) << last.Msg;
    }
  }
}

}  // namespace
}  // namespace tarvo::kinds::http
