// The settings of the transfer manager: named policies of rules, the byte
// quantities written in them, the reading and checking of the settings
// document, and the merge of the rules that match a transfer into the limits
// the scheduler applies.
//
// A policy is a map from rule name to rule. A rule may be limited to one
// direction ("up" or "down") and carries constraints: how many transfers may
// run at once, a bitrate and whose traffic it measures (the manager's own
// bookings, or the agent's observed traffic in mode "agent"), the accounting
// window of that bitrate, a completion horizon and a default chunk size. Each
// constraint is kept as given (to be written back) beside its normalised
// value.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"

namespace tarvo::schema {
class SchemaDocument;
}  // namespace tarvo::schema

namespace tarvo::kinds::transfer_manager {

// An unlimited count or bitrate.
inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
// The accounting window when no rule gives one.
inline constexpr std::chrono::nanoseconds kDefaultWindow = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kDefaultPurgeTTL = std::chrono::minutes(5);
inline constexpr const char* kDefaultPolicyName = "default";

// A byte-quantity text: an optional "B" (bytes) or "b" (bits) at the end,
// before it an optional "K", "M" or "G" (decimal multiples, any case), before
// that a decimal number; blanks around each part are ignored and the empty
// text is 0. Bits are divided by 8, the remainder dropped. "10MB" is
// 10000000, "8Mb" 1000000, " 2 kB " 2000.
Result<std::uint64_t> ParseByteQuantity(std::string_view text);
// A byte quantity in JSON: null is 0, a number must not be negative (a
// fraction is truncated), a text is read as above; any other type fails with
// "unsupported byte quantity type <type>".
Result<std::uint64_t> ByteQuantityFromJSON(const nlohmann::json& value);

struct TransferPolicyConstraintsConfig {
  // As given.
  std::optional<double> ConcurrentTransfers;
  std::optional<std::uint64_t> Bitrate;
  std::string BitrateMode;
  std::string WindowRaw;
  std::string HorizonRaw;
  std::optional<std::uint64_t> DefaultChunkBytes;

  // Normalised.
  std::uint64_t concurrentTransfers = kUnlimited;
  std::uint64_t bitrate = kUnlimited;
  std::chrono::nanoseconds window{0};
  std::chrono::nanoseconds horizon{0};
  std::uint64_t defaultChunkBytes = 0;

  // "agent" measures the agent's observed traffic; anything else is the
  // manager's own budget.
  bool AgentMode() const { return BitrateMode == "agent"; }
};

struct TransferPolicyFilterConfig {
  std::string Direction;  // "up", "down" or empty
};

struct TransferPolicyRuleConfig {
  std::optional<TransferPolicyFilterConfig> Filter;
  TransferPolicyConstraintsConfig Constraints;
};

using TransferPolicyConfig = std::map<std::string, TransferPolicyRuleConfig>;

struct Config {
  std::string PurgeTTLRaw;
  // How long finished transfers stay listed; negative: for ever.
  std::chrono::nanoseconds purgeTTL = kDefaultPurgeTTL;
  std::string DefaultPolicy;
  std::string activePolicy = kDefaultPolicyName;
  std::map<std::string, TransferPolicyConfig> Policies;
};

// Reads and checks the settings object (null reads as no settings). Failures
// read "failed to unmarshal settings: <cause>", "failed to parse purge TTL:
// <cause>" or "default policy '<name>' does not exist".
Result<Config> ReadConfig(const nlohmann::json& settings);
// Normalises one rule's constraints from their JSON object; the first
// failure is returned.
Result<TransferPolicyConstraintsConfig> ReadConstraints(const nlohmann::json& constraints);
// Reads one policy (a map of rules), normalising every rule.
Result<TransferPolicyConfig> ReadPolicy(const nlohmann::json& policy);

// The policy used when the settings give none: one rule "all-traffic"
// without a filter whose only constraint is a 10 s window. Built afresh.
TransferPolicyConfig BuiltInPolicy();
// The policy's JSON form: given values only, byte quantities as numbers.
nlohmann::json PolicyToJSON(const TransferPolicyConfig& policy);
// The names of the policies, ascending.
std::vector<std::string> PolicyNames(const Config& config);

// Whether the rule applies to a transfer of the direction ("upload" or
// "download"): a rule without a filter direction applies to all, otherwise
// "up" matches uploads and "down" downloads.
bool RuleMatches(const TransferPolicyRuleConfig& rule, std::string_view direction);

// The most restrictive value of every rule of a policy that matches one
// direction. Unlimited values are kUnlimited.
struct EffectiveLimits {
  std::uint64_t concurrentTransfers = kUnlimited;
  std::uint64_t policyBitrate = kUnlimited;
  std::uint64_t agentBitrate = kUnlimited;
  std::chrono::nanoseconds window = kDefaultWindow;
  std::chrono::nanoseconds horizon{0};
  std::uint64_t defaultChunkBytes = 0;
  // At least one matching rule has a direction filter.
  bool directional = false;
};

EffectiveLimits ComputeEffectiveLimits(const TransferPolicyConfig& policy, std::string_view direction);

// The settings' schema document, id "transfer-manager".
std::shared_ptr<const schema::SchemaDocument> SettingsSchema();

}  // namespace tarvo::kinds::transfer_manager
