// What the native nodes share: firing their own-scope callables ("$done",
// "$error", "$tick", ...) that the flow registered as children of the node,
// the contexts of new flow threads, and the helpers of the call nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/types/interfaces.h"
#include "internal/flow/types/value.h"

namespace tarvo::flow::providers::native::nodes {

// The URI builder of the call's dependency registry, or of the flow's root;
// null when neither has one.
std::shared_ptr<tarvo::types::TarvoURIBuilder> BuilderOf(const Context& ctx);

// The node's own callable of that name, or the loader's lookup error.
Result<std::shared_ptr<types::CallableSymbol>> Own(DefaultNativeEntrypointDefinition& d, const SymbolPtr& node,
                                                   const std::string& name);

// Logs that a node's own callable failed ("error calling symbol" at error
// level, with the error and the fields given) and gives back the error to
// pass on, marked as logged; its text is unchanged. A failure that a node
// further down the same call logged already is not logged again: a cycle of
// nodes passes its failure up through every level, each holding the chain of
// errors below it, and a line at each level would make the log grow with the
// square of the depth.
Error CallFailed(const logging::Logger& log, const Error& error, logging::Fields fields);

// Calls the node's own callable with ctx and no arguments. A missing one is
// skipped (Ok, nothing logged); a failing one is logged as "error calling
// symbol" with "native-entry" and "entrypoint" (CallFailed), and its error
// returned.
Status FireIfPresent(DefaultNativeEntrypointDefinition& d, const logging::Logger& log, const SymbolPtr& node,
                     const Context& ctx, const std::string& name, std::string_view entry);

// FireIfPresent as the node's last act (its "$done" after a delay or a
// notification): the call is a hand-off (types::WithHandOff), so a runtime
// may run what it starts once the node has returned instead of inside it.
// waited: the node waited for time before it hands on.
Status HandOnIfPresent(DefaultNativeEntrypointDefinition& d, const logging::Logger& log, const SymbolPtr& node,
                       const Context& ctx, const std::string& name, std::string_view entry, bool waited);

// The same, but a missing callable gives the loader's lookup error, unlogged.
Status Fire(DefaultNativeEntrypointDefinition& d, const logging::Logger& log, const SymbolPtr& node,
            const Context& ctx, const std::string& name, std::string_view entry);

// Calls the node's own callable and gives its value (the while loop's
// "$input"); the lookup's or the call's error unchanged.
Result<types::Value> Ask(DefaultNativeEntrypointDefinition& d, const SymbolPtr& node, const Context& ctx,
                         const std::string& name);

// The context of a new flow thread started from the thread `parent` of
// ctx: a fresh id from the loader, the flow's root, ctx's span, and no
// cancellation of ctx.
Context NewThread(FlowLoader& ld, const Context& ctx, std::uint32_t parent);

// The JSON text of a flow value for a request or control payload: a string
// is a JSON string; the encoder's error unchanged.
Result<std::string> PayloadJSON(const types::Value& payload);

// A dictionary for log lines: "map[k:v k:v]", keys in order.
std::string MapText(const types::StringMap& m);

// A fresh transaction id: 32 lower-case hexadecimal characters.
Result<std::string> NewTransactionID();

}  // namespace tarvo::flow::providers::native::nodes
