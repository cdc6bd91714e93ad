// The component's subscriber callbacks: the DJI managers register callbacks
// by key and hear of every accepted subscribe and unsubscribe of the
// component's topics, in order, on one worker of the component's, so a
// callback never runs on the caller that subscribes and no change costs a
// thread of its own. The worker runs only while callbacks are registered
// (from the first change after the first registration until the last one is
// removed or Clear); Clear waits for a callback that is still running.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "internal/dji/shared/component.h"

namespace tarvo::kinds::dji {

class SubscriberCallbacks {
 public:
  SubscriberCallbacks() = default;
  ~SubscriberCallbacks();
  SubscriberCallbacks(const SubscriberCallbacks&) = delete;
  SubscriberCallbacks& operator=(const SubscriberCallbacks&) = delete;

  // Where "registered", "unregistered" and "firing subscriber callback" go.
  void SetLogger(logging::Logger log);
  // Stores the callback under the key, replacing an earlier one; an empty
  // callback removes the key, and removing the last one ends the worker
  // (never call it with an empty callback from a callback).
  void Register(const std::string& key, ::tarvo::dji::shared::SubscriberCallback callback);
  // Hands the change to every callback registered when the worker takes it.
  void Notify(const std::string& source, bool subscribed);
  // Drops every callback and waits for the worker to end.
  void Clear();

 private:
  struct Change {
    std::string source;
    bool subscribed = false;
  };
  void Run(Channel<Change>& changes);
  // Ends the worker after the changes already handed to it.
  void Stop();

  core::Mutex mu_;
  logging::Logger log_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, ::tarvo::dji::shared::SubscriberCallback> callbacks_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<Channel<Change>> changes_ TARVO_GUARDED_BY(mu_);
  std::jthread worker_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::kinds::dji
