// The flow resource manager in the whole agent: a component hosting it as
// the flow engine does, its files fetched through the real transfer
// manager from the platform double's REST side, and its status topic
// reaching the double through the telemetry sender.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/kinds/flow-resource-host/definition.h"
#include "testing/support/gate.h"
#include "testing/support/process_resources.h"
#include "testing/support/sha256.h"

namespace tarvo::kinds::flow_resource_host {
namespace {

using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Sha256Hex;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::HttpRequest;
using ::tarvo::testing::HttpResponse;
using ::tarvo::testing::kTestWait;

constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";
constexpr const char* kStatus = "/flow-resource-host/flows/f1";
constexpr const char* kToken = "token-e2e";

// The threads that bear the program's name: those no library has named.
std::size_t OwnThreads() {
  // A thread that ended during the walk has no file left to read; its name is then empty and it is
  // not counted.
  auto comm = [](const std::string& path) {
    std::ifstream in(path);
    std::string name;
    std::getline(in, name);
    return name;
  };
  // On Linux a new thread inherits its creator's name, so a thread that nobody renamed still
  // matches the process's own.
  const std::string program = comm("/proc/self/comm");
  std::size_t n = 0;
  std::error_code ec;
  // The error code overloads end the walk on a failure instead of throwing out of a polled check.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    n += comm(it->path().string() + "/comm") == program ? 1 : 0;
  }
  return n;
}

// Starts an agent that knows the host kind and serves the two files of flow "f1" from the platform
// double behind a gate. The host itself is left out of SetUp, so each test decides when it
// appears.
class FlowResourcesEndToEnd : public ::testing::Test {
 protected:
  // These two texts are both what the double serves and what Host() takes hashes and sizes from,
  // so an edit here keeps the definition and the download in step.
  const std::string main_ = "module.exports = () => 42;";
  const std::string manifest_ = R"({"main":["main"],"resources":[{"path":"main.js","provider":"js"}]})";

  void SetUp() override {
    auto started = AgentHarness::Start({.kinds = {Definition()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity(kToken);
    // The installed agent's cache directory exists; the manager makes only
    // its own folder in it.
    std::filesystem::create_directories(agent_->directory().file("cache"));
    // Each file waits at the double until the test lets it through.
    served_.Close();
    // The paths equal the "contentLink" values that Host() builds, for example "/flows/f1/" +
    // "main.js"; a change to one needs the other.
    for (const auto& [path, body] : {std::pair{"/flows/f1/main.js", main_}, std::pair{"/flows/f1/manifest.json", manifest_}}) {
      // The handler copies the body because the list of pairs is a temporary that ends with the
      // loop, while requests come later.
      agent_->platform().rest().Handle("GET", path, [this, body = body](const HttpRequest&) {
        served_.Pass();
        HttpResponse response;
        response.body = body;
        response.content_type = "application/octet-stream";
        return response;
      });
    }
    // Only the telemetry sender is pushed here. The tests push it again beside the host, since
    // leaving a component out of a later push makes it go away.
    ASSERT_TRUE(agent_->PushSettings({TelemetrySender()}).has_value());
    ASSERT_TRUE(agent_->WaitForState("transfer-manager:transfer-manager", "running"));
    ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }

  void TearDown() override {
    // The gate opens first, so a handler still waiting in Pass can return before the harness is
    // torn down.
    served_.Open();
    agent_.reset();
  }

  json TelemetrySender() {
    return {{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent_->platform().grpc_address()}}}};
  }

  json Host() {
    // The hash and size are computed from the content itself: main_ gives 26 bytes and manifest_
    // gives 66.
    const auto resource = [](std::string path, const std::string& content, std::string type) {
      return json{{"hash", Sha256Hex(content)}, {"path", path}, {"contentLink", "/flows/f1/" + path},
                  {"size", content.size()}, {"type", std::move(type)}};
    };
    json definition = {{"name", "Flow one"},
                       {"resources",
                        {{"main.js", resource("main.js", main_, "js")},
                         {"manifest.json", resource("manifest.json", manifest_, "Manifest")}}}};
    return {{"id", kKind}, {"enabled", true}, {"settings", {{"definitions", {{"f1", definition}}}}}};
  }

  // The status messages the gateway received, in order.
  std::vector<json> Statuses() {
    std::vector<json> out;
    for (const auto& m : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kStream)) {
      // The source arrives with its query, so "/flow-resource-host/flows/f1?dqp=FIFO&ttl=1m" is
      // cut at the "?" before the comparison. Without a "?" find gives npos and the whole source
      // is compared.
      if (m.source().substr(0, m.source().find('?')) == kStatus) {
        out.push_back(json::parse(m.payload()));
      }
    }
    return out;
  }

  // Gives null while no source with this root is registered, so callers poll it and test for null
  // first.
  std::shared_ptr<embedded_types::DefaultSourcer> Component() {
    std::shared_ptr<embedded_types::DefaultSourcer> found;
    dependency::group::GetAll<types::Sourcer>(agent_->context())([&](const std::shared_ptr<types::Sourcer>& s) {
      if (s->Root() == kKind) {
        found = std::dynamic_pointer_cast<embedded_types::DefaultSourcer>(s);
        // False ends the walk at the match; true below asks for the next source.
        return false;
      }
      return true;
    });
    return found;
  }

  std::vector<HttpRequest> FileRequests() {
    std::vector<HttpRequest> out;
    for (auto& r : agent_->platform().rest().Requests()) {
      // Other REST requests of the agent are left out, so that the count of two covers the flow's
      // files alone.
      if (r.path.starts_with("/flows/f1/")) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  ::tarvo::testing::Gate served_;
  // Declared after served_ and so destroyed before it: the handlers registered through the harness
  // use the gate.
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(FlowResourcesEndToEnd, TheStatusTurnsReadyOnceThePlatformHasServedTheFiles) {
  ASSERT_TRUE(agent_->PushSettings({TelemetrySender(), Host()}, "2").has_value());
  ASSERT_TRUE(agent_->WaitForState("flow-resource-host:flow-resource-host", "running"));
  // The subscription carries a query, but the component is asked for the bare topic "flows/f1"
  // below.
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {std::string(kStatus) + "?dqp=FIFO&ttl=1m"}).has_value());
  ASSERT_TRUE(Eventually([&] {
    auto host = Component();
    return host != nullptr && host->CheckForTopicSubscribers("flows/f1");
  }));

  // Not ready while the double holds the files back.
  ASSERT_TRUE(Eventually([&] { return !Statuses().empty(); }, kTestWait));
  const json first = Statuses().front();
  // With the gate closed neither file can be complete, so the first status has to show 0 of 2.
  EXPECT_EQ(first.at("ready"), false);
  EXPECT_EQ(first.at("filesReady"), 0);
  EXPECT_EQ(first.at("totalFiles"), 2);
  // A request at the double shows that the fetch has begun, so the status is held back by the gate
  // and not by an idle manager.
  ASSERT_TRUE(Eventually([&] { return !FileRequests().empty(); }, kTestWait));

  served_.Open();
  // The wait for a first status above makes back() valid here, as the list is no longer empty.
  ASSERT_TRUE(Eventually([&] { return Statuses().back().at("ready") == true; }, kTestWait));
  const json ready = Statuses().back();
  EXPECT_EQ(ready.at("filesReady"), 2);
  // Both sums are 26 + 66 = 92 bytes; progress equals the total only when both files are complete.
  EXPECT_EQ(ready.at("byteProgress"), main_.size() + manifest_.size());
  EXPECT_EQ(ready.at("totalBytes"), main_.size() + manifest_.size());
  EXPECT_EQ(ready.at("resources").at("main.js"),
            (json{{"size", main_.size()}, {"hash", Sha256Hex(main_)}, {"ready", true}}));
  EXPECT_EQ(ready.at("resources").at("manifest.json").at("ready"), true);
  // Each file was fetched once, with the robot's token.
  const auto requests = FileRequests();
  // A repeated fetch of either file would make this three or more.
  ASSERT_EQ(requests.size(), 2U);
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken) << r.path;
  }
  EXPECT_EQ(agent_->Logged({kToken}), 0U) << "the token reached a log line";
}

TEST_F(FlowResourcesEndToEnd, TheComponentGivesBackItsThreadsAndDescriptorsWhenItEnds) {
  // The baseline is taken after SetUp, with the agent and sender running, so that what remains
  // later is owed to the host component.
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  const std::size_t own_threads = OwnThreads();
  // Nothing is to be held back in this test, so the gate opens before the host can ask for its
  // files.
  served_.Open();
  ASSERT_TRUE(agent_->PushSettings({TelemetrySender(), Host()}, "2").has_value());
  ASSERT_TRUE(agent_->WaitForState("flow-resource-host:flow-resource-host", "running"));
  const std::string folder = agent_->directory().file("cache/flow-resources");
  // The cached files are named by the hash of their content. Waiting for both makes sure the
  // component has done its downloads before it is removed.
  ASSERT_TRUE(Eventually([&] {
    return std::filesystem::exists(folder + "/" + Sha256Hex(main_)) && std::filesystem::exists(folder + "/" + Sha256Hex(manifest_));
  }, kTestWait));

  // The same list without the host is what ends the component.
  ASSERT_TRUE(agent_->PushSettings({TelemetrySender()}, "3").has_value());
  ASSERT_TRUE(agent_->WaitForGone("flow-resource-host:flow-resource-host"));
  // gRPC's own pools (named threads) grow and shrink as they like: the
  // agent's threads (unnamed) are counted apart, without slack.
  EXPECT_TRUE(Eventually([&] { return OwnThreads() <= own_threads; }, kTestWait))
      << OwnThreads() << " unnamed threads against " << own_threads;
  // The process as a whole gets slack of 8 threads and 2 descriptors, while the check above allows
  // no extra unnamed thread.
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 8, .fds = 2}));
}

}  // namespace
}  // namespace tarvo::kinds::flow_resource_host
