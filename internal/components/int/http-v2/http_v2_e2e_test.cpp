// "http-v2" end to end on the agent harness, each case in a network
// namespace of its own: API documents downloaded from nginx over HTTPS with
// basic authentication, read from a file and given inline; operation and
// generic calls against the Node device server with the credentials each
// API is given; and topics polled and streamed into the platform double
// while it subscribes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/components/int/http-v2/component.h"
#include "internal/shared/message-types/gst_test_util.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/http/device_peers.h"
#include "testing/support/network_namespace.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::http_v2 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
namespace peers = tarvo::testing::http_devices;

constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kUser[] = "robot";
constexpr char kPass[] = "hunter2";
constexpr char kBasic[] = "Basic cm9ib3Q6aHVudGVyMg==";  // robot:hunter2
constexpr char kBearerToken[] = "tok-123";
constexpr char kKey[] = "http-v2:dev";

const json kOk = {{"200", {{"description", "ok"}}}};

json Get() { return {{"get", {{"responses", kOk}}}}; }

// The Swagger 2.0 document of the device, with basic authentication.
json Swagger(const peers::DeviceServer& device) {
  return {{"swagger", "2.0"},
          {"info", {{"title", "device"}, {"version", "1"}}},
          {"host", "127.0.0.1:" + std::to_string(device.port())},
          {"schemes", {"http"}},
          {"securityDefinitions", {{"basic", {{"type", "basic"}}}}},
          {"security", {{{"basic", json::array()}}}},
          {"paths", {{"/status", Get()}, {"/robots/{id}", Get()}, {"/items/{x}", Get()}}}};
}

// The OpenAPI 3 document: streams, a 404 and an operation that wants an API
// key in its query.
json OpenAPI(const peers::DeviceServer& device) {
  return {{"openapi", "3.0.3"},
          {"info", {{"title", "device"}, {"version", "1"}}},
          {"servers", {{{"url", device.base()}}}},
          {"components", {{"securitySchemes", {{"key", {{"type", "apiKey"}, {"in", "query"}, {"name", "apikey"}}}}}}},
          {"paths",
           {{"/status", Get()},
            {"/missing", Get()},
            {"/events", Get()},
            {"/ticks", Get()},
            {"/jpeg", Get()},
            {"/video", Get()},
            {"/keyed", {{"get", {{"responses", kOk}, {"security", {{{"key", json::array()}}}}}}}}}}};
}

// A fragmented MP4 clip of H.264 test video, or empty without GStreamer.
std::string MakeClip(const tarvo::testing::TempDir& dir) {
  if (media_testing::GstLaunchMissing()) {
    return "";
  }
  const std::string path = dir.path() + "/clip.mp4";
  const bool made = media_testing::GstLaunch(
      "videotestsrc num-buffers=15 ! video/x-raw,width=64,height=48,framerate=30/1 ! x264enc key-int-max=5 ! "
      "h264parse ! mp4mux fragment-duration=100 ! filesink location='" + path + "'");
  return made ? path : "";
}

class HttpV2EndToEnd : public ::testing::Test {
 protected:
  // Starts the peers and the agent; false in the parent of the namespace.
  bool Begin() {
    if (!tarvo::testing::InOwnNetworkNamespace()) {
      return false;
    }
    logging::SetRootLogLevel(6);
    clip_ = MakeClip(dir_);
    auto device = peers::DeviceServer::Start(std::string(TARVO_HTTP_API_PEER_SCRIPTS) + "/device_server.js", clip_);
    EXPECT_TRUE(device) << device.error().what();
    if (!device) {
      return false;
    }
    device_ = std::move(*device);
    auto docs = peers::DocumentServer::Start(
        {{"swagger.json", Swagger(*device_).dump()}, {"openapi.json", OpenAPI(*device_).dump()}}, kUser, kPass);
    EXPECT_TRUE(docs) << docs.error().what();
    if (!docs) {
      return false;
    }
    docs_ = std::move(*docs);
    auto started =
        AgentHarness::Start({.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(1s)}});
    EXPECT_TRUE(started) << started.error().what();
    if (!started) {
      return false;
    }
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    return true;
  }
  void TearDown() override {
    agent_.reset();
    logging::SetRootLogLevel(4);
  }

  Status Push(const json& settings, const std::string& version) {
    json full = settings;
    full["name"] = "dev";
    return agent_->PushSettings({{{"id", "telemetry-sender"},
                                  {"enabled", true},
                                  {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                 {{"id", "http-v2"}, {"enabled", true}, {"settings", full}}},
                                version);
  }
  // Every API: the two documents from nginx, one from a file, one inline.
  json AllAPIs() {
    const std::string file = dir_.path() + "/file.json";
    std::ofstream(file) << OpenAPI(*device_).dump();
    return {{"swag", {{"spec", docs_->url("swagger.json")}, {"pathParams", {{"id", {"1", "2"}}}}}},
            {"three", {{"spec", docs_->url("openapi.json")}, {"creds", {{"user", kUser}, {"pass", kPass}}}}},
            {"file", {{"spec", file}, {"creds", {{"bearer", kBearerToken}}}}},
            {"inline", {{"spec", Swagger(*device_)}}}};
  }
  // The credential of the API "swag" in the store.
  Status PushCredentials(const std::string& version) {
    return agent_->PushGroup(
        "credentials",
        {{"credentials",
          {{"credentials", {{"dev", {{"swag", {{"id", kUser}, {"key", kPass}, {"meta", {{"authType", "basic"}}}}}}}}}}}},
        version);
  }
  bool Running() {
    return agent_->WaitForState(kKey, "running") && Eventually([&] {
             auto c = tarvo::testing::FindInstance<C>(agent_->context(), "dev");
             return c != nullptr && c->GetSourceDefinition("apis/three/status") != nullptr &&
                    c->GetCallableDefinition("apis/swag/status/get").has_value();
           });
  }
  std::shared_ptr<C> Instance() { return tarvo::testing::FindInstance<C>(agent_->context(), "dev"); }
  types::CallableResponse Final(const std::string& service, const json& payload) {
    auto rs = agent_->Call("dev", service, payload.dump());
    if (!rs || rs->empty()) {
      return types::CallableResponse{.Status = types::CallableStatusCancelled, .Msg = "no answer"};
    }
    return rs->back();
  }
  void ExpectNoSecretLogged() {
    for (const char* secret : {kPass, kBasic + 6, kBearerToken}) {
      EXPECT_EQ(agent_->Logged({secret}), 0u) << secret;
    }
  }

  tarvo::testing::TempDir dir_;
  std::string clip_;
  std::unique_ptr<peers::DeviceServer> device_;
  std::unique_ptr<peers::DocumentServer> docs_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(HttpV2EndToEnd, DocumentsLoadAndCallsCarryEachAPIsCredentials) {
  if (!Begin()) {
    return;
  }
  // Certificates checked: the self-signed server fails the download, and
  // the manager tries again.
  ASSERT_TRUE(Push({{"apis", {{"swag", {{"spec", docs_->url("swagger.json")}}}}}}, "1"));
  ASSERT_TRUE(agent_->WaitForState(kKey, "retrying"));
  EXPECT_NE(agent_->Instance(kKey)->LastError.find("failed to retrieve spec from endpoint"), std::string::npos)
      << agent_->Instance(kKey)->LastError;
  ASSERT_TRUE(PushCredentials("1"));
  // A document nginx does not have is retried too.
  ASSERT_TRUE(Push({{"skipVerifyTLS", true}, {"apis", {{"swag", {{"spec", docs_->url("nothing.json")}}}}}}, "2"));
  ASSERT_TRUE(Eventually([&] {
    auto i = agent_->Instance(kKey);
    return i && i->LastError.find("bad response from endpoint: 404 Not Found") != std::string::npos;
  }));
  EXPECT_EQ(agent_->Instance(kKey)->State, "retrying");

  ASSERT_TRUE(Push({{"skipVerifyTLS", true}, {"apis", AllAPIs()}}, "3"));
  ASSERT_TRUE(Running());
  EXPECT_EQ(agent_->Logged({"skipping TLS certificate verification; beware of MITM attacks"}), 2u);
  auto listed = agent_->Call("dev", "getServices", R"({"query":{"type":1}})");
  ASSERT_TRUE(listed && !listed->empty());
  for (const char* service : {"apis/swag/robots/1/get", "apis/swag/robots/2/get", "apis/swag/items/{x}/get",
                              "apis/three/status/get", "apis/file/keyed/get", "apis/inline/status/get", "call/post"}) {
    EXPECT_NE(listed->back().Payload.find(std::string("\"") + service + "\""), std::string::npos) << service;
  }

  // Basic from the store, with the call's path, query and headers.
  auto r = Final("apis/swag/items/{x}/get", {{"path", {{"x", "7"}}}, {"query", {{"limit", 2}}}, {"headers", {{"X-Trace", "t1"}}}});
  EXPECT_EQ(r.Status, types::CallableStatusSuccess) << r.Msg;
  EXPECT_EQ(json::parse(r.Payload), json::parse(R"({"method":"GET","path":"/items/7"})"));
  // A value with a slash stays in its segment: the request reaches the
  // item, not /status.
  r = Final("apis/swag/items/{x}/get", {{"path", {{"x", "../status"}}}});
  EXPECT_EQ(json::parse(r.Payload)["path"], "/items/%2E%2E%2Fstatus");
  // A bearer from the settings, and the API key of an OpenAPI 3 scheme.
  EXPECT_EQ(Final("apis/file/status/get", json::object()).Status, types::CallableStatusSuccess);
  EXPECT_EQ(Final("apis/file/keyed/get", json::object()).Status, types::CallableStatusSuccess);
  // The generic services: "call" takes the method, "call/post" its own.
  r = Final("call", {{"method", "get"}, {"address", device_->base() + "/status"}});
  EXPECT_EQ(json::parse(r.Payload)["ok"], true) << r.Msg;
  r = Final("call/post", {{"method", "DELETE"}, {"address", device_->base() + "/thing"}, {"body", "b"}});
  EXPECT_EQ(json::parse(r.Payload)["method"], "POST") << r.Msg;

  const auto seen = device_->Requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].path, "/items/7");
  EXPECT_EQ(seen[0].query, (std::map<std::string, std::string>{{"limit", "2"}}));
  EXPECT_EQ(seen[0].headers.at("x-trace"), "t1");
  EXPECT_EQ(seen[0].headers.at("authorization"), kBasic);
  EXPECT_EQ(seen[1].rawPath, "/items/%2E%2E%2Fstatus");
  EXPECT_EQ(seen[2].headers.at("authorization"), std::string("Bearer ") + kBearerToken);
  EXPECT_EQ(seen[3].path, "/keyed");
  EXPECT_EQ(seen[3].query, (std::map<std::string, std::string>{{"apikey", kBearerToken}}));
  EXPECT_EQ(seen[4].method, "GET");
  EXPECT_EQ(seen[5].method, "POST");
  EXPECT_EQ(seen[5].body, "b");

  // A 404 holds the encoded body; an event stream gives its events, then an
  // empty result, its progress ended before.
  r = Final("apis/three/missing/get", json::object());
  EXPECT_EQ(r.Status, types::CallableStatusFailed);
  EXPECT_EQ(r.Msg, R"(call failed - response body: {"error":"not here"}: request returned bad response: 404 Not Found)");
  auto events = agent_->Call("dev", "apis/three/events/get", "{}");
  ASSERT_TRUE(events);
  std::vector<std::string> results;
  for (const auto& e : *events) {
    if (e.Status == types::CallableStatusSuccess) {
      results.push_back(e.Payload);
    }
  }
  EXPECT_EQ(results, (std::vector<std::string>{"[1,2]", "hello", std::string("\xb5\xeb\x2d", 3), ""}));
  EXPECT_EQ(events->back().Status, types::CallableStatusSuccess);
  ExpectNoSecretLogged();
}

TEST_F(HttpV2EndToEnd, TopicsArePolledAndStreamedWhileSubscribed) {
  if (!Begin()) {
    return;
  }
  // The store's credential reaches a running instance when it starts again.
  ASSERT_TRUE(Push({{"skipVerifyTLS", true}, {"apis", AllAPIs()}}, "1"));
  ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  ASSERT_TRUE(agent_->WaitForState(kKey, "retrying"));  // nginx refuses "swag" without its credential
  ASSERT_TRUE(PushCredentials("1"));
  ASSERT_TRUE(Running());
  auto& platform = agent_->platform();
  const auto ctx = agent_->context();
  // Running, with nothing subscribed. The agent's other threads come and go
  // on their own: the component's own are counted.
  const tarvo::testing::ThreadFilter own = [](std::string_view name) { return name.starts_with("http-v2"); };
  const auto baseline = tarvo::testing::ProcessResources::Now(own);

  // A stream while subscribed: the last unsubscription ends its connection
  // and logs no failure.
  ASSERT_TRUE(tarvo::testing::SubscribeTo(platform, ctx, "dev", {"apis/three/ticks"}));
  ASSERT_TRUE(Eventually([&] { return tarvo::testing::ReceivedOn(platform, "dev", "apis/three/ticks").size() >= 2; }));
  EXPECT_EQ(tarvo::testing::ReceivedOn(platform, "dev", "apis/three/ticks")[0], json::parse(R"({"tick":1})"));
  EXPECT_GE(device_->OpenConnections(), 1);
  ASSERT_TRUE(platform.PushTelemetryConfig("unsubscribe", {"/dev/apis/three/ticks?dqp=FIFO&ttl=1m"}));
  ASSERT_TRUE(Eventually([&] { return Instance()->Pollers() == 0 && device_->OpenConnections() == 0; }));
  EXPECT_EQ(agent_->Logged({"failed to call endpoint for topic"}), 0u);

  // 500ms and 0.5s share one poller; 1s has its own.
  ASSERT_TRUE(tarvo::testing::SubscribeTo(platform, ctx, "dev", {"apis/three/status?int=500ms"}));
  ASSERT_TRUE(tarvo::testing::SubscribeTo(platform, ctx, "dev", {"apis/three/status?int=0.5s"}));
  ASSERT_TRUE(agent_->WaitForLogged({"already polling topic, nothing to do", "int=0.5s"}));
  EXPECT_EQ(Instance()->Pollers(), 1u);
  ASSERT_TRUE(Eventually([&] { return device_->Count("/status") >= 2; }));
  ASSERT_TRUE(tarvo::testing::SubscribeTo(platform, ctx, "dev", {"apis/three/status?int=1s"}));
  EXPECT_TRUE(Eventually([&] { return Instance()->Pollers() == 2; }));
  EXPECT_FALSE(tarvo::testing::WaitForLast(platform, "dev", "apis/three/status",
                                           [](const json& v) { return v.value("ok", false); })
                   .is_null());
  for (const auto& r : device_->Requests()) {
    if (r.path == "/status") {
      EXPECT_EQ(r.headers.at("authorization"), kBasic);
    }
  }

  // The reader's error against a JSON answer: warn once, then trace. Its
  // requests carry the API key, which the lines' "uri" does not show (the
  // subscription's own members go to the endpoint).
  ASSERT_TRUE(tarvo::testing::SubscribeTo(platform, ctx, "dev", {"apis/file/keyed?stream=sse"}));
  ASSERT_TRUE(agent_->WaitForLogged({"failed to call endpoint for topic", "response is not a server-sent events stream"}, 3));
  EXPECT_EQ(agent_->Logged({"failed to call endpoint for topic", R"("level":"warn")"}), 1u);
  EXPECT_GE(agent_->Logged({"failed to call endpoint for topic", R"("level":"trace")"}), 2u);
  EXPECT_GE(agent_->Logged({"failed to call endpoint for topic", "\"uri\":\"" + device_->base() + "/keyed?dqp=FIFO&ttl=1m\""}),
            3u);
  std::size_t keyed = 0;
  for (const auto& r : device_->Requests()) {
    if (r.path == "/keyed") {
      ++keyed;
      EXPECT_EQ(r.query.at("apikey"), kBearerToken);
    }
  }
  EXPECT_GE(keyed, 3u);

  // Multipart JPEG parts as base64 texts; fMP4 fragments with their
  // metadata.
  ASSERT_TRUE(tarvo::testing::SubscribeTo(platform, ctx, "dev", {"apis/three/jpeg"}));
  const json jpeg = tarvo::testing::WaitForLast(platform, "dev", "apis/three/jpeg",
                                                [](const json& v) { return v == "/9j/dGhyZWU="; });
  EXPECT_EQ(jpeg, "/9j/dGhyZWU=");  // ff d8 ff "three"
  if (!clip_.empty()) {
    ASSERT_TRUE(tarvo::testing::SubscribeTo(platform, ctx, "dev", {"apis/three/video"}));
    ASSERT_TRUE(Eventually([&] {
      return !tarvo::testing::ReceivedFrom(platform, tarvo::testing::kTelemetryStream, "/dev/apis/three/video").empty();
    }));
    const auto fragment =
        tarvo::testing::ReceivedFrom(platform, tarvo::testing::kTelemetryStream, "/dev/apis/three/video").front();
    EXPECT_EQ(fragment.meta().at("mimetype"), "video.fmp4.v0");
    EXPECT_EQ(fragment.meta().at("codec"), "H264");
    const json value = json::parse(fragment.payload());
    EXPECT_TRUE(value["init"].is_string() && value["media"].is_string()) << fragment.payload().substr(0, 200);
  }
  ExpectNoSecretLogged();

  // Stopped, the component leaves no poller, connection or descriptor.
  ASSERT_TRUE(agent_->PushSettings({{{"id", "http-v2"}, {"enabled", false}}}, "2").has_value());
  ASSERT_TRUE(agent_->WaitForGone(kKey));
  EXPECT_TRUE(Eventually([&] { return device_->OpenConnections() == 0; }));
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline, 20s, {.threads = 0, .fds = 6}, own));
}

}  // namespace
}  // namespace tarvo::kinds::http_v2
