// A Router for DJI managers' tests: it keeps the event and OSD subscriptions
// and lets the test deliver data to them, on the test's own thread; every
// other operation fails with "not offered by the fake router".
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "internal/dji/messaging/v1/router/router.h"

namespace tarvo::dji::testing {

// Subscribing stores a callback in one of two maps, events_ or osd_, under a key of side, method
// and id; delivering looks up the matching callbacks and runs them before it returns. Each
// subscribe or unsubscribe that is offered also leaves an entry in trace_, so a test can check
// both the present subscriptions and the order in which they came and went. The operations that
// are not offered leave no trace.
class FakeRouter : public router::Router {
 public:
  Result<messages::RawJson> CallService(const Context&, types::ServiceType, const messages::RawJson&) override {
    return Unoffered();
  }
  // Fixed serial numbers, so that a manager which asks for them can go on and a test can expect
  // the same values each time.
  Result<std::string> GetAircraftSn() override { return std::string("AIR1"); }
  Result<std::string> GetDockSn() override { return std::string("DOCK1"); }
  Result<router::StopFunc> MonitorDockProgressUpdate(const Context&, router::MonitorDockProgressUpdateParams) override {
    return Unoffered();
  }
  Status PublishDrc(const Context&, types::DrcType, std::int32_t, const messages::RawJson&) override {
    return Unoffered();
  }
  Status RegisterRequestAnswerer(types::RequestType, messages::RequestCallback) override { return Unoffered(); }
  Status RemoveRequestAnswerer(types::RequestType) override { return Unoffered(); }
  Status SetProperty(const Context&, const messages::PropertySetData&) override { return Unoffered(); }
  Status SubscribeAircraftEvent(types::EventType method, const std::string& id, messages::EventCallback cb) override {
    // The callback's type selects the Add overload, and with it the map: an EventCallback goes to
    // events_, an OsdCallback to osd_.
    return Add(MakeKey(false, method, id), std::move(cb));
  }
  Status SubscribeAircraftOsd(const std::string& id, messages::OsdCallback cb) override {
    // OSD data has no method, so kUnknown fills that part of the key. Subscribing and
    // unsubscribing must both use it, or the erase would not find the entry.
    return Add(MakeKey(false, types::EventType::kUnknown, id), std::move(cb));
  }
  Status SubscribeAircraftState(const std::string&, messages::StateCallback) override { return Unoffered(); }
  Status SubscribeDockEvent(types::EventType method, const std::string& id, messages::EventCallback cb) override {
    return Add(MakeKey(true, method, id), std::move(cb));
  }
  Status SubscribeDockOsd(const std::string& id, messages::OsdCallback cb) override {
    return Add(MakeKey(true, types::EventType::kUnknown, id), std::move(cb));
  }
  Status SubscribeDockState(const std::string&, messages::StateCallback) override { return Unoffered(); }
  Status SubscribeDrc(types::DrcType, const std::string&, messages::DrcCallback) override { return Unoffered(); }
  Status SubscribeStatus(const std::string&, messages::StatusCallback) override { return Unoffered(); }
  Status UnsubscribeAircraftEvent(types::EventType method, const std::string& id) override {
    return RemoveEvent(MakeKey(false, method, id));
  }
  Status UnsubscribeAircraftOsd(const std::string& id) override {
    return RemoveOsd(MakeKey(false, types::EventType::kUnknown, id));
  }
  Status UnsubscribeAircraftState(const std::string&) override { return Unoffered(); }
  Status UnsubscribeDockEvent(types::EventType method, const std::string& id) override {
    return RemoveEvent(MakeKey(true, method, id));
  }
  Status UnsubscribeDockOsd(const std::string& id) override {
    return RemoveOsd(MakeKey(true, types::EventType::kUnknown, id));
  }
  Status UnsubscribeDockState(const std::string&) override { return Unoffered(); }
  Status UnsubscribeDrc(types::DrcType, const std::string&) override { return Unoffered(); }
  Status UnsubscribeStatus(const std::string&) override { return Unoffered(); }

  // Hands the event's data to every subscriber of the side and method;
  // returns how many there were.
  std::size_t DeliverEvent(bool dock, types::EventType method, const std::string& data) {
    // The callbacks are copied under the lock and run after its release, so a callback may itself
    // subscribe or unsubscribe without meeting a mutex its own thread holds. A subscription
    // removed by an earlier callback of the same delivery is still called, and one added meanwhile
    // has to wait for the next delivery.
    std::vector<messages::EventCallback> callbacks;
    {
      const core::MutexLock lock(mu_);
      for (const auto& [key, cb] : events_) {
        // The id is not compared: two subscribers "a" and "b" to the same dock event both get the
        // data, and the count is 2.
        if (key.dock == dock && key.method == method) {
          callbacks.push_back(cb);
        }
      }
    }
    for (const auto& cb : callbacks) {
      cb(data);
    }
    return callbacks.size();
  }
  // Works like DeliverEvent, but matches by side alone. A return of 0 means that nobody was
  // subscribed.
  std::size_t DeliverOsd(bool dock, const nlohmann::json& data = nlohmann::json::object()) {
    std::vector<messages::OsdCallback> callbacks;
    {
      const core::MutexLock lock(mu_);
      for (const auto& [key, cb] : osd_) {
        if (key.dock == dock) {
          callbacks.push_back(cb);
        }
      }
    }
    // One immutable copy of the data is shared by all callbacks, and it stays valid for a
    // subscriber that keeps the pointer after the delivery.
    const auto shared = std::make_shared<const nlohmann::json>(data);
    for (const auto& cb : callbacks) {
      cb(shared);
    }
    return callbacks.size();
  }
  // The subscriptions now, as "dock event 6 <id>" or "aircraft osd <id>".
  std::vector<std::string> Subscriptions() {
    const core::MutexLock lock(mu_);
    std::vector<std::string> out;
    // Events come before OSD entries, and each map lists the aircraft before the dock because
    // false sorts before true. The order of subscribing does not show here; Trace has it.
    for (const auto& [key, cb] : events_) {
      out.push_back(std::string(key.dock ? "dock" : "aircraft") + " event " +
                    std::to_string(static_cast<int>(key.method)) + " " + key.id);
    }
    for (const auto& [key, cb] : osd_) {
      out.push_back(std::string(key.dock ? "dock" : "aircraft") + " osd " + key.id);
    }
    return out;
  }
  // Every subscribe and unsubscribe so far, in order ("+dock event 6", ...).
  std::vector<std::string> Trace() {
    const core::MutexLock lock(mu_);
    return trace_;
  }

 private:
  // The defaulted comparison goes through the fields in the order they are declared and gives
  // std::map its ordering. Two keys are the same subscription when side, method and id are all
  // equal.
  struct Key {
    bool dock;
    types::EventType method;
    std::string id;
    auto operator<=>(const Key&) const = default;
  };
  static Key MakeKey(bool dock, types::EventType method, const std::string& id) { return {dock, method, id}; }
  // Returning the bare unexpected value lets one helper serve overrides with different result
  // types, since it converts to Status and to Result alike.
  static std::unexpected<Error> Unoffered() { return Fail("not offered by the fake router"); }

  // "+dock osd", "-aircraft event 3": appended piece by piece (GCC 12 at
  // -O3 misreads a literal prepended to a temporary string as an overlap).
  static std::string Describe(char sign, const Key& key, bool osd) {
    // The id is left out, so subscriptions to the same event under different ids give equal trace
    // entries.
    std::string out(1, sign);
    out += key.dock ? "dock" : "aircraft";
    if (osd) {
      out += " osd";
    } else {
      out += " event ";
      out += std::to_string(static_cast<int>(key.method));
    }
    return out;
  }
  Status Add(Key key, messages::EventCallback cb) {
    const core::MutexLock lock(mu_);
    trace_.push_back(Describe('+', key, false));
    // A second subscription under the same key replaces the first callback and still succeeds, so
    // the trace can hold two "+" entries for one live subscription.
    events_[std::move(key)] = std::move(cb);
    return Ok();
  }
  Status Add(Key key, messages::OsdCallback cb) {
    const core::MutexLock lock(mu_);
    trace_.push_back(Describe('+', key, true));
    osd_[std::move(key)] = std::move(cb);
    return Ok();
  }
  // Removing a key that was never added also succeeds and is traced, so a "-" entry does not prove
  // that there was a subscription.
  Status RemoveEvent(const Key& key) {
    const core::MutexLock lock(mu_);
    trace_.push_back(Describe('-', key, false));
    events_.erase(key);
    return Ok();
  }
  Status RemoveOsd(const Key& key) {
    const core::MutexLock lock(mu_);
    trace_.push_back(Describe('-', key, true));
    osd_.erase(key);
    return Ok();
  }

  // Guards both maps and the trace, so a change and its trace entry are seen together.
  core::Mutex mu_;
  std::map<Key, messages::EventCallback> events_ TARVO_GUARDED_BY(mu_);
  std::map<Key, messages::OsdCallback> osd_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> trace_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::dji::testing
