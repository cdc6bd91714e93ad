// The waiting calls of the enveloped service and the hand-off of replies.
#include "internal/tcp/hooks.h"

#include <algorithm>
#include <utility>

namespace tarvo::tcp {

std::optional<ServiceReply> ReplyHook::Wait(const Context& ctx, std::chrono::steady_clock::time_point deadline) {
  // Registered before the lock is taken: on an ended context the callback
  // runs at once, and it takes the lock itself so that a wake-up never
  // falls between the check and the wait.
  const CancelCallback on_end = ctx.on_cancel([this] {
    const core::MutexLock wake(mu_);
    woken_ = true;
    changed_.notify_all();
  });
  core::UniqueLock lock(mu_);
  lock.WaitUntil(changed_, deadline, [&]() TARVO_REQUIRES(mu_) { return !replies_.empty() || woken_ || ctx.done(); });
  woken_ = false;
  if (replies_.empty()) return std::nullopt;
  ServiceReply reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

bool ReplyHook::Offer(const ServiceReply& reply) {
  const core::MutexLock lock(mu_);
  if (replies_.size() >= kMaxKeptReplies) return false;
  replies_.push_back(reply);
  changed_.notify_all();
  return true;
}

std::shared_ptr<ReplyHook> ReplyHooks::Add(std::string txid) {
  auto hook = std::make_shared<ReplyHook>(std::move(txid));
  const core::WriterLock lock(mu_);
  hooks_.push_back(hook);
  return hook;
}

void ReplyHooks::Remove(const std::shared_ptr<ReplyHook>& hook) {
  const core::WriterLock lock(mu_);
  hooks_.erase(std::remove(hooks_.begin(), hooks_.end(), hook), hooks_.end());
}

bool ReplyHooks::Offer(const ServiceReply& reply) {
  const core::ReaderLock lock(mu_);
  bool taken = false;
  for (const auto& hook : hooks_) {
    if (hook->txid() == reply.txid && hook->Offer(reply)) taken = true;
  }
  return taken;
}

}  // namespace tarvo::tcp
