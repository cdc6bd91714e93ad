/*
 * Carries call metadata, a map from lower-cased keys to lists of values, inside a Context, with
 * separate outgoing and incoming sides. Writers build a changed copy of the Metadata and attach it
 * to a derived context, so the context passed in keeps what it had. The incoming getters all read
 * through IncomingFirst, which takes a key's first value and can tell a context without metadata
 * from one that merely lacks the key. Keys are lowered both when stored and when looked up, so
 * their case never matters to a caller.
 */
#include "corelib-shared/ctxmeta/ctxmeta.h"

#include <memory>

#include <fmt/format.h>

#include "corelib/strings/strings.h"

namespace tarvo::ctxmeta {

namespace {

// The two sides are two distinct types, so that a context carries each under
// its own key.
struct OutgoingMetadata {
  Metadata md;
};
struct IncomingMetadata {
  Metadata md;
};

std::shared_ptr<const OutgoingMetadata> Outgoing(const Context& ctx) { return ctx.value<OutgoingMetadata>(); }

std::shared_ptr<const IncomingMetadata> Incoming(const Context& ctx) { return ctx.value<IncomingMetadata>(); }

// A readable description of the context for error texts. It names the keys
// only: values such as the caller's token never end up in an error.
std::string Describe(const Context& ctx) {
  auto in = Incoming(ctx);
  if (!in) {
    return "context without incoming metadata";
  }
  std::vector<std::string_view> keys;
  keys.reserve(in->md.size());
  for (const auto& [key, values] : in->md.entries()) {
    keys.push_back(key);
  }
  return fmt::format("context with incoming metadata keys [{}]", fmt::join(keys, " "));
}

// The first value of the incoming key: nothing when the context has no
// incoming metadata (no_metadata is then set) or the key has no value.
std::optional<std::string> IncomingFirst(const Context& ctx, std::string_view key, bool* no_metadata) {
  auto in = Incoming(ctx);
  if (!in) {
    // The flag is only ever raised, so the caller has to start it at false. Callers that treat
    // both kinds of absence alike pass null.
    if (no_metadata != nullptr) {
      *no_metadata = true;
    }
    return std::nullopt;
  }
  return in->md.First(key);
}

Error NoFields() { return Error("context has no fields"); }

}  // namespace

std::string LowerKey(std::string_view key) { return strings::ToLower(key); }

Metadata::Metadata(const Map& entries) {
  for (const auto& [key, values] : entries) {
    // Keys that differ only in case merge: "Key" with [a] and "KEY" with [b] become one "key"
    // holding both values. A key with an empty list is still stored, so Values finds it while
    // First returns nothing.
    auto& into = entries_[LowerKey(key)];
    into.insert(into.end(), values.begin(), values.end());
  }
}

Metadata::Metadata(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [key, value] : pairs) {
    // A repeated key collects its values in the order given: {"k","1"}, {"K","2"} gives "k" the
    // list [1, 2].
    entries_[LowerKey(key)].emplace_back(value);
  }
}

const std::vector<std::string>* Metadata::Values(std::string_view key) const {
  auto it = entries_.find(LowerKey(key));
  // The pointer leads into this object's own map, so it must not be used after the Metadata is
  // gone.
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::string> Metadata::First(std::string_view key) const {
  const auto* values = Values(key);
  if (values == nullptr || values->empty()) {
    return std::nullopt;
  }
  return values->front();
}

Metadata Metadata::With(std::string_view key, std::string value) const {
  Metadata out = *this;
  // Replaces the whole list: [1, 2] with 3 becomes [3], whereas Appended would give [1, 2, 3].
  out.entries_[LowerKey(key)] = {std::move(value)};
  return out;
}

Metadata Metadata::Appended(std::string_view key, std::string value) const {
  Metadata out = *this;
  out.entries_[LowerKey(key)].push_back(std::move(value));
  return out;
}

std::optional<Metadata> FromOutgoingContext(const Context& ctx) {
  auto out = Outgoing(ctx);
  return out ? std::optional<Metadata>(out->md) : std::nullopt;
}

std::optional<Metadata> FromIncomingContext(const Context& ctx) {
  auto in = Incoming(ctx);
  return in ? std::optional<Metadata>(in->md) : std::nullopt;
}

// The given metadata is not merged with what ctx already carries. A caller that wants to keep
// earlier entries copies them first, as AppendToOutgoingContext and SetOutgoing do.
Context NewOutgoingContext(const Context& ctx, Metadata md) {
  return WithValue(ctx, std::make_shared<OutgoingMetadata>(OutgoingMetadata{std::move(md)}));
}

Context NewIncomingContext(const Context& ctx, Metadata md) {
  return WithValue(ctx, std::make_shared<IncomingMetadata>(IncomingMetadata{std::move(md)}));
}

Context AppendToOutgoingContext(const Context& ctx,
                                std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  auto held = Outgoing(ctx);
  Metadata md = held ? held->md : Metadata();
  for (const auto& [key, value] : pairs) {
    // New values go behind those already held, so First still returns the older one: "k" holding
    // 1, appended with 2, reads as 1.
    md = md.Appended(key, std::string(value));
  }
  return NewOutgoingContext(ctx, std::move(md));
}

Result<std::string> GetProjectIDFromIncoming(const Context& ctx) {
  bool no_metadata = false;
  auto value = IncomingFirst(ctx, kProjectIDKey, &no_metadata);
  if (no_metadata) {
    return Fail(NoFields());
  }
  // Only an absent value fails here; an empty string that was sent is returned as a success.
  if (!value) {
    return Fail("no project info found in context for key '{}' (ctx: {})", kProjectIDKey, Describe(ctx));
  }
  return *value;
}

Result<std::string> GetCallsignFromIncoming(const Context& ctx) {
  bool no_metadata = false;
  auto value = IncomingFirst(ctx, kCallsignKey, &no_metadata);
  if (no_metadata) {
    return Fail(NoFields());
  }
  if (!value) {
    return Fail("no callsign found in context for key '{}'", kCallsignKey);
  }
  return *value;
}

std::string GetSubsystemFromIncoming(const Context& ctx) {
  // Absent metadata, an absent key and an empty value all come out as "", so a caller cannot tell
  // them apart.
  return IncomingFirst(ctx, kSubsystemKey, nullptr).value_or("");
}

std::string GetVersionFromIncoming(const Context& ctx) {
  auto value = IncomingFirst(ctx, kVersionKey, nullptr);
  // An empty version counts as unknown too, so the result is never an empty value taken from the
  // metadata.
  if (!value || value->empty()) {
    return std::string(kUnknownVersion);
  }
  return *value;
}

std::string GetTraceIDFromIncoming(const Context& ctx) {
  return IncomingFirst(ctx, kTraceIDKey, nullptr).value_or("");
}

Result<std::string> GetAuthTokenFromIncoming(const Context& ctx) {
  bool no_metadata = false;
  auto value = IncomingFirst(ctx, kAuthorizationKey, &no_metadata);
  if (no_metadata) {
    return Fail(NoFields());
  }
  if (!value) {
    return Fail("no authorization token found in context");
  }
  return *value;
}

// The project is checked first, so its error is the one reported when the callsign is missing as
// well. Subsystem and version cannot fail and fall back to their defaults.
Result<CallerInfo> GetCallerInfoFromIncoming(const Context& ctx) {
  auto project = GetProjectIDFromIncoming(ctx);
  if (!project) {
    return Fail(std::move(project.error()));
  }
  auto callsign = GetCallsignFromIncoming(ctx);
  if (!callsign) {
    return Fail(std::move(callsign.error()));
  }
  return CallerInfo{std::move(*project), std::move(*callsign), GetSubsystemFromIncoming(ctx),
                    GetVersionFromIncoming(ctx)};
}

namespace {

Context SetOutgoing(const Context& ctx, std::string_view key, std::string_view value) {
  auto held = Outgoing(ctx);
  // With keeps the other keys but drops earlier values of this one, so setting "a" and then "b"
  // leaves just "b".
  Metadata md = held ? held->md.With(key, std::string(value)) : Metadata{{key, value}};
  return NewOutgoingContext(ctx, std::move(md));
}

}  // namespace

Context SetProjectIDInOutgoing(const Context& ctx, std::string_view project_id) {
  return SetOutgoing(ctx, kProjectIDKey, project_id);
}

Context SetCallsignInOutgoing(const Context& ctx, std::string_view callsign) {
  return SetOutgoing(ctx, kCallsignKey, callsign);
}

Context SetSubsystemInOutgoing(const Context& ctx, std::string_view subsystem) {
  return SetOutgoing(ctx, kSubsystemKey, subsystem);
}

Context SetVersionInOutgoing(const Context& ctx, std::string_view version) {
  return SetOutgoing(ctx, kVersionKey, version);
}

// Writes to the incoming side, so GetTraceIDFromIncoming on the returned context reads this id
// back; the other incoming keys are kept.
Context SetTraceIDInIncoming(const Context& ctx, std::string_view trace_id) {
  auto in = Incoming(ctx);
  Metadata md = in ? in->md.With(kTraceIDKey, std::string(trace_id)) : Metadata{{kTraceIDKey, trace_id}};
  return NewIncomingContext(ctx, std::move(md));
}

}  // namespace tarvo::ctxmeta
