// A router without a dock, for the DJI layer's tests and benchmarks: it
// records every subscription and removal in order, keeps the dock OSD
// callbacks and the request answerers for the caller to run, and answers
// the calls to the dock with a failure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/mutex.h"
#include "internal/dji/messaging/v1/router/router.h"

namespace tarvo::dji::testing {

// One mutex guards the recorded calls, callbacks and answerers, so tasks may use the router while
// a test reads them. The two serial numbers are read without it, so a test changes them only while
// no other task asks for them.
class StubRouter final : public router::Router {
 public:
  // The serial numbers the router knows (none: not discovered yet).
  std::optional<std::string> dock_sn = "DOCK1";
  std::optional<std::string> aircraft_sn = "AIR1";

  // "subscribe dock osd <id>", "unsubscribe aircraft state <id>", ...
  std::vector<std::string> Calls() {
    const core::MutexLock lock(mu_);
    return calls_;
  }
  // The dock OSD callbacks registered so far, in order.
  std::vector<messages::OsdCallback> DockOsd() {
    // Hands out a copy, so the caller runs the callbacks without mu_ held and a callback may
    // itself call the router, whose recording takes mu_.
    const core::MutexLock lock(mu_);
    return dock_osd_;
  }
  // The answerer of a request method, or an empty one.
  messages::RequestCallback Answerer(types::RequestType method) {
    const core::MutexLock lock(mu_);
    // Looks up with find rather than operator[], which would add an empty entry that
    // RegisterRequestAnswerer then takes for an existing answerer.
    auto it = answerers_.find(method);
    return it == answerers_.end() ? nullptr : it->second;
  }

  // Fails without recording anything, so an attempt to reach the dock does not show up in Calls.
  Result<messages::RawJson> CallService(const Context&, types::ServiceType, const messages::RawJson&) override {
    return Fail("no dock here");
  }
  Result<std::string> GetAircraftSn() override {
    if (!aircraft_sn) {
      return Fail("aircraft is not discovered yet");
    }
    return *aircraft_sn;
  }
  Result<std::string> GetDockSn() override {
    if (!dock_sn) {
      return Fail("dock is not discovered yet");
    }
    return *dock_sn;
  }
  Result<router::StopFunc> MonitorDockProgressUpdate(const Context&, router::MonitorDockProgressUpdateParams) override {
    return Fail("no dock here");
  }
  Status PublishDrc(const Context&, types::DrcType, std::int32_t, const messages::RawJson&) override {
    return Fail("no dock here");
  }
  Status RegisterRequestAnswerer(types::RequestType method, messages::RequestCallback cb) override {
    const core::MutexLock lock(mu_);
    // The first answerer of a method stays and a second is refused until RemoveRequestAnswerer
    // frees the method. Neither call is recorded in Calls.
    if (answerers_.contains(method)) {
      return Fail("a request callback already exists for this method");
    }
    answerers_[method] = std::move(cb);
    return Ok();
  }
  Status RemoveRequestAnswerer(types::RequestType method) override {
    const core::MutexLock lock(mu_);
    // Removing a method that has no answerer changes nothing and still returns Ok.
    answerers_.erase(method);
    return Ok();
  }
  Status SetProperty(const Context&, const messages::PropertySetData&) override { return Fail("no dock here"); }
  // The event type and the callback are dropped: subscribing two types under the id "x" records
  // "subscribe aircraft event x" twice.
  Status SubscribeAircraftEvent(types::EventType, const std::string& id, messages::EventCallback) override {
    return Record("subscribe aircraft event " + id);
  }
  Status SubscribeAircraftOsd(const std::string& id, messages::OsdCallback) override {
    return Record("subscribe aircraft osd " + id);
  }
  Status SubscribeAircraftState(const std::string& id, messages::StateCallback) override {
    return Record("subscribe aircraft state " + id);
  }
  Status SubscribeDockEvent(types::EventType, const std::string& id, messages::EventCallback) override {
    return Record("subscribe dock event " + id);
  }
  Status SubscribeDockOsd(const std::string& id, messages::OsdCallback cb) override {
    {
      // This lock must end before Record, which takes mu_ itself. Storing the callback first means
      // that once Calls shows the subscription, DockOsd already holds its callback.
      const core::MutexLock lock(mu_);
      dock_osd_.push_back(std::move(cb));
    }
    return Record("subscribe dock osd " + id);
  }
  Status SubscribeDockState(const std::string& id, messages::StateCallback) override {
    return Record("subscribe dock state " + id);
  }
  Status SubscribeDrc(types::DrcType, const std::string& id, messages::DrcCallback) override {
    return Record("subscribe drc " + id);
  }
  Status SubscribeStatus(const std::string& id, messages::StatusCallback) override {
    return Record("subscribe status " + id);
  }
  Status UnsubscribeAircraftEvent(types::EventType, const std::string& id) override {
    return Record("unsubscribe aircraft event " + id);
  }
  Status UnsubscribeAircraftOsd(const std::string& id) override { return Record("unsubscribe aircraft osd " + id); }
  Status UnsubscribeAircraftState(const std::string& id) override {
    return Record("unsubscribe aircraft state " + id);
  }
  Status UnsubscribeDockEvent(types::EventType, const std::string& id) override {
    return Record("unsubscribe dock event " + id);
  }
  // Leaves the callback in dock_osd_, so positions there stay fixed: after subscribing "a" and "b"
  // and unsubscribing "a", DockOsd still gives two callbacks, with that of "b" at index 1.
  Status UnsubscribeDockOsd(const std::string& id) override { return Record("unsubscribe dock osd " + id); }
  Status UnsubscribeDockState(const std::string& id) override { return Record("unsubscribe dock state " + id); }
  Status UnsubscribeDrc(types::DrcType, const std::string& id) override { return Record("unsubscribe drc " + id); }
  Status UnsubscribeStatus(const std::string& id) override { return Record("unsubscribe status " + id); }

 private:
  // Called without mu_ held. It checks nothing, so a repeated id or the removal of an id never
  // subscribed is recorded too and returns Ok.
  Status Record(std::string call) {
    const core::MutexLock lock(mu_);
    calls_.push_back(std::move(call));
    return Ok();
  }

  core::Mutex mu_;
  std::vector<std::string> calls_ TARVO_GUARDED_BY(mu_);
  std::vector<messages::OsdCallback> dock_osd_ TARVO_GUARDED_BY(mu_);
  std::map<types::RequestType, messages::RequestCallback> answerers_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::dji::testing
