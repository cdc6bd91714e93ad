// The texts of subscriptions: how a subscription source is taken apart, how a
// sender id is matched, how a subscription to an advertised topic is keyed
// and which delivery settings its query asks for. Every function takes text
// from outside the agent (sources come from the platform) and never fails:
// what it cannot read counts as absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/v2/types/uri.h"

namespace tarvo::kinds::subscription_manager {

// The source split at every "/": "/c/t" gives "", "c", "t".
std::vector<std::string_view> SplitSource(std::string_view source);

// Everything after the first "?", with the pieces after further "?" joined
// with "&"; empty when there is no "?".
std::string QueryText(std::string_view source);

// The first value of the query parameter "depth" read as a decimal integer;
// 0 when absent or not an integer.
std::int64_t SourceDepth(std::string_view source);

// The component of a status key: its first element after one leading "/".
std::string_view KeyComponent(std::string_view key);

// Whether a ledger member answers for the asked sender id: it is the id, or
// its text before its first "::" is the id ("A::x" answers for "A").
bool SenderMatches(std::string_view member, std::string_view asked);

// Shell-style matching of a whole topic path: "*" any run of characters other
// than "/", "?" one character other than "/", "[...]" one character of a
// class ("^" first negates it, "a-z" a range), "\" escapes the next
// character. A malformed pattern matches nothing. Time is linear in the
// topic's length times the pattern's.
bool MatchTopicPattern(std::string_view pattern, std::string_view topic);

// The query of uri reduced to the handled keys that have a non-empty first
// value, each with that value only.
types::QueryMap HandledQuery(const types::TarvoURI& uri, const std::vector<std::string>& handled);

// The key of the group a subscription to an advertised topic joins: the local
// form of uri up to its first "?", then, when HandledQuery is not empty, "?"
// and that query form-encoded (keys sorted). Other query keys, the delivery
// keys among them, do not enter it. A URI without a component has the key
// "/" + its topic.
std::string NormalisedKey(const types::TarvoURI& uri, const std::vector<std::string>& handled);

// What one sender of an advertised topic asked for in its query.
struct DeliverySettings {
  std::chrono::nanoseconds interval{0};   // minimum spacing; 0 = no limit
  bool changesOnly = false;               // only values that differ from the last one forwarded
  bool latch = false;                     // the last value at once on joining a group
  std::chrono::nanoseconds heartbeat{0};  // re-send the last value after this long; 0 = off

  bool operator==(const DeliverySettings&) const = default;
};

// The delivery keys "int", "diff", "latch", "diff.hb" and "latch.hb" of the
// query, with the topic's default and minimum intervals. A duration that
// does not parse, or is negative, counts as 0.
DeliverySettings ReadDeliverySettings(const types::QueryMap& query, std::chrono::nanoseconds default_interval,
                                      std::chrono::nanoseconds min_interval);

}  // namespace tarvo::kinds::subscription_manager

namespace tarvo::kinds::subscription_manager {

// The second element of the source split at "/" (the component of
// "/c/t"), or nothing when the source has no "/".
std::optional<std::string_view> SecondElement(std::string_view source);

}  // namespace tarvo::kinds::subscription_manager
