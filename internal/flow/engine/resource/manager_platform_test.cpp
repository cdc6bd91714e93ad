// The resource manager against the platform double's REST side and the real
// transfer manager, on a manual clock: the transfer back-off between
// download attempts, the status published every second, the folder's
// watcher, and replacement of the definitions.
//
// The transfer manager's loop is not started: each step advances the clock
// by one of its 100 ms ticks, runs the tick here and waits until the run it
// started (if any) has returned, so the times the double records are the
// times the manager chose.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/clock.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/transfer-manager/manager.h"
#include "internal/components/int/transfer-manager/settings.h"
#include "internal/flow/engine/resource/manager.h"
#include "internal/flow/engine/resource/manager_test_util.h"
#include "internal/flow/loader/flow_test_util.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/rest_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::flow::engine::resource {
namespace {

using namespace std::chrono_literals;
namespace tm = tarvo::transfer_manager;
using definition::Definition;
using definition::DefinitionPtr;
using definition::Resource;
using nlohmann::json;
using testutil::Sha256Hex;
using tarvo::testing::Eventually;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpResponse;

// Keeps the last value given to each endpoint.
class RecordingInstrumentation final : public instrumentation::Instrumentation {
 public:
  class Point final : public instrumentation::Endpoint {
   public:
    Point(RecordingInstrumentation* owner, std::string topic) : owner_(owner), topic_(std::move(topic)) {}
    void Async(const instrumentation::Value& value) override { Sync(value); }
    instrumentation::EndpointPtr Expect(const instrumentation::Value&) override { return nullptr; }
    std::string Schema(std::string_view) override { return ""; }
    void Sync(const instrumentation::Value& value) override {
      const core::MutexLock lock(owner_->mu_);
      owner_->last_[topic_] = value;
    }
    std::string Topic() override { return topic_; }

   private:
    RecordingInstrumentation* owner_;
    std::string topic_;
  };
  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    return std::make_shared<Point>(this, std::string(topic));
  }
  std::optional<instrumentation::Value> Last(const std::string& topic) {
    const core::MutexLock lock(mu_);
    auto it = last_.find(topic);
    return it == last_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  core::Mutex mu_;
  std::map<std::string, instrumentation::Value> last_ TARVO_GUARDED_BY(mu_);
};

DefinitionPtr Flow(std::map<std::string, Resource> resources) {
  auto def = std::make_shared<Definition>();
  def->Resources = std::move(resources);
  return def;
}

// One request the double served, with the (manual) time it arrived.
struct Served {
  std::string path;
  std::optional<std::string> authorization;
  SteadyClock::time_point at;
};

// One status message of a definition.
struct Published {
  json status;
  time::TimePoint created;
};

class OnThePlatform : public ::testing::Test {
 protected:
  static constexpr const char* kFetchEndpoint = "flow-engine/flows/resource-fetch";

  OnThePlatform() : lines_(std::make_shared<logging::MemoryOutput>()) {
    log_ = logging::Logger().with_output(lines_).with_level(logging::Severity::kTrace);
    auto rest = tarvo::testing::RestDouble::Start();
    if (!rest) {
      throw std::runtime_error(rest.error().what());
    }
    rest_ = std::move(*rest);
    std::tie(root_, cancelRoot_) = WithCancel(Context::Background());
    tenant_ = registry::ContextWithRegistry(root_, std::make_shared<logging::Logger>(log_));
    registry::Register(tenant_, tarvo::types::NewPaths(dir_ / "config", dir_.path(), dir_ / "tmp"));
    registry::Register(tenant_, *tarvo::types::NewPlatformURI(rest_->base_url() + "/", "dns:///x:1", "ntp://x",
                                                              "https://portal"));
    registry::Register(tenant_, std::shared_ptr<auth::Auther>(std::make_shared<testutil::FixedAuther>()));
    registry::Register(tenant_, router_);
    registry::Register(tenant_, instrumentation_);
    registry::Register(tenant_, std::shared_ptr<tarvo::types::TarvoURIBuilder>(
                                    tarvo::types::NewTarvoURIBuilder({.Project = "p", .Callsign = "r"})));

    transfers_ = std::make_shared<kinds::transfer_manager::C>(Scope("transfer-manager", "transfer-manager"), log_);
    auto cfg = kinds::transfer_manager::ReadConfig(json::object());
    if (!cfg) {
      throw std::runtime_error(cfg.error().what());
    }
    transfers_->Configure(std::move(*cfg));
    registry::Register(tenant_, std::shared_ptr<tm::TransferManager>(transfers_));

    const Context engine = Scope("flow-engine", "flows");
    embedded_types::InitEmbeddedTypes(host_, engine);
    auto made = Manager::NewManager(engine, &host_, log_, {"flow-engine", "flows"}, [](const logging::Logger& log) {
      return http::NewHelper(log, http::ForInternalTrafficOnly());
    });
    if (!made) {
      throw std::runtime_error(made.error().what());
    }
    manager_ = *made;
    loop_.spawn([m = manager_](const Context&) { m->Start(); });
  }

  ~OnThePlatform() override {
    manager_->Stop();
    loop_.wait();
    transfers_->Stop();
    manager_.reset();
    cancelRoot_();
    rest_->Stop();
  }

  Context Scope(const std::string& kind, const std::string& name) {
    Context ctx = dependency::Inherit(tenant_);
    auto reg = dependency::FromContext(ctx);
    dependency::Register<tarvo::types::ComponentName>(*reg, tarvo::types::NewComponentName(kind, name),
                                                      dependency::ComponentScope);
    dependency::Register<logging::Logger>(*reg, std::make_shared<logging::Logger>(log_), dependency::ComponentScope);
    return ctx;
  }

  // Serves the responses in order at path, the last one again and again.
  void Serve(const std::string& path, std::vector<HttpResponse> responses) {
    auto left = std::make_shared<std::vector<HttpResponse>>(std::move(responses));
    rest_->Handle("GET", path, [this, left](const HttpRequest& request) {
      const core::MutexLock lock(mu_);
      served_.push_back({request.path, request.Header("Authorization"), SteadyClock::now()});
      HttpResponse response = left->front();
      if (left->size() > 1) {
        left->erase(left->begin());
      }
      return response;
    });
  }
  static HttpResponse Answer(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static HttpResponse Body(std::string body) { return Answer(200, std::move(body)); }

  std::vector<Served> ServedAt(const std::string& path) {
    const core::MutexLock lock(mu_);
    std::vector<Served> out;
    std::copy_if(served_.begin(), served_.end(), std::back_inserter(out),
                 [&](const Served& s) { return s.path == path; });
    return out;
  }

  // One tick of the transfer manager: the clock moves by its period, the
  // tick runs, and the run it started has returned.
  void Step() {
    clock_.Advance(kinds::transfer_manager::kTickPeriod);
    transfers_->Tick();
    ASSERT_TRUE(Eventually(
        [&] { return transfers_->ProbeNextActivation() < 0 && transfers_->CurrentList().Count == 0; }, 10s));
  }
  // Steps until pred holds, at most n times.
  bool StepUntil(const std::function<bool()>& pred, int n) {
    for (int i = 0; i < n; ++i) {
      if (pred()) {
        return true;
      }
      Step();
      if (HasFatalFailure()) {
        return false;
      }
    }
    return pred();
  }
  // Steps until pred holds, at most n times, giving the manager's own tasks
  // (the watcher, the loop) a moment after each step to react.
  bool StepUntilSeen(const std::function<bool()>& pred, int n) {
    for (int i = 0; i < n; ++i) {
      if (Eventually(pred, 20ms)) {
        return true;
      }
      Step();
      if (HasFatalFailure()) {
        return false;
      }
    }
    return Eventually(pred, 20ms);
  }
  // Moves only the clock, a second (a status tick) at a time, until pred
  // holds: the transfer manager does nothing meanwhile.
  bool AdvanceUntil(const std::function<bool()>& pred) {
    return Eventually([&] {
      clock_.Advance(1s);
      return pred();
    });
  }
  // Until a status of the definition has been sent.
  bool AdvanceToStatus(const std::string& id) {
    return AdvanceUntil([&] { return !StatusOf(id).empty(); });
  }
  void StepFor(std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += kinds::transfer_manager::kTickPeriod) {
      Step();
    }
  }

  // The status messages of the definition, in the order they were sent.
  std::vector<Published> StatusOf(const std::string& id) {
    std::vector<Published> out;
    for (const auto& m : router_->Messages()) {
      const auto endpoints = m->Endpoints();
      if (std::find(endpoints.begin(), endpoints.end(), "/flows/flows/" + id) == endpoints.end()) {
        continue;
      }
      auto value = m->Payload()->Value();
      if (!value || !std::holds_alternative<json>(**value)) {
        ADD_FAILURE() << "a status that is not a JSON value";
        continue;
      }
      out.push_back({std::get<json>(**value), m->Created()});
    }
    return out;
  }

  // The lines that hold text; with msg, only the lines of that message.
  std::size_t Logged(const std::string& text, const std::string& msg = "") {
    std::size_t n = 0;
    const std::string tag = "\"msg\":\"" + msg + "\"";
    for (const auto& line : lines_->lines()) {
      n += line.find(text) != std::string::npos && (msg.empty() || line.find(tag) != std::string::npos) ? 1 : 0;
    }
    return n;
  }
  // The lines about the watchers logged so far, in order (its events, its
  // closes, its failures): what a failed check of them saw.
  std::string WatcherLog() {
    std::string out;
    for (const auto& line : lines_->lines()) {
      if (line.find("watcher") != std::string::npos) {
        out += line + "\n";
      }
    }
    return out;
  }
  std::string Folder() const { return manager_->Folder(); }
  std::string InFolder(const std::string& name) const { return Folder() + "/" + name; }
  std::string FetchText() {
    auto v = instrumentation_->Last(kFetchEndpoint);
    return v && v->is_string() ? v->get<std::string>() : "<none>";
  }

  ScopedManualClock clock_;  // first: everything below waits on it
  tarvo::testing::TempDir dir_;
  std::shared_ptr<logging::MemoryOutput> lines_;
  logging::Logger log_;
  std::unique_ptr<tarvo::testing::RestDouble> rest_;
  Context root_;
  CancelFunc cancelRoot_;
  Context tenant_;
  std::shared_ptr<embedded_types::testutil::RecordingRouter> router_ =
      std::make_shared<embedded_types::testutil::RecordingRouter>();
  std::shared_ptr<RecordingInstrumentation> instrumentation_ = std::make_shared<RecordingInstrumentation>();
  std::shared_ptr<kinds::transfer_manager::C> transfers_;
  // The engine's telemetry part: every topic may be subscribed.
  ::tarvo::flow::testutil::HostComponent host_;
  std::shared_ptr<Manager> manager_;
  TaskGroup loop_;
  core::Mutex mu_;
  std::vector<Served> served_ TARVO_GUARDED_BY(mu_);
};

TEST_F(OnThePlatform, AFileNotYetServedIsFetchedAgainAfterTheBackOffOnceForBothDefinitionsSharingIt) {
  const std::string a = "console.log('a')";
  Serve("/files/a", {Answer(404, "not yet"), Body(a)});
  ASSERT_TRUE(host_.Subscribe("flows/f1"));
  ASSERT_TRUE(manager_->UpdateFlowDefinitions(
      {{"f1", Flow({{"a.js", Resource{.Hash = Sha256Hex(a), .Path = "a.js", .ContentLink = "files/a", .Size = 16}}})},
       {"f2", Flow({{"copy.js", Resource{.Hash = Sha256Hex(a), .Path = "copy.js", .ContentLink = "/files/a", .Size = 16}},
                    {"again.js", Resource{.Hash = Sha256Hex(a), .Path = "again.js", .ContentLink = "/files/a", .Size = 16}}})}},
      false));
  // One download for the digest, whichever definition named it.
  EXPECT_EQ(FetchText(), "DOWNLOADING: " + Sha256Hex(a) + " - files/a\n");
  ASSERT_TRUE(AdvanceToStatus("f1"));
  EXPECT_EQ(StatusOf("f1").front().status.at("ready"), false);
  EXPECT_TRUE(ServedAt("/files/a").empty());
  const auto start = SteadyClock::now();

  ASSERT_TRUE(StepUntil([&] { return std::filesystem::exists(InFolder(Sha256Hex(a))); }, 50));
  const auto served = ServedAt("/files/a");
  ASSERT_EQ(served.size(), 2U);
  // The first attempt at the first tick; the retry no sooner than the 100 ms
  // minimum, at the first tick from then.
  EXPECT_LE(served[0].at - start, 100ms);
  EXPECT_GE(served[1].at - served[0].at, 100ms);
  EXPECT_LE(served[1].at - served[0].at, 200ms);
  for (const auto& s : served) {
    EXPECT_EQ(s.authorization, std::string("Bearer ") + testutil::kToken);
  }
  EXPECT_EQ(tarvo::testing::ReadFile(InFolder(Sha256Hex(a))), a);
  EXPECT_EQ(Logged("download flow resource network request failed with '404' status code; response: not yet",
                   "could not download flow resource"),
            1U);
  EXPECT_EQ(FetchText(), "");
  EXPECT_EQ(Logged(testutil::kToken), 0U) << "the token reached a log line";

  // Every second a status; the first ones not ready, then ready.
  ASSERT_TRUE(StepUntil(
      [&] {
        auto s = StatusOf("f1");
        return !s.empty() && s.back().status.at("ready") == true;
      },
      30));
  StepFor(2s);
  const auto statuses = StatusOf("f1");
  ASSERT_GE(statuses.size(), 3U);
  for (std::size_t i = 1; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].created - statuses[i - 1].created, 1s) << i;
  }
  EXPECT_EQ(statuses.front().status.at("ready"), false);
  EXPECT_EQ(statuses.back().status,
            json::parse(R"({"filesReady":1,"totalFiles":1,"byteProgress":16,"totalBytes":16,)"
                        R"("resources":{"a.js":{"size":16,"hash":")" +
                        Sha256Hex(a) + R"(","ready":true}},"ready":true})"));
  // Not subscribed: the other definition's status is not sent, but known.
  EXPECT_TRUE(StatusOf("f2").empty());
  EXPECT_NE(host_.GetSourceDefinition("flows/f2"), nullptr);
  auto f2 = manager_->GetDefinitionStatus("f2");
  ASSERT_TRUE(f2.has_value());
  EXPECT_TRUE(f2->Ready);
  // Its two resources of one digest count once, under one of their paths.
  EXPECT_EQ(f2->TotalFiles, 1U);
  EXPECT_EQ(f2->TotalBytes, 16U);
  EXPECT_EQ(f2->Resources.size(), 1U);
  EXPECT_EQ(ServedAt("/files/a").size(), 2U);
}

TEST_F(OnThePlatform, WrongBytesAreNeverStoredAndFetchedAgainWithABackOffGrowingUpToAMinute) {
  Serve("/files/w", {Body("not what was promised")});
  const std::string promised = Sha256Hex("what was promised");
  ASSERT_TRUE(manager_->UpdateFlowDefinitions(
      {{"f", Flow({{"w", Resource{.Hash = promised, .Path = "w", .ContentLink = "/files/w", .Size = 17}}})}}, false));
  constexpr std::size_t kAttempts = 14;
  ASSERT_TRUE(StepUntil([&] { return ServedAt("/files/w").size() >= kAttempts; }, 4000));
  const auto served = ServedAt("/files/w");
  auto largest = 0ms;
  for (std::size_t k = 0; k + 1 < kAttempts; ++k) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(served[k + 1].at - served[k].at);
    // Between the minimum and the bound of this retry (100 ms doubled per
    // retry, held at 60 s), taken up to the next tick.
    const auto bound = std::min<std::chrono::milliseconds>(100ms * (1LL << k), 60s);
    EXPECT_GE(gap, 100ms) << k;
    EXPECT_LE(gap, bound + 100ms) << k;
    largest = std::max(largest, gap);
  }
  EXPECT_GT(largest, 2s) << "the back-off did not grow";
  EXPECT_FALSE(std::filesystem::exists(InFolder(promised)));
  EXPECT_EQ(Logged("downloaded flow resource has digest " + Sha256Hex("not what was promised"),
                   "could not download flow resource"),
            kAttempts);
  auto status = manager_->GetDefinitionStatus("f");
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->Ready);
  EXPECT_EQ(status->FilesReady, 0U);
}

TEST_F(OnThePlatform, ReplacingTheDefinitionsDeletesTheirFilesCancelsTheirDownloadsAndReadvertisesTheCurrentOnes) {
  const std::string kept = "kept";
  tarvo::testing::WriteFile(InFolder(Sha256Hex(kept)), kept);
  Serve("/files/s", {Answer(503, "busy")});
  const std::string never = Sha256Hex("never served");
  ASSERT_TRUE(manager_->UpdateFlowDefinitions(
      {{"old", Flow({{"k", Resource{.Hash = Sha256Hex(kept), .Path = "k", .ContentLink = "/files/k"}},
                    {"s", Resource{.Hash = never, .Path = "s", .ContentLink = "/files/s"}}})},
       {"both", Flow({})}},
      false));
  ASSERT_TRUE(StepUntil([&] { return ServedAt("/files/s").size() >= 2; }, 20));
  StepFor(1s);
  ASSERT_NE(host_.GetSourceDefinition("flows/old"), nullptr);
  ASSERT_NE(host_.GetSourceDefinition("flows/both"), nullptr);

  ASSERT_TRUE(manager_->UpdateFlowDefinitions({{"both", Flow({})}, {"new", Flow({})}}, false));
  // Every held topic is withdrawn at once, the dropped definition's file
  // deleted and its download cancelled.
  EXPECT_EQ(host_.GetSourceDefinition("flows/old"), nullptr);
  EXPECT_EQ(host_.GetSourceDefinition("flows/both"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(InFolder(Sha256Hex(kept))));
  EXPECT_EQ(Logged("canceling outdated prefetch request"), 1U);
  const std::size_t attempts = ServedAt("/files/s").size();
  Step();
  const auto terminal = transfers_->TerminalList();
  ASSERT_EQ(terminal.Transfers.size(), 1U);
  EXPECT_EQ(terminal.Transfers[0].Id, "/files/s");
  EXPECT_EQ(terminal.Transfers[0].State, tm::TransferStateCancelled);
  // The next status tick advertises the current definitions again.
  StepFor(1s);
  EXPECT_NE(host_.GetSourceDefinition("flows/both"), nullptr);
  EXPECT_NE(host_.GetSourceDefinition("flows/new"), nullptr);
  EXPECT_EQ(host_.GetSourceDefinition("flows/old"), nullptr);
  EXPECT_EQ(manager_->GetDefinition("old"), nullptr);
  StepFor(70s);
  EXPECT_EQ(ServedAt("/files/s").size(), attempts);
  EXPECT_FALSE(std::filesystem::exists(InFolder(never)));
}

TEST_F(OnThePlatform, AStrayFileIsDeletedOnTheWatchersEventAndABadHashIsNeitherFetchedNorWritten) {
  const std::string good = "good";
  tarvo::testing::WriteFile(InFolder(Sha256Hex(good)), good);
  Serve("/files/bad", {Body("x")});
  ASSERT_TRUE(manager_->UpdateFlowDefinitions(
      {{"f", Flow({{"g", Resource{.Hash = Sha256Hex(good), .Path = "g", .ContentLink = "/files/g"}},
                  {"bad", Resource{.Hash = "../outside", .Path = "bad", .ContentLink = "/files/bad"}}})}},
      false));
  const std::string stray = InFolder(Sha256Hex("stray"));
  tarvo::testing::WriteFile(stray, "stray");
  // Only the watcher's event starts the validation that deletes it.
  ASSERT_TRUE(StepUntilSeen([&] { return !std::filesystem::exists(stray); }, 50));
  StepFor(2s);
  EXPECT_TRUE(std::filesystem::exists(InFolder(Sha256Hex(good))));
  EXPECT_TRUE(ServedAt("/files/bad").empty());
  EXPECT_EQ(transfers_->QueueList().Count + transfers_->TerminalList().Count, 0U);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside"));
  auto status = manager_->GetDefinitionStatus("f");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Resources.at("g").Ready);
  EXPECT_FALSE(status->Resources.at("bad").Ready);
  EXPECT_FALSE(status->Ready);
}

// A robot identity that fails, or has no token, until it is replaced.
class BrokenAuther final : public auth::Auther {
 public:
  explicit BrokenAuther(bool fails) : fails_(fails) {}
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override {
    if (fails_) {
      return Fail("not registered");
    }
    return std::shared_ptr<auth::RobotIdentity>(auth::NewRobotIdentity("r", "p", "s", "", "refresh"));
  }
  void RefreshTokenCB(auth::TokenRefresher) override {}

 private:
  bool fails_;
};

TEST_F(OnThePlatform, EveryAttemptNeedsTheRobotsIdentityWithAToken) {
  const std::string a = "a";
  Serve("/files/a", {Body(a)});
  registry::Register(tenant_, std::shared_ptr<auth::Auther>(std::make_shared<BrokenAuther>(true)));
  ASSERT_TRUE(manager_->UpdateFlowDefinitions(
      {{"f", Flow({{"a", Resource{.Hash = Sha256Hex(a), .Path = "a", .ContentLink = "/files/a", .Size = 1}}})}}, false));
  const std::string failed = "could not download flow resource";
  ASSERT_TRUE(StepUntil([&] { return Logged("", failed) == 1; }, 10));
  EXPECT_EQ(Logged("could not get robot identity from the auther: not registered", failed), 1U);

  registry::Register(tenant_, std::shared_ptr<auth::Auther>(std::make_shared<BrokenAuther>(false)));
  ASSERT_TRUE(StepUntil([&] { return Logged("robot identity has an invalid token", failed) >= 1; }, 50));
  EXPECT_TRUE(ServedAt("/files/a").empty());

  registry::Register(tenant_, std::shared_ptr<auth::Auther>(std::make_shared<testutil::FixedAuther>()));
  ASSERT_TRUE(StepUntil([&] { return std::filesystem::exists(InFolder(Sha256Hex(a))); }, 100));
  ASSERT_EQ(ServedAt("/files/a").size(), 1U);
}

TEST_F(OnThePlatform, RemovingADefinitionRemovesEveryTopicBelowItsOwn) {
  ASSERT_TRUE(manager_->UpdateFlowDefinitions({{"u", Flow({})}, {"uv", Flow({})}}, true));
  ASSERT_TRUE(AdvanceUntil([&] { return host_.GetSourceDefinition("flows/u") != nullptr; }));
  // The topics the engine adds for the flow's instances, and another flow's.
  host_.AddSourceDefinition("flows/u/i1/logs", R"({"type":"object"})");
  host_.AddSourceDefinition("flows/u/agg/logs", R"({"type":"object"})");
  ASSERT_NE(host_.GetSourceDefinition("flows/uv"), nullptr);

  ASSERT_TRUE(manager_->RemoveDefinition("u"));
  for (const char* gone : {"flows/u", "flows/u/i1/logs", "flows/u/agg/logs"}) {
    EXPECT_EQ(host_.GetSourceDefinition(gone), nullptr) << gone;
  }
  EXPECT_NE(host_.GetSourceDefinition("flows/uv"), nullptr);
  EXPECT_EQ(manager_->GetDefinitionIdentifiers(), std::vector<std::string>{"uv"});
  EXPECT_FALSE(manager_->GetDefinitionStatus("u").has_value());
}

TEST_F(OnThePlatform, TheWatcherIsMadeAnewOnEveryEventOfTheFolderButAPlainRemoval) {
  // The loop closes a watcher before it logs the event that replaced it.
  const std::string closed = "stopping file watcher...";
  const std::string event = "watcher event detected";
  ASSERT_EQ(::chmod(Folder().c_str(), 0700), 0);
  ASSERT_TRUE(StepUntilSeen([&] { return Logged(event) == 1; }, 50));
  EXPECT_EQ(Logged(": CHMOD", event), 1U);
  EXPECT_EQ(Logged(closed), 1U);

  // A removal keeps the watcher; the validation it starts makes the folder
  // again, and that creation makes a new watcher. The new watcher's first
  // listing may come before the validation of the change has touched the
  // folder, which it then reports as a write: an event of the folder too,
  // which makes a watcher as well. So every event of the folder but the
  // removal has made one.
  const auto each_but_the_removal_made_a_watcher = [&] {
    return Logged(closed) == Logged(event) - Logged(": REMOVE", event);
  };
  // Before the removal the watchers settle: a removal that fell between
  // the close of a watcher and the first listing of the one replacing it
  // would be that listing's starting point, not an event.
  std::size_t watchers = Logged(closed);
  for (int quiet = 0, i = 0; quiet < 3 && i < 50; ++i) {
    Step();
    if (Eventually([&] { return Logged(closed) != watchers; }, 50ms)) {
      watchers = Logged(closed);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  ASSERT_TRUE(std::filesystem::remove(Folder()));
  ASSERT_TRUE(StepUntilSeen([&] { return Logged(": REMOVE", event) == 1; }, 50)) << WatcherLog();
  EXPECT_TRUE(each_but_the_removal_made_a_watcher()) << WatcherLog();
  const std::size_t before = Logged(closed);
  ASSERT_TRUE(StepUntilSeen([&] { return Logged(": CREATE", event) == 1; }, 50)) << WatcherLog();
  EXPECT_GT(Logged(closed), before) << WatcherLog();
  EXPECT_TRUE(each_but_the_removal_made_a_watcher()) << WatcherLog();
  EXPECT_TRUE(std::filesystem::is_directory(Folder()));

  // The new watcher reports files.
  const std::string stray = InFolder("stray");
  tarvo::testing::WriteFile(stray, "x");
  ASSERT_TRUE(StepUntilSeen([&] { return !std::filesystem::exists(stray); }, 50));
}

TEST_F(OnThePlatform, AFolderThatCannotBeListedPublishesNoStatus) {
  ASSERT_TRUE(host_.Subscribe("flows/f"));
  ASSERT_TRUE(manager_->UpdateFlowDefinitions({{"f", Flow({})}}, false));
  ASSERT_TRUE(AdvanceToStatus("f"));
  const std::size_t sent = StatusOf("f").size();
  EXPECT_EQ(StatusOf("f").back().status.at("ready"), true);

  // A file where the folder was.
  ASSERT_EQ(std::rename(Folder().c_str(), (dir_ / "moved").c_str()), 0);
  tarvo::testing::WriteFile(Folder(), "not a folder");
  StepFor(3s);
  EXPECT_EQ(StatusOf("f").size(), sent);
  EXPECT_FALSE(manager_->GetDefinitionStatus("f").has_value());

  ASSERT_TRUE(std::filesystem::remove(Folder()));
  ASSERT_EQ(std::rename((dir_ / "moved").c_str(), Folder().c_str()), 0);
  // The watcher sees the folder come back on its own thread, in real time,
  // however many ticks pass meanwhile: the clock steps until the status
  // comes again.
  ASSERT_TRUE(Eventually([&] {
    Step();
    return StatusOf("f").size() > sent;
  })) << WatcherLog();
  EXPECT_TRUE(manager_->GetDefinitionStatus("f").has_value());
}

}  // namespace
}  // namespace tarvo::flow::engine::resource
