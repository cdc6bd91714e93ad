/*
 * Keeps per-thread flow data in a Context: each setter wraps the context in one more WithValue
 * layer under a private key type, and the matching getter looks that type up. WithFlowRoot has to
 * come first, because GetRoot, and through it ResetContextForThreadSwitch, rebuilds from the
 * stored root and otherwise starts from the background context. A hand-off is two layers compared
 * with each other, a scope and a mark made in it. The cancellation follow is the one piece of
 * mutable state, and its mutex guards it.
 */
#include "internal/flow/types/thread_context.h"

#include <utility>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/tracer/tracer.h"

namespace tarvo::flow::types {
namespace {

// One private type per key.
struct RootKey {
  Context root;
};
struct ParentThreadIDKey {
  std::uint32_t id;
};
struct ThreadIDKey {
  std::uint32_t id;
};
struct RunLoopThreadIDKey {
  std::uint32_t id;
};
struct LoggerKey {
  logging::Logger log;
};
struct HandOffScopeKey {
  std::shared_ptr<void> scope;
};
struct HandOffKey {
  // Compared as an address and not dereferenced, so a mark does not keep its scope alive.
  const void* scope;  // null: no hand-off
  bool waited;
};

// The follow of a caller's cancellation, kept alive by the new context.
struct Follow {
  core::Mutex mu;
  CancelCallback onCaller TARVO_GUARDED_BY(mu);  // cancels the new context when the caller ends
  CancelCallback onSelf TARVO_GUARDED_BY(mu);    // releases onCaller when the new context ends
};

}  // namespace

Context WithFlowRoot(const Context& ctx) { return WithValue(ctx, std::make_shared<RootKey>(RootKey{ctx})); }

Context GetRoot(const Context& ctx) {
  auto root = ctx.value<RootKey>();
  if (root == nullptr) {
    return Context::Background();
  }
  // The stored context predates the key, so the key is added again; without it a second GetRoot on
  // the result would fall back to the background context.
  return WithValue(root->root, root);
}

Context ContextWithThreadInfo(const Context& ctx, std::uint32_t parent_thread_id, std::uint32_t thread_id) {
  return WithValue(WithValue(ctx, std::make_shared<ParentThreadIDKey>(ParentThreadIDKey{parent_thread_id})),
                   std::make_shared<ThreadIDKey>(ThreadIDKey{thread_id}));
}

Result<std::uint32_t> ParentThreadIDFromContext(const Context& ctx) {
  auto v = ctx.value<ParentThreadIDKey>();
  if (v == nullptr) {
    return Fail("context does not have a parentThreadID");
  }
  return v->id;
}

Result<std::uint32_t> ThreadIDFromContext(const Context& ctx) {
  auto v = ctx.value<ThreadIDKey>();
  if (v == nullptr) {
    return Fail("context does not have a threadID");
  }
  return v->id;
}

Result<std::uint32_t> RunLoopThreadIDFromContext(const Context& ctx) {
  auto v = ctx.value<RunLoopThreadIDKey>();
  if (v == nullptr) {
    return Fail("context does not have a runLoopThreadID");
  }
  return v->id;
}

Context ContextWithRunLoopThreadID(const Context& ctx, std::uint32_t id) {
  return WithValue(ctx, std::make_shared<RunLoopThreadIDKey>(RunLoopThreadIDKey{id}));
}

Context ContextWithLogger(const Context& ctx, const logging::Logger& log) {
  return WithValue(ctx, std::make_shared<LoggerKey>(LoggerKey{log}));
}

std::shared_ptr<const logging::Logger> LoggerFromContext(const Context& ctx) {
  auto v = ctx.value<LoggerKey>();
  if (v == nullptr) {
    return nullptr;
  }
  // Points at the logger inside the record but shares ownership of the whole record, so the logger
  // stays valid after ctx is gone.
  return std::shared_ptr<const logging::Logger>(v, &v->log);
}

Context WithHandOffScope(const Context& ctx, std::shared_ptr<void> scope) {
  return WithValue(ctx, std::make_shared<HandOffScopeKey>(HandOffScopeKey{std::move(scope)}));
}

std::shared_ptr<void> HandOffScopeOf(const Context& ctx) {
  auto key = ctx.value<HandOffScopeKey>();
  return key == nullptr ? nullptr : key->scope;
}

Context WithHandOff(const Context& ctx, bool waited) {
  auto scope = ctx.value<HandOffScopeKey>();
  return WithValue(ctx, std::make_shared<HandOffKey>(HandOffKey{scope == nullptr ? nullptr : scope->scope.get(), waited}));
}

std::optional<bool> HandOffOf(const Context& ctx) {
  auto mark = ctx.value<HandOffKey>();
  auto scope = ctx.value<HandOffScopeKey>();
  // A mark counts only in the scope it was made in: made under list A and then wrapped in a scope
  // for list B, the addresses differ and the result is empty. The null test covers marks made
  // without a scope and those cleared by WithoutHandOff.
  if (mark == nullptr || mark->scope == nullptr || scope == nullptr || scope->scope.get() != mark->scope) {
    return std::nullopt;
  }
  return mark->waited;
}

Context WithoutHandOff(const Context& ctx) {
  if (ctx.value<HandOffKey>() == nullptr) {
    return ctx;
  }
  // A layer cannot be taken off a context, so a mark with a null scope hides the earlier one.
  return WithValue(ctx, std::make_shared<HandOffKey>(HandOffKey{nullptr, false}));
}

Context ResetContextForThreadSwitch(const Context& ctx, std::uint32_t parent_thread_id, std::uint32_t thread_id,
                                    bool keep_span, bool follow_cancellation) {
  Context out = ContextWithThreadInfo(GetRoot(ctx), parent_thread_id, thread_id);
  if (follow_cancellation) {
    auto [child, cancel] = WithCancel(out);
    auto follow = std::make_shared<Follow>();
    // The new context holds the follow; the registrations hold only a cancel
    // handle (weak) and a weak reference back, so nothing here keeps the
    // caller or the new context alive.
    out = WithValue(child, follow);
    {
      // The new context has no callback yet, so a caller that ends during this registration
      // cancels it without anything waiting for mu.
      const core::MutexLock lock(follow->mu);
      follow->onCaller = ctx.on_cancel([cancel = cancel] { cancel(); });
    }
    std::weak_ptr<Follow> weak = follow;
    // Registered while mu is free, because the callback locks mu itself.
    auto on_self = out.on_cancel([weak] {
      if (auto f = weak.lock()) {
        CancelCallback released;
        {
          const core::MutexLock lock(f->mu);
          released = std::move(f->onCaller);
        }
        // Destroyed outside the lock; it may be the caller's callback that
        // ended this context, which may release itself on its own thread.
      }
    });
    const core::MutexLock lock(follow->mu);
    follow->onSelf = std::move(on_self);
  }
  if (keep_span) {
    if (auto span = tracer::SpanFromContext(ctx)) {
      out = tracer::ContextWithSpan(out, span);
    }
  }
  return out;
}

}  // namespace tarvo::flow::types
