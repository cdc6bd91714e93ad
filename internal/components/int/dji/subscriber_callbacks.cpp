#include "internal/components/int/dji/subscriber_callbacks.h"

#include <utility>
#include <vector>

#include "corelib/core/context.h"

namespace tarvo::kinds::dji {

SubscriberCallbacks::~SubscriberCallbacks() { Stop(); }

void SubscriberCallbacks::SetLogger(logging::Logger log) {
  const core::MutexLock lock(mu_);
  log_ = std::move(log);
}

void SubscriberCallbacks::Stop() {
  std::jthread worker;
  std::shared_ptr<Channel<Change>> changes;
  {
    const core::MutexLock lock(mu_);
    worker = std::move(worker_);
    changes = std::move(changes_);
  }
  if (changes) {
    changes->close();
  }
  if (worker.joinable()) {
    worker.join();
  }
}

void SubscriberCallbacks::Register(const std::string& key, ::tarvo::dji::shared::SubscriberCallback callback) {
  bool idle = false;
  {
    const core::MutexLock lock(mu_);
    if (callback) {
      callbacks_[key] = std::move(callback);
      log_.trace("registered subscriber callback", {{"callback", key}});
    } else {
      callbacks_.erase(key);
      log_.trace("unregistered subscriber callback", {{"callback", key}});
    }
    idle = callbacks_.empty();
  }
  // Without callbacks the worker has nothing to do.
  if (idle) {
    Stop();
  }
}

void SubscriberCallbacks::Clear() {
  {
    const core::MutexLock lock(mu_);
    callbacks_.clear();
  }
  Stop();
}

void SubscriberCallbacks::Notify(const std::string& source, bool subscribed) {
  std::shared_ptr<Channel<Change>> changes;
  {
    const core::MutexLock lock(mu_);
    if (callbacks_.empty()) {
      return;
    }
    if (!worker_.joinable()) {
      changes_ = std::make_shared<Channel<Change>>();
      worker_ = std::jthread([this, changes = changes_] { Run(*changes); });
    }
    changes = changes_;
  }
  (void)changes->send(Change{source, subscribed});
}

void SubscriberCallbacks::Run(Channel<Change>& changes) {
  while (auto change = changes.receive(Context::Background())) {
    std::vector<std::pair<std::string, ::tarvo::dji::shared::SubscriberCallback>> callbacks;
    logging::Logger log;
    {
      const core::MutexLock lock(mu_);
      log = log_;
      for (const auto& [key, cb] : callbacks_) {
        callbacks.emplace_back(key, cb);
      }
    }
    for (const auto& [key, cb] : callbacks) {
      log.trace("firing subscriber callback", {{"callback", key}});
      cb(change->source, change->subscribed);
    }
  }
}

}  // namespace tarvo::kinds::dji
