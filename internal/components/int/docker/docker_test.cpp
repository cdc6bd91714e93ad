// The docker kind in the agent's own wiring against a real Engine: settings
// pushed as the platform pushes them, services called as the inward service
// router calls them, telemetry taken from the inward telemetry router, and a
// relay in front of the Engine that records the requests and can make the
// Engine vanish.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/int/docker/docker.h"
#include "internal/components/int/docker/docker_test_util.h"
#include "internal/components/int/docker/ops.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::docker {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using testutil::EngineDaemon;
using testutil::EngineRelay;
using testutil::kImage;
using testutil::kRegistry;

// Stops the program's one Engine when the program ends.
class DaemonEnvironment final : public ::testing::Environment {
 public:
  // StopIfStarted does nothing when no test has called Get, so a run filtered down to tests
  // without the fixture neither starts nor stops an Engine.
  void TearDown() override { EngineDaemon::StopIfStarted(); }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// only so that the registration runs during static initialisation, before main can start the
// tests.
[[maybe_unused]] const auto* const kDaemonEnvironment = ::testing::AddGlobalTestEnvironment(new DaemonEnvironment);

// Gives a value instead of throwing in both bad cases: a payload that the JSON codec cannot render
// becomes null, and bytes that do not parse become a discarded value. On either one contains() is
// false, so a predicate that asks contains() first simply does not match.
json PayloadJSON(const types::TelemetryMessagePtr& message) {
  auto bytes = message->Payload()->Bytes(types::JSONPayloadCodec);
  return bytes ? json::parse(*bytes, nullptr, false) : json();
}

// Each test gets its own folder, relay and agent, while the Engine is shared by the whole program.
// Containers made by one test are therefore visible to the next, which is why tests give their
// containers a prefix and search lists for their own entries.
class DockerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineDaemon& daemon = EngineDaemon::Get();
    ASSERT_TRUE(daemon.ok()) << daemon.failure();
    // Set only once the Engine is known to work. TearDown also runs after a failed SetUp and takes
    // a null pointer as "no Engine to tidy".
    daemon_ = &daemon;
    // The relay listens before the agent exists, so the component finds a socket at its first
    // request.
    relay_ = std::make_unique<EngineRelay>(daemon.socket(), dir_ / "relay.sock");
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
  }
  void TearDown() override {
    if (agent_ != nullptr) {
      // The router is found through the agent's context, so this has to come before the agent is
      // reset. One call drops what the test subscribed, because Watch registers under this same
      // name.
      dependency::Get<types::InwardTelemetryRouter>(agent_->context())->UnsubscribeAll("viewer");
    }
    // The agent goes while the relay is still there, and before the containers are removed, so the
    // component does not see its containers disappear during the clean-up.
    agent_.reset();
    // An empty prefix must not reach RemoveContainers: every name starts with the empty string, so
    // it would remove all containers of the shared Engine.
    if (daemon_ != nullptr && !prefix_.empty()) {
      daemon_->RemoveContainers(prefix_);
    }
  }

  // Runs the component with the settings (the relay as its Engine unless
  // the settings name one) until its worker has started.
  void Boot(json settings) {
    // A test that brings its own Engine, or an address where there is none, keeps it; the relay is
    // then bypassed and its counts say nothing about that test.
    if (!settings.contains("dockerHost")) {
      settings["dockerHost"] = relay_->host();
    }
    ASSERT_TRUE(agent_->PushSettings({{{"id", "docker"}, {"enabled", true}, {"settings", settings}}}).has_value());
    // The agent's "running" alone is not enough: the poll below also waits until the component
    // itself reports that it started and its "containers" topic exists, since tests subscribe
    // right after this.
    ASSERT_TRUE(agent_->WaitForState("docker:docker", "running"));
    ASSERT_TRUE(Eventually([&] {
      auto c = Component();
      return c != nullptr && c->State() == types::v1::ComponentStarted && c->GetSourceDefinition("containers") != nullptr;
    }));
  }

  // Walks the agent's sourcers for the one whose root is "docker" and returns null while there is
  // none, so callers that poll must check for null. A member with that root but another type also
  // gives null, and the walk then goes on.
  std::shared_ptr<C> Component() {
    std::shared_ptr<C> found;
    dependency::group::GetAll<types::Sourcer>(agent_->context())([&](const std::shared_ptr<types::Sourcer>& member) {
      if (member->Root() == "docker") {
        found = std::dynamic_pointer_cast<C>(member);
      }
      return found == nullptr;
    });
    return found;
  }

  // A component that cannot be found counts as not having the service. A negated check is
  // therefore also true when the component is gone altogether, not only when the service was
  // removed.
  bool HasService(const std::string& name) {
    auto c = Component();
    return c != nullptr && c->GetCallableDefinition(name).has_value();
  }
  bool HasTopic(const std::string& name) {
    auto c = Component();
    return c != nullptr && c->GetSourceDefinition(name) != nullptr;
  }

  // Every response of one call.
  std::vector<types::CallableResponse> Call(const std::string& service, const std::string& payload) {
    auto responses = agent_->Call("docker", service, payload, 60s);
    EXPECT_TRUE(responses.has_value()) << service << ": " << responses.error().what();
    // After a failed call the test goes on with an empty list, so callers check for emptiness
    // before they take back() or an index.
    return responses ? *responses : std::vector<types::CallableResponse>{};
  }
  // The final response of one call (a failed one when there is none).
  types::CallableResponse Final(const std::string& service, const std::string& payload) {
    auto responses = Call(service, payload);
    if (responses.empty()) {
      types::CallableResponse none;
      none.Status = types::CallableStatusFailed;
      none.Msg = "no response";
      return none;
    }
    // Every response before the last must be a progress report. With three responses, indexes 0
    // and 1 are checked and 2 is returned; with one, the loop does not run.
    for (std::size_t i = 0; i + 1 < responses.size(); ++i) {
      EXPECT_EQ(responses[i].Status, types::CallableStatusProgress) << service;
    }
    return responses.back();
  }

  // Collects the messages of one subscription. The handler appends while the test thread reads, so
  // both sides take the mutex.
  struct Inbox {
    core::Mutex mu;
    std::vector<types::TelemetryMessagePtr> messages TARVO_GUARDED_BY(mu);
    // Parses a fresh copy of the messages in the order they arrived, so back() is the newest one
    // at the time of the call.
    std::vector<json> Values() {
      const core::MutexLock lock(mu);
      std::vector<json> out;
      for (const auto& m : messages) {
        out.push_back(PayloadJSON(m));
      }
      return out;
    }
    // Looks at the whole history, not just the newest message. It suits "this was seen at some
    // time"; to show that something is no longer reported, a test has to look at Values().back()
    // instead.
    bool Any(const std::function<bool(const json&)>& wanted) {
      for (const auto& v : Values()) {
        if (wanted(v)) {
          return true;
        }
      }
      return false;
    }
  };
  // Subscribes to a topic given by its local path. The handler holds its own shared pointer to the
  // inbox, so a message that arrives after the test has dropped its pointer still has somewhere to
  // go.
  std::shared_ptr<Inbox> Watch(const std::string& local) {
    auto inbox = std::make_shared<Inbox>();
    const Context& ctx = agent_->context();
    auto uri = dependency::Get<types::TarvoURIBuilder>(ctx)->FromLocal(local);
    EXPECT_TRUE(uri.has_value());
    EXPECT_TRUE(dependency::Get<types::InwardTelemetryRouter>(ctx)
                    ->Subscribe(ctx, "viewer", *uri,
                                [inbox](types::TelemetryMessagePtr m) {
                                  const core::MutexLock lock(inbox->mu);
                                  inbox->messages.push_back(std::move(m));
                                })
                    .has_value());
    return inbox;
  }

  // Asks the Engine through its own socket, not through the relay, so these look-ups never show in
  // the relay's counts. A failure comes back as text beginning with "error: ", which equals none
  // of the expected values, so a poll can start before the container exists.
  std::string Inspect(const std::string& container, const std::string& format) {
    auto out = daemon_->Docker({"inspect", "-f", format, container});
    if (!out) {
      return "error: " + out.error().what();
    }
    // The client ends its output with a newline; without the trimming, a comparison with "created"
    // would never hold.
    while (!out->empty() && out->back() == '\n') {
      out->pop_back();
    }
    return *out;
  }

  // Declared first and so destroyed last: the relay's socket lies in this folder, and the relay
  // unlinks it in its destructor.
  tarvo::testing::TempDir dir_;
  EngineDaemon* daemon_ = nullptr;
  // Declared before the agent, so that it also outlives the agent when members are destroyed.
  std::unique_ptr<EngineRelay> relay_;
  std::unique_ptr<AgentHarness> agent_;
  std::string prefix_;  // the containers a test made, removed afterwards
};

TEST_F(DockerEngineTest, StartupContainersArePulledCreatedAndStarted) {
  prefix_ = "t1-";
  const std::string pulled = std::string(kRegistry) + "/t1/pulled:v1";
  ASSERT_TRUE(daemon_->PublishForPull(pulled).has_value());
  // "create" makes a container without running it, so both containers exist in the state "created"
  // before the component looks at its settings.
  ASSERT_TRUE(daemon_->Docker({"create", "--name", "t1-stopped", kImage}).has_value());
  ASSERT_TRUE(daemon_->Docker({"create", "--name", "t1-other", kImage}).has_value());

  // The four entries each take another path: missing and pullable, missing without an image,
  // present with autostart, and present under another image. The one without an image stands
  // before the two existing ones to show that its failure does not end the list.
  Boot({{"containers",
         {{{"name", "t1-pulled"},
           {"image", pulled},
           {"env", {"A=1", "B=two"}},
           {"ports", {"8080:80", "9000", "5353:53/udp", "1:2:3", "x:abc", "8081:"}}},
          {{"name", "t1-noimage"}, {"autostart", true}},
          {{"name", "t1-stopped"}, {"image", kImage}, {"autostart", true}},
          {{"name", "t1-other"}, {"image", std::string(kRegistry) + "/nowhere:1"}}}}});

  // Missing: its image pulled, the container created with the settings, not
  // started.
  ASSERT_TRUE(Eventually([&] { return Inspect("t1-pulled", "{{.State.Status}}") == "created"; }, 60s))
      << Inspect("t1-pulled", "{{.State.Status}}");
  EXPECT_EQ(Inspect("t1-pulled", "{{.Config.Image}}"), pulled);
  const json env = json::parse(Inspect("t1-pulled", "{{json .Config.Env}}"));
  // The list is searched rather than compared as a whole, so variables from elsewhere and their
  // order do not matter.
  EXPECT_NE(std::find(env.begin(), env.end(), "A=1"), env.end()) << env;
  EXPECT_NE(std::find(env.begin(), env.end(), "B=two"), env.end()) << env;
  const json bindings = json::parse(Inspect("t1-pulled", "{{json .HostConfig.PortBindings}}"));
  // "8080:80" maps host port 8080 to container port 80, "9000" alone stands for both sides, and
  // the protocol is tcp unless a suffix such as "/udp" names another. Comparing the whole object
  // also shows that the three malformed entries left no binding behind.
  EXPECT_EQ(bindings, json::parse(R"({"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"8080"}],
                                     "9000/tcp":[{"HostIp":"0.0.0.0","HostPort":"9000"}],
                                     "53/udp":[{"HostIp":"0.0.0.0","HostPort":"5353"}]})"));
  // "1:2:3" is skipped silently, "x:abc" and "8081:" with a warning each.
  EXPECT_TRUE(agent_->WaitForLogged({"skipping invalid container port", R"("port":"abc")"}));
  EXPECT_TRUE(agent_->WaitForLogged({"skipping invalid container port", R"("port":"")"}));
  // Counted after both warnings were waited for, so the number is not taken too early. Three
  // malformed entries but two warnings means "1:2:3" gave none.
  EXPECT_EQ(agent_->Logged({"skipping invalid container port"}), 2u);

  // Stopped with autostart: started, not re-created.
  ASSERT_TRUE(Eventually([&] { return Inspect("t1-stopped", "{{.State.Running}}") == "true"; }, 30s));
  // Without an image: the failure is logged and the next entries are handled.
  EXPECT_TRUE(agent_->WaitForLogged({"failed to create container", "t1-noimage"}));
  // The entry without an image asks for autostart, so this shows that no start is tried after a
  // failed creation.
  EXPECT_EQ(agent_->Logged({"failed to start container"}), 0u);
  // Existing under the name with another image: left as it is.
  EXPECT_EQ(Inspect("t1-other", "{{.Config.Image}}"), kImage);
  EXPECT_EQ(Inspect("t1-other", "{{.State.Status}}"), "created");
}

TEST_F(DockerEngineTest, TopicsAndServicesFollowTheContainers) {
  prefix_ = "t2-";
  ASSERT_TRUE(daemon_->Docker({"run", "-d", "--name", "t2-web", kImage}).has_value());
  Boot(json::object());
  auto containers = Watch("/docker/containers");

  // The copy services are the last a newly seen container brings.
  ASSERT_TRUE(Eventually([&] { return HasService("containers/copyTo"); }, 20s));
  EXPECT_TRUE(HasService("containers/t2-web/stop"));
  for (const char* topic : {"containers/t2-web/info", "containers/t2-web/stats", "containers/t2-web/top"}) {
    EXPECT_TRUE(HasTopic(topic)) << topic;
  }
  EXPECT_TRUE(HasService("containers/t2-web/start"));
  EXPECT_TRUE(HasService("containers/t2-web/restart"));
  EXPECT_TRUE(HasService("containers/copyTo"));
  EXPECT_TRUE(HasService("containers/copyFrom"));
  EXPECT_TRUE(agent_->WaitForLogged({"seen new docker container", "t2-web"}));
  ASSERT_TRUE(Eventually([&] {
    // contains() has to come first: the value is const, and operator[] on a const json object must
    // not be used with a missing key.
    return containers->Any([](const json& v) { return v.contains("t2-web") && v["t2-web"]["state"] == "running"; });
  }, 20s));

  // Nobody asks for statistics or processes: the Engine is not asked either.
  const std::size_t pings = relay_->Count("GET /_ping");
  // Three further pings show that the worker kept working after the topics appeared. Without this
  // wait the zero counts below would hold merely because nothing had happened yet.
  ASSERT_TRUE(Eventually([&] { return relay_->Count("GET /_ping") >= pings + 3; }, 20s));
  EXPECT_EQ(relay_->Count("/stats?"), 0u);
  // The space is the one that ends the path in an HTTP request line, so the text matches a path
  // that ends in "/top".
  EXPECT_EQ(relay_->Count("/top "), 0u);

  // From here on there are subscribers, and the same requests that were absent above must now
  // appear.
  auto stats = Watch("/docker/containers/t2-web/stats");
  auto top = Watch("/docker/containers/t2-web/top");
  ASSERT_TRUE(Eventually([&] { return stats->Any([](const json& v) { return v.contains("cpu_stats"); }); }, 20s));
  ASSERT_TRUE(Eventually([&] { return top->Any([](const json& v) { return v.contains("Titles") && v.contains("Processes"); }); }, 20s));
  // The space after the query shows that it ends there and carries no further parameter.
  EXPECT_GE(relay_->Count("/stats?stream=false&one-shot=true "), 1u);

  // Subscribers are matched by their whole text.
  auto c = Component();
  // This subscription is kept with its "?int=5s", so the Unsubscribe that follows, without the
  // query, finds nothing to remove and only logs.
  EXPECT_TRUE(c->Subscribe("containers/t2-web/info?int=5s").has_value());
  c->Unsubscribe("containers/t2-web/info");
  EXPECT_TRUE(agent_->WaitForLogged({"can't unsubscribe; not subscribed", "containers/t2-web/info"}));
  auto unknown = c->Subscribe("containers/nobody/stats");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "can't subscribe; no such source: containers/nobody/stats");

  // The container's own stop service: the container stops and is still listed.
  auto stopped = Final("containers/t2-web/stop", "");
  EXPECT_EQ(stopped.Status, types::CallableStatusSuccess) << stopped.Msg;
  ASSERT_TRUE(Eventually([&] {
    return containers->Any([](const json& v) { return v.contains("t2-web") && v["t2-web"]["state"] == "exited"; });
  }, 20s));

  // Removed from the Engine: its topics and services go, the copy services stay.
  ASSERT_TRUE(daemon_->Docker({"rm", "-f", "t2-web"}).has_value());
  // (One tick removes them one after the other.)
  ASSERT_TRUE(Eventually([&] {
    // The six conditions stand in one poll on purpose: a check made after only the first had gone
    // could fall in the middle of the removal.
    return !HasTopic("containers/t2-web/info") && !HasTopic("containers/t2-web/stats") &&
           !HasTopic("containers/t2-web/top") && !HasService("containers/t2-web/start") &&
           !HasService("containers/t2-web/stop") && !HasService("containers/t2-web/restart");
  }, 40s));
  EXPECT_TRUE(HasService("containers/copyTo"));
  EXPECT_TRUE(HasService("containers/copyFrom"));
  // Waiting for more messages than were there before makes back() one that arrived after the
  // removal; earlier messages still name the container.
  const std::size_t seen = containers->Values().size();
  ASSERT_TRUE(Eventually([&] { return containers->Values().size() > seen; }, 20s));
  EXPECT_FALSE(containers->Values().back().contains("t2-web"));
}

TEST_F(DockerEngineTest, ServicesAnswerAndFailWithTheirTexts) {
  prefix_ = "t3-";
  ASSERT_TRUE(daemon_->Docker({"create", "--name", "t3-a", kImage}).has_value());
  Boot(json::object());

  auto list = Final("admin/listContainers", "");
  ASSERT_EQ(list.Status, types::CallableStatusSuccess) << list.Msg;
  const json listed = json::parse(list.Payload);
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const json& c) {
    // The Engine lists names with a leading slash. Any matching entry will do, since the shared
    // Engine may hold other containers.
    return c["Names"] == json::array({"/t3-a"}) && c["State"] == "created";
  })) << "stopped containers are listed too";
  auto images = Final("admin/listImages", "");
  ASSERT_EQ(images.Status, types::CallableStatusSuccess) << images.Msg;
  EXPECT_NE(images.Payload.find(kImage), std::string::npos);
  auto configs = Final("admin/listConfigs", "");
  // Configs belong to swarm mode, and this Engine is not part of a swarm, so it refuses the
  // request. That gives a dependable way to see how an Engine error is worded.
  EXPECT_EQ(configs.Status, types::CallableStatusFailed);
  EXPECT_TRUE(configs.Msg.starts_with("failed to fetch list of configs: error response from daemon: ")) << configs.Msg;
  auto info = Final("admin/getClientInfo", "");
  ASSERT_EQ(info.Status, types::CallableStatusSuccess);
  EXPECT_EQ(json::parse(info.Payload), (json{{"dockerHost", relay_->host()}, {"clientVersion", "1.41"}}));

  // The name is given with the Engine's leading slash here and without it below; both must reach
  // the same container.
  EXPECT_EQ(Final("admin/startContainer", R"({"name":"/t3-a"})").Status, types::CallableStatusSuccess);
  EXPECT_EQ(Inspect("t3-a", "{{.State.Running}}"), "true");
  EXPECT_EQ(Final("admin/startContainer", R"({"name":"t3-a"})").Status, types::CallableStatusSuccess)
      << "starting a running container is not a failure";
  EXPECT_EQ(Final("admin/restartContainer", R"({"name":"t3-a"})").Status, types::CallableStatusSuccess);
  EXPECT_EQ(Final("admin/stopContainer", R"({"name":"t3-a"})").Status, types::CallableStatusSuccess);
  EXPECT_EQ(Inspect("t3-a", "{{.State.Running}}"), "false");

  struct Failing {
    const char* service;
    const char* payload;
    const char* message;
  };
  // "null" and "{}" decode without error but name no container, so they fail as "no such
  // container" and not as an unmarshal failure. The third name holds path and query characters and
  // must be answered in the same way, not become part of the request's address.
  for (const Failing& f : {
           Failing{"admin/stopContainer", "null", "failed to stop container: no such container"},
           Failing{"admin/restartContainer", "{}", "failed to restart container: no such container"},
           Failing{"admin/startContainer", R"({"name":"../../images/create?fromImage=x"})",
                   "failed to start container: no such container"},
       }) {
    auto r = Final(f.service, f.payload);
    EXPECT_EQ(r.Status, types::CallableStatusFailed) << f.service;
    EXPECT_EQ(r.Msg, f.message) << f.service;
  }

  // Payloads that are not JSON: the decoder's failure, and no Engine request.
  const auto engineRequests = [&] {
    // Each text ends where the path ends, so the counts do not overlap: "/start " is not found in
    // "/restart ", where no slash stands before "start".
    return relay_->Count("/images/json") + relay_->Count("/containers/create") + relay_->Count("/start ") +
           relay_->Count("/stop ") + relay_->Count("/restart ");
  };
  const std::size_t before = engineRequests();
  for (const char* service : {"admin/startContainer", "admin/stopContainer", "admin/restartContainer", "create"}) {
    for (const char* payload : {"not json", ""}) {
      auto responses = Call(service, payload);
      // Checked with ASSERT because the lines below index the first response. Exactly one also
      // means that no progress was reported before the failure.
      ASSERT_EQ(responses.size(), 1u) << service;
      EXPECT_EQ(responses[0].Status, types::CallableStatusFailed);
      EXPECT_TRUE(responses[0].Msg.starts_with("failed to unmarshal request: ")) << responses[0].Msg;
      // Something must follow the fixed prefix, so the decoder's own reason is passed on to the
      // caller.
      EXPECT_GT(responses[0].Msg.size(), std::string("failed to unmarshal request: ").size());
    }
  }
  EXPECT_EQ(engineRequests(), before);

  // Creation: the image looked up, the container made and left stopped.
  auto created = Final("create", json{{"name", "t3-new"}, {"image", kImage}, {"env", {"X=1"}}}.dump());
  ASSERT_EQ(created.Status, types::CallableStatusSuccess) << created.Msg;
  EXPECT_EQ(Inspect("t3-new", "{{.State.Status}}"), "created");
  // The name is taken by the container just made, so the Engine itself refuses; hence its prefix
  // in the message.
  auto again = Final("create", json{{"name", "t3-new"}, {"image", kImage}}.dump());
  EXPECT_TRUE(again.Msg.starts_with("failed to create container: error response from daemon: ")) << again.Msg;
  // Image names may hold neither spaces nor capital letters in the repository part. The message
  // has no "error response from daemon" in it, unlike the one above.
  auto bad = Final("create", json{{"name", "t3-bad"}, {"image", "Not An/Image"}}.dump());
  EXPECT_TRUE(bad.Msg.starts_with("failed to create container: invalid reference format")) << bad.Msg;
  // This is valid JSON, but "env" is a string where a list is expected; a wrong type is reported
  // like malformed JSON.
  auto wrongType = Final("create", R"({"name":"t3-x","env":"A=1"})");
  EXPECT_TRUE(wrongType.Msg.starts_with("failed to unmarshal request: ")) << wrongType.Msg;
}

TEST_F(DockerEngineTest, FilesAreCopiedIntoAndOutOfContainers) {
  prefix_ = "t4-";
  // Started rather than only created, because "exec" needs a running container, both to lay out
  // the files and to read the copied one back.
  ASSERT_TRUE(daemon_->Docker({"run", "-d", "--name", "t4-c", kImage}).has_value());
  ASSERT_TRUE(daemon_->Docker({"exec", "t4-c", "sh", "-c",
                               "mkdir -p /data/d/sub && echo a > /data/d/a.txt && echo b > /data/d/sub/b.txt && "
                               "ln -s /bin/busybox /data/d/link"})
                  .has_value());
  Boot(json::object());
  ASSERT_TRUE(Eventually([&] { return HasService("containers/copyTo"); }, 20s));

  // Into the container: the file lands as the folder plus its base name.
  tarvo::testing::WriteFile(dir_ / "run.txt", "hello");
  auto in = Call("containers/copyTo",
                 json{{"container", "t4-c"}, {"source", dir_ / "run.txt"}, {"destinationFolder", "/tmp"}}.dump());
  ASSERT_FALSE(in.empty());
  EXPECT_EQ(in.back().Status, types::CallableStatusSuccess) << in.back().Msg;
  for (std::size_t i = 0; i + 1 < in.size(); ++i) {
    EXPECT_TRUE(in[i].Msg.starts_with("copying file")) << in[i].Msg;
  }
  // A failed "exec" becomes an empty string and so a plain mismatch. There is no newline to trim,
  // since "cat" prints just the five bytes written.
  EXPECT_EQ(daemon_->Docker({"exec", "t4-c", "cat", "/tmp/run.txt"}).value_or(""), "hello");

  struct Failing {
    std::string request;
    std::string prefix;
  };
  // A folder can be opened but not read as a file, so it fails one step later than the missing
  // path, and the two cases expect different texts.
  std::filesystem::create_directories(dir_ / "folder");
  for (const Failing& f : {
           Failing{json{{"container", "t4-c"}, {"source", dir_ / "folder"}, {"destinationFolder", "/tmp"}}.dump(),
                   "failed to copy file to container: error creating tar archive: failed to copy file to tar writer: "},
           Failing{json{{"container", "t4-c"}, {"source", dir_ / "missing"}, {"destinationFolder", "/tmp"}}.dump(),
                   "failed to copy file to container: error creating tar archive: failed to open file: " +
                       (dir_ / "missing") + ": "},
           Failing{json{{"container", "t4-c"}, {"source", dir_ / "run.txt"}, {"destinationFolder", "/nowhere"}}.dump(),
                   "failed to copy file to container: error response from daemon: "},
           // A container name that tries to reach another endpoint names no container.
           Failing{json{{"container", "../../containers/t4-c/stop?x="}, {"source", dir_ / "run.txt"},
                        {"destinationFolder", "/tmp"}}
                       .dump(),
                   "failed to copy file to container: error response from daemon: "},
           Failing{json{{"container", "t4-c"}, {"source", "/no/such/path"}, {"destinationFolder", dir_ / "x"}}.dump(),
                   "failed to copy file from container: error copying from container: error response from daemon: "},
           Failing{"[1]", "failed to unmarshal request: "},
       }) {
    // The service is chosen by the expected text: only the case whose message speaks of "from
    // container" goes to copyFrom. The "[1]" case has no such words and goes to copyTo; a new
    // copyFrom case needs those words in its prefix.
    const std::string service = f.prefix.find("from container") != std::string::npos ? "containers/copyFrom"
                                                                                      : "containers/copyTo";
    auto r = Final(service, f.request);
    EXPECT_EQ(r.Status, types::CallableStatusFailed) << f.request;
    EXPECT_TRUE(r.Msg.starts_with(f.prefix)) << r.Msg;
  }
  // One of the names above contains "/stop?x="; had it been taken as a path, the container would
  // have been stopped by now.
  EXPECT_EQ(Inspect("t4-c", "{{.State.Running}}"), "true");

  // Out of the container: the folder under its own name, links not made.
  auto out = Final("containers/copyFrom",
                   json{{"container", "t4-c"}, {"source", "/data/d"}, {"destinationFolder", dir_ / "out"}}.dump());
  ASSERT_EQ(out.Status, types::CallableStatusSuccess) << out.Msg;
  EXPECT_EQ(tarvo::testing::ReadFile(dir_ / "out/d/a.txt"), "a\n");
  EXPECT_EQ(tarvo::testing::ReadFile(dir_ / "out/d/sub/b.txt"), "b\n");
  struct stat st {};
  // lstat looks at the name itself, so even a link whose target does not exist would be noticed;
  // stat would miss that one.
  EXPECT_NE(::lstat((dir_ / "out/d/link").c_str(), &st), 0) << "symbolic links are not recreated";
  ASSERT_EQ(::stat((dir_ / "out/d/sub").c_str(), &st), 0);
  // The mask drops the file-type bits: a directory's mode 040755 & 0777 leaves 0755, the
  // permissions the folder has in the container.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A link already in the robot's folder is never followed out of it.
  std::filesystem::create_directories(dir_ / "outside");
  std::filesystem::create_directories(dir_ / "linked");
  // The archive's top folder is "d", so the extraction meets this link exactly where it wants its
  // own directory. The call's result is ignored, as only what ends up in "outside" matters here.
  std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "linked/d");
  (void)Final("containers/copyFrom",
              json{{"container", "t4-c"}, {"source", "/data/d"}, {"destinationFolder", dir_ / "linked"}}.dump());
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "outside"));
}

// An Engine that answers an archive download with a hostile archive: what
// the extraction does with names that climb out, absolute names and links.
TEST(DockerCopy, AHostileArchiveWritesNothingOutsideTheFolder) {
  // Uses neither the Engine nor the agent: a local HTTP server plays the Engine, and
  // CopyFromContainer is called directly.
  tarvo::testing::TempDir dir;
  const std::string stage = dir / "stage";
  std::filesystem::create_directories(stage + "/d");
  tarvo::testing::WriteFile(stage + "/d/ok.txt", "ok");
  std::filesystem::create_symlink("/etc", stage + "/d/link");
  tarvo::testing::WriteFile(stage + "/abs", "abs");
  tarvo::testing::WriteFile(stage + "/through", "through");
  tarvo::testing::WriteFile(stage + "/esc", "esc");
  const std::string archive = dir / "hostile.tar";
  // The order of entries matters. The ordinary file and the link come first, so the link precedes
  // the entry that is named through it, and the file can be written before the extraction fails.
  ASSERT_TRUE(testutil::RunProgram({"tar", "-C", stage, "-cf", archive, "d/ok.txt", "d/link"}).has_value());
  // -P keeps the leading slash, which tar would otherwise strip; --transform gives the stored
  // entry its name, so no file has to exist at that place.
  ASSERT_TRUE(testutil::RunProgram({"tar", "-C", stage, "-rf", archive, "-P", "--transform", "s,^abs$,/abs.txt,", "abs"})
                  .has_value());
  ASSERT_TRUE(testutil::RunProgram(
                  {"tar", "-C", stage, "-rf", archive, "--transform", "s,^through$,d/link/through.txt,", "through"})
                  .has_value());
  // Here -P keeps the "../", which tar would also strip.
  ASSERT_TRUE(testutil::RunProgram({"tar", "-C", stage, "-rf", archive, "-P", "--transform",
                                    "s,^esc$,../escape.txt,", "esc"})
                  .has_value());
  const std::string bytes = tarvo::testing::ReadFile(archive);

  httplib::Server server;
  server.set_keep_alive_max_count(1);  // so that stop() need not wait for idle connections
  std::string asked;
  // The handler runs on a server thread and writes "asked" without a lock. That works because the
  // test reads it only after the server has stopped and its thread was joined.
  server.Get("/v1.41/containers/([^/]+)/archive", [&](const httplib::Request& req, httplib::Response& res) {
    asked = req.matches[1].str() + "?" + req.get_param_value("path");
    res.set_content(bytes, "application/x-tar");
  });
  // The port is bound before the thread starts, so its number is known here and cannot clash with
  // one already in use.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  ASSERT_TRUE(Eventually([&] { return server.is_running(); }));

  EngineOptions options;
  ASSERT_TRUE(ApplyHost(options, "tcp://127.0.0.1:" + std::to_string(port)).has_value());
  auto engine = Engine::New(options);
  ASSERT_TRUE(engine.has_value());
  const std::string target = dir / "target";
  std::filesystem::create_directories(target);
  auto copied = CopyFromContainer(Context::Background(), **engine, "evil", "/d", target);
  server.stop();
  serving.join();

  EXPECT_EQ(asked, "evil?/d");
  ASSERT_FALSE(copied.has_value());
  EXPECT_TRUE(copied.error().what().starts_with("error extracting from tar archive: ")) << copied.error().what();
  EXPECT_EQ(tarvo::testing::ReadFile(target + "/d/ok.txt"), "ok");
  EXPECT_EQ(tarvo::testing::ReadFile(target + "/abs.txt"), "abs") << "an absolute name lands inside the folder";
  struct stat st {};
  // Holds both when nothing has that name and when it is something other than a link, such as a
  // plain directory made for "through.txt".
  EXPECT_FALSE(::lstat((target + "/d/link").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "no link is made";
  EXPECT_FALSE(std::filesystem::exists("/etc/through.txt"));
  // "../escape.txt" seen from the target folder would be this path, still inside the test's own
  // temporary folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.txt"));
  EXPECT_FALSE(std::filesystem::exists("/abs.txt"));
}

TEST_F(DockerEngineTest, AnEngineThatVanishesFailsTheComponentOnce) {
  Boot(json::object());
  auto info = Watch("/docker/info");
  // A first answer from the Engine shows that the component was working, so the failure below
  // comes from the cut and not from the start.
  ASSERT_TRUE(Eventually([&] { return info->Any([](const json& v) { return v.contains("ServerVersion"); }); }, 20s));

  relay_->Cut();
  auto c = Component();
  ASSERT_TRUE(Eventually([&] { return c->State() == types::v1::ComponentFailed; }, 20s));
  EXPECT_EQ(agent_->Logged({"failed to ping docker server"}), 1u);
  auto refused = c->Subscribe("info");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "can't subscribe; component not started: docker");
  // Gives up the test's share of the component before it is stopped, so this pointer does not keep
  // it alive.
  c.reset();

  // Stopping the failed component lets go of its run.
  ASSERT_TRUE(agent_->PushSettings(json::array(), "2").has_value());
  ASSERT_TRUE(agent_->WaitForGone("docker:docker"));
  // Still one after the stop: neither further rounds nor the stopping log the failure again.
  EXPECT_EQ(agent_->Logged({"failed to ping docker server"}), 1u);
}

// An Engine that lists a container under a name no Engine gives: the name
// would make topic and service paths of its own choosing, so the container
// is left out; the others are served as usual.
TEST_F(DockerEngineTest, ContainersWithNamesOfAnotherFormAreLeftOut) {
  httplib::Server engine;
  engine.set_keep_alive_max_count(1);  // so that stop() need not wait for idle connections
  // The ping has no version in its path, while the other requests carry "/v1.41"; a handler
  // registered under the wrong form would not be found.
  engine.Get("/_ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("OK", "text/plain"); });
  engine.Get("/v1.41/info", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ServerVersion":"fake"})", "application/json");
  });
  engine.Get("/v1.41/containers/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"Id":"a1","Names":["/ok"],"State":"exited"},
                        {"Id":"b2","Names":["/../evil/x?y"],"State":"exited"},
                        {"Id":"c3","Names":["/a/b"],"State":"exited"}])",
                    "application/json");
  });
  const int port = engine.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { engine.listen_after_bind(); });
  ASSERT_TRUE(Eventually([&] { return engine.is_running(); }));

  Boot({{"dockerHost", "tcp://127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(Eventually([&] { return HasService("containers/copyTo"); }, 20s));
  EXPECT_TRUE(HasTopic("containers/ok/info"));
  EXPECT_TRUE(HasService("containers/ok/start"));
  // The names are checked against the full list of topics, so a path built from a refused name
  // would be noticed wherever it appeared.
  for (const auto& [topic, definition] : agent_->SourceDefinitions("docker")) {
    EXPECT_EQ(topic.find("evil"), std::string::npos) << topic;
    EXPECT_NE(topic, "containers/a/b/info");
  }
  auto containers = Watch("/docker/containers");
  ASSERT_TRUE(Eventually([&] { return !containers->Values().empty(); }, 20s));
  // The whole message is compared: only "ok" is left, without its slash, and neither refused name
  // appears.
  EXPECT_EQ(containers->Values().back(), json::parse(R"({"ok":{"state":"exited"}})"));

  ASSERT_TRUE(agent_->PushSettings(json::array(), "2").has_value());
  // The component has to be gone before its server stops, or its last pings would fail. The
  // server's thread must then be joined, because destroying a joinable std::thread ends the
  // program.
  ASSERT_TRUE(agent_->WaitForGone("docker:docker"));
  engine.stop();
  serving.join();
}

TEST_F(DockerEngineTest, AnEngineThatIsNotRunningFailsAfterTheStart) {
  const std::string nowhere = "unix://" + (dir_ / "nothing.sock");
  // Pushed directly and not through Boot, which waits for the component to be in its started
  // state; here that state may already have turned to failed.
  ASSERT_TRUE(agent_->PushSettings({{{"id", "docker"},
                                     {"enabled", true},
                                     {"settings",
                                      {{"dockerHost", nowhere},
                                       {"containers", {{{"name", "x1"}, {"image", kImage}}, {{"name", "x2"}}}}}}}})
                  .has_value());
  // Start succeeds; every startup container fails, then the first ping.
  ASSERT_TRUE(agent_->WaitForState("docker:docker", "running"));
  EXPECT_TRUE(agent_->WaitForLogged({"failed to create container", R"("name":"x1")"}));
  // The second entry has no image and follows one that failed, so its own log line shows that the
  // list is worked through to the end.
  EXPECT_TRUE(agent_->WaitForLogged({"failed to create container", R"("name":"x2")"}));
  EXPECT_TRUE(agent_->WaitForLogged({"failed to ping docker server"}));
  ASSERT_TRUE(Eventually([&] {
    auto c = Component();
    return c != nullptr && c->State() == types::v1::ComponentFailed;
  }));
  EXPECT_EQ(agent_->Logged({"failed to ping docker server"}), 1u);
  // Answered although no Engine can be reached, and with the address from the settings.
  auto info = Final("admin/getClientInfo", "");
  EXPECT_EQ(json::parse(info.Payload, nullptr, false).value("dockerHost", ""), nowhere)
      << "the services stay while the component has failed";
}

TEST_F(DockerEngineTest, StopEndsTheRequestsInFlight) {
  Boot(json::object());
  auto c = Component();
  // The count is taken before the stall. The relay still records what it no longer passes on, so a
  // higher count means that a ping is now waiting for its answer.
  const std::size_t pings = relay_->Count("GET /_ping");
  relay_->Stall();
  // The worker's next requests wait for an Engine that never answers.
  ASSERT_TRUE(Eventually([&] { return relay_->Count("GET /_ping") > pings; }));
  ASSERT_TRUE(agent_->PushSettings(json::array(), "2").has_value());
  // The pointer taken earlier keeps the component readable after the agent has let go of it. Since
  // the relay never answers, the stop can finish in these five seconds only if the waiting
  // requests are cancelled.
  ASSERT_TRUE(Eventually([&] { return c->State() == types::v1::ComponentStopped; }, 5s))
      << "Stop waits for its tasks, and their requests end with them";
  EXPECT_EQ(agent_->Logged({"failed to ping docker server"}), 0u) << "a cancelled ping is not a failure";
}

}  // namespace
}  // namespace tarvo::kinds::docker
