// The transfer manager: the component that every bulk mover of the agent
// hands its transfers to (through the registry's TransferManager proxy). It
// queues them by priority, starts at most one per 100 ms tick when the
// active policy allows, calls each transfer's run callback with the limits
// granted for that run, and requeues, retries or finishes the transfer by
// what the run returned. It publishes the queue, the running and the
// finished transfers and the policy status, and switches policies on
// request.
//
// Time: everything reads the agent clock and the steady clock of
// corelib/core (the tick is a Ticker), so a test's manual clock drives the
// tick, eligibility, credits, pacing, retry waits and purges. A transfer
// waiting for its retry is put back into the queue by the first tick at or
// after its retry time, and a waiting transfer whose caller has gone is
// cancelled by the next tick: one pass per tick instead of a timer and a
// context watch per waiting transfer.
//
// Locks: one mutex (the state lock) guards the queue, the maps of processed
// and finished transfers, the credit times and every field of every item;
// the observed rates have their own reader/writer lock, which may be taken
// while the state lock is held, never the other way round. Run callbacks run
// outside the lock, each on an activation task of its own; the status-change
// signal is set after the lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/components/int/transfer-manager/bandwidth.h"
#include "internal/components/int/transfer-manager/settings.h"
#include "internal/shared/embedded-types/advertising_sourcer.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/transfer-manager/transfer_manager.h"

namespace tarvo::kinds::transfer_manager {

inline constexpr const char* kKind = "transfer-manager";
inline constexpr std::chrono::milliseconds kTickPeriod{100};

// The loop's tick: every kTickPeriod from the start while the manager has
// work, parked while it has none (manager.cpp).
class IdleTicker;

// Why a queued transfer may (not) start. JSON {"eligible", "reason"}.
struct TransferEligibility {
  bool Eligible = false;
  std::string Reason;
};

// The published view of one transfer; absent values leave their keys out.
struct TransferStatusItem {
  std::string Id;
  std::string Creator;
  std::uint64_t Count = 0;
  std::uint64_t Attempts = 0;
  std::int64_t Percent = 0;
  std::optional<std::uint64_t> BytesTransferred;
  std::optional<std::uint64_t> BytesRemaining;
  std::optional<std::uint64_t> TotalBytes;
  std::optional<std::uint64_t> MaxBytesPerSecond;
  std::string Duration;
  std::optional<std::uint64_t> ChunksTotal;
  std::string Message;
  std::string State;
  std::string Type;
  std::optional<TransferEligibility> Eligibility;
};

// The payload of "queue", "current" and "terminal".
struct TransfersMessage {
  std::uint64_t Count = 0;
  std::vector<TransferStatusItem> Transfers;
};

// The payload of "policy" and the reply of both services.
struct TransferPolicyStatus {
  std::string Active;
  std::vector<std::string> Available;
  TransferPolicyConfig Policy;
  TransferPolicyMetrics Up;
  TransferPolicyMetrics Down;
};

nlohmann::json ToJSON(const TransferStatusItem& item);
nlohmann::json ToJSON(const TransfersMessage& message);
nlohmann::json ToJSON(const TransferPolicyMetrics& metrics);
nlohmann::json ToJSON(const TransferPolicyStatus& status);

// The text table of a list: a count line, a header line and one row per
// transfer; over-long fields are cut at a character boundary below their
// limit and end in "…".
std::string SummaryTable(const TransfersMessage& message);
// text when it has at most limit bytes; otherwise its longest beginning of
// fewer than limit bytes that ends at a character boundary, then "…".
std::string CutField(const std::string& text, std::size_t limit);

class transferItem;

class C final : public types::Component,
                public tm::TransferManager,
                public embedded_types::DefaultAdvertisingSourcer,
                public embedded_types::DefaultInstrumented {
 public:
  // A manager built outside its factory: Enqueue fails with "transfer
  // manager not running".
  C();
  // ctx: the component's context (its registry serves the settings, the
  // component's name and the Networker group).
  C(const Context& ctx, logging::Logger log);
  ~C() override;

  // Reads the settings, starts the processing loop, publishes the status
  // topics and the policy services, and waits for ctx; then cancels the
  // running callbacks, waits for every task and cancels what is left.
  Status Run(const Context& ctx) override;

  Result<std::shared_ptr<tm::TransferItem>> Enqueue(const Context& ctx, const std::string& id,
                                                    const tm::TransferCharacteristics& characteristics,
                                                    tm::TransferCB run,
                                                    std::vector<tm::TransferOption> options) override;

  // The pieces of Run, for the component's own tests and benchmarks.

  // Replaces the settings.
  void Configure(Config cfg);
  // Starts the processing loop (idempotent); Stop ends it, cancels running
  // callbacks, waits for every task and cancels every unfinished transfer.
  void StartLoop();
  void Stop();
  // One tick of the loop: retries that are due go back into the queue,
  // waiting transfers whose caller has gone or that the active policy can
  // never admit are cancelled, the observed rates are refreshed and, when
  // the concurrency limits allow, one activation task is started. A tick
  // with nothing queued, no retry waiting and no signal to fire does nothing
  // and stops the loop's ticker until there is.
  void Tick();
  // Whether the loop has a tick armed or one still to run: it has not while
  // the manager has nothing to do (for diagnostics and tests).
  bool LoopTicking() const;
  // The scan of one tick and of the activation that would follow, without
  // starting anything: the queue position of the transfer that would start,
  // or -1.
  std::int64_t ProbeNextActivation();
  // Makes the policy active (see the policy services).
  Status SetActivePolicy(const std::string& name);

  TransfersMessage QueueList();
  TransfersMessage CurrentList();
  TransfersMessage TerminalList();
  TransferPolicyStatus PolicyStatus();

 public:
  // The state lock and the status-change signal, shared with the items.
  struct Shared {
    core::Mutex stateLock;
    types::PendingUpdateGroup statusChanged;
    // The topics' producer loops that are running. Their callbacks may be
    // called by the subscription manager after Run has returned: once
    // runEnded is set they return at once, and Run waits until none runs.
    core::Mutex subsMu;
    std::condition_variable subsCv;
    int activeSubs TARVO_GUARDED_BY(subsMu) = 0;
    bool runEnded TARVO_GUARDED_BY(subsMu) = false;
  };

 private:
  struct Limits;
  struct Aggregate {
    std::uint64_t count = 0;
    TransferStatusItem status;
    std::optional<time::TimePoint> purgeAt;
  };

  // Helpers that run under the state lock.
  const TransferPolicyConfig& activePolicyLocked() const TARVO_REQUIRES(shared_->stateLock);
  const EffectiveLimits& limitsLocked(Limits& cache, const std::string& direction) const
      TARVO_REQUIRES(shared_->stateLock);
  TransferEligibility eligibilityLocked(const transferItem& item, Limits& cache, time::TimePoint now) const
      TARVO_REQUIRES(shared_->stateLock);
  bool mayActivateLocked(Limits& cache) const TARVO_REQUIRES(shared_->stateLock);
  std::int64_t selectEligibleLocked(Limits& cache, time::TimePoint now) const TARVO_REQUIRES(shared_->stateLock);
  void pushLocked(const std::shared_ptr<transferItem>& item) TARVO_REQUIRES(shared_->stateLock);
  std::shared_ptr<transferItem> removeAtLocked(std::size_t index) TARVO_REQUIRES(shared_->stateLock);
  void makeTerminalLocked(const std::shared_ptr<transferItem>& item, time::TimePoint now)
      TARVO_REQUIRES(shared_->stateLock);
  bool purgedLocked(const std::optional<time::TimePoint>& purge_at, time::TimePoint now) const
      TARVO_REQUIRES(shared_->stateLock);
  time::TimePoint& creditLocked(const std::string& direction) TARVO_REQUIRES(shared_->stateLock);
  // Whether a tick has anything to do: a queued transfer, a retry waiting
  // for its time or a completion signal not yet fired.
  bool busyLocked() const TARVO_REQUIRES(shared_->stateLock);
  void postTick();
  bool sweepLocked(time::TimePoint now) TARVO_REQUIRES(shared_->stateLock);
  TransferStatusItem statusLocked(const transferItem& item) const TARVO_REQUIRES(shared_->stateLock);

  void refreshRates();
  void activate();
  void advertiseTopics(const Context& ctx);
  void addServices(const Context& ctx);

  Context ctx_;
  bool hasContext_ = false;
  logging::Logger log_;
  std::shared_ptr<Shared> shared_;

  Config cfg_ TARVO_GUARDED_BY(shared_->stateLock);
  std::vector<std::shared_ptr<transferItem>> queue_ TARVO_GUARDED_BY(shared_->stateLock);
  std::unordered_map<std::string, std::shared_ptr<transferItem>> processed_ TARVO_GUARDED_BY(shared_->stateLock);
  std::map<std::string, Aggregate> terminal_ TARVO_GUARDED_BY(shared_->stateLock);
  time::TimePoint managedUploadCreditAt_ TARVO_GUARDED_BY(shared_->stateLock){};
  time::TimePoint managedDownloadCreditAt_ TARVO_GUARDED_BY(shared_->stateLock){};
  bool stopping_ TARVO_GUARDED_BY(shared_->stateLock) = false;
  // Completion signals to fire once the state lock is released.
  std::vector<CancelFunc> toFire_ TARVO_GUARDED_BY(shared_->stateLock);

  mutable core::SharedMutex networkRatesLock_;
  std::uint64_t ratesUp_ TARVO_GUARDED_BY(networkRatesLock_) = 0;
  std::uint64_t ratesDown_ TARVO_GUARDED_BY(networkRatesLock_) = 0;

  // Run's own task serves the ticks until its context ends, so the manager
  // keeps no thread of its own for the loop; StartLoop, for the tests and
  // benchmarks that drive the pieces, serves them on a task of the manager.
  // claimLoop arms the ticker for Run's task, false when a loop runs already.
  bool claimLoop();
  void serveTicks(const Context& ctx);

  core::Mutex loopMu_;  // StartLoop and Stop
  bool loopInline_ TARVO_GUARDED_BY(loopMu_) = false;
  std::unique_ptr<Channel<int>> tickInbox_;
  std::atomic<std::uint64_t> ticksPosted_{0};
  std::atomic<std::uint64_t> ticksHandled_{0};
  // Parked by the tick that finds nothing to do, woken by what gives the loop
  // work; its methods may be called under shared_->stateLock.
  std::shared_ptr<IdleTicker> ticker_;
  std::unique_ptr<TaskGroup> loop_;
  std::unique_ptr<TaskGroup> runs_;  // activation tasks
};

}  // namespace tarvo::kinds::transfer_manager
