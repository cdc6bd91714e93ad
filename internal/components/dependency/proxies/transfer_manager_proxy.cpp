#include "internal/components/dependency/proxies/transfer_manager_proxy.h"

#include <any>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "internal/components/dependency/proxies/owned.h"

namespace tarvo::proxies {

namespace {

namespace tmgr = transfer_manager;

// The item of a transfer the proxy runs itself: "queued", then "active",
// then "cancelled", "completed" or "failed (no more retries)"; Done ends
// after the final state is set.
class fallbackTransferItem final : public tmgr::TransferItem {
 public:
  fallbackTransferItem(std::string id, std::int64_t priority, tmgr::TransferDirection direction)
      : id_(std::move(id)), priority_(priority), direction_(std::move(direction)) {
    auto [done, close] = WithCancel(Context::Background());
    done_ = std::move(done);
    close_ = std::move(close);
  }

  // No creator is recorded.
  std::shared_ptr<types::ComponentName> Creator() override { return nullptr; }
  Context Done() override { return done_; }
  std::string Id() override { return id_; }
  // The item is in no queue.
  std::int64_t Index() override { return -1; }
  // Both handlers absent: options applied to the item change nothing.
  tmgr::TransferManagerCommonOptionHandlers OptionHandlers() override { return {}; }
  std::int64_t Priority() override { return priority_; }
  tmgr::TransferState State() override {
    core::MutexLock lock(lock_);
    return state_;
  }
  tmgr::TransferDirection Type() override { return direction_; }

  void setState(std::string_view state) {
    core::MutexLock lock(lock_);
    state_ = std::string(state);
  }
  void closeDone() { close_(); }

 private:
  core::Mutex lock_;
  const std::string id_;
  const std::int64_t priority_;
  tmgr::TransferState state_ TARVO_GUARDED_BY(lock_){tmgr::TransferStateQueued};
  const tmgr::TransferDirection direction_;
  Context done_;
  CancelFunc close_;
};

class transferManager final : public TransferManager {
 public:
  void Add(const Context& ctx, std::shared_ptr<tmgr::TransferManager> provider) override {
    base_.Add(ctx, std::move(provider));
  }

  Result<std::shared_ptr<tmgr::TransferItem>> Enqueue(const Context& ctx, const std::string& id,
                                                      const tmgr::TransferCharacteristics& characteristics,
                                                      tmgr::TransferCB run,
                                                      std::vector<tmgr::TransferOption> options) override {
    if (auto item = DoWithReturn(base_, [&](tmgr::TransferManager& c) {
          return c.Enqueue(ctx, id, characteristics, run, std::move(options));
        })) {
      return std::move(*item);
    }
    // The options are not used in fallback mode.
    return runFallbackTransfer(ctx, id, characteristics, std::move(run));
  }

 private:
  std::shared_ptr<tmgr::TransferItem> runFallbackTransfer(const Context& ctx, const std::string& id,
                                                          const tmgr::TransferCharacteristics& characteristics,
                                                          tmgr::TransferCB run) {
    auto item =
        std::make_shared<fallbackTransferItem>(id, characteristics.Priority().Weight(), characteristics.Direction());
    logFallbackWarning(ctx, id);
    tasks_.spawn([ctx, item, run = std::move(run)](const Context&) {
      item->setState(tmgr::TransferStateActive);
      tmgr::TransferRunOutcome outcome;
      if (run) {
        // No limits, no resume state, and progress reports are ignored.
        outcome = run(ctx, tmgr::TransferConstraints(), std::any(), [](const tmgr::TransferProgress&) {});
      }
      // The run's error does not enter the decision and is not logged.
      if (ctx.done()) {
        item->setState(tmgr::TransferStateCancelled);
      } else if (outcome.RunResult.Completed()) {
        item->setState(tmgr::TransferStateCompleted);
      } else {
        item->setState(tmgr::TransferStateFailedNoMoreRetries);
      }
      item->closeDone();
    });
    return item;
  }

  static void logFallbackWarning(const Context& ctx, const std::string& id) {
    auto log = dependency::Get<logging::Logger>(ctx);
    auto name = dependency::Get<types::ComponentName>(ctx);
    log->error("Transfer enqueued without manager available: running transfer in fallback mode.",
               {{"component", name->Name()}, {"id", id}});
  }

  ProxyBase<tmgr::TransferManager> base_;
  TaskGroup tasks_;  // one per fallback transfer; last, so it is joined first
};

}  // namespace

std::shared_ptr<TransferManager> NewTransferManager() { return std::make_shared<transferManager>(); }

}  // namespace tarvo::proxies
