// The calls of the enveloped mode's service that wait for replies, by
// transaction id. A decoder offers each reply without waiting: the call of
// its transaction keeps it until it reads it (a device answers a call's
// intermediate results back to back, while the call is still handing the
// previous one to its caller), and a reply for no call, or past a call's
// bound of kept replies, is dropped, so a device never holds up its reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "internal/tcp/envelope.h"

namespace tarvo::tcp {

inline constexpr std::size_t kMaxKeptReplies = 64;

class ReplyHook {
 public:
  explicit ReplyHook(std::string txid) : txid_(std::move(txid)) {}

  const std::string& txid() const { return txid_; }
  // The next reply, in the order offered, waiting for it until the deadline
  // passes or ctx ends; nothing then (the caller tells the two apart by ctx).
  std::optional<ServiceReply> Wait(const Context& ctx, std::chrono::steady_clock::time_point deadline);
  // Keeps the reply for the call; false when it holds kMaxKeptReplies.
  bool Offer(const ServiceReply& reply);

 private:
  const std::string txid_;
  core::Mutex mu_;
  std::condition_variable changed_;
  bool woken_ TARVO_GUARDED_BY(mu_) = false;
  std::deque<ServiceReply> replies_ TARVO_GUARDED_BY(mu_);
};

class ReplyHooks {
 public:
  std::shared_ptr<ReplyHook> Add(std::string txid);
  void Remove(const std::shared_ptr<ReplyHook>& hook);
  // Offers the reply to every call of its transaction id; true when one
  // kept it.
  bool Offer(const ServiceReply& reply);

 private:
  core::SharedMutex mu_;
  std::vector<std::shared_ptr<ReplyHook>> hooks_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::tcp
