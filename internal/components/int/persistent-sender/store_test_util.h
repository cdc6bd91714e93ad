// What the persistent sender's tests share: a component scope with the
// agent's registry, the platform double and a store on a fresh cache
// directory, and a transfer manager that runs a transfer until it ends.
#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib/auth/auth.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/persistent-sender/store.h"
#include "internal/instrumentation/instrumentation.h"
#include "pipeline/lantern.pb.h"
#include "testing/platform_double.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::persistent_sender::testutil {

namespace tmgr = transfer_manager;
using namespace std::chrono_literals;

inline constexpr const char* kData = "/pipeline.v1.stream/data";

// A robot identity holder with one identity.
class FixedIdentity final : public auth::Auther {
 public:
  explicit FixedIdentity(std::shared_ptr<auth::RobotIdentity> id) : id_(std::move(id)) {}
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return id_; }
  void RefreshTokenCB(auth::TokenRefresher) override {}

 private:
  std::shared_ptr<auth::RobotIdentity> id_;
};

// Values given to instrumentation endpoints, by topic.
class RecordingInstrumentation final : public instrumentation::Instrumentation {
 public:
  class Point final : public instrumentation::Endpoint {
   public:
    Point(RecordingInstrumentation& owner, std::string topic) : owner_(owner), topic_(std::move(topic)) {}
    void Async(const instrumentation::Value& value) override { Sync(value); }
    instrumentation::EndpointPtr Expect(const instrumentation::Value&) override {
      return instrumentation::NoopEndpoint(topic_);
    }
    std::string Schema(std::string_view) override { return ""; }
    void Sync(const instrumentation::Value& value) override {
      const core::MutexLock lock(owner_.mu_);
      owner_.values_[topic_].push_back(value);
    }
    std::string Topic() override { return topic_; }

   private:
    RecordingInstrumentation& owner_;
    std::string topic_;
  };

  instrumentation::EndpointPtr Endpoint(std::string_view topic) override {
    return std::make_shared<Point>(*this, std::string(topic));
  }
  std::vector<instrumentation::Value> Values(const std::string& topic) {
    const core::MutexLock lock(mu_);
    return values_[topic];
  }

 private:
  core::Mutex mu_;
  std::map<std::string, std::vector<instrumentation::Value>> values_ TARVO_GUARDED_BY(mu_);
};

// A transfer manager that runs each transfer on a task of its own, again
// and again, until a run completes (or is cancelled): after an error at
// once, as a transfer with endless retries and no back-off. Each run is
// granted the next of the grants (the last one repeats; none: no limit).
class LoopingTransferManager final : public tmgr::TransferManager {
 public:
  class Item final : public tmgr::TransferItem {
   public:
    Item() {
      auto [done, close] = WithCancel(Context::Background());
      done_ = done;
      close_ = close;
    }
    std::shared_ptr<types::ComponentName> Creator() override { return nullptr; }
    Context Done() override { return done_; }
    std::string Id() override { return "drain"; }
    std::int64_t Index() override { return -1; }
    tmgr::TransferManagerCommonOptionHandlers OptionHandlers() override {
      return {[this](std::int64_t n) { retries = n; },
              [this](std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
                backoffMin = min;
                backoffMax = max;
              }};
    }
    std::int64_t Priority() override { return 500; }
    tmgr::TransferState State() override {
      const core::MutexLock lock(mu);
      return state;
    }
    tmgr::TransferDirection Type() override { return "upload"; }

    core::Mutex mu;
    tmgr::TransferState state TARVO_GUARDED_BY(mu){tmgr::TransferStateQueued};
    std::int64_t retries = 0;
    std::chrono::nanoseconds backoffMin{0};
    std::chrono::nanoseconds backoffMax{0};
    Context done_;
    CancelFunc close_;
  };

  ~LoopingTransferManager() override {
    std::vector<std::jthread> tasks;
    {
      const core::MutexLock lock(mu_);
      tasks.swap(tasks_);
    }
  }

  Result<std::shared_ptr<tmgr::TransferItem>> Enqueue(const Context& ctx, const std::string& id,
                                                      const tmgr::TransferCharacteristics& characteristics,
                                                      tmgr::TransferCB run,
                                                      std::vector<tmgr::TransferOption> options) override {
    auto item = std::make_shared<Item>();
    for (auto& option : options) {
      option(*item);
    }
    const core::MutexLock lock(mu_);
    ids.push_back(id);
    characteristicsSeen.push_back(characteristics);
    lastItem = item;
    tasks_.emplace_back([this, ctx, item, run = std::move(run)] {
      for (;;) {
        {
          const core::MutexLock l(item->mu);
          item->state = tmgr::TransferStateActive;
        }
        const auto outcome = run(ctx, nextGrant(), std::any(), [this](const tmgr::TransferProgress& p) {
          const core::MutexLock l(mu_);
          progress.push_back(p.Message());
        });
        runs.fetch_add(1);
        const bool cancelled = ctx.done() || (!outcome.Err && outcome.Err.error().is(tmgr::ErrTransferCancelled));
        if (outcome.RunResult.Completed() || cancelled) {
          const core::MutexLock l(item->mu);
          item->state = cancelled ? tmgr::TransferStateCancelled : tmgr::TransferStateCompleted;
          break;
        }
        if (!outcome.Err) {
          const core::MutexLock l(mu_);
          errors.push_back(outcome.Err.error().what());
        }
        std::this_thread::sleep_for(5ms);
      }
      item->close_();
    });
    return std::shared_ptr<tmgr::TransferItem>(item);
  }

  tmgr::TransferConstraints nextGrant() {
    const core::MutexLock lock(mu_);
    if (grants.empty()) {
      return {};
    }
    auto grant = grants.front();
    if (grants.size() > 1) {
      grants.erase(grants.begin());
    }
    return grant;
  }

  std::vector<std::string> Progress() {
    const core::MutexLock lock(mu_);
    return progress;
  }
  std::vector<std::string> Errors() {
    const core::MutexLock lock(mu_);
    return errors;
  }
  std::size_t Enqueued() {
    const core::MutexLock lock(mu_);
    return ids.size();
  }

  std::vector<tmgr::TransferConstraints> grants;  // set before the first run
  std::vector<std::string> ids;
  std::vector<tmgr::TransferCharacteristics> characteristicsSeen;
  std::shared_ptr<Item> lastItem;
  std::atomic<int> runs{0};

 private:
  core::Mutex mu_;
  std::vector<std::string> progress TARVO_GUARDED_BY(mu_);
  std::vector<std::string> errors TARVO_GUARDED_BY(mu_);
  std::vector<std::jthread> tasks_;
};

// The agent's registry with a component scope for the persistent sender, a
// platform double, and the store's dependencies towards it.
class StoreFixture {
 public:
  StoreFixture() : lines(std::make_shared<logging::MemoryOutput>()) {
    log = logging::Logger().with_output(lines).with_level(logging::Severity::kTrace);
    auto [root, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    tenant = registry::ContextWithRegistry(root, std::make_shared<logging::Logger>(log));
    ctx = dependency::Inherit(tenant);
    auto registry = dependency::FromContext(ctx);
    dependency::Register<types::ComponentName>(*registry, types::NewComponentName(kKind, kKind),
                                               dependency::ComponentScope);
    dependency::Register<logging::Logger>(*registry, std::make_shared<logging::Logger>(log),
                                          dependency::ComponentScope);
    auto started = tarvo::testing::PlatformDouble::Start();
    if (started) {
      platform = std::move(*started);
      // The component's own arguments: what the store's tests and the
      // drain's benchmark measure is the connection the agent dials.
      grpc::ChannelArguments args;
      SetPipelineChannelArguments(args);
      channel = grpc::CreateCustomChannel(platform->grpc_address(), grpc::InsecureChannelCredentials(), args);
    }
  }
  ~StoreFixture() { cancel_(); }

  StoreDeps Deps() {
    StoreDeps deps;
    deps.log = log;
    deps.cacheDirectory = dir.file("cache");
    deps.addMetadataToContext = [](const Context& c) {
      return ctxmeta::AppendToOutgoingContext(c, {{"r-cs", "cs-1"}, {"r-p", "proj-1"}, {"r-s", "sub"}, {"r-v", "9.9"}});
    };
    deps.instrumentation = [this] { return instruments; };
    return deps;
  }

  std::shared_ptr<SafeSender> Open(StoreSettings settings = {}) {
    auto store = SafeSender::NewSafeSender(ctx, Deps(), channel, settings);
    return store ? *store : nullptr;
  }

  // A record of the given payload.
  static pipeline::v1::DataMessage Record(const std::string& payload, const std::string& stream = "s1") {
    pipeline::v1::DataMessage m;
    m.set_dataid("robot/status");
    m.set_sourceid("diagnostics");
    m.set_streamid(stream);
    m.set_payload(payload);
    m.set_callsign("cs-1");
    m.set_projectid("proj-1");
    m.set_datecreated(1700000000000);
    return m;
  }

  // The payloads of every record the double received, in arrival order.
  std::vector<std::string> Arrived() {
    std::vector<std::string> payloads;
    for (const auto& m : platform->Received<pipeline::v1::DataMessage>(kData)) {
      payloads.push_back(m.payload());
    }
    return payloads;
  }

  std::size_t Stored(SafeSender& store) {
    std::size_t n = 0;
    (void)store.Store().View([&](kvstore::Tx& tx) -> Status {
      n = tx.Len().value_or(0);
      return Ok();
    });
    return n;
  }

  tarvo::testing::TempDir dir;
  std::shared_ptr<logging::MemoryOutput> lines;
  logging::Logger log;
  Context tenant;
  Context ctx;
  std::unique_ptr<tarvo::testing::PlatformDouble> platform;
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<RecordingInstrumentation> instruments = std::make_shared<RecordingInstrumentation>();

 private:
  CancelFunc cancel_;
};

}  // namespace tarvo::kinds::persistent_sender::testutil
