// The bandwidth arithmetic of the transfer manager: whether a transfer is
// admitted under a policy's bitrate, the limits granted to one run, the
// credit booked against time, the pacing after a partial run and the
// per-direction figures of the policy status.
//
// Two bitrates are told apart. The policy bitrate is the manager's own
// budget: transfers that limit their own rate are granted at most that rate;
// transfers that cannot are admitted while the bytes already booked leave
// room in the window, and their bytes are booked as time credit (the time
// until which the bitrate is spoken for). The agent bitrate caps the agent's
// observed traffic in a direction; what is left of it (the headroom) is what
// transfers may use.
//
// Everything here is a pure function of its arguments; the manager calls it
// under its state lock with the agent clock's reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "corelib-shared/time/clock.h"
#include "internal/components/int/transfer-manager/settings.h"
#include "internal/shared/transfer-manager/transfer_manager.h"

namespace tarvo::kinds::transfer_manager {

namespace tm = ::tarvo::transfer_manager;

// Reasons a queued transfer may not start now.
inline constexpr const char* kReasonWaiting = "waiting";
inline constexpr const char* kReasonAgentRate = "agent_rate";
inline constexpr const char* kReasonConcurrentLimit = "concurrent_limit";
inline constexpr const char* kReasonPolicyRate = "policy_rate";
inline constexpr const char* kReasonPolicyHorizon = "policy_horizon";

// A duration in seconds (integer part and remainder summed as doubles).
double Seconds(std::chrono::nanoseconds d);
// rate × d in bytes, truncated.
std::uint64_t BytesAt(std::uint64_t rate, std::chrono::nanoseconds d);
// How long bytes take at rate (10^9 × bytes ÷ rate nanoseconds); zero for a
// zero rate.
std::chrono::nanoseconds DurationOf(std::uint64_t bytes, std::uint64_t rate);

// What is left of the agent bitrate after the observed rate: kUnlimited
// without an agent bitrate, 0 once the observed rate reaches it.
std::uint64_t AgentHeadroom(const EffectiveLimits& limits, std::uint64_t observed);

// The size a transfer's scale tells: the bytes of "exact-bytes" (0
// included); rate × duration of "rate-for-duration" when the duration is
// positive and the product is not 0; nothing otherwise.
std::optional<std::uint64_t> EffectiveSize(const tm::TransferScale& scale);

// The state the policy-bitrate admission of one transfer looks at.
struct AdmissionInput {
  const tm::TransferCharacteristics* characteristics = nullptr;
  EffectiveLimits limits;
  time::TimePoint now;
  // The credit time of the transfer's direction.
  time::TimePoint creditAt;
  // The sum of granted rate × window over the running rate-limited transfers.
  std::uint64_t controlledBytes = 0;
};

// Empty when admitted, else "policy_rate" or "policy_horizon".
std::string AdmissionReason(const AdmissionInput& in);

// True when the admission refuses the transfer for a reason that passing
// time cannot change under the same policy: a rate-limited transfer under a
// zero bitrate or beyond the horizon, a transfer of known size larger than
// the whole window or too slow for the horizon even when nothing is booked,
// one of unknown size under a zero bitrate.
bool NeverAdmitted(const tm::TransferCharacteristics& characteristics, const EffectiveLimits& limits);

// The limits granted to one run (headroom: AgentHeadroom of its direction).
tm::TransferConstraints Grant(const tm::TransferCharacteristics& characteristics, const EffectiveLimits& limits,
                              std::uint64_t headroom);

// The credit time after an activation: later of creditAt and now, plus the
// transfer's size at the policy bitrate, for a limited bitrate and a transfer
// of known positive size that cannot limit its rate; creditAt otherwise.
time::TimePoint ActivationCredit(const tm::TransferCharacteristics& characteristics, const EffectiveLimits& limits,
                                 time::TimePoint creditAt, time::TimePoint now);
// The credit time after a run that moved bytes, for a chunkable transfer of
// unknown size that cannot limit its rate, under a limited positive bitrate.
time::TimePoint AfterRunCredit(const tm::TransferCharacteristics& characteristics, const EffectiveLimits& limits,
                               std::uint64_t moved, time::TimePoint creditAt, time::TimePoint now);
// The time before which a preempted or incomplete run may not start again;
// the zero time when no pacing applies. reported: the bytes-transferred
// figure, granted_max_bytes the run's byte budget (0 when none).
time::TimePoint PacingTime(const tm::TransferCharacteristics& characteristics, const EffectiveLimits& limits,
                           std::uint64_t reported, std::uint64_t granted_max_bytes, time::TimePoint now);

// The figures of one direction in the policy status.
struct TransferPolicyMetrics {
  std::uint64_t ObservedBytesPerSecond = 0;
  std::optional<std::uint64_t> PolicyHeadroomBytesPerSecond;
  std::optional<std::uint64_t> AgentHeadroomBytesPerSecond;
  std::uint64_t CreditCommittedBytes = 0;
  std::string ThrottleReason = "none";  // "agent", "policy" or "none"

  bool operator==(const TransferPolicyMetrics&) const = default;
};

TransferPolicyMetrics Metrics(const EffectiveLimits& limits, std::uint64_t observed, time::TimePoint creditAt,
                              time::TimePoint now);

}  // namespace tarvo::kinds::transfer_manager
