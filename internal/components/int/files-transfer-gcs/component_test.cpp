// The component over a real registry store with a transfer manager that only
// records: the services, the work items handed over, the progress topics, and
// attempts that run after the component has gone.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/int/files-transfer-gcs/component.h"
#include "internal/components/int/files-transfer-gcs/storage_double.h"
#include "internal/shared/embedded-types/init.h"
#include "internal/shared/embedded-types/parts_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::files_transfer_gcs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
namespace parts = embedded_types::testutil;

// One transfer as the manager saw it.
class FakeItem final : public tm::TransferItem {
 public:
  FakeItem(std::string id, std::string type) : id_(std::move(id)), type_(std::move(type)) {
    std::tie(done_, end_) = WithCancel(Context::Background());
  }
  std::shared_ptr<types::ComponentName> Creator() override { return nullptr; }
  Context Done() override { return done_; }
  std::string Id() override { return id_; }
  std::int64_t Index() override { return 0; }
  tm::TransferManagerCommonOptionHandlers OptionHandlers() override {
    return {[this](std::int64_t n) { retries = n; },
            [this](std::chrono::nanoseconds min, std::chrono::nanoseconds max) { backoff = {min, max}; }};
  }
  std::int64_t Priority() override { return 500; }
  tm::TransferState State() override { return "queued"; }
  tm::TransferDirection Type() override { return type_; }
  void End() { end_(); }

  std::int64_t retries = 0;
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> backoff{};

 private:
  std::string id_;
  std::string type_;
  Context done_;
  CancelFunc end_;
};

class FakeManager final : public tm::TransferManager {
 public:
  struct Enqueued {
    Context ctx;
    std::string id;
    tm::TransferCharacteristics characteristics;
    tm::TransferCB run;
    std::shared_ptr<FakeItem> item;
  };
  Result<std::shared_ptr<tm::TransferItem>> Enqueue(const Context& ctx, const std::string& id,
                                                    const tm::TransferCharacteristics& characteristics,
                                                    tm::TransferCB run,
                                                    std::vector<tm::TransferOption> options) override {
    if (refuse) {
      return Fail("transfer manager not running");
    }
    auto item = std::make_shared<FakeItem>(id, characteristics.Direction());
    for (auto& option : options) option(*item);
    const core::MutexLock lock(mu);
    enqueued.push_back({ctx, id, characteristics, std::move(run), item});
    return std::shared_ptr<tm::TransferItem>(item);
  }
  std::vector<Enqueued> All() {
    const core::MutexLock lock(mu);
    return enqueued;
  }
  std::atomic<bool> refuse{false};
  core::Mutex mu;
  std::vector<Enqueued> enqueued TARVO_GUARDED_BY(mu);
};

class ComponentTest : public ::testing::Test {
 protected:
  ComponentTest() : env("files-transfer-gcs", "gcs") {
    dependency::Register<tm::TransferManager>(*dependency::FromContext(env.ctx), manager, dependency::TenantScope);
    registry::Register(env.ctx, router);
    component = std::make_shared<C>();
    embedded_types::InitEmbeddedTypes(*component, env.ctx);
    component->SetLog(logging::Logger().with_output(env.lines).with_level(logging::Severity::kTrace));
  }
  ~ComponentTest() override {
    End();
    // What the manager kept holds the registry, which holds the manager.
    const core::MutexLock lock(manager->mu);
    manager->enqueued.clear();
  }

  void Boot() {
    types::v1::ComponentConfig config;
    config.Settings = std::make_shared<const json>(json{{"name", "gcs"}});
    ASSERT_TRUE(component->SetConfig(config).has_value());
    ASSERT_TRUE(component->Start(env.ctx).has_value());
  }
  void End() {
    if (component != nullptr) {
      (void)component->Stop();
      embedded_types::StopEmbeddedTypes(*component);
      component.reset();
    }
  }

  std::vector<types::CallableResponse> Call(const std::string& service, const std::string& payload) {
    auto queue = component->HandleCall(env.ctx, parts::Request("gcs", service, payload));
    EXPECT_TRUE(queue.has_value());
    return queue ? parts::Drain(*queue) : std::vector<types::CallableResponse>{};
  }
  // The final response's text: "" for a success with an empty payload.
  std::string Answer(const std::string& service, const std::string& payload) {
    auto responses = Call(service, payload);
    if (responses.empty()) return "no response";
    const auto& last = responses.back();
    if (last.Status == types::CallableStatusSuccess) return last.Payload.empty() ? "" : "payload " + last.Payload;
    return last.Msg.empty() ? "empty failure" : last.Msg;
  }
  std::string File(const std::string& name, std::size_t size) {
    const std::string path = dir / name;
    tarvo::testing::WriteFile(path, std::string(size, 'f'));
    return path;
  }
  // The payloads of the topic's messages so far.
  std::vector<json> Published(const std::string& topic) {
    std::vector<json> out;
    for (const auto& m : router->Messages()) {
      for (const auto& e : m->Endpoints()) {
        if (e.find(topic) != std::string::npos) {
          out.push_back(std::get<json>(**m->Payload()->Value()));
          break;
        }
      }
    }
    return out;
  }

  parts::ComponentContext env;
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
  std::shared_ptr<parts::RecordingRouter> router = std::make_shared<parts::RecordingRouter>();
  std::shared_ptr<C> component;
  tarvo::testing::TempDir dir;
  testing::StorageDouble store;
};

TEST_F(ComponentTest, StartRequestsBecomeTransfersWithTheirCharacteristics) {
  Boot();
  struct Case {
    std::string service;
    json request;
    std::string direction;
    std::optional<std::uint64_t> bytes;
    bool chunked;
  };
  const std::string a = File("a", 100), b = File("b", 200), c = File("c", 300);
  const std::vector<Case> cases = {
      {"transfers/uploads/start",
       {{"id", "up"}, {"method", "resumable"}, {"params", {{"source", a}, {"destination", "d"}}}}, "upload", 100, true},
      {"transfers/uploads/start",
       {{"id", "mp"}, {"method", "multipart"}, {"params", {{"source", b}, {"finalization", "f"}, {"chunks", {"u"}}}}},
       "upload", 200, true},
      {"transfers/uploads/start", {{"id", "old"}, {"params", {{"source", c}, {"destination", "d"}}}}, "upload", 300,
       false},
      {"transfers/downloads/start",
       {{"id", "down"}, {"params", {{"sourcecontent", "c"}, {"sourcemetadata", "m"}, {"destination", dir / "new"}}}},
       "download", std::nullopt, false},
  };
  const std::regex full_id(R"((\w+) \([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\))");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.request.dump());
    EXPECT_EQ(Answer(k.service, k.request.dump()), "");
    const auto all = manager->All();
    ASSERT_EQ(all.size(), i + 1);
    const auto& e = all.back();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(e.id, m, full_id)) << e.id;
    EXPECT_EQ(m[1], k.request.at("id").get<std::string>());
    EXPECT_EQ(e.characteristics.Direction(), k.direction);
    EXPECT_EQ(e.characteristics.Scale().ExactBytes(), k.bytes);
    EXPECT_EQ(e.characteristics.Scale().IsUnknown(), !k.bytes.has_value());
    EXPECT_EQ(e.characteristics.Capabilities().CanChunk(), k.chunked);
    EXPECT_EQ(e.characteristics.Capabilities().CanInterruptAndResume(), k.chunked);
    if (k.chunked) {
      EXPECT_EQ(e.characteristics.Capabilities().ChunkSizeRange(), std::tuple(kChunkBytes, kChunkBytes, kChunkBytes));
    }
    EXPECT_EQ(e.characteristics.Priority().Weight(), 500);
    EXPECT_EQ(e.item->retries, 12);
    EXPECT_EQ(e.item->backoff, std::pair(std::chrono::nanoseconds(5s), std::chrono::nanoseconds(600s)));
    EXPECT_THAT(component->WorkItemIDs(), ::testing::Contains(e.id));
  }
  const auto services = component->GetCallableDefinition("transfers/uploads/start");
  ASSERT_TRUE(services.has_value());
  const json request = json::parse((*services)->Schema.RequestSchema);
  EXPECT_EQ(request.at("$id"), "/gcs/transfers/uploads/start");
  EXPECT_EQ(request.at("hidden"), true);
  EXPECT_EQ(request.at("properties").at("params").at("type"), "object");
  EXPECT_FALSE(json::parse((*services)->Schema.ResponseSchema).contains("hidden"));
}

TEST_F(ComponentTest, BadRequestsAreRefusedWithTheirTextsAndNothingIsQueued) {
  Boot();
  const std::string file = File("x", 10);
  struct Case {
    std::string service;
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"transfers/uploads/start", "[1]", "failed to unmarshal start upload request data: cannot decode array"},
      {"transfers/uploads/start", R"({"id":"a","method":"resumable","params":{"source":"/x","destination":"d","ignore-metadata":"true"}})",
       "'ignore-metadata' must be a bool"},
      {"transfers/uploads/start", R"({"id":"a","method":"resumable"})", "'params' must be an object"},
      {"transfers/uploads/start", R"({"id":"a","params":{"source":")" + dir.path() + R"(/missing","destination":"d"}})",
       "failed to enqueue transfer item: failed to get the file size: stat "},
      {"transfers/downloads/start", "nope", "failed to unmarshal start download request data"},
      {"transfers/uploads/stop", R"({"id":"nobody"})", "upload 'nobody' not found"},
      {"transfers/downloads/stop", R"({"id":7})", "failed to parse stop download request data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_THAT(Answer(c.service, c.payload), ::testing::StartsWith(c.error));
  }
  EXPECT_TRUE(manager->All().empty());
  EXPECT_TRUE(component->WorkItemIDs().empty());
  EXPECT_FALSE(env.LinesWith("transfer service call failed").empty());
  EXPECT_EQ(env.LinesWith("transfer service call failed").back().at("service"), "transfers/downloads/stop");

  manager->refuse = true;
  EXPECT_EQ(Answer("transfers/uploads/start", json{{"id", "r"}, {"params", {{"source", file}, {"destination", "d"}}}}.dump()),
            "failed to enqueue transfer item: transfer manager not running");
  EXPECT_TRUE(component->WorkItemIDs().empty()) << "the refused work item is removed again";
}

TEST_F(ComponentTest, ADuplicatePathIsIgnoredAndStopsNeedTheFullId) {
  Boot();
  const std::string file = File("same", 10);
  ASSERT_EQ(Answer("transfers/uploads/start",
                   json{{"id", "first"}, {"params", {{"source", file}, {"destination", "d"}}}}.dump()),
            "");
  // The same local path as the download's destination: a duplicate.
  EXPECT_EQ(Answer("transfers/downloads/start", json{{"id", "second"}, {"params", {{"destination", file}}}}.dump()), "");
  ASSERT_EQ(manager->All().size(), 1u);
  ASSERT_EQ(env.LinesWith("transfer currently in progress; ignoring duplicate request").size(), 1u);
  EXPECT_EQ(env.LinesWith("transfer currently in progress; ignoring duplicate request")[0].at("type"), "download");

  const std::string id = manager->All()[0].id;
  EXPECT_EQ(Answer("transfers/uploads/stop", R"({"id":"first"})"), "upload 'first' not found");
  EXPECT_FALSE(manager->All()[0].ctx.done());
  // Either stop service finds any work item.
  EXPECT_EQ(Answer("transfers/downloads/stop", json{{"id", id}}.dump()), "");
  EXPECT_TRUE(manager->All()[0].ctx.done()) << "the transfer's context is cancelled";
}

TEST_F(ComponentTest, ProgressTopicsListEachWorkItemUnderItsDirectionUntilItEnds) {
  Boot();
  // Topics exist from the first publication on.
  auto early = component->Subscribe("transfers/uploads?int=1s");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().what(), "cant subscribe, no such source transfers/uploads?int=1s");

  const std::string file = File("p", 1000);
  ASSERT_EQ(Answer("transfers/uploads/start", json{{"id", "u"}, {"params", {{"source", file}, {"destination", "d"}}}}.dump()),
            "");
  ASSERT_TRUE(component->Subscribe("transfers/uploads").has_value());
  ASSERT_TRUE(component->Subscribe("transfers/downloads").has_value());
  EXPECT_TRUE(json::parse(component->GetSourceDefinition("transfers/uploads")->Schema()).at("hidden").get<bool>());
  ASSERT_EQ(Answer("transfers/downloads/start", json{{"id", "d"}, {"params", {{"destination", dir / "d"}}}}.dump()), "");
  auto uploads = Published("transfers/uploads");
  auto downloads = Published("transfers/downloads");
  ASSERT_FALSE(uploads.empty());
  ASSERT_FALSE(downloads.empty());
  const json up = uploads.back();
  const json down = downloads.back();
  ASSERT_EQ(up.size(), 1u);
  ASSERT_EQ(down.size(), 1u);
  const auto& record = up.begin().value();
  EXPECT_EQ(record.at("bytesTotal"), 1000);
  EXPECT_EQ(record.at("bytesCompleted"), 0);
  EXPECT_EQ(record.at("bytesRemaining"), 1000);
  EXPECT_EQ(record.at("completed"), 0.0);
  EXPECT_EQ(record.at("path"), file);
  EXPECT_EQ(down.begin().value().at("bytesTotal"), 0) << "a download's size is known only from its response";
  EXPECT_EQ(down.begin().value().at("bytesRemaining"), 0);

  // A transfer that ends leaves the maps; the topics then carry {}.
  for (const auto& e : manager->All()) e.item->End();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return component->WorkItemIDs().empty(); }));
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    return Published("transfers/uploads").back() == json::object() &&
           Published("transfers/downloads").back() == json::object();
  }));
  // And once a second with nothing to report, holding no thread in between.
  const auto seen = Published("transfers/uploads").size();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return Published("transfers/uploads").size() > seen; }, 5s));
  EXPECT_TRUE(tarvo::testing::Eventually([] {
    return tarvo::testing::ThreadsNamed([](std::string_view name) { return name == "gcs-transfers"; }) == 0;
  }));
}

TEST_F(ComponentTest, ProgressRecordsFollowTheRunsBytes) {
  auto data = std::make_shared<workItemStartDownload>();
  data->params.destination = "/tmp/x";
  filesWorkItem item(data, false, Context::Background(), CancelFunc());
  const auto start = time::Now();
  item.setStartTime(start);
  item.updateProgress(500);
  auto unknown = ProgressRecord(item, start + 1s);
  EXPECT_EQ(unknown.BytesCompleted, 500u);
  EXPECT_EQ(unknown.Completed, 0.0);
  EXPECT_EQ(unknown.BytesRemaining, 0u);
  EXPECT_EQ(unknown.RemainingDuration, 0u);
  EXPECT_DOUBLE_EQ(unknown.Speed, 500.0);
  item.setTotalBytes(2000);
  auto known = ProgressRecord(item, start + 1s);
  EXPECT_DOUBLE_EQ(known.Completed, 0.25);
  EXPECT_EQ(known.BytesRemaining, 1500u);
  EXPECT_EQ(known.RemainingDuration, 3'000'000'000u);
  EXPECT_EQ(known.ElapsedDuration, 1'000'000'000u);
  EXPECT_EQ(known.Path, "/tmp/x");
  auto at_start = ProgressRecord(item, start);
  EXPECT_EQ(at_start.Speed, 0.0);
  EXPECT_EQ(at_start.RemainingDuration, 0u);
  item.updateProgress(3000);  // more than announced
  EXPECT_EQ(ProgressRecord(item, start + 1s).BytesRemaining, 0u);
  EXPECT_DOUBLE_EQ(ProgressRecord(item, start + 1s).Completed, 1.75) << "not clamped";
}

// Only a non-empty text names the instance; any other value is ignored
// without a warning.
TEST(FilesTransferGcsSettings, OnlyANonEmptyTextNamesTheInstance) {
  const struct {
    nlohmann::json settings;
    std::string name;
  } cases[] = {
      {nlohmann::json{{"name", "ops"}}, "ops"},
      {nlohmann::json{{"name", ""}}, ""},
      {nlohmann::json{{"name", 7}}, ""},
      {nlohmann::json::object(), ""},
      {nlohmann::json::array({"ops"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    auto lines = std::make_shared<logging::MemoryOutput>();
    const auto read = SettingsSpec().Read(std::make_shared<const nlohmann::json>(c.settings),
                                          logging::Logger().with_output(lines).with_level(logging::Severity::kTrace));
    EXPECT_EQ(read.name, c.name);
    EXPECT_EQ(lines->count(R"("level":"warn")"), 0u);
  }
}

TEST_F(ComponentTest, LifecycleRules) {
  auto unconfigured = component->Start(env.ctx);
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error().what(), "attempted to start component without configuration loaded");
  EXPECT_EQ(component->State(), types::v1::ComponentFailed);
  Boot();
  EXPECT_EQ(component->InstanceName(), "gcs");
  EXPECT_EQ(component->Start(env.ctx).error().what(), "attempted to start component which is already started");
  EXPECT_EQ(component->SetConfig({}).error().what(), "attempted to load configuration while started");
  ASSERT_TRUE(component->Stop().has_value());
  EXPECT_EQ(component->Stop().error().what(), "attempted to stop component which is not started");
  EXPECT_EQ(component->Subscribe("transfers/uploads").error().what(),
            "can't subscribe; component not started: files-transfer-gcs");
}

TEST_F(ComponentTest, AnAttemptRunsTheUploadAndItsBytesCountForTheComponent) {
  Boot();
  const std::string file = File("counted", 100000);
  ASSERT_EQ(Answer("transfers/uploads/start",
                   json{{"id", "c"}, {"method", "resumable"},
                        {"params", {{"source", file}, {"destination", store.URL("/resumable/counted")}}}}
                       .dump()),
            "");
  auto enqueued = manager->All();
  ASSERT_EQ(enqueued.size(), 1u);
  std::vector<std::int64_t> percents;
  auto outcome = enqueued[0].run(enqueued[0].ctx, {}, {},
                                 [&](const tm::TransferProgress& p) { percents.push_back(p.PercentComplete().value_or(-1)); });
  ASSERT_TRUE(outcome.Err.has_value()) << outcome.Err.error().what();
  EXPECT_TRUE(outcome.RunResult.Completed());
  EXPECT_FALSE(outcome.RunResult.ResumeState().has_value()) << "no state is carried between attempts";
  EXPECT_EQ(percents, std::vector<std::int64_t>{100});
  EXPECT_EQ(store.Get("counted")->bytes.size(), 100000u);
  const auto stats = component->Stats(time::Now());
  EXPECT_GT(stats.Sent.Total, 100000u) << "the request bytes are the component's";
  EXPECT_GT(stats.Received.Total, 0u);

  // A failing attempt returns its error for the manager to retry.
  store.AddRule({"POST", "/resumable/", 0, testing::StorageDouble::Action::kStatus, 503});
  auto failed = enqueued[0].run(enqueued[0].ctx, {}, {}, [](const tm::TransferProgress&) {});
  ASSERT_FALSE(failed.Err.has_value());
  EXPECT_FALSE(failed.RunResult.Completed());
  ASSERT_FALSE(env.LinesWith("failed to perform upload").empty());
}

// An attempt runs on the transfer manager's task, which the component does
// not own: it may begin, or go on, after the component is gone.
TEST_F(ComponentTest, AnAttemptStillRunsSoundlyAfterTheComponentHasGone) {
  Boot();
  const std::string file = File("late", 3 * 1024 * 1024);
  const std::string source = file;
  ASSERT_EQ(Answer("transfers/uploads/start",
                   json{{"id", "late"}, {"method", "resumable"},
                        {"params", {{"source", source}, {"destination", store.URL("/resumable/late")}}}}
                       .dump()),
            "");
  ASSERT_EQ(Answer("transfers/downloads/start",
                   json{{"id", "later"}, {"params", {{"sourcecontent", store.URL("/content/late")},
                                                     {"sourcemetadata", store.URL("/meta/late")},
                                                     {"destination", dir / "copy"}}}}
                       .dump()),
            "");
  auto enqueued = manager->All();
  ASSERT_EQ(enqueued.size(), 2u);
  // The first attempt is held at its first chunk while the component stops
  // and is destroyed.
  store.AddRule({"PUT", "/session/", 0, testing::StorageDouble::Action::kHold});
  std::vector<std::string> messages;
  std::thread attempt([&] {
    auto outcome = enqueued[0].run(Context::Background(), {}, {},
                                   [&](const tm::TransferProgress& p) { messages.push_back(p.Message()); });
    EXPECT_TRUE(outcome.Err.has_value()) << outcome.Err.error().what();
    EXPECT_TRUE(outcome.RunResult.Completed());
  });
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return store.Held() == 1; }));
  End();
  store.Release();
  attempt.join();
  EXPECT_EQ(messages, std::vector<std::string>{"upload complete"});
  ASSERT_TRUE(store.Get("late").has_value());
  EXPECT_EQ(store.Get("late")->bytes.size(), 3u * 1024 * 1024);

  // An attempt that begins only now.
  auto outcome = enqueued[1].run(Context::Background(), {}, {}, [](const tm::TransferProgress&) {});
  ASSERT_TRUE(outcome.Err.has_value()) << outcome.Err.error().what();
  EXPECT_EQ(tarvo::testing::ReadFile(dir / "copy").size(), 3u * 1024 * 1024);
}

}  // namespace
}  // namespace tarvo::kinds::files_transfer_gcs
