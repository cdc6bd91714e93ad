// What the tests of the map downloads and the static map store share: a
// robot identity with a fixed token, and a transfer manager that holds each
// transfer until the test runs it.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "corelib/auth/auth.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/transfer-manager/transfer_manager.h"

namespace tarvo::maps::resources::downloads::testutil {

namespace tm = transfer_manager;

class Identity final : public auth::Auther {
 public:
  explicit Identity(std::string token) : token_(std::move(token)) {}
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override {
    return std::shared_ptr<auth::RobotIdentity>(auth::NewRobotIdentity("r", "proj-1", "s", token_, "refresh"));
  }
  void RefreshTokenCB(auth::TokenRefresher) override {}

 private:
  std::string token_;
};

// Holds each transfer until the test runs it; records the options and the
// cancellations.
class ManualTransfers final : public tm::TransferManager {
 public:
  struct Item final : tm::TransferItem {
    std::shared_ptr<types::ComponentName> Creator() override { return nullptr; }
    Context Done() override { return done.first; }
    std::string Id() override { return id; }
    std::int64_t Index() override { return -1; }
    tm::TransferManagerCommonOptionHandlers OptionHandlers() override {
      return {[this](std::int64_t n) { retries = n; },
              [this](std::chrono::nanoseconds a, std::chrono::nanoseconds b) { backoff = {a, b}; }};
    }
    std::int64_t Priority() override { return 0; }
    tm::TransferState State() override { return ""; }
    tm::TransferDirection Type() override { return "download"; }
    std::string id;
    std::int64_t retries = 0;
    std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> backoff{};
    std::pair<Context, CancelFunc> done = WithCancel(Context::Background());
    Context ctx;
    tm::TransferCB run;
  };

  Result<std::shared_ptr<tm::TransferItem>> Enqueue(const Context& ctx, const std::string& id,
                                                    const tm::TransferCharacteristics&, tm::TransferCB run,
                                                    std::vector<tm::TransferOption> options) override {
    auto item = std::make_shared<Item>();
    item->id = id;
    item->ctx = ctx;
    item->run = std::move(run);
    for (auto& o : options) {
      o(*item);
    }
    const core::MutexLock lock(mu);
    queue.push_back(item);
    return std::shared_ptr<tm::TransferItem>(item);
  }
  // Runs the oldest transfer once and ends it; its outcome.
  tm::TransferRunOutcome RunNext() {
    std::shared_ptr<Item> item;
    {
      const core::MutexLock lock(mu);
      item = queue.front();
      queue.pop_front();
    }
    auto out = item->run(item->ctx, {}, {}, [](const tm::TransferProgress&) {});
    item->done.second();
    return out;
  }
  // Runs transfers until none is queued (each run may queue more); the
  // number run.
  int RunAll() {
    int n = 0;
    while (Queued() > 0) {
      (void)RunNext();
      ++n;
    }
    return n;
  }
  std::size_t Queued() {
    const core::MutexLock lock(mu);
    return queue.size();
  }

  core::Mutex mu;
  std::deque<std::shared_ptr<Item>> queue TARVO_GUARDED_BY(mu);
};

}  // namespace tarvo::maps::resources::downloads::testutil
