/*
 * Plays a dock on an MQTT 5 broker: it answers service calls and property sets, and publishes
 * reports, events and requests when a test asks. The library's network thread records each
 * incoming message, applies a service's effect to the model and queues the answer; one worker
 * thread then publishes the answers. Messages in both directions take numbers from one counter, so
 * their order can be compared. Scripts change or suppress single answers, and a test reads back
 * the model and both message logs. Start returns once the broker has acknowledged the
 * subscriptions.
 */
#include "testing/dji/dock_double.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/timer.h"
#include "corelib/randomid/randomid.h"
#include "testing/support/scripted_double.h"

namespace tarvo::dji::testing {

using nlohmann::json;

// Parses without exceptions and turns malformed text into null, so callers need just one check,
// such as is_object(), for bad payloads.
nlohmann::json Received::Json() const {
  json j = json::parse(Payload, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

// For example, ("in_progress", 40, 0) gives
// {"result":0,"output":{"status":"in_progress","progress":{"percent":40}}}.
json ProgressData(const std::string& status, int percent, int result) {
  return {{"result", result}, {"output", {{"status", status}, {"progress", {{"percent", percent}}}}}};
}

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string NewId() {
  auto id = randomid::NewUUID();
  // Falls back to a fixed, well-formed id when none can be generated, so callers have no error to
  // handle; such ids are then all alike.
  return id ? *id : std::string("00000000-0000-4000-8000-000000000000");
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  // The size check must come first: the subtraction is unsigned and would wrap for a suffix longer
  // than the text.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::once_flag g_lib_init;

}  // namespace

// State shared by three kinds of thread: the test's, the library's network thread and the worker.
// The methods that touch guarded fields lock mu or timers_mu themselves, so they must be called
// without that lock held.
struct DockDouble::Impl {
  DockDoubleOptions options;
  mosquitto* mosq = nullptr;

  // Per service method.
  tarvo::testing::ScriptedAnswers<std::string, ServiceScript> scripts;
  // Recorded under mu, with its number: a test that has seen a message
  // published after it finds it here.
  tarvo::testing::RequestLog<Received> received;

  mutable core::Mutex mu;
  std::condition_variable cv;
  std::vector<Received> published TARVO_GUARDED_BY(mu);
  // Shared by published and received messages: a command published as 7 and its reply received as
  // 8 show which came first.
  std::uint64_t seq TARVO_GUARDED_BY(mu) = 0;
  std::map<std::string, int> property_results TARVO_GUARDED_BY(mu);
  // How the answer to a property set departs from the usual one: an empty name keeps the
  // property's own, and none suppresses the answer altogether.
  struct PropertyReply {
    std::string name;
    bool none = false;
  };
  std::map<std::string, PropertyReply> property_replies TARVO_GUARDED_BY(mu);
  DockModel model TARVO_GUARDED_BY(mu);
  bool ready TARVO_GUARDED_BY(mu) = false;
  // Stays -1 until a subscription has been requested, so no acknowledgement can match it before
  // then.
  int subscribe_mid TARVO_GUARDED_BY(mu) = -1;

  // Answers run on one worker, in order; delayed ones come from timers.
  Channel<std::function<void()>> jobs;
  core::Mutex timers_mu;
  // Holds each timer past the Later call that made it, up to the destructor.
  std::vector<std::unique_ptr<Timer>> timers TARVO_GUARDED_BY(timers_mu);
  std::jthread worker;

  // Records the message, releases mu and then hands it to the library. The record stays even if
  // the library refuses the message, so the log lists attempts.
  Status Publish(const std::string& topic, const std::string& payload) {
    {
      // Numbered before it leaves, so that whatever answers it comes later.
      const core::MutexLock lock(mu);
      published.push_back({topic, payload, ++seq});
    }
    const int rc = mosquitto_publish_v5(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), 1, false, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      return Fail("dock double publish on {}: {}", topic, mosquitto_strerror(rc));
    }
    return Ok();
  }

  // The tid comes from the caller, who may need to return it; the bid is new on each call. The
  // gateway is the dock's serial number even for messages on the aircraft's topics.
  json Header(const std::string& tid) const {
    return {{"tid", tid}, {"bid", NewId()}, {"timestamp", NowMs()}, {"gateway", options.DockSn}};
  }

  std::string Thing(const std::string& sn, const std::string& kind) const {
    return "thing/product/" + sn + "/" + kind;
  }

  // Mirrors a successful call in the model, from which the next PublishOsd() reports it. Methods
  // not listed here leave the model as it is.
  void ApplyDefault(const std::string& method, const json& data) {
    const core::MutexLock lock(mu);
    if (method == "cover_open") {
      model.CoverState = 1;
    } else if (method == "cover_close" || method == "cover_force_close") {
      model.CoverState = 0;
    } else if (method == "debug_mode_open") {
      model.ModeCode = 2;
    } else if (method == "debug_mode_close") {
      model.ModeCode = 0;
    } else if (method == "drone_open") {
      model.SubDeviceOnline = 1;
    } else if (method == "drone_close") {
      model.SubDeviceOnline = 0;
    } else if (method == "battery_store_mode_switch") {
      // The asked mode; without one the other of the two.
      const json action = data.is_object() ? data.value("action", json()) : json();
      // Any other action, or none, toggles: mode 1 becomes 2, and 2 becomes 1.
      if (action == 1 || action == 2) {
        model.BatteryStoreMode = action.get<int>();
      } else {
        model.BatteryStoreMode = model.BatteryStoreMode == 1 ? 2 : 1;
      }
    }
  }

  // Without a delay the job joins the queue at once, in call order. With one it joins when the
  // timer fires, so an answer delayed by 200 ms can be overtaken by later calls. Either way the
  // worker runs it.
  void Later(std::chrono::milliseconds delay, std::function<void()> job) {
    if (delay <= std::chrono::milliseconds::zero()) {
      jobs.send(std::move(job));
      return;
    }
    auto timer = std::make_unique<Timer>();
    timer->reset(delay, [this, job = std::move(job)]() mutable { jobs.try_send(std::move(job)); });
    const core::MutexLock lock(timers_mu);
    timers.push_back(std::move(timer));
  }

  // Runs on the network thread. The model change and OnCall happen here, before the reply is
  // queued, so whoever sees the reply also finds the model changed. An unscripted method gets a
  // default ServiceScript.
  void AnswerService(const json& msg) {
    const std::string method = msg.value("method", "");
    const ServiceScript script = scripts.Take(method).value_or(ServiceScript{});
    // A scripted error leaves the model untouched and skips OnCall, though the reply and any
    // progress events still go out.
    if (script.Result == 0) {
      ApplyDefault(method, msg.value("data", json()));
      if (script.OnCall) {
        script.OnCall(msg.value("data", json()));
      }
    }
    // The call has taken effect by now; what is dropped is the reply, AfterReply and the progress
    // events.
    if (script.NoReply) {
      return;
    }
    json data = {{"result", script.Result}};
    if (!script.Output.is_null()) {
      data["output"] = script.Output;
    }
    // The tid and bid are those of the call, so the caller can match the reply to it.
    json reply = {{"tid", msg.value("tid", "")},
                  {"bid", msg.value("bid", "")},
                  {"timestamp", NowMs()},
                  {"gateway", options.DockSn},
                  {"method", method},
                  {"data", data}};
    const std::string text = reply.dump();
    const std::string topic = Thing(options.DockSn, "services_reply");
    Later(script.Delay, [this, topic, text, script, method, request = msg.value("data", json())] {
      (void)Publish(topic, text);
      // The same text goes out again, with the same tid, bid and timestamp: a true duplicate, not
      // a second answer.
      if (script.Twice) {
        (void)Publish(topic, text);
      }
      // Runs on the worker between the reply and the progress events, so a slow callback holds
      // back every answer queued behind it.
      if (script.AfterReply) {
        script.AfterReply(request);
      }
      for (const json& event : script.ProgressEvents) {
        // Each event has a tid and bid of its own, not those of the call; with no EventMethod it
        // carries the service's method name.
        json e = Header(NewId());
        e["need_reply"] = 1;
        e["method"] = script.EventMethod.empty() ? method : script.EventMethod;
        e["data"] = event;
        (void)Publish(Thing(options.DockSn, "events"), e.dump());
      }
    });
  }

  // Handles one property per message, the first key. This json type sorts its keys, so of
  // "silent_mode" and "height_limit" it would take "height_limit". An empty or non-object data
  // gets no answer.
  void AnswerPropertySet(const json& msg) {
    const json data = msg.value("data", json::object());
    if (!data.is_object() || data.empty()) {
      return;
    }
    const std::string name = data.begin().key();
    int result = 0;
    std::string reply_name = name;
    {
      const core::MutexLock lock(mu);
      if (auto it = property_replies.find(name); it != property_replies.end()) {
        if (it->second.none) {
          return;
        }
        if (!it->second.name.empty()) {
          reply_name = it->second.name;
        }
      }
      if (auto it = property_results.find(name); it != property_results.end()) {
        result = it->second;
      }
      // This is the one property kept in the model, and just for an accepted integer; other
      // properties are answered without being stored.
      if (result == 0 && name == "silent_mode" && data.begin()->is_number_integer()) {
        model.SilentMode = data.begin()->get<int>();
      }
    }
    // The reply nests the path down to {"result"}.
    std::function<json(const json&)> nest = [&](const json& v) -> json {
      // Goes down while there is a single key. For data {"a":{"b":5}} the value {"b":5} gives
      // {"b":{"result":0}}, so the reply holds {"a":{"b":{"result":0}}}. A scalar, or an object
      // with several keys, ends the path.
      if (v.is_object() && v.size() == 1) {
        return json{{v.begin().key(), nest(*v.begin())}};
      }
      return json{{"result", result}};
    };
    json reply = Header(msg.value("tid", ""));
    reply["bid"] = msg.value("bid", "");
    reply["data"] = json{{reply_name, nest(*data.begin())}};
    const std::string text = reply.dump();
    // Uses the same queue as the service replies, so undelayed answers leave in the order in which
    // their requests came.
    jobs.send([this, text] { (void)Publish(Thing(options.DockSn, "property/set_reply"), text); });
  }

  void OnMessage(const mosquitto_message* m) {
    Received r{m->topic == nullptr ? "" : m->topic,
               m->payloadlen > 0 ? std::string(static_cast<const char*>(m->payload),
                                               static_cast<std::size_t>(m->payloadlen))
                                 : std::string()};
    {
      const core::MutexLock lock(mu);
      r.Seq = ++seq;
      received.Record(r);
    }
    // Anything that is not a JSON object has been recorded by now and gets no answer.
    const json msg = r.Json();
    if (!msg.is_object()) {
      return;
    }
    // Messages on the other subscribed topics, such as "events_reply" or "drc/down", are recorded
    // for the test and not answered.
    if (r.Topic == Thing(options.DockSn, "services")) {
      AnswerService(msg);
    } else if (r.Topic == Thing(options.DockSn, "property/set")) {
      AnswerPropertySet(msg);
    }
  }
};

namespace {

void OnMessageTrampoline(mosquitto*, void* obj, const mosquitto_message* m, const mosquitto_property*) {
  static_cast<DockDouble::Impl*>(obj)->OnMessage(m);
}

void OnSubscribeTrampoline(mosquitto*, void* obj, int mid, int, const int*, const mosquitto_property*) {
  auto* impl = static_cast<DockDouble::Impl*>(obj);
  {
    const core::MutexLock lock(impl->mu);
    if (mid == impl->subscribe_mid) {
      impl->ready = true;
    }
  }
  impl->cv.notify_all();
}

// Subscribing here rather than in Start covers reconnects as well: the session is clean, so the
// broker forgets the subscriptions with the connection.
void OnConnectTrampoline(mosquitto* mosq, void* obj, int rc, int, const mosquitto_property*) {
  auto* impl = static_cast<DockDouble::Impl*>(obj);
  // A refused connection leaves ready false, and Start then gives up after its 10 s.
  if (rc != 0) {
    return;
  }
  const std::string& d = impl->options.DockSn;
  const std::string& a = impl->options.AircraftSn;
  std::vector<std::string> topics = {"thing/product/" + d + "/services",    "thing/product/" + d + "/property/set",
                                     "thing/product/" + d + "/drc/down",    "thing/product/" + d + "/events_reply",
                                     "thing/product/" + a + "/events_reply", "thing/product/" + d + "/requests_reply",
                                     "sys/product/" + d + "/status_reply"};
  // The library wants plain char pointers. They point into topics, which must not grow or change
  // until the call below is done.
  std::vector<char*> names;
  for (auto& t : topics) {
    names.push_back(t.data());
  }
  int mid = 0;
  const core::MutexLock lock(impl->mu);
  // All seven topics go in one request with one id, so a single acknowledgement is enough to set
  // ready.
  mosquitto_subscribe_multiple(mosq, &mid, static_cast<int>(names.size()), names.data(), 1, 0, nullptr);
  impl->subscribe_mid = mid;
}

}  // namespace

Result<std::unique_ptr<DockDouble>> DockDouble::Start(DockDoubleOptions options) {
  std::call_once(g_lib_init, [] { mosquitto_lib_init(); });
  std::unique_ptr<DockDouble> d(new DockDouble());
  d->impl_ = std::make_unique<Impl>();
  Impl& impl = *d->impl_;
  // Set before connecting, since the connect callback reads the serial numbers on the network
  // thread.
  impl.options = std::move(options);
  impl.mosq = mosquitto_new(impl.options.ClientId.c_str(), true, &impl);
  if (impl.mosq == nullptr) {
    return Fail("mosquitto_new failed");
  }
  // The protocol version has to be chosen before the connection is made.
  mosquitto_int_option(impl.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(impl.mosq, MOSQ_OPT_TCP_NODELAY, 1);  // no wait for the peer's delayed ack
  if (!impl.options.User.empty()) {
    mosquitto_username_pw_set(impl.mosq, impl.options.User.c_str(), impl.options.Password.c_str());
  }
  mosquitto_connect_v5_callback_set(impl.mosq, &OnConnectTrampoline);
  mosquitto_subscribe_v5_callback_set(impl.mosq, &OnSubscribeTrampoline);
  mosquitto_message_v5_callback_set(impl.mosq, &OnMessageTrampoline);
  // Waits on the queue until it is closed. It captures Impl by reference, so the destructor must
  // join it before Impl goes.
  impl.worker = std::jthread([&impl] {
    while (auto job = impl.jobs.receive()) {
      (*job)();
    }
  });
  int rc = mosquitto_connect_bind_v5(impl.mosq, "127.0.0.1", impl.options.Port, 20, nullptr, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    return Fail("dock double connect: {}", mosquitto_strerror(rc));
  }
  rc = mosquitto_loop_start(impl.mosq);
  if (rc != MOSQ_ERR_SUCCESS) {
    return Fail("dock double loop: {}", mosquitto_strerror(rc));
  }
  // Declared after d, so on a timeout the lock is released before d's destructor stops the network
  // thread, whose callbacks take mu.
  core::UniqueLock lock(impl.mu);
  if (!lock.WaitFor(impl.cv, std::chrono::seconds(10), [&]() TARVO_REQUIRES(impl.mu) { return impl.ready; })) {
    return Fail("dock double did not subscribe within 10 s");
  }
  return d;
}

// Also cleans up after a Start that failed halfway, hence the checks for a null client and an
// unstarted worker. The client is destroyed last, because a job still running on the worker
// publishes through it.
DockDouble::~DockDouble() {
  if (!impl_) {
    return;
  }
  {
    const core::MutexLock lock(impl_->timers_mu);
    impl_->timers.clear();
  }
  if (impl_->mosq != nullptr) {
    mosquitto_disconnect(impl_->mosq);
    mosquitto_loop_stop(impl_->mosq, true);
  }
  impl_->jobs.close();
  if (impl_->worker.joinable()) {
    impl_->worker.join();
  }
  if (impl_->mosq != nullptr) {
    mosquitto_destroy(impl_->mosq);
  }
}

const DockDoubleOptions& DockDouble::options() const { return impl_->options; }

void DockDouble::Script(const std::string& method, ServiceScript script) {
  const core::MutexLock lock(impl_->mu);
  impl_->scripts.Always(method, std::move(script));
}

// A non-zero result for "silent_mode" also keeps the model from changing.
void DockDouble::ScriptPropertyResult(const std::string& name, int result) {
  const core::MutexLock lock(impl_->mu);
  impl_->property_results[name] = result;
}

// With no_reply set, reply_name has no effect, and neither has a scripted result.
void DockDouble::ScriptPropertyReply(const std::string& name, std::string reply_name, bool no_reply) {
  const core::MutexLock lock(impl_->mu);
  impl_->property_replies[name] = {std::move(reply_name), no_reply};
}

json FullDockOsd() {
  // Unlike Received::Json, this parse throws on malformed text, so a slip in the literal shows at
  // the first call.
  return json::parse(R"({
    "activation_time": 1700000000, "first_power_on": 1690000000000,
    "drone_in_dock": 1,
    "sub_device": {"device_sn": "AIR1", "device_model_key": "0-91-1", "device_online_status": 0,
                   "device_paired": 1},
    "drone_battery_maintenance_info": {"maintenance_state": 0, "maintenance_time_left": 0, "heat_state": 0,
      "batteries": [{"index": 0, "capacity_percent": 88, "voltage": 25100, "temperature": 24.5}]},
    "cover_state": 0, "putter_state": 0, "supplement_light_state": 0,
    "drone_charge_state": {"state": 1, "capacity_percent": 88},
    "battery_store_mode": 1, "alarm_state": 0, "emergency_stop_state": 0,
    "electric_supply_voltage": 220, "working_voltage": 24800, "working_current": 1200,
    "backup_battery": {"switch": 1, "voltage": 26100, "temperature": 23.5},
    "network_state": {"type": 2, "quality": 2, "rate": 1024},
    "media_file_detail": {"remain_upload": 0},
    "storage": {"total": 64000000, "used": 1200000},
    "air_conditioner": {"air_conditioner_state": 0, "switch_time": 0},
    "position_state": {"is_calibration": 1, "is_fixed": 2, "quality": 5, "gps_number": 18, "rtk_number": 30},
    "latitude": 22.5431, "longitude": 113.9542, "height": 31.2,
    "mode_code": 0, "silent_mode": 0
  })");
}

json FullAircraftOsd() {
  return json::parse(R"({
    "battery": {"capacity_percent": 86, "remain_flight_time": 1500, "return_home_power": 20, "landing_power": 10,
      "batteries": [{"index": 0, "capacity_percent": 86, "voltage": 25000, "temperature": 26.5,
                     "high_voltage_storage_days": 1, "loop_times": 42, "firmware_version": "01.00.0300",
                     "sn": "BATTERY1", "type": 0, "sub_type": 0}]},
    "payloads": [{"sn": "PAYLOAD1", "payload_index": "81-0-0", "control_source": "A"}],
    "storage": {"total": 32000000, "used": 4000000},
    "latitude": 22.5432, "longitude": 113.9543, "height": 80.5
  })");
}

Status DockDouble::PublishOsd() {
  // Works on a copy, because Publish takes mu itself.
  const DockModel m = Model();
  json data = m.DockOsd;
  // Replaces whole top-level keys: a "cover_state" of 0 in DockOsd goes out as 1 once the cover
  // has been opened.
  data.update(json{{"mode_code", m.ModeCode},
                   {"cover_state", m.CoverState},
                   {"silent_mode", m.SilentMode},
                   {"battery_store_mode", m.BatteryStoreMode},
                   {"drone_in_dock", m.DroneInDock}});
  // Set key by key, since update() would replace the whole "sub_device" object and lose its other
  // keys, such as "device_paired".
  data["sub_device"]["device_sn"] = impl_->options.AircraftSn;
  data["sub_device"]["device_online_status"] = m.SubDeviceOnline;
  return PublishOsd(data);
}

Status DockDouble::PublishAircraftOsd() { return PublishAircraftOsd(Model().AircraftOsd); }

// Sends data as given, with none of the model's values laid over it.
Status DockDouble::PublishOsd(const json& data) {
  json msg = impl_->Header(NewId());
  msg["data"] = data;
  return impl_->Publish(impl_->Thing(impl_->options.DockSn, "osd"), msg.dump());
}

Status DockDouble::PublishAircraftOsd(const json& data) {
  json msg = impl_->Header(NewId());
  msg["data"] = data;
  return impl_->Publish(impl_->Thing(impl_->options.AircraftSn, "osd"), msg.dump());
}

Status DockDouble::PublishState(const json& data) {
  json msg = impl_->Header(NewId());
  msg["data"] = data;
  return impl_->Publish(impl_->Thing(impl_->options.DockSn, "state"), msg.dump());
}

// Returns the tid of the event, by which a test can pick out the message that answers it.
Result<std::string> DockDouble::PublishEvent(const std::string& method, const json& data, int need_reply,
                                             bool aircraft) {
  const std::string tid = NewId();
  json msg = impl_->Header(tid);
  msg["need_reply"] = need_reply;
  msg["method"] = method;
  msg["data"] = data;
  const std::string& sn = aircraft ? impl_->options.AircraftSn : impl_->options.DockSn;
  if (auto s = impl_->Publish(impl_->Thing(sn, "events"), msg.dump()); !s) {
    return Fail(std::move(s.error()));
  }
  return tid;
}

Result<std::string> DockDouble::PublishRequest(const std::string& method, const json& data) {
  const std::string tid = NewId();
  json msg = impl_->Header(tid);
  msg["method"] = method;
  msg["data"] = data;
  if (auto s = impl_->Publish(impl_->Thing(impl_->options.DockSn, "requests"), msg.dump()); !s) {
    return Fail(std::move(s.error()));
  }
  return tid;
}

Result<std::string> DockDouble::PublishStatus(const json& data) {
  // Built by hand below, as this topic starts with "sys/product/" and not with the prefix that
  // Thing gives.
  const std::string tid = NewId();
  json msg = impl_->Header(tid);
  msg["method"] = "update_topo";
  msg["data"] = data;
  if (auto s = impl_->Publish("sys/product/" + impl_->options.DockSn + "/status", msg.dump()); !s) {
    return Fail(std::move(s.error()));
  }
  return tid;
}

// These messages carry no tid, bid, timestamp or gateway. The seq is the caller's and has nothing
// to do with the counter that numbers the logs.
Status DockDouble::PublishDrcUp(const std::string& method, int seq, const json& data) {
  json msg = {{"method", method}, {"data", data}, {"seq", seq}};
  return impl_->Publish(impl_->Thing(impl_->options.DockSn, "drc/up"), msg.dump());
}

// The bytes go out unchecked, which allows malformed payloads; they are still numbered and logged
// like the rest.
Status DockDouble::PublishRaw(const std::string& topic, const std::string& bytes) {
  return impl_->Publish(topic, bytes);
}

// Looks through everything received so far, oldest first, so a message that came before the call
// counts, and the same call made twice finds the same message. To get a later one, let accept
// compare Seq. Returns nullopt when the time runs out.
std::optional<Received> DockDouble::WaitFor(const std::string& suffix,
                                            const std::function<bool(const Received&)>& accept,
                                            std::chrono::milliseconds within) {
  std::optional<Received> found;
  impl_->received.Wait(
      [&](const std::vector<Received>& all) {
        for (const Received& r : all) {
          if (EndsWith(r.Topic, suffix) && (!accept || accept(r))) {
            found = r;
            return true;
          }
        }
        return false;
      },
      within);
  return found;
}

std::vector<Received> DockDouble::AllReceived() const { return impl_->received.All(); }

std::vector<Received> DockDouble::AllPublished() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->published;
}

std::size_t DockDouble::CountReceived(const std::string& suffix) const {
  // The suffix "/events_reply" counts the replies on both the dock's and the aircraft's topic.
  return impl_->received.Count([&](const Received& r) { return EndsWith(r.Topic, suffix); });
}

DockModel DockDouble::Model() const {
  const core::MutexLock lock(impl_->mu);
  return impl_->model;
}

bool DockDouble::Ready() const {
  const core::MutexLock lock(impl_->mu);
  // Nothing resets this flag, so it stays true even if the connection is lost later.
  return impl_->ready;
}

}  // namespace tarvo::dji::testing
