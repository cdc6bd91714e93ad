/*
 * Works out how transfers share a bitrate by turning bytes into time and back. BytesAt and
 * DurationOf are the two conversions, and EffectiveSize decides whether a transfer has a size to
 * convert at all. AdmissionReason weighs that size against window and horizon; for transfers that
 * cannot limit their rate, ActivationCredit or AfterRunCredit then moves the credit time forward,
 * and later admissions read it back as bytes. The functions keep no state, so the caller has to
 * store each returned credit time and pass it in again.
 */
#include "internal/components/int/transfer-manager/bandwidth.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo::kinds::transfer_manager {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool Limited(std::uint64_t v) { return v != kUnlimited; }

// Converting a double outside the range of the integer type is undefined in C++, so both ends are
// cut off first. The negated test also sends NaN to 0, and 2^64 or more becomes kUnlimited.
std::uint64_t ToBytes(double v) {
  if (!(v > 0)) {
    return 0;
  }
  if (v >= 18446744073709551616.0) {
    return kUnlimited;
  }
  return static_cast<std::uint64_t>(v);
}

// The zero time means "nothing booked".
bool After(time::TimePoint t, time::TimePoint now) { return t != time::TimePoint() && t > now; }

time::TimePoint LaterOf(time::TimePoint a, time::TimePoint b) { return a > b ? a : b; }

// A duration added to a time point without running past the largest one.
time::TimePoint Plus(time::TimePoint t, std::chrono::nanoseconds d) {
  const auto max = time::TimePoint::max();
  // Compares with the room left instead of adding first, because DurationOf can return the largest
  // duration and t plus that would overflow.
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(max - t);
  return d >= room ? max : t + std::chrono::duration_cast<time::TimePoint::duration>(d);
}

}  // namespace

double Seconds(std::chrono::nanoseconds d) {
  const auto n = d.count();
  return static_cast<double>(n / kNanosPerSecond) + static_cast<double>(n % kNanosPerSecond) / 1e9;
}

std::uint64_t BytesAt(std::uint64_t rate, std::chrono::nanoseconds d) {
  return ToBytes(static_cast<double>(rate) * Seconds(d));
}

std::chrono::nanoseconds DurationOf(std::uint64_t bytes, std::uint64_t rate) {
  if (rate == 0) {
    return std::chrono::nanoseconds::zero();
  }
  // The product is formed as a double because 10^9 × bytes leaves 64 bits above about 18 GB. For
  // 4,000,000 bytes at 1,000,000 per second it is 4 × 10^9 ns, or 4 s.
  const double ns = 1e9 * static_cast<double>(bytes) / static_cast<double>(rate);
  if (ns >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::uint64_t AgentHeadroom(const EffectiveLimits& limits, std::uint64_t observed) {
  if (!Limited(limits.agentBitrate)) {
    return kUnlimited;
  }
  return observed < limits.agentBitrate ? limits.agentBitrate - observed : 0;
}

std::optional<std::uint64_t> EffectiveSize(const tm::TransferScale& scale) {
  if (auto bytes = scale.ExactBytes()) {
    return *bytes;
  }
  if (auto rd = scale.RateForDuration(); rd && rd->second > std::chrono::nanoseconds::zero()) {
    const auto size = BytesAt(rd->first, rd->second);
    if (size != 0) {
      return size;
    }
  }
  return std::nullopt;
}

std::string AdmissionReason(const AdmissionInput& in) {
  const auto& limits = in.limits;
  const auto& c = *in.characteristics;
  if (!Limited(limits.policyBitrate)) {
    return "";
  }
  const auto size = EffectiveSize(c.Scale());
  // A transfer that can limit its rate is judged without credit or window, since Grant takes the
  // bitrate into account when it sets the rate. Apart from a zero bitrate only the horizon counts:
  // at 1,000,000 per second, 30 s carry 30,000,000 bytes, so 40,000,000 are refused and 30,000,000
  // pass.
  if (c.Capabilities().CanLimitRate()) {
    if (limits.policyBitrate == 0) {
      return kReasonPolicyRate;
    }
    if (size && *size > 0 && limits.horizon > std::chrono::nanoseconds::zero() &&
        BytesAt(limits.policyBitrate, limits.horizon) < *size) {
      return kReasonPolicyHorizon;
    }
    return "";
  }
  // Without a size there is nothing to hold against the window, so such a transfer passes under a
  // positive bitrate even with credit booked.
  if (!size) {
    return limits.policyBitrate == 0 ? kReasonPolicyRate : "";
  }
  const std::uint64_t window_bytes = BytesAt(limits.policyBitrate, limits.window);
  const std::uint64_t committed =
      After(in.creditAt, in.now)
          ? BytesAt(limits.policyBitrate, std::chrono::duration_cast<std::chrono::nanoseconds>(in.creditAt - in.now))
          : 0;
  const std::uint64_t used = committed > kUnlimited - in.controlledBytes ? kUnlimited : committed + in.controlledBytes;
  // Has to come before the subtraction below, which would wrap if used exceeded the window. It
  // also refuses a transfer of size 0 while the window is full.
  if (used >= window_bytes) {
    return kReasonPolicyRate;
  }
  if (window_bytes - used < *size) {
    return kReasonPolicyRate;
  }
  if (limits.horizon > std::chrono::nanoseconds::zero()) {
    // The transfer is taken to start when the booked credit runs out. With 2 s booked and 5 s of
    // its own it ends at 7 s, which a 6 s horizon refuses; ending exactly on the horizon is
    // allowed.
    const auto start = After(in.creditAt, in.now) ? in.creditAt : in.now;
    const auto finish = Plus(start, DurationOf(*size, limits.policyBitrate));
    if (finish > Plus(in.now, limits.horizon)) {
      return kReasonPolicyHorizon;
    }
  }
  return "";
}

// Repeats the tests of AdmissionReason with no credit and no controlled bytes, so a change to a
// refusal there has to be made here too.
bool NeverAdmitted(const tm::TransferCharacteristics& c, const EffectiveLimits& limits) {
  if (!Limited(limits.policyBitrate)) {
    return false;
  }
  const auto size = EffectiveSize(c.Scale());
  if (c.Capabilities().CanLimitRate()) {
    // Both refusals of a rate-limited transfer depend on the policy alone.
    return limits.policyBitrate == 0 ||
           (size && *size > 0 && limits.horizon > std::chrono::nanoseconds::zero() &&
            BytesAt(limits.policyBitrate, limits.horizon) < *size);
  }
  if (!size) {
    return limits.policyBitrate == 0;
  }
  // Even with nothing booked and nothing running.
  const std::uint64_t window_bytes = BytesAt(limits.policyBitrate, limits.window);
  if (window_bytes == 0 || *size > window_bytes) {
    return true;
  }
  return limits.horizon > std::chrono::nanoseconds::zero() &&
         DurationOf(*size, limits.policyBitrate) > limits.horizon;
}

tm::TransferConstraints Grant(const tm::TransferCharacteristics& c, const EffectiveLimits& limits,
                              std::uint64_t headroom) {
  tm::TransferConstraints grant;
  const auto& caps = c.Capabilities();
  const auto scale = c.Scale();
  if (caps.CanChunk()) {
    std::uint64_t budget = 0;
    auto consider = [&](std::uint64_t candidate) {
      if (candidate != 0 && (budget == 0 || candidate < budget)) {
        budget = candidate;
      }
    };
    const auto [min_chunk, preferred, max_chunk] = *caps.ChunkSizeRange();
    (void)min_chunk;
    consider(max_chunk != 0 ? max_chunk : preferred);
    if (auto bytes = scale.ExactBytes()) {
      consider(*bytes);
    }
    const auto window = limits.window > std::chrono::nanoseconds::zero() ? limits.window : kDefaultWindow;
    if (Limited(limits.policyBitrate)) {
      consider(BytesAt(limits.policyBitrate, window));
    }
    if (Limited(headroom) && headroom != 0) {
      consider(BytesAt(headroom, window));
    }
    consider(limits.defaultChunkBytes);
    if (budget != 0) {
      grant = grant.WithMaxBytes(budget);
    }
  }
  if (caps.CanLimitRate()) {
    std::uint64_t rate = 0;
    auto consider = [&](std::uint64_t candidate) {
      if (candidate != 0 && (rate == 0 || candidate < rate)) {
        rate = candidate;
      }
    };
    std::chrono::nanoseconds duration{0};
    if (auto rd = scale.RateForDuration()) {
      consider(rd->first);
      duration = rd->second;
    } else if (auto r = scale.ContinuousRate()) {
      consider(*r);
    }
    if (Limited(limits.policyBitrate)) {
      consider(limits.policyBitrate);
    }
    if (Limited(limits.agentBitrate)) {
      consider(headroom);
    }
    // Applied after the caps, so the transfer's minimum wins over them: 1,000,000 from the policy
    // with a minimum of 1,500,000 grants 1,500,000.
    rate = std::max(rate, caps.MinimumBytesPerSecond().value_or(0));
    // The window replaces the duration from the scale only if the agent leaves room for the full
    // policy bitrate. A headroom of 400,000 under a policy of 1,000,000 leaves duration as it was.
    if (Limited(limits.policyBitrate) && headroom >= limits.policyBitrate) {
      duration = limits.window;
    }
    if (rate != 0) {
      grant = grant.WithMaxBytesPerSecond(rate);
      if (duration > std::chrono::nanoseconds::zero()) {
        grant = grant.WithDuration(duration);
      }
    }
  }
  return grant;
}

time::TimePoint ActivationCredit(const tm::TransferCharacteristics& c, const EffectiveLimits& limits,
                                 time::TimePoint creditAt, time::TimePoint now) {
  if (!Limited(limits.policyBitrate) || c.Capabilities().CanLimitRate()) {
    return creditAt;
  }
  const auto size = EffectiveSize(c.Scale());
  if (!size || *size == 0) {
    return creditAt;
  }
  // Starting from the later time means that a credit time in the past earns nothing: unused time
  // is not saved up.
  return Plus(LaterOf(creditAt, now), DurationOf(*size, limits.policyBitrate));
}

time::TimePoint AfterRunCredit(const tm::TransferCharacteristics& c, const EffectiveLimits& limits,
                               std::uint64_t moved, time::TimePoint creditAt, time::TimePoint now) {
  // A known size was booked by ActivationCredit, so booking the moved bytes as well would count
  // them twice.
  if (!Limited(limits.policyBitrate) || limits.policyBitrate == 0 || moved == 0 || c.Capabilities().CanLimitRate() ||
      !c.Capabilities().CanChunk() || EffectiveSize(c.Scale())) {
    return creditAt;
  }
  return Plus(LaterOf(creditAt, now), DurationOf(moved, limits.policyBitrate));
}

time::TimePoint PacingTime(const tm::TransferCharacteristics& c, const EffectiveLimits& limits,
                           std::uint64_t reported, std::uint64_t granted_max_bytes, time::TimePoint now) {
  if (!Limited(limits.policyBitrate) || c.Capabilities().CanLimitRate()) {
    return {};
  }
  const std::uint64_t bytes = reported != 0 ? reported : granted_max_bytes;
  if (bytes == 0) {
    return {};
  }
  const auto d = DurationOf(bytes, limits.policyBitrate);
  // DurationOf yields zero for a zero bitrate and for a time below 1 ns; neither calls for a
  // pause, so the zero time is returned.
  if (d <= std::chrono::nanoseconds::zero()) {
    return {};
  }
  return Plus(now, d);
}

TransferPolicyMetrics Metrics(const EffectiveLimits& limits, std::uint64_t observed, time::TimePoint creditAt,
                              time::TimePoint now) {
  TransferPolicyMetrics m;
  m.ObservedBytesPerSecond = observed;
  if (Limited(limits.policyBitrate)) {
    m.PolicyHeadroomBytesPerSecond = limits.policyBitrate;
  }
  if (Limited(limits.agentBitrate)) {
    m.AgentHeadroomBytesPerSecond = AgentHeadroom(limits, observed);
  }
  const bool booked = After(creditAt, now);
  if (Limited(limits.policyBitrate) && booked) {
    m.CreditCommittedBytes =
        BytesAt(limits.policyBitrate, std::chrono::duration_cast<std::chrono::nanoseconds>(creditAt - now));
  }
  // The agent is tested first, so it is the reason named when both bitrates hold transfers back.
  if (Limited(limits.agentBitrate) && observed >= limits.agentBitrate) {
    m.ThrottleReason = "agent";
  } else if (Limited(limits.policyBitrate) && booked) {
    m.ThrottleReason = "policy";
  } else {
    m.ThrottleReason = "none";
  }
  return m;
}

}  // namespace tarvo::kinds::transfer_manager
