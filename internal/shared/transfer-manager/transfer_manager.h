// The transfer contract: how a component that moves bulk data describes a
// transfer, hands it to the TransferManager and follows it.
//
// A component describes a transfer by its direction, scale, capabilities and
// priority (TransferCharacteristics), supplies a run callback (TransferCB) and
// enqueues both. It gets a TransferItem back and usually waits on its Done()
// signal. The manager calls the callback once per activation with the limits
// it grants for that run; the callback reports progress and says whether the
// transfer is finished.
//
// The records are small values: every operation whose name begins with With
// returns a modified copy and leaves the receiver unchanged.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "corelib-shared/v2/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::transfer_manager {

// "upload" or "download"; its text form is the value itself.
using TransferDirection = std::string;
inline constexpr std::string_view TransferDirectionUpload = "upload";
inline constexpr std::string_view TransferDirectionDownload = "download";

// The state of a transfer.
using TransferState = std::string;
inline constexpr std::string_view TransferStateQueued = "queued";
inline constexpr std::string_view TransferStateActive = "active";
inline constexpr std::string_view TransferStatePreempted = "preempted";
inline constexpr std::string_view TransferStateFailedRetrying = "failed (retrying)";
// The terminal states.
inline constexpr std::string_view TransferStateCompleted = "completed";
inline constexpr std::string_view TransferStateCancelled = "cancelled";
inline constexpr std::string_view TransferStateFailedNoMoreRetries = "failed (no more retries)";

// True for "completed", "cancelled" and "failed (no more retries)".
inline bool IsTerminalTransferState(std::string_view state) {
  return state == TransferStateCompleted || state == TransferStateCancelled ||
         state == TransferStateFailedNoMoreRetries;
}

// "transfer preempted" and "transfer cancelled"; recognised through any
// wrapping with Error::is.
extern const ErrorKind ErrTransferPreempted;
extern const ErrorKind ErrTransferCancelled;

// ---------------------------------------------------------------------------
// Scale: what is known of the amount of data.

inline constexpr std::string_view TransferScaleUnknown = "unknown";
inline constexpr std::string_view TransferScaleExactBytes = "exact-bytes";
inline constexpr std::string_view TransferScaleRateForDuration = "rate-for-duration";
inline constexpr std::string_view TransferScaleContinuousRate = "continuous-rate";
inline constexpr std::string_view TransferScaleContinuousUnknown = "continuous-unknown";

class TransferScale {
 public:
  TransferScale() = default;

  const std::string& Kind() const { return kind_; }
  // True for "unknown" and for an empty kind.
  bool IsUnknown() const { return kind_.empty() || kind_ == TransferScaleUnknown; }
  // The byte count for "exact-bytes" (zero bytes included); nothing otherwise.
  std::optional<std::uint64_t> ExactBytes() const {
    return kind_ == TransferScaleExactBytes ? std::optional(bytes_) : std::nullopt;
  }
  // Rate and duration for "rate-for-duration"; nothing otherwise.
  std::optional<std::pair<std::uint64_t, std::chrono::nanoseconds>> RateForDuration() const {
    if (kind_ == TransferScaleRateForDuration) {
      return std::pair{max_bytes_per_second_, duration_};
    }
    return std::nullopt;
  }
  // The rate for "continuous-rate"; nothing otherwise.
  std::optional<std::uint64_t> ContinuousRate() const {
    return kind_ == TransferScaleContinuousRate ? std::optional(max_bytes_per_second_) : std::nullopt;
  }
  bool IsContinuousUnknown() const { return kind_ == TransferScaleContinuousUnknown; }

 private:
  friend TransferScale NewUnknownTransferScale();
  friend TransferScale NewExactBytesTransferScale(std::uint64_t bytes);
  friend TransferScale NewRateForDurationTransferScale(std::uint64_t max_bytes_per_second,
                                                       std::chrono::nanoseconds duration);
  friend TransferScale NewContinuousRateTransferScale(std::uint64_t max_bytes_per_second);
  friend TransferScale NewContinuousUnknownTransferScale();
  explicit TransferScale(std::string_view kind) : kind_(kind) {}

  std::string kind_;
  std::uint64_t bytes_ = 0;
  std::uint64_t max_bytes_per_second_ = 0;
  std::chrono::nanoseconds duration_{0};
};

inline TransferScale NewUnknownTransferScale() { return TransferScale(TransferScaleUnknown); }
inline TransferScale NewExactBytesTransferScale(std::uint64_t bytes) {
  TransferScale s(TransferScaleExactBytes);
  s.bytes_ = bytes;
  return s;
}
inline TransferScale NewRateForDurationTransferScale(std::uint64_t max_bytes_per_second,
                                                     std::chrono::nanoseconds duration) {
  TransferScale s(TransferScaleRateForDuration);
  s.max_bytes_per_second_ = max_bytes_per_second;
  s.duration_ = duration;
  return s;
}
inline TransferScale NewContinuousRateTransferScale(std::uint64_t max_bytes_per_second) {
  TransferScale s(TransferScaleContinuousRate);
  s.max_bytes_per_second_ = max_bytes_per_second;
  return s;
}
inline TransferScale NewContinuousUnknownTransferScale() { return TransferScale(TransferScaleContinuousUnknown); }

// ---------------------------------------------------------------------------
// Capabilities: what the transfer can do under the manager's control. The
// default value can do nothing.

class TransferCapabilities {
 public:
  // Chunking; a chunkable transfer is always interruptible and resumable.
  TransferCapabilities WithChunking(std::uint64_t min_bytes, std::uint64_t preferred_bytes,
                                    std::uint64_t max_bytes) const {
    TransferCapabilities c = *this;
    c.can_chunk_ = true;
    c.min_chunk_bytes_ = min_bytes;
    c.preferred_chunk_bytes_ = preferred_bytes;
    c.max_chunk_bytes_ = max_bytes;
    c.can_interrupt_and_resume_ = true;
    return c;
  }
  TransferCapabilities WithRateLimiting(std::uint64_t min_bytes_per_second) const {
    TransferCapabilities c = *this;
    c.can_limit_rate_ = true;
    c.min_bytes_per_second_ = min_bytes_per_second;
    return c;
  }
  TransferCapabilities WithoutRateLimiting() const {
    TransferCapabilities c = *this;
    c.can_limit_rate_ = false;
    c.min_bytes_per_second_ = 0;
    return c;
  }
  TransferCapabilities WithInterruptionAndResume() const {
    TransferCapabilities c = *this;
    c.can_interrupt_and_resume_ = true;
    return c;
  }

  bool CanChunk() const { return can_chunk_; }
  // Minimum, preferred and maximum chunk bytes; nothing without chunking.
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> ChunkSizeRange() const {
    if (!can_chunk_) {
      return std::nullopt;
    }
    return std::tuple{min_chunk_bytes_, preferred_chunk_bytes_, max_chunk_bytes_};
  }
  bool CanLimitRate() const { return can_limit_rate_; }
  // The value; nothing without rate limiting.
  std::optional<std::uint64_t> MinimumBytesPerSecond() const {
    return can_limit_rate_ ? std::optional(min_bytes_per_second_) : std::nullopt;
  }
  bool CanInterruptAndResume() const { return can_interrupt_and_resume_; }

 private:
  bool can_chunk_ = false;
  std::uint64_t min_chunk_bytes_ = 0;
  std::uint64_t preferred_chunk_bytes_ = 0;
  std::uint64_t max_chunk_bytes_ = 0;
  bool can_limit_rate_ = false;
  std::uint64_t min_bytes_per_second_ = 0;
  bool can_interrupt_and_resume_ = false;
};

// ---------------------------------------------------------------------------
// Priority: a lower weight runs sooner.

inline constexpr std::int64_t TransferPriorityCritical = 0;
inline constexpr std::int64_t TransferPriorityHigh = 250;
inline constexpr std::int64_t TransferPriorityNormal = 500;
inline constexpr std::int64_t TransferPriorityBackground = 1000;

class TransferPriority {
 public:
  TransferPriority() = default;
  explicit TransferPriority(std::int64_t weight) : weight_(weight) {}
  std::int64_t Weight() const { return weight_; }

 private:
  std::int64_t weight_ = 0;
};

// ---------------------------------------------------------------------------
// Characteristics: direction, scale, capabilities and priority.

class TransferCharacteristics {
 public:
  TransferCharacteristics() = default;

  const TransferDirection& Direction() const { return direction_; }
  // The stored scale; "unknown" when the stored kind is empty.
  TransferScale Scale() const { return scale_.Kind().empty() ? NewUnknownTransferScale() : scale_; }
  const TransferCapabilities& Capabilities() const { return capabilities_; }
  const TransferPriority& Priority() const { return priority_; }

  TransferCharacteristics WithScale(TransferScale scale) const {
    TransferCharacteristics c = *this;
    c.scale_ = std::move(scale);
    return c;
  }
  TransferCharacteristics WithUnknownScale() const { return WithScale(NewUnknownTransferScale()); }
  TransferCharacteristics WithExactBytesScale(std::uint64_t bytes) const {
    return WithScale(NewExactBytesTransferScale(bytes));
  }
  TransferCharacteristics WithRateForDurationScale(std::uint64_t max_bytes_per_second,
                                                   std::chrono::nanoseconds duration) const {
    return WithScale(NewRateForDurationTransferScale(max_bytes_per_second, duration));
  }
  TransferCharacteristics WithContinuousRateScale(std::uint64_t max_bytes_per_second) const {
    return WithScale(NewContinuousRateTransferScale(max_bytes_per_second));
  }
  TransferCharacteristics WithContinuousUnknownScale() const { return WithScale(NewContinuousUnknownTransferScale()); }

  TransferCharacteristics WithCapabilities(TransferCapabilities capabilities) const {
    TransferCharacteristics c = *this;
    c.capabilities_ = capabilities;
    return c;
  }
  TransferCharacteristics WithChunking(std::uint64_t min_bytes, std::uint64_t preferred_bytes,
                                       std::uint64_t max_bytes) const {
    return WithCapabilities(capabilities_.WithChunking(min_bytes, preferred_bytes, max_bytes));
  }
  TransferCharacteristics WithRateLimiting(std::uint64_t min_bytes_per_second) const {
    return WithCapabilities(capabilities_.WithRateLimiting(min_bytes_per_second));
  }
  TransferCharacteristics WithoutRateLimiting() const { return WithCapabilities(capabilities_.WithoutRateLimiting()); }
  TransferCharacteristics WithInterruptionAndResume() const {
    return WithCapabilities(capabilities_.WithInterruptionAndResume());
  }

  TransferCharacteristics WithPriority(TransferPriority priority) const {
    TransferCharacteristics c = *this;
    c.priority_ = priority;
    return c;
  }
  TransferCharacteristics WithCriticalPriority() const { return WithExactPriority(TransferPriorityCritical); }
  TransferCharacteristics WithHighPriority() const { return WithExactPriority(TransferPriorityHigh); }
  TransferCharacteristics WithNormalPriority() const { return WithExactPriority(TransferPriorityNormal); }
  TransferCharacteristics WithBackgroundPriority() const { return WithExactPriority(TransferPriorityBackground); }
  TransferCharacteristics WithExactPriority(std::int64_t weight) const {
    return WithPriority(TransferPriority(weight));
  }

 private:
  friend TransferCharacteristics NewTransferCharacteristics(TransferDirection direction);

  TransferDirection direction_;
  TransferScale scale_;
  TransferCapabilities capabilities_;
  TransferPriority priority_;
};

// Scale "unknown", no capabilities, weight 500.
inline TransferCharacteristics NewTransferCharacteristics(TransferDirection direction) {
  TransferCharacteristics c;
  c.direction_ = std::move(direction);
  c.scale_ = NewUnknownTransferScale();
  c.priority_ = TransferPriority(TransferPriorityNormal);
  return c;
}

// ---------------------------------------------------------------------------
// Constraints: the limits granted to one run; the default value sets none.

class TransferConstraints {
 public:
  TransferConstraints WithMaxBytes(std::uint64_t bytes) const {
    TransferConstraints c = *this;
    c.max_bytes_ = bytes;
    return c;
  }
  TransferConstraints WithMaxBytesPerSecond(std::uint64_t bytes_per_second) const {
    TransferConstraints c = *this;
    c.max_bytes_per_second_ = bytes_per_second;
    return c;
  }
  TransferConstraints WithDuration(std::chrono::nanoseconds duration) const {
    TransferConstraints c = *this;
    c.duration_ = duration;
    return c;
  }

  // The byte budget of this run, if there is one.
  std::optional<std::uint64_t> MaxBytes() const { return max_bytes_; }
  // The ceiling on the average rate, if there is one.
  std::optional<std::uint64_t> MaxBytesPerSecond() const { return max_bytes_per_second_; }
  // The time budget of this run, if there is one.
  std::optional<std::chrono::nanoseconds> Duration() const { return duration_; }

 private:
  std::optional<std::uint64_t> max_bytes_;
  std::optional<std::uint64_t> max_bytes_per_second_;
  std::optional<std::chrono::nanoseconds> duration_;
};

// ---------------------------------------------------------------------------
// Progress: what a run reports.

class TransferProgress {
 public:
  // The total moved for the transfer so far, over all its runs.
  TransferProgress WithBytesTransferred(std::uint64_t bytes) const {
    TransferProgress p = *this;
    p.bytes_transferred_ = bytes;
    return p;
  }
  TransferProgress WithBytesRemaining(std::uint64_t bytes) const {
    TransferProgress p = *this;
    p.bytes_remaining_ = bytes;
    return p;
  }
  TransferProgress WithPercentComplete(std::int64_t percent) const {
    TransferProgress p = *this;
    p.percent_complete_ = percent;
    return p;
  }
  TransferProgress WithMessage(std::string message) const {
    TransferProgress p = *this;
    p.message_ = std::move(message);
    return p;
  }

  std::optional<std::uint64_t> BytesTransferred() const { return bytes_transferred_; }
  std::optional<std::uint64_t> BytesRemaining() const { return bytes_remaining_; }
  std::optional<std::int64_t> PercentComplete() const { return percent_complete_; }
  const std::string& Message() const { return message_; }

 private:
  std::optional<std::uint64_t> bytes_transferred_;
  std::optional<std::uint64_t> bytes_remaining_;
  std::optional<std::int64_t> percent_complete_;
  std::string message_;
};

// ---------------------------------------------------------------------------
// Run result: whether the transfer is finished, and the state to resume from.

class TransferRunResult {
 public:
  // A result that is not completed and carries no resume state.
  TransferRunResult() = default;
  static TransferRunResult Complete() { return TransferRunResult(true); }
  static TransferRunResult Incomplete() { return TransferRunResult(false); }

  bool Completed() const { return completed_; }
  // The opaque state of the transfer; empty when there is none.
  const std::any& ResumeState() const { return resume_state_; }
  TransferRunResult WithResumeState(std::any state) const {
    TransferRunResult r = *this;
    r.resume_state_ = std::move(state);
    return r;
  }

 private:
  explicit TransferRunResult(bool completed) : completed_(completed) {}

  bool completed_ = false;
  std::any resume_state_;
};

// Reports progress of a run; may be called from any task during the run.
using TransferProgressFn = std::function<void(const TransferProgress&)>;

// The outcome of one run: the result, and the error of the run (the result is
// read even when the run failed, for its resume state).
struct TransferRunOutcome {
  TransferRunResult RunResult;
  Status Err;
};

// The run callback: the run's context, the granted limits, the resume state of
// the previous run (empty on the first run) and the progress function.
using TransferCB = std::function<TransferRunOutcome(const Context& ctx, const TransferConstraints& constraints,
                                                    const std::any& resume_state, TransferProgressFn progress)>;

// ---------------------------------------------------------------------------
// Items and the manager

// The option handlers of an item; either may be absent.
struct TransferManagerCommonOptionHandlers {
  // Sets how many times a failed run is retried; negative retries without end.
  std::function<void(std::int64_t count)> WithRetries;
  // Sets the retry delay range.
  std::function<void(std::chrono::nanoseconds min, std::chrono::nanoseconds max)> WithBackoff;
};

// A handle on an enqueued transfer.
class TransferItem {
 public:
  virtual ~TransferItem() = default;
  // The enqueuing component; null when none is recorded.
  virtual std::shared_ptr<types::ComponentName> Creator() = 0;
  // A signal that ends exactly once, when the transfer reaches a terminal
  // state; any number of tasks may wait on it.
  virtual Context Done() = 0;
  virtual std::string Id() = 0;
  // The position in the manager's queue; -1 while not queued.
  virtual std::int64_t Index() = 0;
  // A fresh set of handlers bound to this item.
  virtual TransferManagerCommonOptionHandlers OptionHandlers() = 0;
  // The current weight.
  virtual std::int64_t Priority() = 0;
  virtual TransferState State() = 0;
  virtual TransferDirection Type() = 0;
};

// Applied to a new item before it is queued.
using TransferOption = std::function<void(TransferItem& item)>;

// Retries failed runs count times (default 0; negative without end). Calls the
// item's WithRetries handler when it has one.
inline TransferOption WithRetries(std::int64_t count) {
  return [count](TransferItem& item) {
    auto handlers = item.OptionHandlers();
    if (handlers.WithRetries) {
      handlers.WithRetries(count);
    }
  };
}

// Waits between min and max before each retry. Calls the item's WithBackoff
// handler when it has one.
inline TransferOption WithBackoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
  return [min, max](TransferItem& item) {
    auto handlers = item.OptionHandlers();
    if (handlers.WithBackoff) {
      handlers.WithBackoff(min, max);
    }
  };
}

// ---------------------------------------------------------------------------
// Retry delays and run outcomes, as every manager reads them

// The delays between the retries of one transfer (WithBackoff). A minimum of
// zero or less counts as 100 ms and a maximum of zero or less as 10 s; when
// the minimum is not below the maximum every delay is the maximum. Otherwise
// the delay before the k-th retry (k counted from 0 over the transfer's life)
// is drawn uniformly between the minimum and minimum × 2^k and held within
// [minimum, maximum]. The bound doubles step by step and stops at the
// maximum, so it never overflows however many retries a transfer without a
// retry limit makes. Not safe for concurrent use: the manager's lock guards it.
class TransferRetryBackoff {
 public:
  TransferRetryBackoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max);

  // The next delay; advances k.
  std::chrono::nanoseconds Next();
  std::chrono::nanoseconds Min() const { return min_; }
  std::chrono::nanoseconds Max() const { return max_; }
  std::uint32_t Retries() const { return k_; }

 private:
  std::chrono::nanoseconds min_;
  std::chrono::nanoseconds max_;
  std::uint32_t k_ = 0;
  std::uint64_t seed_;
};

// What a run's end makes of the transfer.
enum class TransferRunClass {
  kCompleted,   // "completed"; the resume state is dropped
  kCancelled,   // "cancelled"
  kPreempted,   // "preempted", queued again
  kIncomplete,  // "queued" again
  kFailed,      // "failed (retrying)" or "failed (no more retries)"
};

// Reads one run's end, the first matching case winning: no error and a
// completed result; the error or the run's cancellation cause is
// ErrTransferCancelled, or the enqueuing context ended without a preemption;
// the error or the cause is ErrTransferPreempted; no error; any other error.
// cause is the kind the run's context was cancelled with (null when none).
TransferRunClass ClassifyTransferRun(const TransferRunOutcome& outcome, const ErrorKind* cause,
                                     bool enqueuing_context_ended);

class TransferManager {
 public:
  virtual ~TransferManager() = default;
  // Queues the transfer. ctx is the enqueuing component's context: its
  // registry names the creator, and its end cancels the transfer. Options are
  // applied in order to the new item before it is queued.
  virtual Result<std::shared_ptr<TransferItem>> Enqueue(const Context& ctx, const std::string& id,
                                                        const TransferCharacteristics& characteristics,
                                                        TransferCB run, std::vector<TransferOption> options) = 0;
};

}  // namespace tarvo::transfer_manager
