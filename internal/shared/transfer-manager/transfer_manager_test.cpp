#include "internal/shared/transfer-manager/transfer_manager.h"

#include <gtest/gtest.h>

#include <tuple>

namespace tarvo::transfer_manager {
namespace {

TEST(TransferContract, EmptyScaleKindReadsUnknown) {
  TransferCharacteristics empty;
  EXPECT_TRUE(empty.Scale().IsUnknown());
  EXPECT_EQ(empty.Scale().Kind(), TransferScaleUnknown);

  auto fresh = NewTransferCharacteristics(std::string(TransferDirectionUpload));
  EXPECT_EQ(fresh.Direction(), "upload");
  EXPECT_EQ(fresh.Scale().Kind(), TransferScaleUnknown);
  EXPECT_EQ(fresh.Priority().Weight(), 500);
  EXPECT_FALSE(fresh.Capabilities().CanChunk());
}

TEST(TransferContract, ScaleQueriesAnswerOnlyForTheirKind) {
  auto zero = NewExactBytesTransferScale(0);
  EXPECT_EQ(zero.ExactBytes(), std::optional<std::uint64_t>(0)) << "zero bytes is a value";
  auto rate = NewRateForDurationTransferScale(10, std::chrono::seconds(3));
  EXPECT_EQ(rate.ExactBytes(), std::nullopt);
  EXPECT_EQ(rate.RateForDuration(), std::pair(std::uint64_t{10}, std::chrono::nanoseconds(std::chrono::seconds(3))));
  EXPECT_EQ(zero.RateForDuration(), std::nullopt);
  EXPECT_EQ(NewContinuousRateTransferScale(7).ContinuousRate(), std::optional<std::uint64_t>(7));
  EXPECT_FALSE(NewContinuousRateTransferScale(7).IsUnknown());
  EXPECT_TRUE(NewContinuousUnknownTransferScale().IsContinuousUnknown());
  EXPECT_EQ(NewUnknownTransferScale().ContinuousRate(), std::nullopt);
}

TEST(TransferContract, CapabilitiesBuildersReturnCopies) {
  TransferCapabilities none;
  auto chunked = none.WithChunking(1, 1048576, 1048576);
  EXPECT_TRUE(chunked.CanChunk());
  EXPECT_EQ(chunked.ChunkSizeRange(),
            std::make_tuple(std::uint64_t{1}, std::uint64_t{1048576}, std::uint64_t{1048576}));
  EXPECT_TRUE(chunked.CanInterruptAndResume());
  // The receiver is unchanged.
  EXPECT_EQ(none.ChunkSizeRange(), std::nullopt);
  EXPECT_FALSE(none.CanInterruptAndResume());

  auto limited = none.WithRateLimiting(100);
  EXPECT_EQ(limited.MinimumBytesPerSecond(), std::optional<std::uint64_t>(100));
  EXPECT_EQ(limited.WithoutRateLimiting().MinimumBytesPerSecond(), std::nullopt);
}

TEST(TransferContract, PriorityLevels) {
  auto c = NewTransferCharacteristics("download");
  const std::vector<std::pair<TransferCharacteristics, std::int64_t>> cases = {
      {c.WithCriticalPriority(), 0},   {c.WithHighPriority(), 250},     {c.WithNormalPriority(), 500},
      {c.WithBackgroundPriority(), 1000}, {c.WithExactPriority(-3), -3},
  };
  for (const auto& [characteristics, weight] : cases) {
    EXPECT_EQ(characteristics.Priority().Weight(), weight);
  }
  EXPECT_EQ(c.Priority().Weight(), 500);
}

TEST(TransferContract, ConstraintsAndProgressCarryPresenceFlags) {
  TransferConstraints none;
  EXPECT_FALSE(none.MaxBytes().has_value());
  EXPECT_FALSE(none.MaxBytesPerSecond().has_value());
  EXPECT_FALSE(none.Duration().has_value());
  auto some = none.WithMaxBytes(0).WithDuration(std::chrono::seconds(1));
  EXPECT_EQ(some.MaxBytes(), std::optional<std::uint64_t>(0)) << "a zero budget is a budget";
  EXPECT_EQ(some.Duration(), std::chrono::nanoseconds(std::chrono::seconds(1)));
  EXPECT_FALSE(some.MaxBytesPerSecond().has_value());
  EXPECT_FALSE(none.MaxBytes().has_value()) << "the receiver is unchanged";

  auto p = TransferProgress().WithPercentComplete(40).WithMessage("half");
  EXPECT_EQ(p.PercentComplete(), std::optional<std::int64_t>(40));
  EXPECT_FALSE(p.BytesTransferred().has_value());
  EXPECT_EQ(p.Message(), "half");
}

TEST(TransferContract, RunResultKeepsResumeState) {
  auto r = TransferRunResult::Incomplete().WithResumeState(std::any(42));
  EXPECT_FALSE(r.Completed());
  ASSERT_TRUE(r.ResumeState().has_value());
  EXPECT_EQ(std::any_cast<int>(r.ResumeState()), 42);
  EXPECT_TRUE(TransferRunResult::Complete().Completed());
  EXPECT_FALSE(TransferRunResult::Complete().ResumeState().has_value());
}

// An item whose handlers are present or absent, recording what options call.
class FakeItem : public TransferItem {
 public:
  explicit FakeItem(bool with_handlers) : with_handlers_(with_handlers) {}
  std::shared_ptr<types::ComponentName> Creator() override { return nullptr; }
  Context Done() override { return Context::Background(); }
  std::string Id() override { return "id"; }
  std::int64_t Index() override { return -1; }
  TransferManagerCommonOptionHandlers OptionHandlers() override {
    if (!with_handlers_) {
      return {};
    }
    return {[this](std::int64_t n) { retries = n; },
            [this](std::chrono::nanoseconds lo, std::chrono::nanoseconds hi) { backoff = {lo, hi}; }};
  }
  std::int64_t Priority() override { return 0; }
  TransferState State() override { return std::string(TransferStateQueued); }
  TransferDirection Type() override { return std::string(TransferDirectionUpload); }

  std::int64_t retries = 0;
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> backoff{};

 private:
  bool with_handlers_;
};

TEST(TransferContract, OptionsCallPresentHandlersOnly) {
  FakeItem with(true);
  WithRetries(-1)(with);
  WithBackoff(std::chrono::seconds(5), std::chrono::seconds(1))(with);
  EXPECT_EQ(with.retries, -1);
  EXPECT_EQ(with.backoff.first, std::chrono::seconds(5));
  EXPECT_EQ(with.backoff.second, std::chrono::seconds(1));

  FakeItem without(false);
  WithRetries(3)(without);
  WithBackoff(std::chrono::seconds(1), std::chrono::seconds(2))(without);
  EXPECT_EQ(without.retries, 0);
  EXPECT_EQ(without.backoff.first, std::chrono::nanoseconds(0));
}

TEST(TransferContract, TerminalStatesAndSentinels) {
  for (auto s : {TransferStateCompleted, TransferStateCancelled, TransferStateFailedNoMoreRetries}) {
    EXPECT_TRUE(IsTerminalTransferState(s)) << s;
  }
  for (auto s : {TransferStateQueued, TransferStateActive, TransferStatePreempted, TransferStateFailedRetrying}) {
    EXPECT_FALSE(IsTerminalTransferState(s)) << s;
  }
  Error wrapped = Error(ErrTransferCancelled).wrap("run failed");
  EXPECT_TRUE(wrapped.is(ErrTransferCancelled));
  EXPECT_FALSE(wrapped.is(ErrTransferPreempted));
  EXPECT_EQ(Error(ErrTransferPreempted).what(), "transfer preempted");
}


TEST(TransferContract, RetryDelays) {
  using namespace std::chrono_literals;
  // The minimum not below the maximum: every delay is the maximum.
  TransferRetryBackoff inverted(5s, 1s);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(inverted.Next(), 1s);
  }
  // Zero or less: 100 ms and 10 s.
  TransferRetryBackoff defaults(0s, -1s);
  EXPECT_EQ(defaults.Min(), 100ms);
  EXPECT_EQ(defaults.Max(), 10s);
  EXPECT_EQ(defaults.Next(), 100ms) << "the first delay is drawn between the minimum and the minimum";

  // The k-th delay lies between the minimum and minimum × 2^k, held below the
  // maximum; a transfer retried without end never overflows the bound.
  TransferRetryBackoff growing(10ms, 1h);
  for (std::uint32_t k = 0; k < 200; ++k) {
    const auto d = growing.Next();
    const auto bound = k < 40 ? std::min<std::chrono::nanoseconds>(10ms * (std::int64_t{1} << k), 1h)
                              : std::chrono::nanoseconds(1h);
    ASSERT_GE(d, 10ms) << k;
    ASSERT_LE(d, bound) << k;
  }
  EXPECT_EQ(growing.Retries(), 64u) << "the exponent stops where the bound is the maximum anyway";
}

TEST(TransferContract, RunOutcomes) {
  const auto done = TransferRunResult::Complete();
  const auto partial = TransferRunResult::Incomplete();
  const Status ok = Ok();
  const Status failed = Fail("disk full");
  const Status cancelled = Fail(Error(ErrTransferCancelled).wrap("stopping"));
  const Status preempted = Fail(Error(ErrTransferPreempted));
  struct Case {
    std::string name;
    TransferRunOutcome outcome;
    const ErrorKind* cause;
    bool ended;
    TransferRunClass want;
  };
  const std::vector<Case> cases = {
      {"completed", {done, ok}, nullptr, false, TransferRunClass::kCompleted},
      {"completed although preempted", {done, ok}, &ErrTransferPreempted, false, TransferRunClass::kCompleted},
      {"completed with an error", {done, failed}, nullptr, false, TransferRunClass::kFailed},
      {"cancelled error", {partial, cancelled}, nullptr, false, TransferRunClass::kCancelled},
      {"cancelled cause", {partial, ok}, &ErrTransferCancelled, false, TransferRunClass::kCancelled},
      {"cancelled error beats a preemption", {partial, cancelled}, &ErrTransferPreempted, false,
       TransferRunClass::kCancelled},
      {"caller gone", {partial, failed}, nullptr, true, TransferRunClass::kCancelled},
      {"caller gone while preempted", {partial, ok}, &ErrTransferPreempted, true, TransferRunClass::kPreempted},
      {"preempted error", {partial, preempted}, nullptr, false, TransferRunClass::kPreempted},
      {"preempted cause", {partial, failed}, &ErrTransferPreempted, false, TransferRunClass::kPreempted},
      {"incomplete", {partial, ok}, nullptr, false, TransferRunClass::kIncomplete},
      {"failed", {partial, failed}, nullptr, false, TransferRunClass::kFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyTransferRun(c.outcome, c.cause, c.ended), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarvo::transfer_manager
