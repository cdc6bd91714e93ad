/*
 * Queues subscription changes on a channel that one lazily started thread drains into the
 * registered callbacks. One mutex guards the map, the channel and the thread handle, and it is
 * released before a join, a send or a callback.
 */
#include "testing/kinds/dji-host/subscriber_callbacks.h"

#include <vector>

namespace tarvo::kinds::dji_host {

SubscriberCallbacks::~SubscriberCallbacks() { Stop(); }

void SubscriberCallbacks::Stop() {
  // Moved out under the lock but finished outside it: Run takes mu_ for each change, so joining
  // while holding it could deadlock. The emptied members let a later Notify start a new worker.
  std::jthread worker;
  std::shared_ptr<Channel<Change>> changes;
  {
    const core::MutexLock lock(mu_);
    worker = std::move(worker_);
    changes = std::move(changes_);
  }
  if (changes) {
    // Closing comes before the join, since Run leaves its loop only when receive yields nothing.
    changes->close();
  }
  if (worker.joinable()) {
    worker.join();
  }
}

void SubscriberCallbacks::Register(const std::string& name, dji::shared::SubscriberCallback callback) {
  bool idle = false;
  {
    const core::MutexLock lock(mu_);
    if (callback) {
      callbacks_[name] = std::move(callback);
    } else {
      callbacks_.erase(name);
    }
    idle = callbacks_.empty();
  }
  // Without callbacks the worker has nothing to do.
  if (idle) {
    Stop();
  }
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
      // The thread holds its own pointer to the channel, so Run's reference stays valid after Stop
      // has emptied changes_.
      worker_ = std::jthread([this, changes = changes_] { Run(*changes); });
    }
    changes = changes_;
  }
  (void)changes->send(Change{source, subscribed});
}

void SubscriberCallbacks::Run(Channel<Change>& changes) {
  while (auto change = changes.receive(Context::Background())) {
    // Callbacks run from a copy, without mu_ held; a name registered or removed meanwhile counts
    // from the next change on.
    std::vector<dji::shared::SubscriberCallback> callbacks;
    {
      const core::MutexLock lock(mu_);
      for (const auto& [name, cb] : callbacks_) {
        callbacks.push_back(cb);
      }
    }
    for (const auto& cb : callbacks) {
      cb(change->source, change->subscribed);
    }
  }
}

}  // namespace tarvo::kinds::dji_host
