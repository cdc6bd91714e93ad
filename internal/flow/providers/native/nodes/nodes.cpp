/*
 * Looks up and calls the callables that a flow registered under a node, and builds contexts, log
 * texts and ids for the nodes. Fire, FireIfPresent and HandOnIfPresent end in one helper, which
 * finds the callable through Own, calls it and hands a failure to CallFailed to be logged and
 * marked. Ask uses the same lookup but returns failures without logging or marking them. No state
 * is kept here; the loader is the caller's.
 */
#include "internal/flow/providers/native/nodes/nodes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agentkit/dependency/dependency.h"
#include "corelib/randomid/randomid.h"
#include "internal/flow/types/json.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::providers::native::nodes {

Result<std::shared_ptr<types::CallableSymbol>> Own(DefaultNativeEntrypointDefinition& d, const SymbolPtr& node,
                                                   const std::string& name) {
  if (d.Ld == nullptr) {
    return Fail("no flow loader");
  }
  return d.Ld->LookupCallable(node, {name});
}

namespace {

// The mark of a failure already logged as "error calling symbol".
constexpr ErrorKind kLoggedCallFailure("call failure logged");

}  // namespace

Error CallFailed(const logging::Logger& log, const Error& error, logging::Fields fields) {
  if (error.is(kLoggedCallFailure)) {
    return error;
  }
  log.with(fields).error("error calling symbol", {{"error", error}});
  // The mark goes on the outermost error only where that has no kind of its
  // own, which callers may look at (a bare cancellation, say): such a
  // failure is logged at every level it passes unwrapped, as before.
  if (error.kind() != nullptr) {
    return error;
  }
  // Message and cause are carried over, so the caller sees the same error with the mark as its
  // kind. There are two forms because the cause may be null and is dereferenced here.
  return error.cause() != nullptr ? Error(kLoggedCallFailure, error.message(), *error.cause())
                                  : Error(kLoggedCallFailure, error.message());
}

namespace {

// The required flag decides only what a failed lookup means. Without it every lookup error counts
// as a missing callable, the one for a definition without a loader too, and the result is Ok. A
// failed call is an error either way.
Status fire(DefaultNativeEntrypointDefinition& d, const logging::Logger& log, const SymbolPtr& node,
            const Context& ctx, const std::string& name, std::string_view entry, bool required) {
  auto own = Own(d, node, name);
  if (!own) {
    return required ? Status(Fail(own.error())) : Ok();
  }
  if (auto r = (*own)->Call(ctx, {}); !r) {
    return Fail(CallFailed(log, r.error(), {{"native-entry", entry}, {"entrypoint", name}}));
  }
  return Ok();
}

}  // namespace

Status FireIfPresent(DefaultNativeEntrypointDefinition& d, const logging::Logger& log, const SymbolPtr& node,
                     const Context& ctx, const std::string& name, std::string_view entry) {
  return fire(d, log, node, ctx, name, entry, false);
}

Status HandOnIfPresent(DefaultNativeEntrypointDefinition& d, const logging::Logger& log, const SymbolPtr& node,
                       const Context& ctx, const std::string& name, std::string_view entry, bool waited) {
  return fire(d, log, node, types::WithHandOff(ctx, waited), name, entry, false);
}

Status Fire(DefaultNativeEntrypointDefinition& d, const logging::Logger& log, const SymbolPtr& node,
            const Context& ctx, const std::string& name, std::string_view entry) {
  return fire(d, log, node, ctx, name, entry, true);
}

Result<types::Value> Ask(DefaultNativeEntrypointDefinition& d, const SymbolPtr& node, const Context& ctx,
                         const std::string& name) {
  auto own = Own(d, node, name);
  if (!own) {
    return Fail(own.error());
  }
  return (*own)->Call(ctx, {});
}

Context NewThread(FlowLoader& ld, const Context& ctx, std::uint32_t parent) {
  return types::ResetContextForThreadSwitch(ctx, parent, ld.GetNextThreadID(), true, false);
}

Result<std::string> PayloadJSON(const types::Value& payload) { return types::ToJSONText(payload); }

// For the entries a=1 and b=2 the text is "map[a:1 b:2]", for an empty map "map[]". Nothing is
// quoted, so a value with a space in it can look like two entries.
std::string MapText(const types::StringMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) {
      out += ' ';
    }
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

Result<std::string> NewTransactionID() { return randomid::GenerateRandomID(); }

std::shared_ptr<tarvo::types::TarvoURIBuilder> BuilderOf(const Context& ctx) {
  for (const Context& c : {ctx, types::GetRoot(ctx)}) {
    // A registry without a builder does not end the search: the flow's root is asked next.
    if (auto registry = dependency::FromContext(c)) {
      if (auto builder = dependency::GetFromRegistry<tarvo::types::TarvoURIBuilder>(*registry)) {
        return builder;
      }
    }
  }
  return nullptr;
}

}  // namespace tarvo::flow::providers::native::nodes
