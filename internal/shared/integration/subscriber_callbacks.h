// The subscriber callbacks a face keeps by name. Each change of a
// subscription is told to every callback, one change at a time and outside
// the table's lock, so that a callback may register or remove callbacks.
#pragma once

#include <map>
#include <string>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/integration/face.h"

namespace tarvo::integration {

class SubscriberCallbacks {
 public:
  // Stores the callback under the name; an empty callback removes the name.
  void Set(const std::string& name, SubscriberCallback callback);
  // Calls each callback stored now with the source and the change.
  void Notify(const std::string& source, bool subscribed);

 private:
  core::Mutex mu_;
  std::map<std::string, SubscriberCallback> callbacks_ TARVO_GUARDED_BY(mu_);
  core::Mutex notify_mu_;
};

}  // namespace tarvo::integration
