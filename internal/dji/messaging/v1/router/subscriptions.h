// The router subscriptions one owner holds, taken back with one call:
//
//   router::Subscriptions subs(router_);
//   (void)subs.DockOsd(id, onOsd);
//   (void)subs.AircraftOsd(id, onOsd);
//   ...
//   subs.UnsubscribeAll();   // aircraft osd, then dock osd
//
// Only what the router took is taken back, the latest first; the router's
// answers to the unsubscriptions are not the owner's concern (each one it
// took it holds until then). Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/dji/messaging/v1/router/router.h"

namespace tarvo::dji::router {

class Subscriptions {
 public:
  explicit Subscriptions(std::shared_ptr<Router> router) : router_(std::move(router)) {}
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  Status DockOsd(const std::string& id, messages::OsdCallback cb) {
    return keep(router_->SubscribeDockOsd(id, std::move(cb)), [r = router_, id] { return r->UnsubscribeDockOsd(id); });
  }
  Status AircraftOsd(const std::string& id, messages::OsdCallback cb) {
    return keep(router_->SubscribeAircraftOsd(id, std::move(cb)),
                [r = router_, id] { return r->UnsubscribeAircraftOsd(id); });
  }
  Status DockState(const std::string& id, messages::StateCallback cb) {
    return keep(router_->SubscribeDockState(id, std::move(cb)),
                [r = router_, id] { return r->UnsubscribeDockState(id); });
  }
  Status AircraftState(const std::string& id, messages::StateCallback cb) {
    return keep(router_->SubscribeAircraftState(id, std::move(cb)),
                [r = router_, id] { return r->UnsubscribeAircraftState(id); });
  }
  Status DockEvent(types::EventType method, const std::string& id, messages::EventCallback cb) {
    return keep(router_->SubscribeDockEvent(method, id, std::move(cb)),
                [r = router_, method, id] { return r->UnsubscribeDockEvent(method, id); });
  }
  Status AircraftEvent(types::EventType method, const std::string& id, messages::EventCallback cb) {
    return keep(router_->SubscribeAircraftEvent(method, id, std::move(cb)),
                [r = router_, method, id] { return r->UnsubscribeAircraftEvent(method, id); });
  }

  // Unsubscribes everything subscribed here, the latest first.
  void UnsubscribeAll() {
    std::vector<std::function<Status()>> undo;
    {
      const core::MutexLock lock(mu_);
      undo.swap(undo_);
    }
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      (void)(*it)();
    }
  }

 private:
  Status keep(Status subscribed, std::function<Status()> undo) {
    if (subscribed) {
      const core::MutexLock lock(mu_);
      undo_.push_back(std::move(undo));
    }
    return subscribed;
  }

  const std::shared_ptr<Router> router_;
  core::Mutex mu_;
  std::vector<std::function<Status()>> undo_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::dji::router
