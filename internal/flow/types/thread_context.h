// Flow threads in cancellation contexts.
//
// A flow "thread" is a task of a flow instance, known by a 32-bit id and the
// id of the thread that started it, both carried in its context. Every flow
// context also carries the flow's root context, stored by the flow instance
// before any flow code runs (WithFlowRoot). The keys are private types of
// this library, so no other code can collide with them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::flow::types {

// ctx, carrying itself as the flow root.
Context WithFlowRoot(const Context& ctx);
// A context derived from the root that ctx carries, which carries that root
// again (and nothing else of ctx: no thread ids, spans or loggers). A context
// without a root gives the background context with no root.
Context GetRoot(const Context& ctx);

Context ContextWithThreadInfo(const Context& ctx, std::uint32_t parent_thread_id, std::uint32_t thread_id);
// Fail with "context does not have a parentThreadID", "... a threadID" and
// "... a runLoopThreadID" when the id is absent.
Result<std::uint32_t> ParentThreadIDFromContext(const Context& ctx);
Result<std::uint32_t> ThreadIDFromContext(const Context& ctx);
Result<std::uint32_t> RunLoopThreadIDFromContext(const Context& ctx);
Context ContextWithRunLoopThreadID(const Context& ctx, std::uint32_t id);

// The per-thread logger a provider keeps in a flow context.
Context ContextWithLogger(const Context& ctx, const logging::Logger& log);
std::shared_ptr<const logging::Logger> LoggerFromContext(const Context& ctx);

// Hand-offs. A node whose last act is to fire its next output (a delay's
// "$done") makes that call with WithHandOff. A runtime that runs blocking
// calls on a work list of its own (the visual-script provider) sets that
// list as ctx's hand-off scope (WithHandOffScope) around each blocking call;
// a hand-off made in that scope may then run after the node has returned,
// from the list, rather than inside the node, so a chain or a loop of such
// nodes keeps the thread's stack flat. `waited` tells that the node waited
// (for time or an event) before it handed on.
Context WithHandOffScope(const Context& ctx, std::shared_ptr<void> scope);
// The innermost hand-off scope of ctx, or null.
std::shared_ptr<void> HandOffScopeOf(const Context& ctx);
Context WithHandOff(const Context& ctx, bool waited);
// When ctx carries a hand-off made in ctx's own innermost scope: whether
// the node waited. Nothing for a context without one, or whose hand-off
// was made in another scope.
std::optional<bool> HandOffOf(const Context& ctx);
// ctx without its hand-off mark (for the call that the hand-off makes).
Context WithoutHandOff(const Context& ctx);

// A context for code that continues on another flow thread: the root with
// the two ids, forgetting every other value and cancellation of ctx. With
// keep_span it carries ctx's current span; with follow_cancellation it also
// ends when ctx ends. That follow is one registration on ctx (no thread),
// released as soon as the new context ends or is no longer held, so a
// long-lived caller does not collect registrations.
Context ResetContextForThreadSwitch(const Context& ctx, std::uint32_t parent_thread_id, std::uint32_t thread_id,
                                    bool keep_span, bool follow_cancellation);

}  // namespace tarvo::flow::types
