#include "internal/shared/integration/subscriber_callbacks.h"

#include <utility>

namespace tarvo::integration {

void SubscriberCallbacks::Set(const std::string& name, SubscriberCallback callback) {
  const core::MutexLock lock(mu_);
  if (callback) {
    callbacks_[name] = std::move(callback);
  } else {
    callbacks_.erase(name);
  }
}

void SubscriberCallbacks::Notify(const std::string& source, bool subscribed) {
  const core::MutexLock order(notify_mu_);
  std::map<std::string, SubscriberCallback> callbacks;
  {
    const core::MutexLock lock(mu_);
    callbacks = callbacks_;
  }
  for (const auto& [name, callback] : callbacks) {
    callback(source, subscribed);
  }
}

}  // namespace tarvo::integration
