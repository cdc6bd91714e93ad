// The host's subscriber callbacks: the DJI managers register callbacks by
// name and hear of every subscribe and unsubscribe of the host's topics, in
// order, on one worker of the host's, so a callback never runs on the
// caller that subscribes. The worker runs only while callbacks are
// registered (from the first change after the first registration until the
// last one is removed).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "internal/dji/shared/component.h"

namespace tarvo::kinds::dji_host {

class SubscriberCallbacks {
 public:
  SubscriberCallbacks() = default;
  ~SubscriberCallbacks();
  SubscriberCallbacks(const SubscriberCallbacks&) = delete;
  SubscriberCallbacks& operator=(const SubscriberCallbacks&) = delete;

  // An empty callback removes the name; removing the last one ends the
  // worker (never call it from a callback).
  void Register(const std::string& name, dji::shared::SubscriberCallback callback);
  // Hands the change to every callback registered when the worker takes it.
  void Notify(const std::string& source, bool subscribed);

 private:
  struct Change {
    std::string source;
    bool subscribed = false;
  };
  void Run(Channel<Change>& changes);
  // Ends the worker after the changes already handed to it.
  void Stop();

  core::Mutex mu_;
  std::map<std::string, dji::shared::SubscriberCallback> callbacks_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<Channel<Change>> changes_ TARVO_GUARDED_BY(mu_);
  std::jthread worker_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::kinds::dji_host
