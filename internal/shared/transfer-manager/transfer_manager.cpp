/*
 * Decides what follows a run: ClassifyTransferRun sorts its outcome without keeping state, and
 * TransferRetryBackoff draws growing random delays from a counter it holds between calls. Both
 * marker errors are defined here, and the classification relies on their identity.
 */
#include "internal/shared/transfer-manager/transfer_manager.h"

#include <algorithm>
#include <random>

namespace tarvo::transfer_manager {

const ErrorKind ErrTransferPreempted("transfer preempted");
const ErrorKind ErrTransferCancelled("transfer cancelled");

namespace {
constexpr std::chrono::nanoseconds kDefaultMinBackoff = std::chrono::milliseconds(100);
constexpr std::chrono::nanoseconds kDefaultMaxBackoff = std::chrono::seconds(10);
}  // namespace

TransferRetryBackoff::TransferRetryBackoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max)
    : min_(min > std::chrono::nanoseconds::zero() ? min : kDefaultMinBackoff),
      max_(max > std::chrono::nanoseconds::zero() ? max : kDefaultMaxBackoff),
      seed_(std::random_device{}()) {}

std::chrono::nanoseconds TransferRetryBackoff::Next() {
  if (min_ >= max_) {
    return max_;
  }
  // minimum × 2^k, doubled one step at a time and stopped at the maximum: the
  // held result is the same and nothing overflows.
  std::chrono::nanoseconds high = min_;
  for (std::uint32_t i = 0; i < k_ && high < max_; ++i) {
    // Comparing with half the maximum avoids an overflowing doubling: from 100 ms with a 10 s
    // limit, 6.4 s exceeds 5 s and becomes 10 s.
    high = high > max_ / 2 ? max_ : high * 2;
  }
  high = std::min(high, max_);
  if (k_ < 64) {  // beyond that the bound is the maximum anyway
    ++k_;
  }
  // The first call ends here with exactly the minimum, as no doubling has happened yet.
  if (high <= min_) {
    return min_;
  }
  std::mt19937_64 rng(seed_ + k_);
  std::uniform_int_distribution<std::chrono::nanoseconds::rep> pick(min_.count(), high.count());
  return std::chrono::nanoseconds(pick(rng));
}

TransferRunClass ClassifyTransferRun(const TransferRunOutcome& outcome, const ErrorKind* cause,
                                     bool enqueuing_context_ended) {
  const bool failed = !outcome.Err.has_value();
  if (!failed && outcome.RunResult.Completed()) {
    return TransferRunClass::kCompleted;
  }
  const bool err_cancelled = failed && outcome.Err.error().is(ErrTransferCancelled);
  const bool err_preempted = failed && outcome.Err.error().is(ErrTransferPreempted);
  // The cause is matched by address, so it must point to the marker object itself; a copy would
  // not count.
  const bool preempted = err_preempted || cause == &ErrTransferPreempted;
  // Cancellation is tested before preemption, so a preempted error with a cancelled cause is
  // cancelled. An ended enqueuing context alone does not override a preemption.
  if (err_cancelled || cause == &ErrTransferCancelled || (enqueuing_context_ended && !preempted)) {
    return TransferRunClass::kCancelled;
  }
  if (preempted) {
    return TransferRunClass::kPreempted;
  }
  if (!failed) {
    return TransferRunClass::kIncomplete;
  }
  return TransferRunClass::kFailed;
}

}  // namespace tarvo::transfer_manager
