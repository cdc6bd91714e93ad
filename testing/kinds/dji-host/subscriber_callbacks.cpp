#include "testing/kinds/dji-host/subscriber_callbacks.h"

#include <vector>

namespace tarvo::kinds::dji_host {

SubscriberCallbacks::~SubscriberCallbacks() {
  changes_.close();
  std::jthread worker;
  {
    const core::MutexLock lock(mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) {
    worker.join();
  }
}

void SubscriberCallbacks::Register(const std::string& name, dji::shared::SubscriberCallback callback) {
  const core::MutexLock lock(mu_);
  if (callback) {
    callbacks_[name] = std::move(callback);
  } else {
    callbacks_.erase(name);
  }
}

void SubscriberCallbacks::Notify(const std::string& source, bool subscribed) {
  {
    const core::MutexLock lock(mu_);
    if (!worker_.joinable()) {
      worker_ = std::jthread([this] { Run(); });
    }
  }
  (void)changes_.send(Change{source, subscribed});
}

void SubscriberCallbacks::Run() {
  while (auto change = changes_.receive(Context::Background())) {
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
