/*
 * Queues bulk transfers, starts those the active policy admits and keeps a record of how they
 * ended. Enqueue puts an item in a heap; a ticker posts ticks, and each Tick sweeps the items and
 * spawns at most one activation. That moves an item to the processed map, runs its callback
 * without the lock, then ends it, queues it again or leaves it for a retry. One state lock guards
 * items, queue and maps, while completion signals are gathered under it and fired after its
 * release. Stop cancels whatever has not ended.
 */
#include "internal/components/int/transfer-manager/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/channel.h"
#include "corelib/core/scheduler.h"
#include "corelib/core/timer.h"
#include "corelib/duration/duration.h"
#include "corelib/utf8/utf8.h"
#include "internal/shared/networker/networker.h"

namespace tarvo::kinds::transfer_manager {

using nlohmann::json;

// A ticker that can be parked. Its ticks fall on the same times as a Ticker
// started at Start (every period from then), but a parked ticker arms no
// timer, so an idle manager wakes nothing; waking it arms the next tick of
// the same series. The tick armed when it is parked still comes once.
// Callbacks run on the process's timer thread; under a manual clock every
// tick is driven by the clock as a Ticker's is.
class IdleTicker : public std::enable_shared_from_this<IdleTicker> {
 public:
  using Clock = core::Scheduler::Clock;

  IdleTicker(Clock::duration period, std::function<void()> fn) : period_(period), fn_(std::move(fn)) {}

  // The series is based on the current time and armLocked moves it one period on, so the first
  // tick does not come at once. A second Start, or a Start after Stop, does nothing.
  void Start() {
    const core::MutexLock lock(mu_);
    if (started_ || stopped_) {
      return;
    }
    started_ = true;
    next_ = Clock::now();
    armLocked();
  }

  void Park() {
    const core::MutexLock lock(mu_);
    parked_ = true;
  }

  void Wake() {
    const core::MutexLock lock(mu_);
    parked_ = false;
    // A nonzero id_ means that a tick is armed or its callback is still running. In the second
    // case fire sees parked_ cleared and arms the next tick itself, so arming here too would leave
    // two ticks running side by side.
    if (started_ && !stopped_ && id_ == 0) {
      armLocked();
    }
  }

  // Stays true while the callback runs, because fire clears id_ only after fn_ has returned.
  // LoopTicking relies on that order.
  bool Armed() {
    const core::MutexLock lock(mu_);
    return id_ != 0;
  }

  // Waits for a tick in progress; nothing is armed afterwards.
  void Stop() {
    // The id is taken under the lock but cancelled after it: the cancel waits for a running tick,
    // and that tick needs mu_ to finish.
    core::Scheduler::Id id = 0;
    {
      const core::MutexLock lock(mu_);
      stopped_ = true;
      id = id_;
      id_ = 0;
    }
    if (id != 0) {
      core::Scheduler::Instance().cancel(id);
    }
  }

 private:
  void armLocked() TARVO_REQUIRES(mu_) {
    const auto now = Clock::now();
    if (next_ <= now) {
      // Ticks that were missed are skipped and the phase is kept. With a period of 100 ms, next_
      // at 0 and now at 250, the quotient is 2, so next_ moves by 3 periods to 300.
      next_ += period_ * ((now - next_) / period_ + 1);
    }
    // The scheduled tick holds only a weak pointer, so it does not keep the ticker alive.
    std::weak_ptr<IdleTicker> weak = weak_from_this();
    id_ = core::Scheduler::Instance().schedule(next_, [weak] {
      if (auto self = weak.lock()) {
        self->fire();
      }
    });
  }

  void fire() {
    // Called without mu_, so the callback is free to use the ticker.
    fn_();
    const core::MutexLock lock(mu_);
    id_ = 0;
    if (!stopped_ && !parked_) {
      armLocked();
    }
  }

  const Clock::duration period_;
  const std::function<void()> fn_;
  core::Mutex mu_;
  bool started_ TARVO_GUARDED_BY(mu_) = false;
  bool stopped_ TARVO_GUARDED_BY(mu_) = false;
  bool parked_ TARVO_GUARDED_BY(mu_) = false;
  core::Scheduler::Id id_ TARVO_GUARDED_BY(mu_) = 0;  // the armed tick; 0 when none is
  Clock::time_point next_ TARVO_GUARDED_BY(mu_);
};

// The record of one enqueued transfer. Every field but the constant ones is
// guarded by the manager's state lock, which the item shares.
class transferItem final : public tm::TransferItem, public std::enable_shared_from_this<transferItem> {
 public:
  transferItem(std::shared_ptr<C::Shared> shared, std::shared_ptr<types::ComponentName> creator, std::string id,
               Context ctx, tm::TransferCharacteristics characteristics, tm::TransferCB run)
      : shared_(std::move(shared)),
        creator(std::move(creator)),
        id(std::move(id)),
        ctx(std::move(ctx)),
        characteristics(std::move(characteristics)),
        run(std::move(run)) {
    // The parameter of the same name has been moved from by now, so the member is read through
    // this.
    priority = this->characteristics.Priority().Weight();
    // The completion context hangs on the background and not on the caller's context. It therefore
    // ends only through fireDone, once the item is terminal, and not as soon as the caller gives
    // up.
    auto [done, fire] = WithCancel(Context::Background());
    doneCtx = std::move(done);
    fireDone = std::move(fire);
  }

  std::shared_ptr<types::ComponentName> Creator() override { return creator; }
  Context Done() override { return doneCtx; }
  std::string Id() override { return id; }
  std::int64_t Index() override {
    const core::MutexLock lock(shared_->stateLock);
    return index;
  }
  tm::TransferManagerCommonOptionHandlers OptionHandlers() override {
    // The handlers hold the item weakly: one that is kept longer than the item does nothing.
    std::weak_ptr<transferItem> weak = weak_from_this();
    tm::TransferManagerCommonOptionHandlers handlers;
    handlers.WithRetries = [weak](std::int64_t count) {
      if (auto self = weak.lock()) {
        const core::MutexLock lock(self->shared_->stateLock);
        self->retriesRemaining = count;
      }
    };
    handlers.WithBackoff = [weak](std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
      if (auto self = weak.lock()) {
        const core::MutexLock lock(self->shared_->stateLock);
        self->retryBackoff.emplace(min, max);
      }
    };
    return handlers;
  }
  std::int64_t Priority() override {
    const core::MutexLock lock(shared_->stateLock);
    return priority;
  }
  tm::TransferState State() override {
    const core::MutexLock lock(shared_->stateLock);
    return state;
  }
  tm::TransferDirection Type() override { return characteristics.Direction(); }

  const std::string& direction() const { return characteristics.Direction(); }

  // Shared with the manager, so State, Index and Priority still have their lock if a caller keeps
  // the item longer than the manager lives.
  const std::shared_ptr<C::Shared> shared_;
  const std::shared_ptr<types::ComponentName> creator;
  const std::string id;
  // The position in the heap, updated by every swap, or -1 when the item is not queued.
  std::int64_t index = -1;
  std::int64_t priority = 0;
  std::int64_t percent = 0;
  std::string message;
  // Unset until a run reports it, which is not the same as a reported zero.
  std::optional<std::uint64_t> bytesTransferred;
  std::optional<std::uint64_t> bytesRemaining;
  std::optional<time::TimePoint> purgeAt;
  const Context ctx;
  std::optional<CancelFunc> cancel;          // the current run's, while it runs
  const ErrorKind* cancelCause = nullptr;    // what the run was cancelled with
  Context doneCtx;
  CancelFunc fireDone;
  bool doneFired = false;
  // Zero makes the first failure final. A negative count is never used up, since the sweep only
  // lowers positive ones.
  std::int64_t retriesRemaining = 0;
  std::optional<tm::TransferRetryBackoff> retryBackoff;
  std::uint64_t attempts = 0;
  std::any resumeState;
  // The default time point means that there is nothing to wait for.
  time::TimePoint nextEligibleAt{};
  tm::TransferState state{tm::TransferStateQueued};
  const tm::TransferCharacteristics characteristics;
  const tm::TransferCB run;
  tm::TransferConstraints grantedConstraints;
};

// What one pass under the lock computes once: the limits of each direction,
// the running counts, the observed rates and the controlled bytes.
struct C::Limits {
  // An unset value has not been computed yet. A cache must not outlive the lock hold it was made
  // in, because policy, counts and rates can change as soon as the lock is free.
  std::optional<EffectiveLimits> up;
  std::optional<EffectiveLimits> down;
  bool counted = false;
  std::uint64_t activeUp = 0;
  std::uint64_t activeDown = 0;
  std::optional<std::uint64_t> controlledUp;
  std::optional<std::uint64_t> controlledDown;
  bool ratesRead = false;
  std::uint64_t observedUp = 0;
  std::uint64_t observedDown = 0;
};

namespace {

bool IsDownload(const std::string& direction) { return direction == tm::TransferDirectionDownload; }

std::int64_t ToIndex(std::size_t i) { return static_cast<std::int64_t>(i); }

// Display width in characters: bytes that do not continue a character.
std::size_t Characters(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // The letter é has two bytes but counts once, as its second byte continues the first. This
    // counts code points, not the columns a terminal uses for wide characters.
    if (!utf8::IsContinuation(static_cast<unsigned char>(c))) {
      ++n;
    }
  }
  return n;
}

std::string PadRight(const std::string& s, std::size_t width) {
  const std::size_t n = Characters(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::string PadLeft(const std::string& s, std::size_t width) {
  const std::size_t n = Characters(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string OrDash(const std::optional<std::uint64_t>& v) { return v ? fmt::format("{}", *v) : "-"; }

// Folds a later end of the same id into its record. Transferred bytes add up, so 4096 and then
// 1000 give 5096, while the other optional values are replaced only when the new status has them.
// The count is left to the caller.
void Merge(TransferStatusItem& into, const TransferStatusItem& next) {
  if (next.BytesTransferred) {
    into.BytesTransferred = into.BytesTransferred ? *into.BytesTransferred + *next.BytesTransferred
                                                  : *next.BytesTransferred;
  }
  if (next.BytesRemaining) {
    into.BytesRemaining = next.BytesRemaining;
  }
  if (next.TotalBytes) {
    into.TotalBytes = next.TotalBytes;
  }
  if (next.MaxBytesPerSecond) {
    into.MaxBytesPerSecond = next.MaxBytesPerSecond;
  }
  if (next.ChunksTotal) {
    into.ChunksTotal = next.ChunksTotal;
  }
  into.Creator = next.Creator;
  into.Attempts = next.Attempts;
  into.Percent = next.Percent;
  into.Duration = next.Duration;
  into.Message = next.Message;
  into.State = next.State;
  into.Type = next.Type;
}

// Stable, so that entries with equal ids keep the order in which they were collected.
void SortById(std::vector<TransferStatusItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const TransferStatusItem& a, const TransferStatusItem& b) { return a.Id < b.Id; });
}

TransfersMessage Message(std::vector<TransferStatusItem> items) {
  SortById(items);
  TransfersMessage m;
  m.Count = items.size();
  m.Transfers = std::move(items);
  return m;
}

// Adds without overflow: a duration that reaches past the last time point gives that last point,
// which in effect means never.
time::TimePoint PlusTTL(time::TimePoint now, std::chrono::nanoseconds ttl) {
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(time::TimePoint::max() - now);
  return ttl >= room ? time::TimePoint::max() : now + std::chrono::duration_cast<time::TimePoint::duration>(ttl);
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON forms and the text table

json ToJSON(const TransferStatusItem& item) {
  // Unset optionals and empty texts are left out, as are zero counts and zero attempts. An
  // optional that holds zero is written, so a bytesRemaining of 0 still reaches the reader.
  json j = {{"id", item.Id}, {"percent", item.Percent}, {"state", item.State}, {"type", item.Type}};
  if (!item.Creator.empty()) {
    j["creator"] = item.Creator;
  }
  if (item.Count != 0) {
    j["count"] = item.Count;
  }
  if (item.Attempts != 0) {
    j["attempts"] = item.Attempts;
  }
  if (item.BytesTransferred) {
    j["bytesTransferred"] = *item.BytesTransferred;
  }
  if (item.BytesRemaining) {
    j["bytesRemaining"] = *item.BytesRemaining;
  }
  if (item.TotalBytes) {
    j["totalBytes"] = *item.TotalBytes;
  }
  if (item.MaxBytesPerSecond) {
    j["maxBytesPerSecond"] = *item.MaxBytesPerSecond;
  }
  if (!item.Duration.empty()) {
    j["duration"] = item.Duration;
  }
  if (item.ChunksTotal) {
    j["chunksTotal"] = *item.ChunksTotal;
  }
  if (!item.Message.empty()) {
    j["message"] = item.Message;
  }
  if (item.Eligibility) {
    json e = {{"eligible", item.Eligibility->Eligible}};
    if (!item.Eligibility->Reason.empty()) {
      e["reason"] = item.Eligibility->Reason;
    }
    j["eligibility"] = std::move(e);
  }
  return j;
}

json ToJSON(const TransfersMessage& message) {
  json transfers = json::array();
  for (const auto& t : message.Transfers) {
    transfers.push_back(ToJSON(t));
  }
  return {{"count", message.Count}, {"transfers", std::move(transfers)}};
}

json ToJSON(const TransferPolicyMetrics& m) {
  json j = {{"observedBytesPerSecond", m.ObservedBytesPerSecond},
            {"creditCommittedBytes", m.CreditCommittedBytes},
            {"throttleReason", m.ThrottleReason}};
  // A missing headroom stays missing in the JSON; writing 0 would say that no room is left.
  if (m.PolicyHeadroomBytesPerSecond) {
    j["policyHeadroomBytesPerSecond"] = *m.PolicyHeadroomBytesPerSecond;
  }
  if (m.AgentHeadroomBytesPerSecond) {
    j["agentHeadroomBytesPerSecond"] = *m.AgentHeadroomBytesPerSecond;
  }
  return j;
}

json ToJSON(const TransferPolicyStatus& s) {
  return {{"active", s.Active},
          {"available", s.Available},
          {"policy", PolicyToJSON(s.Policy)},
          {"up", ToJSON(s.Up)},
          {"down", ToJSON(s.Down)}};
}

// The limit is in bytes, and 0 means no limit. With a limit of 8, nine ASCII letters become seven
// and the ellipsis, which is eight characters wide but ten bytes long.
std::string CutField(const std::string& text, std::size_t limit) {
  if (text.size() <= limit || limit == 0) {
    return text;
  }
  // Back off to the start of the character the cut would split, so that the
  // text stays valid UTF-8 (the JSON writer refuses anything else).
  std::size_t cut = limit - 1;
  while (cut > 0 && utf8::IsContinuation(static_cast<unsigned char>(text[cut]))) {
    --cut;
  }
  return text.substr(0, cut) + "…";
}

std::string SummaryTable(const TransfersMessage& message) {
  std::string out = fmt::format("count: {}\n", message.Count);
  auto row = [&](const std::string& id, const std::string& creator, const std::string& type, const std::string& state,
                 const std::string& count, const std::string& attempts, const std::string& pct, const std::string& tx,
                 const std::string& rem, const std::string& total, const std::string& eligibility,
                 const std::string& msg) {
    // Padding never shortens a value, so a longer one pushes the rest of its row to the right. The
    // callers cut the text fields first; numbers and the eligibility are not cut.
    out += PadRight(id, 36) + " " + PadRight(creator, 22) + " " + PadRight(type, 8) + " " + PadRight(state, 18) +
           " " + PadLeft(count, 5) + " " + PadLeft(attempts, 5) + " " + PadLeft(pct, 5) + " " + PadLeft(tx, 14) +
           " " + PadLeft(rem, 14) + " " + PadLeft(total, 14) + " " + PadRight(eligibility, 16) + " " + msg + "\n";
  };
  row("ID", "CREATOR", "TYPE", "STATE", "COUNT", "ATTS", "PCT", "TX_BYTES", "REM_BYTES", "TOTAL_BYTES", "ELIGIBILITY",
      "MESSAGE");
  for (const auto& t : message.Transfers) {
    std::string eligibility = "-";
    if (t.Eligibility) {
      eligibility = t.Eligibility->Eligible ? "eligible" : t.Eligibility->Reason;
    }
    row(CutField(t.Id, 36), CutField(t.Creator, 22), CutField(t.Type, 8), CutField(t.State, 18),
        fmt::format("{}", t.Count == 0 ? 1 : t.Count), fmt::format("{}", t.Attempts), fmt::format("{}%", t.Percent),
        OrDash(t.BytesTransferred), OrDash(t.BytesRemaining), OrDash(t.TotalBytes), eligibility,
        CutField(t.Message, 45));
  }
  // Each row ends in a line feed, and the last one is removed. There is always a last one, since
  // the header row is written even for an empty list.
  out.pop_back();
  return out;
}

// ---------------------------------------------------------------------------
// Construction and enqueueing

C::C()
    : shared_(std::make_shared<Shared>()),
      tickInbox_(std::make_unique<Channel<int>>(1)),
      ticker_(std::make_shared<IdleTicker>(kTickPeriod, [this] { postTick(); })),
      runs_(std::make_unique<TaskGroup>()) {}

// Only a manager built with a context takes transfers or reads network rates; the default
// constructor leaves hasContext_ unset, and Enqueue then refuses.
C::C(const Context& ctx, logging::Logger log)
    : ctx_(ctx),
      hasContext_(true),
      log_(std::move(log)),
      shared_(std::make_shared<Shared>()),
      tickInbox_(std::make_unique<Channel<int>>(1)),
      ticker_(std::make_shared<IdleTicker>(kTickPeriod, [this] { postTick(); })),
      runs_(std::make_unique<TaskGroup>()) {}

// The ticker's callback and the spawned runs use a bare this pointer, so they must be stopped and
// waited for before the members go.
C::~C() { Stop(); }

// Replaces the settings only. Unlike SetActivePolicy, it preempts no run and clears no credit, and
// records that are already terminal keep the purge time they have.
void C::Configure(Config cfg) {
  const core::MutexLock lock(shared_->stateLock);
  cfg_ = std::move(cfg);
}

Result<std::shared_ptr<tm::TransferItem>> C::Enqueue(const Context& ctx, const std::string& id,
                                                    const tm::TransferCharacteristics& characteristics,
                                                    tm::TransferCB run, std::vector<tm::TransferOption> options) {
  if (!hasContext_) {
    return Fail("transfer manager not running");
  }
  const auto& direction = characteristics.Direction();
  if (direction != tm::TransferDirectionUpload && direction != tm::TransferDirectionDownload) {
    log_.error("unexpected transfer type", {{"id", id}, {"type", direction}});
    return Fail("unexpected transfer type");
  }
  const auto& caps = characteristics.Capabilities();
  // A transfer that can be neither split nor slowed down gives the policy no hold on it once it
  // runs. It is reported but still accepted.
  if (!caps.CanChunk() && !caps.CanLimitRate()) {
    const auto scale = characteristics.Scale();
    if (scale.IsContinuousUnknown()) {
      log_.warn("pathological transfer enqueued: ContinuousUnknown scale with no chunking or rate control",
                {{"id", id}});
    } else if (scale.ContinuousRate()) {
      log_.warn("pathological transfer enqueued: ContinuousRate scale with no chunking or rate control",
                {{"id", id}});
    }
  }
  std::shared_ptr<types::ComponentName> creator;
  // The creator's name comes from the caller's registry, not the manager's. Without one the
  // creator stays null and the status leaves it blank.
  if (auto registry = dependency::FromContext(ctx)) {
    creator = dependency::GetFromRegistry<types::ComponentName>(*registry);
  }
  auto item = std::make_shared<transferItem>(shared_, std::move(creator), id, ctx, characteristics, std::move(run));
  // Options are applied before the item is queued, so no run can start without them, and before
  // the state lock is taken, since their handlers take it themselves.
  for (auto& option : options) {
    if (option) {
      option(*item);
    }
  }
  // Completion signals are fired after the lock is released: a callback waiting on one may ask for
  // the item's state, which needs the same lock.
  std::vector<CancelFunc> fire;
  {
    const core::MutexLock lock(shared_->stateLock);
    if (stopping_) {
      // The drain has run: nothing would ever take the transfer out of the
      // queue, so it ends here as the drain would have ended it.
      item->state = tm::TransferStateCancelled;
      processed_[item->id] = item;
      makeTerminalLocked(item, time::Now());
      fire.swap(toFire_);
    } else {
      pushLocked(item);
    }
  }
  for (auto& f : fire) {
    f();
  }
  shared_->statusChanged.Set();
  return std::shared_ptr<tm::TransferItem>(item);
}

// ---------------------------------------------------------------------------
// The priority queue: a binary min-heap by weight

void C::pushLocked(const std::shared_ptr<transferItem>& item) {
  ticker_->Wake();  // a queued transfer is work for the loop
  std::size_t i = queue_.size();
  queue_.push_back(item);
  item->index = ToIndex(i);
  // Sifts the new item up while it is strictly lighter than its parent. Pushing 5 onto weights 10
  // and 20 starts at index 2, swaps with the 10 at index 0 and stops there. An equal weight does
  // not pass its parent.
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!(queue_[i]->priority < queue_[parent]->priority)) {
      break;
    }
    std::swap(queue_[i], queue_[parent]);
    queue_[i]->index = ToIndex(i);
    queue_[parent]->index = ToIndex(parent);
    i = parent;
  }
}

// Takes out the item at any position, not only the root, because the lightest item may not be
// eligible. The index must lie inside the queue: on an empty queue the subtraction below would
// wrap.
std::shared_ptr<transferItem> C::removeAtLocked(std::size_t index) {
  const std::size_t last = queue_.size() - 1;
  if (index != last) {
    std::swap(queue_[index], queue_[last]);
    queue_[index]->index = ToIndex(index);
    queue_[last]->index = ToIndex(last);
  }
  auto item = std::move(queue_.back());
  queue_.pop_back();
  item->index = -1;
  // False when the last element itself was removed; then nothing has moved and the heap is still
  // in order.
  if (index < queue_.size()) {
    // Sift down, then up: the moved element may belong on either side.
    std::size_t i = index;
    for (;;) {
      const std::size_t l = 2 * i + 1;
      const std::size_t r = l + 1;
      std::size_t smallest = i;
      if (l < queue_.size() && queue_[l]->priority < queue_[smallest]->priority) {
        smallest = l;
      }
      if (r < queue_.size() && queue_[r]->priority < queue_[smallest]->priority) {
        smallest = r;
      }
      if (smallest == i) {
        break;
      }
      std::swap(queue_[i], queue_[smallest]);
      queue_[i]->index = ToIndex(i);
      queue_[smallest]->index = ToIndex(smallest);
      i = smallest;
    }
    // The moved element comes from another branch and can be lighter than its new parent. In the
    // heap 1, 10, 2, 11, 12, 3, 4, removing index 3 puts the 4 below the 10, so it has to rise to
    // index 1.
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(queue_[i]->priority < queue_[parent]->priority)) {
        break;
      }
      std::swap(queue_[i], queue_[parent]);
      queue_[i]->index = ToIndex(i);
      queue_[parent]->index = ToIndex(parent);
      i = parent;
    }
  }
  return item;
}

// ---------------------------------------------------------------------------
// Limits, counts and eligibility

const TransferPolicyConfig& C::activePolicyLocked() const {
  // An active name without an entry falls back to the built-in policy. The result may refer into
  // cfg_, so it is valid only while the lock is held; the fallback is static so that it can be
  // returned by reference as well.
  auto it = cfg_.Policies.find(cfg_.activePolicy);
  if (it != cfg_.Policies.end()) {
    return it->second;
  }
  static const TransferPolicyConfig builtIn = BuiltInPolicy();
  return builtIn;
}

// Computes the limits of a direction on first use and returns a reference into the cache, which
// must live as long as the caller uses it.
const EffectiveLimits& C::limitsLocked(Limits& cache, const std::string& direction) const {
  auto& slot = IsDownload(direction) ? cache.down : cache.up;
  if (!slot) {
    slot = ComputeEffectiveLimits(activePolicyLocked(), IsDownload(direction) ? "download" : "upload");
  }
  return *slot;
}

// Runs the checks in a fixed order, and the first refusal is the reason reported: waiting, agent
// rate, concurrency, then the admission by credit and size. A failed transfer waiting for its
// retry is refused even when it is due, until the sweep has queued it again.
TransferEligibility C::eligibilityLocked(const transferItem& item, Limits& cache, time::TimePoint now) const {
  if (item.state == tm::TransferStateFailedRetrying) {
    return {false, kReasonWaiting};
  }
  if (item.nextEligibleAt != time::TimePoint() && now < item.nextEligibleAt) {
    return {false, kReasonWaiting};
  }
  const bool download = IsDownload(item.direction());
  const auto& limits = limitsLocked(cache, item.direction());
  if (!cache.ratesRead) {
    // The rates have their own lock, taken here inside the state lock. refreshRates does not hold
    // the state lock when it takes this one, so the order can't turn round. One reading serves the
    // whole pass, so all items are judged by the same rates.
    core::ReaderLock lock(networkRatesLock_);
    cache.observedUp = ratesUp_;
    cache.observedDown = ratesDown_;
    cache.ratesRead = true;
  }
  if (AgentHeadroom(limits, download ? cache.observedDown : cache.observedUp) == 0) {
    return {false, kReasonAgentRate};
  }
  if (!cache.counted) {
    for (const auto& [id, p] : processed_) {
      if (p->state == tm::TransferStateActive) {
        ++(IsDownload(p->direction()) ? cache.activeDown : cache.activeUp);
      }
    }
    cache.counted = true;
  }
  // With 2 uploads and 1 download active and a limit of 3, a download is judged by a count of 1 if
  // the limits are directional and passes. If they are not, the count is 3 and it is refused.
  const std::uint64_t count =
      limits.directional ? (download ? cache.activeDown : cache.activeUp) : cache.activeUp + cache.activeDown;
  if (count >= limits.concurrentTransfers) {
    return {false, kReasonConcurrentLimit};
  }
  auto& controlled = download ? cache.controlledDown : cache.controlledUp;
  if (!controlled) {
    std::uint64_t sum = 0;
    if (limits.window > std::chrono::nanoseconds::zero()) {
      for (const auto& [id, p] : processed_) {
        // Only active transfers whose rate can be limited are summed, each at the rate it was
        // granted. A grant without a rate adds nothing, and without a window the sum stays 0.
        if (p->state != tm::TransferStateActive || !p->characteristics.Capabilities().CanLimitRate()) {
          continue;
        }
        const auto rate = p->grantedConstraints.MaxBytesPerSecond().value_or(0);
        if (rate != 0) {
          const auto bytes = BytesAt(rate, limits.window);
          // Saturates at kUnlimited: a wrapped sum would look like a small one and let too much
          // in.
          sum = bytes > kUnlimited - sum ? kUnlimited : sum + bytes;
        }
      }
    }
    controlled = sum;
  }
  AdmissionInput in;
  in.characteristics = &item.characteristics;
  in.limits = limits;
  in.now = now;
  // Each direction has its own credit time, so uploads do not use up what downloads may send, or
  // the reverse.
  in.creditAt = download ? managedDownloadCreditAt_ : managedUploadCreditAt_;
  in.controlledBytes = *controlled;
  if (auto reason = AdmissionReason(in); !reason.empty()) {
    return {false, std::move(reason)};
  }
  return {true, ""};
}

// A cheap first look that compares only the running counts with the limits. True does not promise
// an eligible transfer: waiting times, rates and credit are checked by selectEligibleLocked, which
// may still find none.
bool C::mayActivateLocked(Limits& cache) const {
  for (const auto& item : queue_) {
    const auto& limits = limitsLocked(cache, item->direction());
    if (!cache.counted) {
      for (const auto& [id, p] : processed_) {
        if (p->state == tm::TransferStateActive) {
          ++(IsDownload(p->direction()) ? cache.activeDown : cache.activeUp);
        }
      }
      cache.counted = true;
    }
    const bool download = IsDownload(item->direction());
    const std::uint64_t count =
        limits.directional ? (download ? cache.activeDown : cache.activeUp) : cache.activeUp + cache.activeDown;
    if (count < limits.concurrentTransfers) {
      return true;
    }
  }
  return false;
}

// Scans the whole queue, as the root of the heap may be refused while a heavier item is admitted.
// With weights 5, 10 and 20 and the 5 refused, the 10 at index 1 wins and the 20 is skipped
// unchecked. Among equal weights the first in heap order wins, which need not be the first
// enqueued.
std::int64_t C::selectEligibleLocked(Limits& cache, time::TimePoint now) const {
  std::int64_t best = -1;
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    if (best >= 0 && !(queue_[i]->priority < queue_[static_cast<std::size_t>(best)]->priority)) {
      continue;  // cannot win: the first of the smallest weight is kept
    }
    if (eligibilityLocked(*queue_[i], cache, now).Eligible) {
      best = ToIndex(i);
    }
  }
  return best;
}

time::TimePoint& C::creditLocked(const std::string& direction) {
  return IsDownload(direction) ? managedDownloadCreditAt_ : managedUploadCreditAt_;
}

// ---------------------------------------------------------------------------
// Terminal records and purges

bool C::purgedLocked(const std::optional<time::TimePoint>& purge_at, time::TimePoint now) const {
  // Records without a purge time are kept for good. While the manager is stopping, every record
  // that has one counts as due.
  return purge_at && (stopping_ || now >= *purge_at);
}

// Files an item that has just ended under its id, joins it with earlier ends of the same id and
// prepares its completion signal. The caller sets the final state first, since the status copied
// here includes it, and fires toFire_ once the lock is free.
void C::makeTerminalLocked(const std::shared_ptr<transferItem>& item, time::TimePoint now) {
  // A negative TTL turns purging off. With a TTL of zero the record is already due at the next
  // listing.
  const bool purges = cfg_.purgeTTL >= std::chrono::nanoseconds::zero();
  if (purges && !item->purgeAt) {
    item->purgeAt = PlusTTL(now, cfg_.purgeTTL);
  }
  auto [it, fresh] = terminal_.try_emplace(item->id);
  auto& aggregate = it->second;
  aggregate.count++;
  const auto status = statusLocked(*item);
  if (fresh) {
    aggregate.status = status;
  } else {
    Merge(aggregate.status, status);
  }
  aggregate.status.Count = aggregate.count;
  if (purges) {
    // Each new end under the same id moves the purge time of the joint record on, whereas the
    // item's own time is set once.
    aggregate.purgeAt = PlusTTL(now, cfg_.purgeTTL);
  }
  // The flag keeps the signal from being queued twice for one item.
  if (!item->doneFired) {
    item->doneFired = true;
    toFire_.push_back(item->fireDone);
  }
}

TransferStatusItem C::statusLocked(const transferItem& item) const {
  TransferStatusItem s;
  s.Id = item.id;
  if (item.creator) {
    s.Creator = item.creator->Name();
  }
  s.Attempts = item.attempts;
  s.Percent = item.percent;
  s.BytesTransferred = item.bytesTransferred;
  s.BytesRemaining = item.bytesRemaining;
  const auto scale = item.characteristics.Scale();
  if (auto bytes = scale.ExactBytes()) {
    s.TotalBytes = *bytes;
    if (*bytes > 0) {
      if (auto range = item.characteristics.Capabilities().ChunkSizeRange()) {
        const auto [min_chunk, preferred, max_chunk] = *range;
        (void)min_chunk;
        // The largest chunk size stands in when no preferred one is given. If both are 0 the
        // number of chunks is left unset, which also avoids dividing by zero.
        const std::uint64_t chunk = preferred != 0 ? preferred : max_chunk;
        if (chunk != 0) {
          // Rounds up: 2500000 bytes in chunks of 1048576 are 2 whole chunks and a rest, so 3.
          s.ChunksTotal = *bytes / chunk + (*bytes % chunk != 0 ? 1 : 0);
        }
      }
    }
  }
  // The rate shown here is the one the transfer declared for itself, not the one the policy
  // granted.
  if (auto rd = scale.RateForDuration()) {
    s.MaxBytesPerSecond = rd->first;
    s.Duration = duration::Format(rd->second);
  } else if (auto rate = scale.ContinuousRate()) {
    s.MaxBytesPerSecond = *rate;
  }
  s.Message = item.message;
  s.State = item.state;
  s.Type = item.characteristics.Direction();
  return s;
}

// ---------------------------------------------------------------------------
// The processing loop

void C::StartLoop() {
  // Does nothing if a loop was started or claimed before. Stop leaves loop_ set, so a manager
  // whose loop has been stopped does not start another.
  const core::MutexLock guard(loopMu_);
  if (loop_ || loopInline_) {
    return;
  }
  // The ticker is armed here, on the caller's task, so that the first tick is
  // one period after the start however late the loop's task begins.
  ticker_->Start();
  loop_ = std::make_unique<TaskGroup>(ctx_);
  loop_->spawn([this](const Context& ctx) { serveTicks(ctx); });
}

// Takes the loop for the caller and returns false if it is already taken. It arms the ticker but
// spawns no task, so the caller has to see to it that the ticks are served.
bool C::claimLoop() {
  const core::MutexLock guard(loopMu_);
  if (loop_ || loopInline_) {
    return false;
  }
  ticker_->Start();
  loopInline_ = true;
  return true;
}

void C::serveTicks(const Context& ctx) {
  while (tickInbox_->receive(ctx)) {
    Tick();
    // Counted only after Tick has returned, so that LoopTicking still sees the tick as open while
    // it is being worked on.
    ++ticksHandled_;
  }
}

// Adds up the current rates of all networkers in the group. Without a context, registry or group
// it returns early, and the last known rates stay in place.
void C::refreshRates() {
  if (!hasContext_) {
    return;
  }
  auto registry = dependency::FromContext(ctx_);
  if (registry == nullptr) {
    return;
  }
  auto group = dependency::GetFromRegistry<dependency::group::Group<networker::Networker>>(*registry);
  if (group == nullptr) {
    return;
  }
  const auto now = time::Now();
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  group->All(Context::Background())([&](const std::shared_ptr<networker::Networker>& member) {
    const auto stats = member->Stats(now);
    up += stats.Sent.Rate;
    down += stats.Received.Rate;
    return true;
  });
  // The members are asked before this lock is taken, so readers wait only for the two assignments,
  // and they never see a new upload rate beside an old download rate.
  const core::WriterLock lock(networkRatesLock_);
  ratesUp_ = up;
  ratesDown_ = down;
}

void C::postTick() {
  // The inbox holds one tick. If the loop is behind, further ticks are dropped and not counted, so
  // a slow pass is followed by one more and not by a burst.
  if (tickInbox_->try_send(0)) {
    ++ticksPosted_;
  }
}

bool C::LoopTicking() const {
  // A tick posts before its timer counts as fired: not armed and every
  // posted tick handled means the loop has nothing left to run.
  return ticker_->Armed() || ticksPosted_.load() != ticksHandled_.load();
}

// Active runs do not count as work for the loop. When one ends with something left to do, it wakes
// the ticker itself, by queueing the item again or by asking for a retry.
bool C::busyLocked() const {
  if (!queue_.empty() || !toFire_.empty()) {
    return true;
  }
  return std::any_of(processed_.begin(), processed_.end(),
                     [](const auto& entry) { return entry.second->state == tm::TransferStateFailedRetrying; });
}

bool C::sweepLocked(time::TimePoint now) {
  bool changed = false;
  // Retries that are due go back into the queue; those whose caller has gone
  // end here.
  std::vector<std::shared_ptr<transferItem>> retrying;
  // The items are collected first because the loop below erases from the map that is being walked
  // here.
  for (const auto& [id, item] : processed_) {
    if (item->state == tm::TransferStateFailedRetrying) {
      retrying.push_back(item);
    }
  }
  for (const auto& item : retrying) {
    if (item->ctx.done()) {
      item->state = tm::TransferStateCancelled;
      makeTerminalLocked(item, now);
      changed = true;
    } else if (now >= item->nextEligibleAt) {
      if (item->retriesRemaining > 0) {
        // With two retries the sweep lowers the count to 1 and then to 0, and the next failure is
        // final: three runs in all.
        --item->retriesRemaining;
      }
      // The entry is removed only if it is this very item, as another transfer may have been filed
      // under the same id.
      if (auto it = processed_.find(item->id); it != processed_.end() && it->second == item) {
        processed_.erase(it);
      }
      item->state = tm::TransferStateQueued;
      // The state, weight and waiting time are reset before the push, which already orders the
      // heap by weight.
      item->priority = item->characteristics.Priority().Weight();
      item->nextEligibleAt = time::TimePoint();
      pushLocked(item);
      changed = true;
    }
  }
  // A queued transfer whose caller has gone, or one that the active policy
  // can never admit, would otherwise wait in the queue for ever without its
  // completion signal: it is cancelled.
  Limits cache;
  std::vector<std::pair<std::shared_ptr<transferItem>, std::string>> ending;
  // Only collected here: removing an item reorders the queue under the loop. An empty reason marks
  // a caller that has gone, which is not logged as a policy problem.
  for (const auto& item : queue_) {
    if (item->ctx.done()) {
      ending.emplace_back(item, "");
      continue;
    }
    const auto& limits = limitsLocked(cache, item->direction());
    std::string reason;
    if (limits.concurrentTransfers == 0) {
      reason = kReasonConcurrentLimit;
    } else if (limits.agentBitrate == 0) {
      reason = kReasonAgentRate;
    } else if (NeverAdmitted(item->characteristics, limits)) {
      // The reason the admission gives with nothing booked and nothing
      // running: the best case, and still a refusal.
      AdmissionInput best;
      best.characteristics = &item->characteristics;
      best.limits = limits;
      best.now = now;
      reason = AdmissionReason(best);
      if (reason.empty()) {
        reason = kReasonPolicyRate;
      }
    }
    if (!reason.empty()) {
      ending.emplace_back(item, std::move(reason));
    }
  }
  for (auto& [item, reason] : ending) {
    // Reads the index at the time of removal, because earlier removals in this loop may have moved
    // the item.
    removeAtLocked(static_cast<std::size_t>(item->index));
    if (!reason.empty()) {
      log_.warn("transfer can never start under the active policy; cancelled",
                {{"id", item->id}, {"policy", cfg_.activePolicy}, {"reason", reason}});
    }
    item->state = tm::TransferStateCancelled;
    processed_[item->id] = item;
    makeTerminalLocked(item, now);
    changed = true;
  }
  return changed;
}

// One pass of the loop: parks when idle, otherwise reads the rates, sweeps the items and spawns
// one activation if a slot may be free. As each pass starts one transfer at most, a full queue is
// started over several ticks.
void C::Tick() {
  {
    const core::MutexLock lock(shared_->stateLock);
    if (stopping_) {
      return;
    }
    // The check and the parking happen under one hold of the state lock. pushLocked wakes the
    // ticker under the same lock, so a new transfer can't slip in between and be left with a
    // parked ticker.
    if (!busyLocked()) {
      // Nothing to do until a transfer is queued or a run asks for a retry.
      ticker_->Park();
      return;
    }
  }
  // Done without the state lock, so that reading every networker does not hold up callers. That is
  // why stopping_ is checked again below.
  refreshRates();
  bool activate_one = false;
  bool changed = false;
  std::vector<CancelFunc> fire;
  {
    const core::MutexLock lock(shared_->stateLock);
    if (stopping_) {
      return;
    }
    changed = sweepLocked(time::Now());
    Limits cache;
    activate_one = mayActivateLocked(cache);
    // Signals have to be taken before the second check for work, since pending ones count as work
    // and would keep the ticker running.
    fire.swap(toFire_);
    if (!busyLocked()) {
      ticker_->Park();
    }
  }
  for (auto& f : fire) {
    f();
  }
  if (changed) {
    shared_->statusChanged.Set();
  }
  if (activate_one) {
    // The transfer's callback may run for long, so it gets a task of its own and the loop goes on
    // ticking.
    runs_->spawn([this](const Context&) { activate(); });
  }
}

// Tells which heap index would be activated now, or -1, without changing anything. The index holds
// only until the queue next changes.
std::int64_t C::ProbeNextActivation() {
  const core::MutexLock lock(shared_->stateLock);
  Limits cache;
  if (!mayActivateLocked(cache)) {
    return -1;
  }
  return selectEligibleLocked(cache, time::Now());
}

// Carries one transfer through a whole run: choose and book it under the lock, call it without the
// lock, then settle the result under the lock again.
void C::activate() {
  std::shared_ptr<transferItem> item;
  Context run_ctx;
  CancelFunc run_cancel;
  bool started = false;
  bool cancel_now = false;
  std::uint64_t before = 0;
  tm::TransferConstraints grant;
  std::any resume;
  std::vector<CancelFunc> fire;
  {
    const core::MutexLock lock(shared_->stateLock);
    if (stopping_) {
      return;
    }
    const auto now = time::Now();
    Limits cache;
    // Chosen afresh, because the state may have changed since Tick released the lock. Finding
    // nothing is normal and ends the activation.
    const auto index = selectEligibleLocked(cache, now);
    if (index < 0) {
      return;
    }
    item = removeAtLocked(static_cast<std::size_t>(index));
    const auto limits = limitsLocked(cache, item->direction());
    // Leaving the queue and becoming active happen under one lock hold, so another activation
    // already counts this transfer against the limits.
    item->state = tm::TransferStateActive;
    processed_[item->id] = item;
    const bool download = IsDownload(item->direction());
    item->grantedConstraints =
        Grant(item->characteristics, limits, AgentHeadroom(limits, download ? cache.observedDown : cache.observedUp));
    auto& credit = creditLocked(item->direction());
    credit = ActivationCredit(item->characteristics, limits, credit, now);
    if (item->ctx.done()) {
      // The credit booked above stays booked.
      item->state = tm::TransferStateCancelled;
      makeTerminalLocked(item, now);
      fire.swap(toFire_);
    } else {
      started = true;
      ++item->attempts;
      std::tie(run_ctx, run_cancel) = WithCancel(item->ctx);
      item->cancel = run_cancel;
      item->cancelCause = nullptr;
      if (stopping_) {
        item->cancelCause = &tm::ErrTransferCancelled;
        cancel_now = true;
      }
      // Bytes already reported by earlier runs, so that only what this run adds is charged
      // afterwards.
      before = item->bytesTransferred.value_or(0);
      grant = item->grantedConstraints;
      resume = item->resumeState;
    }
  }
  for (auto& f : fire) {
    f();
  }
  shared_->statusChanged.Set();
  if (!started) {
    return;
  }
  if (cancel_now) {
    run_cancel();
  }

  // The progress function holds the item weakly and the shared state strongly, but not the
  // manager. A call that comes late finds either the item and its lock or nothing to do.
  std::weak_ptr<transferItem> weak = item;
  auto shared = shared_;
  tm::TransferProgressFn progress = [weak, shared](const tm::TransferProgress& p) {
    auto self = weak.lock();
    if (self == nullptr) {
      return;
    }
    {
      const core::MutexLock lock(shared->stateLock);
      if (auto pct = p.PercentComplete()) {
        self->percent = *pct;
      }
      if (auto bytes = p.BytesTransferred()) {
        self->bytesTransferred = *bytes;
      }
      if (auto bytes = p.BytesRemaining()) {
        self->bytesRemaining = *bytes;
      }
      // Unlike the numbers above, the message is always replaced, so a report without one clears
      // the last.
      self->message = p.Message();
    }
    shared->statusChanged.Set();
  };

  tm::TransferRunOutcome outcome;
  if (item->run) {
    // No lock is held here, since the callback reports progress through a function that takes the
    // state lock.
    outcome = item->run(run_ctx, grant, resume, progress);
  } else {
    outcome = {tm::TransferRunResult::Incomplete(), Fail("transfer has no run callback")};
  }

  const ErrorKind* cause = nullptr;
  {
    const core::MutexLock lock(shared_->stateLock);
    // The cause is read and the cancel function dropped in one step. From then on neither Stop nor
    // a change of policy can cancel this run, so the classification below works on a settled
    // cause.
    cause = item->cancelCause;
    item->cancel.reset();
    item->cancelCause = nullptr;
  }
  const auto cls = tm::ClassifyTransferRun(outcome, cause, item->ctx.done());
  // Released outside the lock: its callbacks are the run's own.
  run_cancel();
  {
    const core::MutexLock lock(shared_->stateLock);
    const auto now = time::Now();
    // A run that returns no resume state leaves the earlier one in place for the next attempt.
    if (outcome.RunResult.ResumeState().has_value()) {
      item->resumeState = outcome.RunResult.ResumeState();
    }
    Limits cache;
    // Computed anew, as the active policy may have changed while the callback ran.
    const auto limits = limitsLocked(cache, item->direction());
    const auto after = item->bytesTransferred.value_or(0);
    // With 1000 bytes before and 1500 after, 500 are charged. If the callback began counting again
    // and ended at 300, the result is 0 and not a wrapped number.
    const std::uint64_t moved = after > before ? after - before : 0;
    auto& credit = creditLocked(item->direction());
    credit = AfterRunCredit(item->characteristics, limits, moved, credit, now);
    // Puts the item back in the queue with a new time before which it is not eligible. It is taken
    // out of the processed map first, so that it is listed once and not in both places.
    auto requeue = [&](std::string_view state) TARVO_REQUIRES(shared_->stateLock) {
      if (auto it = processed_.find(item->id); it != processed_.end() && it->second == item) {
        processed_.erase(it);
      }
      item->state = std::string(state);
      item->nextEligibleAt = PacingTime(item->characteristics, limits, item->bytesTransferred.value_or(0),
                                        item->grantedConstraints.MaxBytes().value_or(0), now);
      pushLocked(item);
    };
    switch (cls) {
      case tm::TransferRunClass::kCompleted:
        item->state = tm::TransferStateCompleted;
        item->resumeState.reset();
        makeTerminalLocked(item, now);
        break;
      case tm::TransferRunClass::kCancelled:
        item->state = tm::TransferStateCancelled;
        makeTerminalLocked(item, now);
        break;
      case tm::TransferRunClass::kPreempted:
        requeue(tm::TransferStatePreempted);
        break;
      case tm::TransferRunClass::kIncomplete:
        requeue(tm::TransferStateQueued);
        break;
      case tm::TransferRunClass::kFailed:
        log_.debug("transfer run failed", {{"id", item->id}, {"err", outcome.Err.error().what()}});
        // Any count but zero allows another run, so a negative one retries without end. The item
        // stays in the processed map until the sweep finds it due.
        if (item->retriesRemaining != 0) {
          item->state = tm::TransferStateFailedRetrying;
          ticker_->Wake();  // the loop puts the retry back in the queue when it is due
          // Without a backoff the delay is zero and the retry is due at the next sweep.
          const auto delay = item->retryBackoff ? item->retryBackoff->Next() : std::chrono::nanoseconds::zero();
          item->nextEligibleAt = PlusTTL(now, delay);
        } else {
          item->state = tm::TransferStateFailedNoMoreRetries;
          makeTerminalLocked(item, now);
        }
        break;
    }
    fire.swap(toFire_);
  }
  for (auto& f : fire) {
    f();
  }
  shared_->statusChanged.Set();
}

// Ends everything in a fixed order: ticker, loop, runs, then what is left in the queue. It holds
// loopMu_ throughout, so no loop can start meanwhile, and neither the loop nor a run may take that
// mutex, because Stop waits for both.
void C::Stop() {
  const core::MutexLock guard(loopMu_);
  ticker_->Stop();
  if (loop_) {
    loop_->stop();
  }
  std::vector<CancelFunc> cancels;
  {
    const core::MutexLock lock(shared_->stateLock);
    // From here on Enqueue ends new transfers at once and activations return before choosing one.
    stopping_ = true;
    for (const auto& [id, item] : processed_) {
      if (item->cancel) {
        // Replaces an earlier preemption as the cause, so a run being preempted during the stop
        // counts as cancelled if it has not been classified yet.
        item->cancelCause = &tm::ErrTransferCancelled;
        cancels.push_back(*item->cancel);
      }
    }
  }
  for (auto& c : cancels) {
    c();
  }
  // The runs must be over before the drain, because a run that ends may still put its transfer
  // back in the queue or ask for a retry.
  runs_->wait();
  std::vector<CancelFunc> fire;
  {
    const core::MutexLock lock(shared_->stateLock);
    const auto now = time::Now();
    // Queued items go straight to the terminal records without entering the processed map.
    auto queued = std::move(queue_);
    queue_.clear();
    for (const auto& item : queued) {
      item->index = -1;
      item->state = tm::TransferStateCancelled;
      makeTerminalLocked(item, now);
    }
    for (const auto& [id, item] : processed_) {
      // With all runs over, this catches the transfers that were waiting for a retry.
      if (!tm::IsTerminalTransferState(item->state)) {
        item->state = tm::TransferStateCancelled;
        makeTerminalLocked(item, now);
      }
    }
    fire.swap(toFire_);
  }
  for (auto& f : fire) {
    f();
  }
  shared_->statusChanged.Set();
}

// Switches the policy and lets it act at once on queued and resumable transfers. An unknown name
// changes nothing and gives an error; the current name changes nothing and succeeds.
Status C::SetActivePolicy(const std::string& name) {
  std::vector<CancelFunc> preempt;
  {
    const core::MutexLock lock(shared_->stateLock);
    if (!cfg_.Policies.contains(name)) {
      return Fail("policy '{}' does not exist", name);
    }
    if (cfg_.activePolicy == name) {
      return Ok();
    }
    cfg_.activePolicy = name;
    // Credit and waiting times worked out under the old policy are dropped. Items waiting for a
    // retry are not in the queue, so they keep their backoff.
    managedUploadCreditAt_ = time::TimePoint();
    managedDownloadCreditAt_ = time::TimePoint();
    for (const auto& item : queue_) {
      item->nextEligibleAt = time::TimePoint();
    }
    for (const auto& [id, item] : processed_) {
      // Only runs that can be interrupted and resumed are preempted. The others go on to their end
      // with the grant they already have.
      if (item->state == tm::TransferStateActive && item->characteristics.Capabilities().CanInterruptAndResume() &&
          item->cancel) {
        item->cancelCause = &tm::ErrTransferPreempted;
        preempt.push_back(*item->cancel);
      }
    }
  }
  for (auto& c : preempt) {
    c();
  }
  shared_->statusChanged.Set();
  return Ok();
}

// ---------------------------------------------------------------------------
// Status lists

TransfersMessage C::QueueList() {
  std::vector<TransferStatusItem> items;
  {
    const core::MutexLock lock(shared_->stateLock);
    const auto now = time::Now();
    Limits cache;
    for (const auto& item : queue_) {
      if (tm::IsTerminalTransferState(item->state)) {
        continue;
      }
      auto s = statusLocked(*item);
      // Judged by the rates of the last refresh, since listing does not read them again.
      s.Eligibility = eligibilityLocked(*item, cache, now);
      items.push_back(std::move(s));
    }
    for (auto it = processed_.begin(); it != processed_.end();) {
      const auto& item = it->second;
      // Ended items leave the processed map while it is being listed. Live items have no purge
      // time and are not touched.
      if (purgedLocked(item->purgeAt, now)) {
        it = processed_.erase(it);
        continue;
      }
      if (!tm::IsTerminalTransferState(item->state)) {
        auto s = statusLocked(*item);
        // An active transfer is reported as eligible without a check, because it would be counted
        // against itself: with a limit of 1, its own run would give the concurrency reason.
        s.Eligibility = item->state == tm::TransferStateActive ? TransferEligibility{true, ""}
                                                                : eligibilityLocked(*item, cache, now);
        items.push_back(std::move(s));
      }
      ++it;
    }
  }
  return Message(std::move(items));
}

// Lists the active transfers only, but drops due records on the way just as QueueList does.
TransfersMessage C::CurrentList() {
  std::vector<TransferStatusItem> items;
  {
    const core::MutexLock lock(shared_->stateLock);
    const auto now = time::Now();
    for (auto it = processed_.begin(); it != processed_.end();) {
      const auto& item = it->second;
      if (purgedLocked(item->purgeAt, now)) {
        it = processed_.erase(it);
        continue;
      }
      if (item->state == tm::TransferStateActive) {
        items.push_back(statusLocked(*item));
      }
      ++it;
    }
  }
  return Message(std::move(items));
}

// Lists one joint record per id, with its count, and drops the records whose purge time has come.
// These have a map of their own, so listing the queue does not shorten this list.
TransfersMessage C::TerminalList() {
  std::vector<TransferStatusItem> items;
  {
    const core::MutexLock lock(shared_->stateLock);
    const auto now = time::Now();
    for (auto it = terminal_.begin(); it != terminal_.end();) {
      if (purgedLocked(it->second.purgeAt, now)) {
        it = terminal_.erase(it);
        continue;
      }
      items.push_back(it->second.status);
      ++it;
    }
  }
  return Message(std::move(items));
}

// Takes a copy of the policy and the credit under the state lock and works out the metrics after
// its release, so that both directions are computed from the same policy even if it is switched
// meanwhile.
TransferPolicyStatus C::PolicyStatus() {
  TransferPolicyStatus status;
  time::TimePoint up_credit;
  time::TimePoint down_credit;
  {
    const core::MutexLock lock(shared_->stateLock);
    status.Active = cfg_.activePolicy;
    status.Available = PolicyNames(cfg_);
    status.Policy = activePolicyLocked();
    up_credit = managedUploadCreditAt_;
    down_credit = managedDownloadCreditAt_;
  }
  // Refreshed here because an idle manager is parked and its last rates may be old.
  refreshRates();
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  {
    core::ReaderLock lock(networkRatesLock_);
    up = ratesUp_;
    down = ratesDown_;
  }
  const auto now = time::Now();
  status.Up = Metrics(ComputeEffectiveLimits(status.Policy, "upload"), up, up_credit, now);
  status.Down = Metrics(ComputeEffectiveLimits(status.Policy, "download"), down, down_credit, now);
  return status;
}

}  // namespace tarvo::kinds::transfer_manager
