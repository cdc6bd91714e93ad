// gRPC call metadata carried by a Context, and the robot's identity keys.
//
// A context carries two metadata maps of its own: the outgoing one (what a
// client will send with its calls) and the incoming one (what a server
// received). Both are immutable values; every setter gives a child context
// holding a new map and never changes the context it was given.
//
//   ctx = ctxmeta::SetCallsignInOutgoing(ctx, "spot-1");
//   ...                                   // ctxmeta/grpc.h puts it on a call
//   auto callsign = ctxmeta::GetCallsignFromIncoming(server_ctx);
//
// Keys are case-insensitive: they are lower-cased wherever they enter a map or
// a lookup. The gRPC glue lives in ctxmeta/grpc.h, so that code which only
// reads or writes metadata does not compile against grpcpp.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::ctxmeta {

// The keys by which a robot identifies itself on its calls.
inline constexpr std::string_view kProjectIDKey = "r-p";
inline constexpr std::string_view kCallsignKey = "r-cs";
inline constexpr std::string_view kSubsystemKey = "r-s";
inline constexpr std::string_view kVersionKey = "r-v";
inline constexpr std::string_view kTraceIDKey = "r-tid";
inline constexpr std::string_view kAuthorizationKey = "authorization";

// The version reported for a caller that sent none.
inline constexpr std::string_view kUnknownVersion = "unknown";

// A metadata map: lower-case key to its values, in the order they were added.
// Immutable: the operations that change it give a new map.
class Metadata {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  Metadata() = default;
  // Keys are lower-cased; the values of keys that differ only in letter case
  // are joined, in the map's key order.
  explicit Metadata(const Map& entries);
  // One value per pair, appended in order: {{"r-cs", "a"}, {"x", "y"}}.
  Metadata(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

  const Map& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // The values of the key (in any letter case), or null when it is absent.
  const std::vector<std::string>* Values(std::string_view key) const;
  // The first value of the key; nothing when the key is absent or has no
  // values.
  std::optional<std::string> First(std::string_view key) const;

  // A copy in which the key holds exactly the one value.
  Metadata With(std::string_view key, std::string value) const;
  // A copy in which the value is added after the key's other values.
  Metadata Appended(std::string_view key, std::string value) const;

  bool operator==(const Metadata&) const = default;

 private:
  Map entries_;
};

// The key in lower case (ASCII letters only, as gRPC keys are).
std::string LowerKey(std::string_view key);

// The metadata a context carries for each side; nothing when none was set on
// it or a parent.
std::optional<Metadata> FromOutgoingContext(const Context& ctx);
std::optional<Metadata> FromIncomingContext(const Context& ctx);

// A child of ctx whose metadata of that side is md.
Context NewOutgoingContext(const Context& ctx, Metadata md);
Context NewIncomingContext(const Context& ctx, Metadata md);

// A child of ctx whose outgoing metadata has each value appended to its key
// (a context without outgoing metadata starts from an empty map).
Context AppendToOutgoingContext(const Context& ctx,
                                std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// The calling robot's project id ("r-p"), or an error when it is missing.
Result<std::string> GetProjectIDFromIncoming(const Context& ctx);
// The calling robot's callsign ("r-cs"), or an error when it is missing.
Result<std::string> GetCallsignFromIncoming(const Context& ctx);
// The calling robot's subsystem ("r-s"); empty when missing.
std::string GetSubsystemFromIncoming(const Context& ctx);
// The calling agent's version ("r-v"); "unknown" when missing or empty.
std::string GetVersionFromIncoming(const Context& ctx);
// The call's trace id ("r-tid"); empty when missing.
std::string GetTraceIDFromIncoming(const Context& ctx);
// The caller's token ("authorization") exactly as sent (a scheme word such as
// "Bearer" stays in it), or an error when it is missing.
Result<std::string> GetAuthTokenFromIncoming(const Context& ctx);

struct CallerInfo {
  std::string ProjectID;
  std::string Callsign;
  std::string Subsystem;
  std::string Version;
};
// Project id, callsign, subsystem and version of the caller. The project id is
// read first, then the callsign; the first of their errors is returned as is.
Result<CallerInfo> GetCallerInfoFromIncoming(const Context& ctx);

// Children of ctx whose outgoing metadata holds the key with the single value,
// replacing the key's earlier values; other keys are kept.
Context SetProjectIDInOutgoing(const Context& ctx, std::string_view project_id);
Context SetCallsignInOutgoing(const Context& ctx, std::string_view callsign);
Context SetSubsystemInOutgoing(const Context& ctx, std::string_view subsystem);
Context SetVersionInOutgoing(const Context& ctx, std::string_view version);
// A child of ctx whose incoming metadata holds "r-tid" = trace_id: a server
// marks a call it received for the code it calls.
Context SetTraceIDInIncoming(const Context& ctx, std::string_view trace_id);

}  // namespace tarvo::ctxmeta
