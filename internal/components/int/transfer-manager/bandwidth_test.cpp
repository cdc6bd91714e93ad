/*
 * Checks the bandwidth arithmetic with round figures: many cases use 1,000,000 bytes per second
 * and a 10 s window, so one second stands for 1 MB and the window holds 10 MB. Transfers are built
 * from UploadOf by adding a scale and abilities, limits come from PolicyRate or the defaults, and
 * times are the zero time or offsets from the fixed kNow, so no clock is read. Admission and grant
 * figures run through case tables, while credit, pacing and metrics are compared call by call.
 */
#include "internal/components/int/transfer-manager/bandwidth.h"

#include <gtest/gtest.h>

namespace tarvo::kinds::transfer_manager {
namespace {

using namespace std::chrono_literals;

// The starting point of the transfers here; as the tests expect, it has no size and can neither
// chunk nor limit its rate until a With call adds that.
tm::TransferCharacteristics UploadOf() { return tm::NewTransferCharacteristics(std::string(tm::TransferDirectionUpload)); }

// Leaves the agent bitrate at its default, so a case sees the policy alone. The default horizon of
// 0 turns the horizon tests off, as they ask for a positive one.
EffectiveLimits PolicyRate(std::uint64_t rate, std::chrono::nanoseconds window = 10s,
                           std::chrono::nanoseconds horizon = 0s) {
  EffectiveLimits l;
  l.policyBitrate = rate;
  l.window = window;
  l.horizon = horizon;
  return l;
}

const time::TimePoint kNow{std::chrono::seconds(1'700'000'000)};

TEST(TransferAdmissionTest, PolicyBitrateFigures) {
  struct Case {
    std::string name;
    tm::TransferCharacteristics transfer;
    EffectiveLimits limits;
    std::chrono::nanoseconds booked;  // credit time minus now
    std::string reason;
  };
  const auto fixed = UploadOf().WithoutRateLimiting();
  // A minimum of 0 makes the transfer limitable without raising any granted rate.
  const auto limited = UploadOf().WithRateLimiting(0);
  // With 4 s booked, 4,000,000 of the 10,000,000 bytes are taken and 7,000,000 do not fit in the
  // other 6,000,000; at 3 s the rest is exactly 7,000,000, which is enough. The fixed 5 MB fit the
  // window but end at 2 + 5 = 7 s, past the 6 s horizon. The unknown size passes with 100 s booked
  // because only a zero bitrate refuses it.
  const std::vector<Case> cases = {
      {"4 MB into an empty window", fixed.WithExactBytesScale(4000000), PolicyRate(1000000), 0s, ""},
      {"7 MB while 4 s are booked", fixed.WithExactBytesScale(7000000), PolicyRate(1000000), 4s, kReasonPolicyRate},
      {"7 MB one second later", fixed.WithExactBytesScale(7000000), PolicyRate(1000000), 3s, ""},
      {"the window full", fixed.WithExactBytesScale(1), PolicyRate(1000000), 10s, kReasonPolicyRate},
      {"40 MB limitable beyond a 30 s horizon", limited.WithExactBytesScale(40000000), PolicyRate(1000000, 10s, 30s),
       0s, kReasonPolicyHorizon},
      {"30 MB limitable within a 30 s horizon", limited.WithExactBytesScale(30000000), PolicyRate(1000000, 10s, 30s),
       0s, ""},
      {"fixed 5 MB finishing past the horizon", fixed.WithExactBytesScale(5000000), PolicyRate(1000000, 10s, 6s), 2s,
       kReasonPolicyHorizon},
      {"limitable under a zero bitrate", limited.WithExactBytesScale(1), PolicyRate(0), 0s, kReasonPolicyRate},
      {"unknown size, not limitable", fixed, PolicyRate(1), 100s, ""},
      {"unknown size under a zero bitrate", fixed, PolicyRate(0), 0s, kReasonPolicyRate},
      {"no policy bitrate", fixed.WithExactBytesScale(1 << 30), EffectiveLimits(), 0s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionInput in;
    in.characteristics = &c.transfer;
    in.limits = c.limits;
    in.now = kNow;
    in.creditAt = c.booked > 0s ? kNow + c.booked : time::TimePoint();
    EXPECT_EQ(AdmissionReason(in), c.reason);
  }
}

TEST(TransferAdmissionTest, ControlledRatesFillTheWindow) {
  const auto t = UploadOf().WithExactBytesScale(3000000);
  AdmissionInput in;
  in.characteristics = &t;
  in.limits = PolicyRate(1000000);
  in.now = kNow;
  // The window holds 10,000,000 bytes, so 7,000,000 in use leave exactly the 3,000,000 needed; one
  // byte more leaves 2,999,999 and tips the result. creditAt stays zero, so controlledBytes alone
  // fills the window.
  in.controlledBytes = 7000000;
  EXPECT_EQ(AdmissionReason(in), "");
  in.controlledBytes = 7000001;
  EXPECT_EQ(AdmissionReason(in), kReasonPolicyRate);
}

TEST(TransferAdmissionTest, ActivationBooksCreditForKnownSizes) {
  const auto fixed = UploadOf().WithExactBytesScale(4000000);
  const auto limits = PolicyRate(1000000);
  EXPECT_EQ(ActivationCredit(fixed, limits, time::TimePoint(), kNow), kNow + 4s);
  EXPECT_EQ(ActivationCredit(fixed, limits, kNow + 1s, kNow), kNow + 5s) << "booked after what is booked";
  // The credit comes back unchanged, here the zero time, since a limitable transfer is never
  // booked.
  EXPECT_EQ(ActivationCredit(fixed.WithRateLimiting(0), limits, time::TimePoint(), kNow), time::TimePoint());
  EXPECT_EQ(ActivationCredit(UploadOf(), limits, time::TimePoint(), kNow), time::TimePoint()) << "unknown size";

  // Chunked transfers of unknown size are booked after each run.
  const auto chunked = UploadOf().WithChunking(1, 1000, 1000);
  EXPECT_EQ(AfterRunCredit(chunked, limits, 500000, time::TimePoint(), kNow), kNow + 500ms);
  EXPECT_EQ(AfterRunCredit(chunked, limits, 0, time::TimePoint(), kNow), time::TimePoint());
  // The same run with a known size is not booked here, as ActivationCredit accounts for it.
  EXPECT_EQ(AfterRunCredit(chunked.WithExactBytesScale(10), limits, 500000, time::TimePoint(), kNow),
            time::TimePoint());

  // The transfer that can neither chunk nor limit its rate, of unknown size:
  // admitted, no limits, never booked.
  const auto plain = UploadOf();
  const auto grant = Grant(plain, limits, kUnlimited);
  EXPECT_FALSE(grant.MaxBytes() || grant.MaxBytesPerSecond() || grant.Duration());
  EXPECT_EQ(ActivationCredit(plain, limits, time::TimePoint(), kNow), time::TimePoint());
  EXPECT_EQ(AfterRunCredit(plain, limits, 100, time::TimePoint(), kNow), time::TimePoint());
}

TEST(TransferGrantTest, GrantedLimits) {
  struct Case {
    std::string name;
    tm::TransferCharacteristics transfer;
    EffectiveLimits limits;
    std::uint64_t headroom;
    std::optional<std::uint64_t> maxBytes;
    std::optional<std::uint64_t> rate;
    std::optional<std::chrono::nanoseconds> duration;
  };
  const auto stream = UploadOf().WithContinuousRateScale(2000000);
  // The rate starts from the stream's 2,000,000 and falls to the policy's 1,000,000, then rises to
  // a minimum of 1,500,000 where one is set. The chunk budget is the smallest of the candidates:
  // 100,000 × 10 s = 1,000,000 against a chunk of 1,048,576. Without a policy bitrate the window
  // adds no duration, so only rate-for-duration brings its own 90 s.
  const std::vector<Case> cases = {
      {"a stream under a policy bitrate", stream.WithRateLimiting(0), PolicyRate(1000000), kUnlimited, std::nullopt,
       1000000, 10s},
      {"raised to the minimum rate", stream.WithRateLimiting(1500000), PolicyRate(1000000), kUnlimited, std::nullopt,
       1500000, 10s},
      {"the chunk budget of the window", UploadOf().WithChunking(1, 0, 1048576), PolicyRate(100000), kUnlimited, 1000000,
       std::nullopt, std::nullopt},
      {"the chunk size alone", UploadOf().WithChunking(1, 4096, 0), EffectiveLimits(), kUnlimited, 4096, std::nullopt,
       std::nullopt},
      {"the exact size below the chunk", UploadOf().WithChunking(1, 0, 1048576).WithExactBytesScale(10), EffectiveLimits(),
       kUnlimited, 10, std::nullopt, std::nullopt},
      {"a stream without limits", stream.WithRateLimiting(0), EffectiveLimits(), kUnlimited, std::nullopt, 2000000,
       std::nullopt},
      {"rate for duration", UploadOf().WithRateForDurationScale(300, 90s).WithRateLimiting(0), EffectiveLimits(),
       kUnlimited, std::nullopt, 300, 90s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto grant = Grant(c.transfer, c.limits, c.headroom);
    EXPECT_EQ(grant.MaxBytes(), c.maxBytes);
    EXPECT_EQ(grant.MaxBytesPerSecond(), c.rate);
    EXPECT_EQ(grant.Duration(), c.duration);
  }

  // The agent's headroom caps the rate and, below the policy bitrate, keeps
  // the duration of the window off.
  EffectiveLimits agent = PolicyRate(1000000);
  agent.agentBitrate = 1200000;
  // 400,000 is the smallest of the stream's 2,000,000, the policy's 1,000,000 and the headroom.
  // The headroom is passed in directly, as Grant does not work it out from agentBitrate.
  const auto capped = Grant(stream.WithRateLimiting(0), agent, 400000);
  EXPECT_EQ(capped.MaxBytesPerSecond(), std::optional<std::uint64_t>(400000));
  EXPECT_FALSE(capped.Duration().has_value());
}

TEST(TransferGrantTest, PacingAfterAPartialRun) {
  const auto limits = PolicyRate(1000000);
  const auto chunked = UploadOf().WithChunking(1, 0, 1000000);
  EXPECT_EQ(PacingTime(chunked, limits, 3000000, 0, kNow), kNow + 3s);
  // A report of 0 falls back on the granted bytes; with both 0 there is nothing to pace.
  EXPECT_EQ(PacingTime(chunked, limits, 0, 500000, kNow), kNow + 500ms) << "the byte budget when nothing was reported";
  EXPECT_EQ(PacingTime(chunked, limits, 0, 0, kNow), time::TimePoint());
  EXPECT_EQ(PacingTime(chunked.WithRateLimiting(0), limits, 3000000, 0, kNow), time::TimePoint());
  EXPECT_EQ(PacingTime(chunked, EffectiveLimits(), 3000000, 0, kNow), time::TimePoint());
}

TEST(TransferMetricsTest, DirectionFigures) {
  EffectiveLimits agent;
  agent.agentBitrate = 500000;
  auto m = Metrics(agent, 600000, time::TimePoint(), kNow);
  EXPECT_EQ(m.AgentHeadroomBytesPerSecond, std::optional<std::uint64_t>(0));
  EXPECT_EQ(m.ThrottleReason, "agent");
  EXPECT_FALSE(m.PolicyHeadroomBytesPerSecond.has_value());
  EXPECT_EQ(AgentHeadroom(agent, 600000), 0u);
  EXPECT_EQ(AgentHeadroom(agent, 100000), 400000u);

  // 4 s of credit at 1,000,000 per second read back as 4,000,000 bytes, while the policy headroom
  // stays the full bitrate.
  m = Metrics(PolicyRate(1000000), 10, kNow + 4s, kNow);
  EXPECT_EQ(m.CreditCommittedBytes, 4000000u);
  EXPECT_EQ(m.PolicyHeadroomBytesPerSecond, std::optional<std::uint64_t>(1000000));
  EXPECT_EQ(m.ThrottleReason, "policy");

  m = Metrics(EffectiveLimits(), 42, time::TimePoint(), kNow);
  EXPECT_EQ(m, (TransferPolicyMetrics{42, std::nullopt, std::nullopt, 0, "none"}));
}

TEST(TransferAdmissionTest, NeverAdmittedUnderThePolicy) {
  const auto fixed = UploadOf().WithoutRateLimiting();
  const auto limited = UploadOf().WithRateLimiting(0);
  EXPECT_TRUE(NeverAdmitted(fixed.WithExactBytesScale(11000000), PolicyRate(1000000))) << "larger than the window";
  EXPECT_FALSE(NeverAdmitted(fixed.WithExactBytesScale(7000000), PolicyRate(1000000)));
  // 7,000,000 bytes fit the window but take 7 s, more than the 5 s horizon.
  EXPECT_TRUE(NeverAdmitted(fixed.WithExactBytesScale(7000000), PolicyRate(1000000, 10s, 5s))) << "too slow";
  EXPECT_TRUE(NeverAdmitted(limited.WithExactBytesScale(40000000), PolicyRate(1000000, 10s, 30s)));
  EXPECT_TRUE(NeverAdmitted(limited, PolicyRate(0)));
  EXPECT_TRUE(NeverAdmitted(fixed, PolicyRate(0)));
  // An unknown size is refused only by a zero bitrate, so 1 byte per second is enough.
  EXPECT_FALSE(NeverAdmitted(fixed, PolicyRate(1)));
  EXPECT_FALSE(NeverAdmitted(fixed.WithExactBytesScale(1 << 30), EffectiveLimits()));
}

}  // namespace
}  // namespace tarvo::kinds::transfer_manager
