/*
 * Turns the transfer manager's settings object into checked, normalised policies, merges the rules
 * that fit a transfer into one set of limits, and publishes the schema of the same settings. The
 * Spec functions declare the fields, and both the decoding and the published schema draw on those
 * declarations. ReadConfig decodes the top level and hands the policies one by one to ReadPolicy,
 * whose rule declaration leads on to ReadConstraints. The first refusal ends the reading and
 * travels up as text, so the order of the checks decides which message is seen.
 * ComputeEffectiveLimits works on the normalised fields ReadConstraints fills in, while
 * PolicyToJSON writes the fields as given.
 */
#include "internal/components/int/transfer-manager/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/services.h"
#include "corelib/strings/strings.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::transfer_manager {
namespace {

using nlohmann::json;

// A number as the settings write it: integers without a fraction.
std::string NumberText(const json& v) {
  if (v.is_number_integer()) {
    return fmt::format("{}", v.get<std::int64_t>());
  }
  if (v.is_number_unsigned()) {
    return fmt::format("{}", v.get<std::uint64_t>());
  }
  // fmt writes the shortest text that reads back as the same double, so -1.5 appears in a message
  // as "-1.5".
  return fmt::format("{}", v.get<double>());
}

// The type name of a decoded JSON value, as the settings' errors give it.
std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "[]interface {}";
    case json::value_t::object:
      return "map[string]interface {}";
    case json::value_t::string:
      return "string";
    case json::value_t::null:
      return "nil";
    default:
      // nlohmann::json keeps signed, unsigned and floating numbers as separate types; they share
      // this one name.
      return "float64";
  }
}

std::string_view JSONKindName(settings::ValueKind kind) {
  switch (kind) {
    case settings::ValueKind::kBool:
      return "bool";
    case settings::ValueKind::kArray:
      return "array";
    case settings::ValueKind::kObject:
      return "object";
    case settings::ValueKind::kString:
      return "string";
    default:
      return "number";
  }
}

// Null has no name of its own here and would come out as "number", so ReadConfig, ReadPolicy and
// ReadConstraints deal with null before they report a type.
std::string_view JSONKindName(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return JSONKindName(settings::ValueKind::kBool);
    case json::value_t::array:
      return JSONKindName(settings::ValueKind::kArray);
    case json::value_t::object:
      return JSONKindName(settings::ValueKind::kObject);
    case json::value_t::string:
      return JSONKindName(settings::ValueKind::kString);
    default:
      return JSONKindName(settings::ValueKind::kNumber);
  }
}

// Takes the kind as a name, for callers that hold a value or just the kind recorded in a
// settings::Problem. The field is the bare setting name, without the policy or rule around it.
Error TypeError(std::string_view kind, std::string_view field, std::string_view want) {
  return Error(fmt::format("cannot unmarshal {} into field \"{}\" of type {}", kind, field, want));
}

Error TypeError(const json& v, std::string_view field, std::string_view want) {
  return TypeError(JSONKindName(v), field, want);
}

// A double as an unsigned count: truncated, saturated at the largest value.
std::uint64_t Truncate(double v) {
  // Written as a negated comparison so that NaN, which compares false with everything, ends here
  // too. Converting NaN or a value of -1 or below to an unsigned type would be undefined.
  if (!(v > 0)) {
    return 0;
  }
  // The bound is 2^64 and not kUnlimited because a double cannot hold 2^64 - 1 exactly. From this
  // bound on the cast below would be undefined.
  if (v >= 18446744073709551616.0) {  // 2^64
    return kUnlimited;
  }
  return static_cast<std::uint64_t>(v);
}

// The failure of settings read through a declaration: a text setting of
// another type is named with the type found, any other refused value gives
// its reader's own reason. Each declaration below reads one object, so a
// problem's path is the setting's name; every text setting declared below is
// listed here.
Error Refusal(const std::vector<settings::Problem>& problems) {
  // A text setting left out of this list would still be refused, but with its reader's own reason
  // instead of the "cannot unmarshal" message.
  static constexpr std::string_view kTexts[] = {"purgeTTL", "defaultPolicy", "direction",
                                               "bitrateMode", "window", "horizon"};
  // Called only with a refused value among the problems.
  const auto refused = std::find_if(problems.begin(), problems.end(),
                                    [](const settings::Problem& p) { return p.policy == settings::Policy::kRequired; });
  // Takes the first refused problem, so the order of a declaration decides which setting is named
  // when several are wrong.
  if (std::find(std::begin(kTexts), std::end(kTexts), refused->path) != std::end(kTexts)) {
    return TypeError(JSONKindName(refused->given), refused->path, "string");
  }
  // Errors from nested readers pass through here unchanged: "filter" and "constraints" are not in
  // the list, so a wrong direction inside a filter still reads as a problem of "direction".
  return Error(refused->reason);
}

// A setting that may be left out (absent or null: not given) and whose
// unusable value refuses the settings. Nothing is logged while reading: the
// component reports the refusal.
template <class Builder>
Builder Refusing(Builder builder) {
  return std::move(builder.OnMissing(settings::Policy::kSilent).OnInvalid(settings::Policy::kRequired).Unlogged());
}

// A field reader in the form settings::Value takes: it gives the reason as text when it refuses
// the value and nullopt when it has stored it.
std::optional<std::string> ReadConcurrency(const json& v, std::optional<double>& out) {
  if (!v.is_number()) {
    return TypeError(v, "concurrentTransfers", "number").what();
  }
  const double n = v.get<double>();
  // -1 is the one negative number let through; -2 and -0.5 are refused. A fraction such as 2.7
  // passes and is cut to 2 later, in ReadConstraints.
  if (n < 0 && n != -1) {
    return fmt::format("concurrentTransfers must be a non-negative integer or -1 for no limit, got {}", NumberText(v));
  }
  out = n;
  return std::nullopt;
}

// Stores the byte count and not the text, which is why "10MB" is written back by PolicyToJSON as
// 10000000.
std::optional<std::string> ReadQuantity(const json& v, std::optional<std::uint64_t>& out) {
  auto q = ByteQuantityFromJSON(v);
  if (!q) {
    return q.error().what();
  }
  out = *q;
  return std::nullopt;
}

// A rule's constraints as given; ReadConstraints normalises them.
const settings::Spec<TransferPolicyConstraintsConfig>& ConstraintsSpec() {
  using C = TransferPolicyConstraintsConfig;
  // Describes the value in the schema alone; what is accepted is decided by ReadQuantity, which
  // also takes a fraction such as 2.9.
  static const auto quantity = schema::AnyOf({schema::JsonInt(), schema::JsonString()});
  // Built on the first call and shared from then on; the language makes the initialisation of a
  // local static happen once even with several threads. Moving an entry changes which of two wrong
  // constraints is reported.
  static const auto spec =
      settings::Spec<C>(
          // The schema offers -1 (no limit) as the count's default.
          Refusing(settings::Value("concurrentTransfers", &C::ConcurrentTransfers, ReadConcurrency)
                       .Shape(schema::JsonInt().WithDefault(-1))),
          Refusing(settings::Value("bitrate", &C::Bitrate, ReadQuantity).Shape(quantity)),
          Refusing(settings::String("bitrateMode", &C::BitrateMode)),
          // A rule without a window keeps none, so that the other rules' and
          // the built-in window apply; the schema offers the built-in one.
          Refusing(settings::String("window", &C::WindowRaw).SchemaDefault("10s")),
          Refusing(settings::String("horizon", &C::HorizonRaw)),
          Refusing(settings::Value("defaultChunkBytes", &C::DefaultChunkBytes, ReadQuantity).Shape(quantity)))
          .FailWith(Refusal);
  return spec;
}

const settings::Spec<TransferPolicyFilterConfig>& FilterSpec() {
  // The direction is checked to be a text, not to be "up" or "down". Another word is accepted here
  // and then matches no transfer in RuleMatches.
  static const auto spec = settings::Spec<TransferPolicyFilterConfig>(
                               Refusing(settings::String("direction", &TransferPolicyFilterConfig::Direction)))
                               .FailWith(Refusal);
  return spec;
}

// Decodes the nested object with its own declaration and hands the refusal up as plain text, which
// Refusal of the rule then returns as it is.
std::optional<std::string> ReadFilter(const json& v, std::optional<TransferPolicyFilterConfig>& out) {
  if (!v.is_object()) {
    return TypeError(v, "filter", "object").what();
  }
  auto filter = FilterSpec().Decode(v);
  if (auto refused = FilterSpec().Failure(filter.problems); !refused) {
    return refused.error().what();
  }
  // An object without a direction still sets the optional, so "filter": {} is kept as a filter
  // with an empty direction and differs from a missing filter when written back.
  out = std::move(filter.value);
  return std::nullopt;
}

// Reading the constraints inside the rule's own decoding means that their durations are parsed
// before the next rule is looked at.
std::optional<std::string> ReadRuleConstraints(const json& v, TransferPolicyConstraintsConfig& out) {
  auto constraints = ReadConstraints(v);
  if (!constraints) {
    return constraints.error().what();
  }
  // Reached on success alone; a refused object leaves the rule's constraints at their defaults.
  out = std::move(*constraints);
  return std::nullopt;
}

// One rule: its filter first, then its constraints (a missing or null one is
// none).
const settings::Spec<TransferPolicyRuleConfig>& RuleSpec() {
  using R = TransferPolicyRuleConfig;
  // Root() of the two inner declarations places their schemas inside the rule's, so a field added
  // to either appears in the published document as well.
  static const auto spec =
      settings::Spec<R>(Refusing(settings::Value("filter", &R::Filter, ReadFilter).Shape(FilterSpec().Root())),
                        Refusing(settings::Value("constraints", &R::Constraints, ReadRuleConstraints)
                                     .Shape(ConstraintsSpec().Root())))
          .FailWith(Refusal);
  return spec;
}

// The published form of the policies: names of policies, each a map of rule
// names to rules.
schema::JsonObject PoliciesSchema() {
  // The pattern ".*" matches any name, since policy and rule names are free. The rule schema sits
  // two levels deep: policy name, then rule name.
  const auto policy = schema::JsonObject().WithPatternProperty(".*", RuleSpec().Root());
  return schema::JsonObject().WithPatternProperty(".*", policy);
}

// The top level of the settings object. The texts are kept as given (empty
// when absent or null); the policies are read below, each in its own way.
struct TopLevel {
  std::string purgeTTL;
  std::string defaultPolicy;
  // Kept as raw JSON because ReadPolicy needs the rule names for its messages. It stays null when
  // the setting is absent, which ReadConfig takes as no policies.
  json policies;
};

// A text of the wrong type refuses the settings, naming the first one in
// reading order.
const settings::Spec<TopLevel>& TopLevelSpec() {
  // The defaults given here go into the schema and are not filled in on reading. The values that
  // apply are kDefaultPurgeTTL and kDefaultPolicyName, so "5m0s" has to be changed together with
  // the former.
  static const auto spec =
      settings::Spec<TopLevel>(Refusing(settings::String("purgeTTL", &TopLevel::purgeTTL).SchemaDefault("5m0s")),
                               Refusing(settings::String("defaultPolicy", &TopLevel::defaultPolicy)
                                            .SchemaDefault(kDefaultPolicyName)),
                               Refusing(settings::Json("policies", &TopLevel::policies).Shape(PoliciesSchema())))
          .FailWith(Refusal);
  return spec;
}

}  // namespace

// Works from the end of the text to its front: unit letter, multiple, number. " 2 kB " is trimmed
// to "2 kB", loses the B, then the k for a multiplier of 1000, and leaves "2", which gives 2000.
Result<std::uint64_t> ParseByteQuantity(std::string_view text) {
  std::string_view s = strings::Trim(text);
  // Blank text is 0 only at this point. A lone "B" is not blank yet; it becomes empty once its
  // letter is removed and is refused as a syntax error.
  if (s.empty()) {
    return std::uint64_t{0};
  }
  bool bits = false;
  // Case matters for this letter alone: B is bytes and b is bits, while the multiples below accept
  // both cases.
  if (s.back() == 'B') {
    s.remove_suffix(1);
  } else if (s.back() == 'b') {
    s.remove_suffix(1);
    bits = true;
  }
  s = strings::Trim(s);
  double multiplier = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K':
      case 'k':
        multiplier = 1e3;
        break;
      case 'M':
      case 'm':
        multiplier = 1e6;
        break;
      case 'G':
      case 'g':
        multiplier = 1e9;
        break;
      default:
        break;
    }
    // A multiplier other than 1 doubles as the sign that a letter was found and must be removed.
    // In "1GiB" the last letter left is the i, so nothing is removed and "1Gi" fails as a number.
    if (multiplier != 1) {
      s.remove_suffix(1);
      s = strings::Trim(s);
    }
  }
  double number = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // std::from_chars does not accept a leading plus sign, so it is stepped over here.
  if (!s.empty() && *begin == '+') {
    ++begin;
  }
  const auto [stop, ec] = std::from_chars(begin, end, number);
  // The stop != end test refuses trailing characters, and begin == end covers a lone "+".
  // from_chars also reads "nan", which is turned away here. The messages quote the text without
  // its unit letters.
  if (s.empty() || begin == end || ec == std::errc::invalid_argument || stop != end || std::isnan(number)) {
    return Fail("parsing \"{}\": invalid syntax", s);
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail("parsing \"{}\": value out of range", s);
  }
  // The number is reported before the multiple is applied, so "-5MB" gives "got -5".
  if (number < 0) {
    return Fail("byte quantity must be non-negative, got {}", number);
  }
  if (number == 0) {
    return std::uint64_t{0};
  }
  // The multiple is applied before the fraction is dropped, so "1.5K" is 1500 and not 1000. The
  // division for bits follows on the whole number: "8Mb" is 8000000 / 8 = 1000000, and "7b" is 0.
  std::uint64_t value = Truncate(number * multiplier);
  if (bits) {
    value /= 8;
  }
  return value;
}

Result<std::uint64_t> ByteQuantityFromJSON(const json& value) {
  if (value.is_null()) {
    return std::uint64_t{0};
  }
  if (value.is_number()) {
    // Taken without a detour through double, which would round counts above 2^53.
    if (value.is_number_unsigned()) {
      return value.get<std::uint64_t>();
    }
    // Reading the value as double tests the sign of integers and fractions alike; -5 and -0.5 both
    // end here.
    if (value.get<double>() < 0) {
      return Fail("byte quantity must be non-negative, got {}", NumberText(value));
    }
    // A non-negative number can still be stored as signed, for instance when it was built from an
    // int. The sign has been checked, so the cast keeps the value.
    if (value.is_number_integer()) {
      return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return Truncate(value.get<double>());
  }
  if (value.is_string()) {
    return ParseByteQuantity(value.get_ref<const std::string&>());
  }
  return Fail("unsupported byte quantity type {}", TypeName(value));
}

// Fills both halves of the struct: the declaration stores the fields as given, and the code after
// it derives the normalised ones. A config built without this step keeps the normalised defaults,
// whatever its given fields say.
Result<TransferPolicyConstraintsConfig> ReadConstraints(const json& constraints) {
  if (constraints.is_null()) {
    return TransferPolicyConstraintsConfig{};
  }
  if (!constraints.is_object()) {
    return Fail(TypeError(constraints, "constraints", "object"));
  }
  // The types and values first, in the order of the declaration; the
  // durations after them.
  auto given = ConstraintsSpec().Decode(constraints);
  if (auto refused = ConstraintsSpec().Failure(given.problems); !refused) {
    return Fail(refused.error());
  }
  TransferPolicyConstraintsConfig c = std::move(given.value);
  // Both a missing count and -1 leave the field at kUnlimited. A given 0 is a real limit of 0.
  if (c.ConcurrentTransfers && *c.ConcurrentTransfers != -1) {
    c.concurrentTransfers = Truncate(*c.ConcurrentTransfers);
  }
  // Absence means different things for the two quantities: no bitrate is unlimited, while no chunk
  // size is 0, which the merge reads as not given.
  c.bitrate = c.Bitrate.value_or(kUnlimited);
  c.defaultChunkBytes = c.DefaultChunkBytes.value_or(0);
  // A window left out stays at zero, so ComputeEffectiveLimits can tell it from a given one. The
  // raw text is kept for PolicyToJSON.
  if (!c.WindowRaw.empty()) {
    auto d = types::ParseDuration(c.WindowRaw);
    if (!d) {
      return Fail(d.error());
    }
    c.window = *d;
  }
  // Parsed after the window, so a rule with two bad durations reports the window.
  if (!c.HorizonRaw.empty()) {
    auto d = types::ParseDuration(c.HorizonRaw);
    if (!d) {
      return Fail(d.error());
    }
    c.horizon = *d;
  }
  return c;
}

// A null policy gives an empty map, which is a policy without rules and so without limits; it is
// not replaced by the built-in one.
Result<TransferPolicyConfig> ReadPolicy(const json& policy) {
  TransferPolicyConfig rules;
  if (policy.is_null()) {
    return rules;
  }
  if (!policy.is_object()) {
    // The message names the field "policies", not the policy, whereas a rule of the wrong type
    // further down is named by its own key.
    return Fail(TypeError(policy, "policies", "object"));
  }
  // nlohmann::json keeps object keys sorted by default, so rules are read in name order, whatever
  // their order in the text, and the first bad one by name is reported.
  for (const auto& [name, rule] : policy.items()) {
    // A null rule is a rule without constraints; a rule that is not an
    // object is named by its own name.
    if (rule.is_null()) {
      rules[name] = TransferPolicyRuleConfig{};
      continue;
    }
    if (!rule.is_object()) {
      return Fail(TypeError(rule, name, "object"));
    }
    auto r = RuleSpec().Decode(rule);
    if (auto refused = RuleSpec().Failure(r.problems); !refused) {
      return Fail(refused.error());
    }
    rules[name] = std::move(r.value);
  }
  return rules;
}

// Runs in three stages whose order shows in the errors: decoding, the purge time, then the choice
// of the active policy.
Result<Config> ReadConfig(const json& settings) {
  Config cfg;
  // Gathers the decoding in one place so that its failures get the same prefix below.
  auto decode = [&]() -> Status {
    if (settings.is_null()) {
      return Ok();
    }
    if (!settings.is_object()) {
      return Fail(TypeError(settings, "settings", "object"));
    }
    auto top = TopLevelSpec().Decode(settings);
    if (auto refused = TopLevelSpec().Failure(top.problems); !refused) {
      return refused;
    }
    cfg.PurgeTTLRaw = std::move(top.value.purgeTTL);
    cfg.DefaultPolicy = std::move(top.value.defaultPolicy);
    // A null value leaves the map empty, just like an empty object, and the built-in policy steps
    // in further down.
    if (const json& policies = top.value.policies; !policies.is_null()) {
      if (!policies.is_object()) {
        return Fail(TypeError(policies, "policies", "object"));
      }
      for (const auto& [policy_name, policy] : policies.items()) {
        auto rules = ReadPolicy(policy);
        if (!rules) {
          return Fail(rules.error());
        }
        cfg.Policies[policy_name] = std::move(*rules);
      }
    }
    return Ok();
  };
  if (auto decoded = decode(); !decoded) {
    return Fail(decoded.error(), "failed to unmarshal settings");
  }
  // Parsed outside the lambda because it has a prefix of its own. Without a text the field keeps
  // kDefaultPurgeTTL.
  if (!cfg.PurgeTTLRaw.empty()) {
    auto ttl = types::ParseDuration(cfg.PurgeTTLRaw);
    if (!ttl) {
      return Fail(ttl.error(), "failed to parse purge TTL");
    }
    cfg.purgeTTL = *ttl;
  }
  // Has to come before the lookup below, or empty settings would fail for want of a default
  // policy. Settings that name just "fast" get no built-in policy added and are refused unless
  // defaultPolicy is "fast".
  if (cfg.Policies.empty()) {
    cfg.Policies[kDefaultPolicyName] = BuiltInPolicy();
  }
  cfg.activePolicy = cfg.DefaultPolicy.empty() ? kDefaultPolicyName : cfg.DefaultPolicy;
  // Ensures that the activePolicy of a returned config is a key of Policies.
  if (!cfg.Policies.contains(cfg.activePolicy)) {
    return Fail("default policy '{}' does not exist", cfg.activePolicy);
  }
  return cfg;
}

TransferPolicyConfig BuiltInPolicy() {
  // Normalised through the reader, as a given policy is.
  auto policy = ReadPolicy(json{{"all-traffic", {{"constraints", {{"window", "10s"}}}}}});
  // The result is dereferenced without a check, so the literal above must remain one that
  // ReadPolicy accepts.
  return std::move(*policy);
}

json PolicyToJSON(const TransferPolicyConfig& policy) {
  json out = json::object();
  for (const auto& [name, rule] : policy) {
    json r = json::object();
    if (rule.Filter) {
      r["filter"] = {{"direction", rule.Filter->Direction}};
    }
    const auto& c = rule.Constraints;
    json constraints = json::object();
    // Tests the optional and not the normalised count, so a given -1 is written back as -1 and a
    // missing one is left out.
    if (c.ConcurrentTransfers) {
      const double n = *c.ConcurrentTransfers;
      // Whole numbers are written as integers, 3 and not 3.0, and 2.7 stays as given. The bound
      // lies below 2^53, where a double still holds whole numbers exactly and the cast cannot
      // overflow.
      if (std::trunc(n) == n && std::abs(n) < 9e15) {
        constraints["concurrentTransfers"] = static_cast<std::int64_t>(n);
      } else {
        constraints["concurrentTransfers"] = n;
      }
    }
    if (c.Bitrate) {
      constraints["bitrate"] = *c.Bitrate;
    }
    if (!c.BitrateMode.empty()) {
      constraints["bitrateMode"] = c.BitrateMode;
    }
    if (!c.WindowRaw.empty()) {
      constraints["window"] = c.WindowRaw;
    }
    if (!c.HorizonRaw.empty()) {
      constraints["horizon"] = c.HorizonRaw;
    }
    if (c.DefaultChunkBytes) {
      constraints["defaultChunkBytes"] = *c.DefaultChunkBytes;
    }
    // Written even when empty, so a rule without constraints reads back as {"constraints": {}};
    // the filter appears only if one was given.
    r["constraints"] = std::move(constraints);
    out[name] = std::move(r);
  }
  return out;
}

std::vector<std::string> PolicyNames(const Config& config) {
  std::vector<std::string> names;
  names.reserve(config.Policies.size());
  for (const auto& [name, policy] : config.Policies) {
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool RuleMatches(const TransferPolicyRuleConfig& rule, std::string_view direction) {
  if (!rule.Filter || rule.Filter->Direction.empty()) {
    return true;
  }
  // Stays empty for a direction other than the two known ones. The filter's direction is not empty
  // at this point, so such a transfer matches no filtered rule.
  std::string_view mapped;
  if (direction == "upload") {
    mapped = "up";
  } else if (direction == "download") {
    mapped = "down";
  }
  return rule.Filter->Direction == mapped;
}

EffectiveLimits ComputeEffectiveLimits(const TransferPolicyConfig& policy, std::string_view direction) {
  EffectiveLimits limits;
  // Held apart from limits.window, which starts at 10 s. Taking the minimum against that would cut
  // a single rule's 20 s window to 10 s.
  std::optional<std::chrono::nanoseconds> window;
  // The map visits rules in ascending name order; the merge keeps the most
  // restrictive value, so the order does not change the result.
  for (const auto& [name, rule] : policy) {
    if (!RuleMatches(rule, direction)) {
      continue;
    }
    const auto& c = rule.Constraints;
    // kUnlimited is the largest value of the type, so a rule without a count leaves the minimum
    // unchanged.
    limits.concurrentTransfers = std::min(limits.concurrentTransfers, c.concurrentTransfers);
    // The two modes measure different traffic, so their bitrates are merged separately and never
    // compared. The window is shared by both.
    if (c.AgentMode()) {
      limits.agentBitrate = std::min(limits.agentBitrate, c.bitrate);
    } else {
      limits.policyBitrate = std::min(limits.policyBitrate, c.bitrate);
    }
    if (c.window > std::chrono::nanoseconds::zero()) {
      window = window ? std::min(*window, c.window) : c.window;
    }
    if (c.horizon > std::chrono::nanoseconds::zero()) {
      // Zero means that no horizon has been given yet, so it must be replaced and not compared; a
      // plain minimum would stay at zero. The chunk size below is merged in the same way.
      limits.horizon = limits.horizon == std::chrono::nanoseconds::zero() ? c.horizon : std::min(limits.horizon, c.horizon);
    }
    if (c.defaultChunkBytes != 0) {
      limits.defaultChunkBytes =
          limits.defaultChunkBytes == 0 ? c.defaultChunkBytes : std::min(limits.defaultChunkBytes, c.defaultChunkBytes);
    }
    // Set by matching rules alone, since the others were skipped above. A filter with an empty
    // direction does not count.
    if (rule.Filter && !rule.Filter->Direction.empty()) {
      limits.directional = true;
    }
  }
  limits.window = window.value_or(kDefaultWindow);
  return limits;
}

// Comes from the declaration ReadConfig decodes with, so a setting added there is both read and
// published.
std::shared_ptr<const schema::SchemaDocument> SettingsSchema() { return TopLevelSpec().Schema("transfer-manager"); }

}  // namespace tarvo::kinds::transfer_manager
