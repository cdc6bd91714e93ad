// The calls of the enveloped mode's service that wait for replies, by
// transaction id. A decoder offers each reply without waiting: a call that
// waits at that moment takes it, and a reply that no waiting call takes is
// dropped, so a device that answers calls nobody waits for never holds up
// its reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "internal/tcp/envelope.h"

namespace tarvo::tcp {

class ReplyHook {
 public:
  explicit ReplyHook(std::string txid) : txid_(std::move(txid)) {}

  const std::string& txid() const { return txid_; }
  // Waits for the next reply until the deadline passes or ctx ends; nothing
  // then (the caller tells the two apart by ctx). Only replies offered while
  // it waits are taken.
  std::optional<ServiceReply> Wait(const Context& ctx, std::chrono::steady_clock::time_point deadline);
  // Hands the reply to the call if it is waiting and holds none yet.
  bool Offer(const ServiceReply& reply);

 private:
  const std::string txid_;
  core::Mutex mu_;
  std::condition_variable changed_;
  bool waiting_ TARVO_GUARDED_BY(mu_) = false;
  bool woken_ TARVO_GUARDED_BY(mu_) = false;
  std::optional<ServiceReply> reply_ TARVO_GUARDED_BY(mu_);
};

class ReplyHooks {
 public:
  std::shared_ptr<ReplyHook> Add(std::string txid);
  void Remove(const std::shared_ptr<ReplyHook>& hook);
  // Offers the reply to every call of its transaction id; true when one
  // took it.
  bool Offer(const ServiceReply& reply);

 private:
  core::SharedMutex mu_;
  std::vector<std::shared_ptr<ReplyHook>> hooks_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::tcp
