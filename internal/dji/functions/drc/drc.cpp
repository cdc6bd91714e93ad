/*
 * Runs direct remote control of an aircraft: stick commands become a steady stream of messages to
 * it, and its pushes become telemetry. Configure reads the "drc" section, New builds the manager,
 * and its Start blocks, with one task for each part, until the context ends. Pushes come in
 * through router subscriptions, are decoded, and leave through the component. The start service
 * enters the mode, sets active_ and starts two loops, heartbeat and sticks; the stop service
 * clears the flag, stops the loops, then leaves the mode. A control message only fills a
 * one-command slot, which the stick loop empties at its own pace.
 */
#include "internal/dji/functions/drc/drc.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/strings.h"
#include "internal/dji/messaging/v1/jobs/jobs.h"
#include "internal/dji/shared/property/property.h"
#include "internal/dji/shared/task_runner.h"
#include "internal/dji/shared/whole_number.h"
#include "internal/shared/integration/operation.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/settings/settings.h"
#include "internal/shared/telemetryhelpers/ordered_payload.h"

namespace tarvo::dji::drc {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The JSON text as a T: the reader's error (too deep, not JSON) or the
// conversion's.
template <class T>
Result<T> Decode(std::string_view text) {
  auto doc = canonical_json::Parse(text);
  if (!doc) {
    return Fail(std::move(doc.error()));
  }
  // Parse reports failure in its return value, but get and the from_json functions below report it
  // by throwing. Catching json::exception here turns both into one Result, so callers need no try
  // block of their own.
  try {
    return doc->get<T>();
  } catch (const json::exception& e) {
    return Fail(Error(e.what()));
  }
}

constexpr const char* kStartService = "drc/control/start";
constexpr const char* kStopService = "drc/control/stop";
constexpr const char* kControlTopic = "drc/control";
// The text of the dock's result 514303, which it gives when the link is
// already gone as it leaves the mode; the router reports it by its text.
constexpr std::string_view kDisconnectedText = "network error; disconnected";

// Looks for the text anywhere in the message, so context added in front of it by a wrapping Fail
// does not hide it.
bool IsDisconnected(const Error& e) { return std::string_view(e.what()).find(kDisconnectedText) != std::string_view::npos; }

std::int64_t UnixMillis(time::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A number truncated toward zero; none for any other value.
std::optional<std::int64_t> Truncated(const json& v) {
  if (!v.is_number()) {
    return std::nullopt;
  }
  const double d = std::trunc(v.get<double>());
  // The range is checked before the cast, since casting a double that does not fit is undefined.
  // The bound of a billion also lets Rate narrow the result to int. So 12.9 gives 12, -0.5 gives
  // 0, and 2e9 gives none.
  if (!std::isfinite(d) || d > 1e9 || d < -1e9) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(d);
}

json ConfigForLog(const Config& cfg) {
  // The broker's part arrives as JSON text and is parsed again so that it nests as an object in
  // the log line; text that does not parse is logged as null.
  json mqtt = canonical_json::ParseOrDiscarded(mqtt::ConfigForLog(cfg.Control.Mqtt));
  return json{{"enabled", cfg.Enabled},
              {"control",
               {{"mqtt", mqtt.is_discarded() ? json(nullptr) : mqtt},
                {"osdFrequency", cfg.Control.OsdFrequency},
                {"hsiFrequency", cfg.Control.HsiFrequency},
                {"controlFrequency", cfg.Control.ControlFrequency}}}};
}

// ---- The aircraft's pushes ----

// Subscribes handler to the DRC up method under a fresh id while ctx runs,
// with the topic defined meanwhile.
void Listen(const logging::Logger& log, shared::Component& cmpt, router::Router& router, const Context& ctx,
            const char* topic, const char* method, std::string_view what, messages::DrcCallback handler) {
  // The topic is defined before the subscription, so it exists by the time the first push reaches
  // the handler, and it is removed only after the unsubscribe.
  cmpt.DefineTelemetry(topic, false);
  const auto type = types::DrcTypeFromString(method);
  // Without a UUID the id falls back to a fixed one made from the method, such as
  // "drc-osd_info_push", so a failed generator does not stop the subscription.
  const std::string id = randomid::NewUUID().value_or(std::string("drc-") + method);
  if (auto s = router.SubscribeDrc(type, id, std::move(handler)); !s) {
    log.error(fmt::format("failed to subscribe to drc {} info", what), {{"err", s.error()}});
  } else {
    // Blocks the calling task for as long as the subscription should live. When subscribing fails
    // there is no wait: the topic is removed and the function returns at once.
    ctx.wait();
    if (auto u = router.UnsubscribeDrc(type, id); !u) {
      log.error(fmt::format("failed to unsubscribe from drc {} info", what), {{"err", u.error()}});
    }
  }
  cmpt.RemoveTelemetry(topic);
}

// Keeps the last good flight report and spreads each push over five topics. Listen defines and
// removes only "drc/osd"; the "flight/" topics are just sent to.
class OsdPart {
 public:
  OsdPart(logging::Logger log, std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router)
      : log_(std::move(log)), cmpt_(std::move(cmpt)), router_(std::move(router)) {}

  // Hands out a copy, so the caller holds no lock and sees no later change.
  OsdInfo Latest() {
    const core::ReaderLock lock(osdInfoLock_);
    return osdInfo_;
  }

  void Start(const Context& ctx) {
    Listen(log_, *cmpt_, *router_, ctx, "drc/osd", "osd_info_push", "osd",
           [this](std::int32_t, const messages::RawJson& data) { Handle(data); });
  }

 private:
  void Handle(const messages::RawJson& data) {
    OsdInfo info;
    if (auto decoded = Decode<OsdInfo>(data)) {
      info = std::move(*decoded);
    } else {
      log_.warn("failed to parse osd info", {{"err", decoded.error().what()}});
      // Leaving here keeps the previous report in osdInfo_ and sends nothing, so one bad push does
      // not blank the position.
      return;
    }
    {
      const core::WriterLock lock(osdInfoLock_);
      osdInfo_ = info;
    }
    // Sent from the local copy once the lock is released, so a slow send does not hold up Latest.
    cmpt_->SendTelemetryObject("drc/osd", telemetryhelpers::NewOrderedPayload(OrderedForm(info)));
    cmpt_->SendTelemetryObject("flight/position",
                               telemetryhelpers::NewOrderedPayload(property::OrderedForm(property::Position{
                                   .Latitude = info.Latitude, .Longitude = info.Longitude, .Altitude = info.Height})));
    // The vertical distance is the push's elevation, while the altitude in "flight/position" above
    // is its height; the two fields are not interchangeable.
    cmpt_->SendTelemetry("flight/distance", json{{"horizontal", info.HomeDistance}, {"vertical", info.Elevation}});
    cmpt_->SendTelemetry("flight/heading", json(info.AttitudeHead));
    cmpt_->SendTelemetry("flight/speed",
                         json{{"horizontal", info.HorizontalSpeed}, {"vertical", info.VerticalSpeed}});
  }

  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  core::SharedMutex osdInfoLock_;
  OsdInfo osdInfo_ TARVO_GUARDED_BY(osdInfoLock_);
};

// Decodes the push into the record of its known keys, in the order the
// decoder writes them, and sends it on topic.
class RecordPart {
 public:
  RecordPart(logging::Logger log, std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
             const char* topic, const char* method, const char* what,
             std::function<Result<nlohmann::ordered_json>(const json&)> decode)
      : log_(std::move(log)),
        cmpt_(std::move(cmpt)),
        router_(std::move(router)),
        topic_(topic),
        method_(method),
        what_(what),
        decode_(std::move(decode)) {}

  void Start(const Context& ctx) {
    Listen(log_, *cmpt_, *router_, ctx, topic_, method_, what_, [this](std::int32_t, const messages::RawJson& data) {
      // Text that is not JSON comes back as a discarded value, which is not an object either, so
      // both kinds of bad push take the same warning path and decode_ sees only objects.
      const json j = canonical_json::ParseOrDiscarded(data);
      auto record = j.is_object() ? decode_(j) : Result<nlohmann::ordered_json>(Fail("not a JSON object"));
      if (!record) {
        log_.warn(fmt::format("failed to parse {} info", what_), {{"err", record.error()}});
        return;
      }
      cmpt_->SendTelemetryObject(topic_, telemetryhelpers::NewOrderedPayload(std::move(*record)));
    });
  }

 private:
  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  // These three are bare pointers, kept without copying the text, so the strings must outlive the
  // part; ManagerImp passes literals.
  const char* const topic_;
  const char* const method_;
  const char* const what_;
  const std::function<Result<nlohmann::ordered_json>(const json&)> decode_;
};

// Copies the members of the given types, in the order given; a member of
// another type fails.
Result<nlohmann::ordered_json> Pick(const json& j,
                                    std::initializer_list<std::pair<const char*, json::value_t>> members) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, type] : members) {
    auto it = j.find(key);
    const bool number = type == json::value_t::number_float || type == json::value_t::number_integer;
    // An absent or null member still gets its key, with the empty value of its type: false, [],
    // 0.0 or 0. The record therefore has the same keys in the same order whatever the push left
    // out. A string member gets 0 here, which DecodeDelay replaces.
    if (it == j.end() || it->is_null()) {
      out[key] = type == json::value_t::boolean ? json(false)
                 : type == json::value_t::array ? json::array()
                 : type == json::value_t::number_float ? json(0.0)
                                                       : json(0);
      continue;
    }
    // Strings are not checked here, so a caller that asks for one must check it itself. A member
    // listed as a float may hold an integer, which is copied as it stands.
    if ((number && !it->is_number()) || (type == json::value_t::boolean && !it->is_boolean()) ||
        (type == json::value_t::array && !it->is_array())) {
      return Fail("\"{}\" has the wrong type", key);
    }
    if (type == json::value_t::number_integer) {
      // Integers go through WholeNumber rather than being copied, so a number that is no 64-bit
      // whole number fails the record instead of being rounded quietly.
      auto whole = shared::WholeNumber<std::int64_t>(*it);
      if (!whole) {
        return Fail(whole.error(), "\"{}\"", key);
      }
      out[key] = *whole;
      continue;
    }
    out[key] = *it;
  }
  return out;
}

Result<nlohmann::ordered_json> DecodeHsi(const json& j) {
  using V = json::value_t;
  auto out = Pick(j, {{"up_distance", V::number_float}, {"down_distance", V::number_float},
                      {"up_enable", V::boolean}, {"up_work", V::boolean}, {"down_enable", V::boolean},
                      {"down_work", V::boolean}, {"left_enable", V::boolean}, {"left_work", V::boolean},
                      {"right_enable", V::boolean}, {"right_work", V::boolean}, {"front_enable", V::boolean},
                      {"front_work", V::boolean}, {"back_enable", V::boolean}, {"back_work", V::boolean},
                      {"vertical_enable", V::boolean}, {"vertical_work", V::boolean},
                      {"horizontal_enable", V::boolean}, {"horizontal_work", V::boolean},
                      {"around_distances", V::array}});
  if (!out) {
    return out;
  }
  // Pick checks only that this is an array, so its elements are checked here. A value held as a
  // float fails the whole record, even a whole one such as 3.0.
  for (const auto& d : (*out)["around_distances"]) {
    if (!d.is_number_integer()) {
      return Fail("\"around_distances\" holds a value that is not an integer");
    }
  }
  return out;
}

Result<nlohmann::ordered_json> DecodeDelay(const json& j) {
  using V = json::value_t;
  auto out = Pick(j, {{"sdr_cmd_delay", V::number_integer}, {"stick_delay", V::number_integer},
                      {"liveview_delay_list", V::array}});
  if (!out) {
    return out;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The entries are rebuilt one by one to fix their keys and order. One bad entry fails the whole
  // push, so a shortened list is never sent.
  for (const auto& item : (*out)["liveview_delay_list"]) {
    if (!item.is_object()) {
      return Fail("a liveview delay is not an object");
    }
    // Asking for "video_id" here reserves its place as the second key; the value is set below.
    auto picked = Pick(item, {{"liveview_delay_time", V::number_float}, {"video_id", V::string}});
    if (!picked) {
      return picked;
    }
    // Read again from the source item, because Pick does not check strings: an id that is absent,
    // null or of another type becomes an empty string instead of failing the record.
    auto id = item.find("video_id");
    (*picked)["video_id"] = id != item.end() && id->is_string() ? id->get<std::string>() : std::string();
    list.push_back(std::move(*picked));
  }
  (*out)["liveview_delay_list"] = std::move(list);
  return out;
}

// The two directions run apart. Start listens for as long as the manager runs, while Broadcast
// runs only while direct control is on. They meet in watchdog_, the running broadcast's inbox,
// through which Handle reports each decoded heartbeat.
class HeartbeatPart {
 public:
  HeartbeatPart(logging::Logger log, std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                Options options)
      : log_(std::move(log)), cmpt_(std::move(cmpt)), router_(std::move(router)), options_(options) {}

  void Start(const Context& ctx) {
    Listen(log_, *cmpt_, *router_, ctx, "drc/heartbeat", "heart_beat", "heartbeat",
           [this](std::int32_t seq, const messages::RawJson& data) { Handle(seq, data); });
  }

  // Sends a heartbeat every period and warns when none came back for the
  // watchdog's time; runs while direct control is on.
  void Broadcast(const Context& ctx) {
    // Both tickers and Handle only post events; the loop below does the work. So the generation
    // and the watchdog pointer belong to one task and need no lock. The tickers share ownership of
    // the inbox, so it lives as long as any callback that posts to it.
    auto inbox = std::make_shared<Channel<Event>>();
    {
      const core::MutexLock lock(watchdogLock_);
      watchdog_ = inbox;
    }
    std::uint64_t generation = 0;
    // Each new watchdog gets the next number, which its events carry, so that events of a replaced
    // one can be told apart.
    auto arm = [&] {
      ++generation;
      return std::make_unique<Ticker>(options_.HeartbeatWatchdog,
                                      [inbox, g = generation] { inbox->try_send({Kind::kWatchdog, g}); });
    };
    Ticker send(options_.HeartbeatPeriod, [inbox] { inbox->try_send({Kind::kSend, 0}); });
    std::unique_ptr<Ticker> watchdog = arm();
    // Logged once both tickers run.
    log_.debug("starting heartbeat broadcast...");
    while (auto ev = inbox->receive(ctx)) {
      switch (ev->kind) {
        case Kind::kReset:
          // The old ticker is destroyed before the next is made, so there are never two at once. A
          // plain assignment would build the new one first.
          watchdog.reset();
          watchdog = arm();
          break;
        case Kind::kWatchdog:
          // A watchdog event may already be queued behind a reset. Say watchdog 1 fires while a
          // reset waits: the reset raises the generation to 2, and the event numbered 1 is then
          // dropped, as a heartbeat did arrive.
          if (ev->generation == generation) {
            log_.warn("no heartbeat received from aircraft");
          }
          break;
        case Kind::kSend:
          Send(ctx);
          break;
      }
    }
    watchdog.reset();
    {
      const core::MutexLock lock(watchdogLock_);
      // Clears the slot only if it still holds this run's inbox; a newer Broadcast may have put in
      // its own, which must stay.
      if (watchdog_ == inbox) {
        watchdog_.reset();
      }
    }
    log_.debug("stopping heartbeat broadcast...");
  }

 private:
  enum class Kind { kSend, kWatchdog, kReset };
  struct Event {
    Kind kind;
    std::uint64_t generation;
  };

  void Handle(std::int32_t seq, const messages::RawJson& data) {
    HeartbeatInfo info;
    if (auto decoded = Decode<HeartbeatInfo>(data)) {
      info = std::move(*decoded);
    } else {
      log_.warn("failed to parse heartbeat info", {{"err", decoded.error().what()}});
      return;
    }
    // The number that came with the message wins over the one inside the data; 0 counts as not
    // given.
    if (seq != 0) {
      info.Seq = seq;
    }
    {
      const core::WriterLock lock(upHeartbeatLock_);
      const std::int64_t previous = upHeartbeat_.Seq;
      // The aircraft's numbers wrap at the end of their range.
      const auto next = static_cast<std::int64_t>(static_cast<std::uint64_t>(previous) + 1);
      // A previous number of 0 means there is nothing to compare with yet. After 7, an 8 passes
      // and a 9 is logged, but the 9 is still stored, so the next number expected is 10 and one
      // gap gives one warning.
      if (previous != 0 && info.Seq != next) {
        log_.warn(fmt::format("heartbeat sequence out of order: {} -> {}", previous, info.Seq));
      }
      upHeartbeat_ = info;
    }
    {
      const core::MutexLock lock(watchdogLock_);
      // Empty while no broadcast runs; the heartbeat is then still stored and sent as telemetry.
      // This lock is taken after the other one is released, so the two are never nested.
      if (watchdog_) {
        watchdog_->try_send({Kind::kReset, 0});
      }
    }
    cmpt_->SendTelemetry("drc/heartbeat", json(info));
  }

  void Send(const Context& ctx) {
    // The counter belongs to the object, so numbering goes on from where the last broadcast
    // stopped. The data carries all 64 bits and the message number the value narrowed to 32.
    const std::int64_t seq = downSequence_.fetch_add(1);
    const HeartbeatInfo info{.Seq = seq, .Timestamp = UnixMillis(time::Now())};
    std::string data;
    try {
      data = json(info).dump();
    } catch (const json::exception& e) {
      log_.warn("failed to marshal heartbeat info", {{"err", e.what()}});
      return;
    }
    // A publish that fails because control is being switched off is expected, so it is not logged
    // once the context is done.
    if (auto s = router_->PublishDrc(ctx, types::DrcType::kHeartBeat, static_cast<std::int32_t>(seq), data);
        !s && !ctx.done()) {
      log_.warn("failed to publish drc heartbeat", {{"err", s.error()}});
    }
  }

  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  const Options options_;
  core::SharedMutex upHeartbeatLock_;
  HeartbeatInfo upHeartbeat_ TARVO_GUARDED_BY(upHeartbeatLock_);
  core::Mutex watchdogLock_;
  std::shared_ptr<Channel<Event>> watchdog_ TARVO_GUARDED_BY(watchdogLock_);
  std::atomic<std::int64_t> downSequence_{0};
};

// ---- Control ----

class ControlPart {
 public:
  ControlPart(logging::Logger log, std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
              ControlConfig cfg)
      : log_(std::move(log)), cmpt_(std::move(cmpt)), router_(std::move(router)), config_(std::move(cfg)) {}

  // No lock guards the two hooks, so they may be set only while no service call can run: the
  // manager sets them before its tasks start and clears them after the tasks have ended.
  void OnControlStart(std::function<void()> fn) { controlStartFn_ = std::move(fn); }
  void OnControlStop(std::function<void()> fn) { controlStopFn_ = std::move(fn); }

  void Start(const Context& ctx) {
    const auto number = std::make_shared<const schema::JsonNum>();
    using integration::OperationCall;
    cmpt_->DefineService(kStartService, false, nullptr, number,
                         integration::OperationService(log_, "start drc control", [this](const OperationCall& op) {
                           op.Run([&](const Context& c) { return StartControl(c); });
                         }));
    cmpt_->DefineService(kStopService, false, nullptr, number,
                         integration::OperationService(log_, "stop drc control", [this](const OperationCall& op) {
                           op.Run([&](const Context& c) { return StopControl(c); });
                         }));
    cmpt_->DefineControl(kControlTopic, [this](const std::shared_ptr<tarvo::types::ControlMessage>& message) {
      return HandleControl(message->Payload());
    });
    cmpt_->DefineTelemetry(kControlTopic, false);
    const std::string id = randomid::NewUUID().value_or("drc-control");
    auto subscribed = router_->SubscribeDrc(types::DrcType::kStickControl, id,
                                            [this](std::int32_t, const messages::RawJson& data) {
                                              const json j = canonical_json::ParseOrDiscarded(data);
                                              if (!j.is_object()) {
                                                log_.warn("failed to parse control up message");
                                                return;
                                              }
                                              cmpt_->SendTelemetry(kControlTopic, j);
                                            });
    // After a failed subscription there is no wait, so the services, the control and the telemetry
    // are withdrawn straight away.
    if (!subscribed) {
      log_.error("failed to subscribe to drc control", {{"err", subscribed.error()}});
    } else {
      ctx.wait();
      if (auto s = router_->UnsubscribeDrc(types::DrcType::kStickControl, id); !s) {
        log_.error("failed to unsubscribe to drc control", {{"err", s.error()}});
      }
    }
    cmpt_->RemoveService(kStartService);
    cmpt_->RemoveService(kStopService);
    cmpt_->RemoveControl(kControlTopic);
    cmpt_->RemoveTelemetry(kControlTopic);
  }

  // The stick loop, while direct control is on.
  void ControlTask(const Context& ctx) {
    auto inbox = std::make_shared<Channel<Wake>>();
    {
      const core::MutexLock lock(requestLock_);
      wake_ = inbox;
      // A command can arrive after active_ is set but before this loop has published its inbox,
      // when there is nobody to wake. The check shares the lock with HandleControl, so such a
      // command is either seen here or sends its own wake.
      if (request_) {
        inbox->try_send(Wake{});
      }
    }
    // Integer division of a second in nanoseconds: a rate of 10 gives 100 ms and 50 gives 20 ms.
    // The rate must not be 0; Rate admits only values from 1 up.
    const auto period = std::chrono::nanoseconds(1s) / config_.ControlFrequency;
    // Each tick carries its own time, so a tick handled late still expires
    // the command as of when it fell due.
    Ticker ticker(period, [inbox] { inbox->try_send(Wake{.tick = true, .at = SteadyClock::now()}); });
    log_.debug("starting control task...");
    StickControlDown current;
    SteadyClock::time_point expiry{};  // in the past: neutral sticks
    // Ticks and wakes are handled one after another here, so the current sticks and their expiry
    // need no lock.
    while (auto ev = inbox->receive(ctx)) {
      if (!ev->tick) {
        std::optional<Pending> next;
        {
          const core::MutexLock lock(requestLock_);
          // Takes the command and empties the slot in one step, with the lock held only for the
          // swap. If two commands came before the loop woke, the first wake takes the newer and
          // the second finds nothing, leaving the current sticks alone.
          next.swap(request_);
        }
        if (next) {
          current = next->sticks;
          expiry = next->expiry;
        }
        continue;
      }
      // Control may have been turned off while this task still runs (the
      // runner ends it a moment after): no stick goes out after the stop.
      if (!active_) {
        continue;
      }
      if (auto s = Send(ctx, current); !s && !ctx.done()) {
        log_.warn("failed to send control request", {{"err", s.error()}});
      }
      // Checked after the send, so each command the loop takes up goes out at least once, even
      // with a hold of 0. With ticks at 100, 200 and 300 ms, a command that expires at 250 ms is
      // sent on all three; from 400 ms on the sticks are neutral. The loop itself goes on sending.
      if (expiry < ev->at) {
        current = StickControlDown{};
      }
    }
    {
      const core::MutexLock lock(requestLock_);
      if (wake_ == inbox) {
        wake_.reset();
      }
    }
    log_.debug("stopping control task...");
  }

 private:
  // The serial number is fetched first because entering the mode needs it, so without one no
  // authority is grabbed. Each failure returns before active_ is set, so commands go on being
  // dropped.
  Status StartControl(const Context& ctx) {
    auto sn = router_->GetAircraftSn();
    if (!sn) {
      return Fail(std::move(sn.error()), "failed to get aircraft serial number");
    }
    if (auto r = router_->CallService(ctx, types::ServiceTypeFromString("flight_authority_grab"), ""); !r) {
      return Fail(std::move(r.error()), "failed to grab flight authority");
    }
    if (auto s = EnterDrcMode(ctx, *sn); !s) {
      return Fail(std::move(s.error()), "failed to enter DRC mode");
    }
    // Set before the hook starts the stick loop, as the loop skips its ticks while this is false.
    active_ = true;
    if (controlStartFn_) {
      controlStartFn_();
    }
    return Ok();
  }

  Status EnterDrcMode(const Context& ctx, const std::string& sn) {
    // The broker login is given 24 hours from now, as Unix seconds: at 1000000 the expiry is
    // 1086400.
    const auto expire =
        std::chrono::duration_cast<std::chrono::seconds>((time::Now() + 24h).time_since_epoch()).count();
    std::string data;
    // Writing JSON throws when a string is not valid UTF-8, which the configured endpoint, user or
    // password could be.
    try {
      data = DrcModeEnterData(config_, sn, expire);
    } catch (const json::exception& e) {
      return Fail(Error(e.what()), "failed to marshal drc mode enter request");
    }
    auto r = router_->CallService(ctx, types::ServiceTypeFromString("drc_mode_enter"), data);
    if (!r) {
      return Fail(std::move(r.error()));
    }
    return Ok();
  }

  Status StopControl(const Context& ctx) {
    // Commands not yet flown are not kept for a later start.
    active_ = false;
    {
      const core::MutexLock lock(requestLock_);
      request_.reset();
    }
    // The loops are told to stop before the dock is asked to leave the mode. Local control
    // therefore stays off even when the call below fails.
    if (controlStopFn_) {
      controlStopFn_();
    }
    auto r = router_->CallService(ctx, types::ServiceTypeFromString("drc_mode_exit"), "");
    if (!r) {
      // The link being gone already is what the stop was after, so it counts as success.
      if (IsDisconnected(r.error())) {
        log_.debug("expected error; ignoring", {{"err", r.error()}});
        return Ok();
      }
      return Fail(std::move(r.error()), "failed to exit DRC mode");
    }
    return Ok();
  }

  // Stores the command for the stick loop and returns without waiting for it to be sent. The
  // duration is in nanoseconds, so 500000000 holds the sticks for half a second if MaxHold allows
  // it, and a negative one counts as 0. Text that does not decode is an error to the sender, but a
  // command dropped because control is off returns Ok.
  Status HandleControl(const std::string& payload) {
    StickControlRequest request;
    if (auto decoded = Decode<StickControlRequest>(payload)) {
      request = std::move(*decoded);
    } else {
      return Fail(std::move(decoded.error()), "failed to parse drone control request");
    }
    // A command kept while control is off would be flown when control next
    // starts, perhaps long after the operator sent it.
    if (!active_) {
      log_.debug("direct control is off; dropping control request");
      return Ok();
    }
    // The hold counts from the command's arrival, capped so that a command
    // does not outlive the operator's link by long.
    const auto hold = std::min(std::chrono::nanoseconds(std::max<std::int64_t>(request.Duration, 0)), config_.MaxHold);
    const core::MutexLock lock(requestLock_);
    // What is still in the slot has not been picked up by the loop. The newer command replaces it,
    // so commands do not queue up and fly late.
    if (request_) {
      log_.debug("discard expired control request");
    }
    request_ = Pending{.sticks = request, .expiry = SteadyClock::now() + hold};
    // There is no inbox while the loop is not running; the command then waits in the slot, where
    // ControlTask looks as it starts.
    if (wake_) {
      wake_->try_send(Wake{});
    }
    return Ok();
  }

  // Numbers the message from this part's own counter. The operator's own number, when not 0,
  // travels inside the data instead. A number is used up even when the message cannot be built or
  // published.
  Status Send(const Context& ctx, const StickControlDown& sticks) {
    std::int64_t seq = 0;
    {
      const core::MutexLock lock(seqLock_);
      seq = seq_++;
    }
    std::string data;
    try {
      data = StickControlData(sticks);
    } catch (const json::exception& e) {
      return Fail(Error(e.what()), "failed to marshal drone control request");
    }
    return router_->PublishDrc(ctx, types::DrcType::kStickControl, static_cast<std::int32_t>(seq), data);
  }

  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  const ControlConfig config_;
  std::function<void()> controlStartFn_;
  std::function<void()> controlStopFn_;
  // Atomic because the services write it while the control handler and the stick loop read it
  // without a lock.
  std::atomic<bool> active_{false};
  core::Mutex seqLock_;
  std::int64_t seq_ TARVO_GUARDED_BY(seqLock_) = 0;
  // The one command waiting for the loop, and the loop's inbox while it runs.
  // A tick, or a command waiting in the slot.
  struct Wake {
    bool tick = false;
    // Set for ticks only; a wake for a command leaves it at the clock's zero, and the loop does
    // not read it.
    SteadyClock::time_point at{};
  };
  struct Pending {
    StickControlDown sticks;
    SteadyClock::time_point expiry;
  };
  core::Mutex requestLock_;
  std::optional<Pending> request_ TARVO_GUARDED_BY(requestLock_);
  std::shared_ptr<Channel<Wake>> wake_ TARVO_GUARDED_BY(requestLock_);
};

const property::IntEnumTable<State> kStateEnums = {
    {0, State::kDisconnected}, {1, State::kConnecting}, {2, State::kConnected}};

// Owns the parts and their lifetimes. Tasks and callbacks hold a plain this, so the object must
// stay alive until Start has returned.
class ManagerImp final : public Manager {
 public:
  ManagerImp(const Config& cfg, std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
             Options options)
      : log_(cmpt->GetLogger("drc")),
        cmpt_(cmpt),
        router_(router),
        enabled_(cfg.Enabled),
        osd_(log_, cmpt, router),
        hsi_(log_, cmpt, router, "drc/hsi", "hsi_info_push", "hsi", DecodeHsi),
        delay_(log_, cmpt, router, "drc/delay", "delay_info_push", "delay", DecodeDelay),
        heartbeat_(log_, cmpt, router, options),
        control_(log_, cmpt, router, cfg.Control) {
    // A value that is not a State fails the conversion instead of being described as "unknown".
    auto describe = [](const property::Value& v) -> Result<property::Value> {
      const State* s = v.As<State>();
      if (s == nullptr) {
        return Fail(property::ErrTypeConversion);
      }
      return property::Value::Of(std::string(StateDescription(*s)));
    };
    all_.push_back(property::New(log_, cmpt_, router_, "drc/state")
                       .Telemetry("", nullptr)
                       .Telemetry("desc", describe)
                       .ReadSimple(property::Source::kDock, {"drc_state"})
                       .AsEnum(static_cast<State>(0))
                       .FromInt(kStateEnums)
                       .BuildReadOnly());
  }

  // Blocks until the context ends. When the section is switched off it returns Ok at once, so
  // neither services nor topics are defined.
  Status Start(const Context& ctx) override {
    if (!enabled_) {
      log_.debug("not enabled");
      return Ok();
    }
    // These two loops are only registered here. They run from a successful start of control until
    // its stop, unlike the tasks below, which run throughout.
    auto runner = shared::NewTaskRunner(ctx);
    runner->Register([this](const Context& c) { heartbeat_.Broadcast(c); });
    runner->Register([this](const Context& c) { control_.ControlTask(c); });
    // The hooks hold a bare pointer and do not own the runner, which is why they are cleared below
    // before the runner is destroyed.
    control_.OnControlStart([r = runner.get()] { r->Start(); });
    control_.OnControlStop([r = runner.get()] { r->Stop(); });
    log_.debug("starting manager...");
    {
      TaskGroup tasks(ctx);
      tasks.spawn("drc-properties", [this](const Context& c) { StartProperties(c); });
      tasks.spawn("drc-osd", [this](const Context& c) { osd_.Start(c); });
      tasks.spawn("drc-hsi", [this](const Context& c) { hsi_.Start(c); });
      tasks.spawn("drc-delay", [this](const Context& c) { delay_.Start(c); });
      tasks.spawn("drc-heartbeat", [this](const Context& c) { heartbeat_.Start(c); });
      tasks.spawn("drc-control", [this](const Context& c) { control_.Start(c); });
      log_.debug("manager started");
      ctx.wait();
      log_.debug("stopping manager...");
      // Every task must end before the hooks are cleared. By then control_.Start has removed its
      // services, through which the hooks are called.
      tasks.wait();
    }
    control_.OnControlStart(nullptr);
    control_.OnControlStop(nullptr);
    runner.reset();
    log_.debug("manager stopped");
    return Ok();
  }

  // Gives each property a task of its own and returns when the last has ended. The lambda copies
  // the shared pointer, so a property lives at least as long as its task.
  void StartProperties(const Context& ctx) override {
    TaskGroup tasks(ctx);
    for (const auto& p : all_) {
      tasks.spawn("drc-property", [p](const Context& c) { p->Start(c); });
    }
    tasks.wait();
  }

 private:
  // Must stay declared above the parts: members are built in the order of declaration, and each
  // part is given a copy of this logger.
  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  const bool enabled_;
  OsdPart osd_;
  RecordPart hsi_;
  RecordPart delay_;
  HeartbeatPart heartbeat_;
  ControlPart control_;
  std::vector<std::shared_ptr<property::PropertyR>> all_;
};

}  // namespace

namespace {

// A rate of the section: a number with its fraction cut off, within `ok`
// (the least and the greatest); any other value leaves the rate as it is.
// Only an unusable number is a problem with a line, which Configure writes.
settings::ValueSetting<ControlConfig, int> Rate(const char* key, int ControlConfig::*member,
                                                std::optional<std::pair<int, int>> ok = std::nullopt) {
  return settings::Value<ControlConfig, int>(key, member,
                                             [ok](const json& v, int& out) -> std::optional<std::string> {
                                               // The fraction is cut before the range is checked:
                                               // with a range of 1 to 50, 50.9 passes as 50 while
                                               // 0.9 becomes 0 and is refused.
                                               const auto whole = Truncated(v);
                                               if (!whole) {
                                                 return "not a number";
                                               }
                                               if (ok && (*whole < ok->first || *whole > ok->second)) {
                                                 return fmt::format("not from {} to {}", ok->first, ok->second);
                                               }
                                               // Written only on this path, so a refused value
                                               // leaves the rate as it was. The cast fits, since
                                               // Truncated gives nothing beyond a billion either
                                               // way.
                                               out = static_cast<int>(*whole);
                                               return std::nullopt;
                                             })
      .Shape(schema::JsonNum())
      .OnMissing(settings::Policy::kSilent)
      .Unlogged();
}

// The "drc" section is decoded by two specs because a spec writes into one struct type: this one
// fills Config, and RateSpec fills the ControlConfig inside it. Each is a local static, built once
// on first use.
const settings::Spec<Config>& SwitchSpec() {
  static const settings::Spec<Config> spec{
      settings::Bool("enabled", &Config::Enabled)
          .Describe("Whether direct remote control is offered.")
          .OnMissing(settings::Policy::kSilent)
          .Unlogged(),
  };
  return spec;
}

const settings::Spec<ControlConfig>& RateSpec() {
  static const settings::Spec<ControlConfig> spec{
      Rate("hsiFrequency", &ControlConfig::HsiFrequency).Describe("Obstacle reports a second."),
      Rate("osdFrequency", &ControlConfig::OsdFrequency).Describe("Flight reports a second."),
      // The loop's period is a second divided by the rate: below 1 it has
      // none, above 50 the dock is flooded.
      Rate("controlFrequency", &ControlConfig::ControlFrequency, std::pair<int, int>(1, kMaxControlFrequency))
          .Describe("Stick messages a second, from 1 to 50."),
  };
  return spec;
}

Config ConfigureWith(shared::Component& cmpt, const json& settings, mqtt::Config broker) {
  const logging::Logger log = cmpt.GetLogger("drc");
  Config cfg;
  // A named null for the reference below to bind to when there is no section. Reading a missing
  // key of a const json with [] is undefined, hence the contains check before it. Null is not an
  // object, so the defaults then stand.
  const json none;
  const json& section = settings.is_object() && settings.contains("drc") ? settings["drc"] : none;
  if (section.is_object()) {
    cfg = SwitchSpec().DecodeOnto(section, std::move(cfg), log).value;
  }
  // Put in before the rates are decoded and whether or not there is a section. The whole
  // ControlConfig is then moved through the decoder and back, broker included.
  cfg.Control.Mqtt = std::move(broker);
  if (section.is_object()) {
    auto rates = RateSpec().DecodeOnto(section, std::move(cfg.Control), log);
    cfg.Control = std::move(rates.value);
    // Only a number that was refused gets the warning: 75.5 is logged as 75. A missing key or a
    // string writes no line here, and neither does a number past a billion, for which Truncated
    // gives none.
    if (const settings::Problem* p = rates.problem("controlFrequency");
        p != nullptr && !p->missing && p->given == settings::ValueKind::kNumber) {
      if (const auto given = Truncated(section["controlFrequency"])) {
        log.warn("invalid 'controlFrequency' specified in agent settings; must be between 1 and 50; using default",
                 {{"controlFrequency", *given}});
      }
    }
  }
  const json forLog = ConfigForLog(cfg);
  log.trace("parsed drc control configuration", {{"cfg", logging::RawJson{forLog["control"].dump()}}});
  log.trace("parsed drc configuration", {{"cfg", logging::RawJson{forLog.dump()}}});
  return cfg;
}

}  // namespace

// The two overloads differ only in where the broker's login comes from: credentials here, a plain
// user and password below.
Config Configure(shared::Component& cmpt, const json& settings, const config::helpers::Credentials& creds) {
  return ConfigureWith(cmpt, settings, mqtt::Configure(cmpt, settings, creds));
}

Config Configure(shared::Component& cmpt, const json& settings, std::string user, std::string password) {
  return ConfigureWith(cmpt, settings, mqtt::Configure(cmpt, settings, std::move(user), std::move(password)));
}

namespace {

// A member read as a whole number, 0 when absent or null; a value that is
// no whole number of 64 bits throws the decoders' type error.
std::int64_t WholeMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return 0;
  }
  auto whole = shared::WholeNumber<std::int64_t>(*it);
  if (!whole) {
    // A from_json function has no return value to fail with, so the problem is thrown as a json
    // exception, which Decode catches and turns into an Error.
    throw json::type_error::create(302, fmt::format("\"{}\": {}", key, whole.error().what()), &*it);
  }
  return *whole;
}

}  // namespace

void from_json(const json& j, StickControlRequest& r) {
  if (!j.is_object()) {
    throw json::type_error::create(302, "a control request must be an object", &j);
  }
  // An absent or null stick counts as 0, which is neutral, so a command may name only the axes it
  // moves. Any other value that is not a number makes get throw, and the whole command is refused.
  // The contains check must come first, as [] on a const json needs the key to exist.
  auto real = [&](const char* key) { return j.contains(key) && !j[key].is_null() ? j[key].get<double>() : 0.0; };
  r.Yaw = real("yaw");
  r.Pitch = real("pitch");
  r.Roll = real("roll");
  r.Throttle = real("throttle");
  r.GimbalPitch = real("gimbal_pitch");
  r.Seq = WholeMember(j, "seq");
  r.Duration = WholeMember(j, "duration");
}

int StickValue(double deflection) {
  // Clamping would leave NaN as it is, and casting NaN to int is undefined, so it is made neutral
  // first.
  if (std::isnan(deflection)) {
    deflection = 0;
  }
  const double clamped = std::clamp(deflection, -1.0, 1.0);
  return static_cast<int>(std::trunc(clamped * 660)) + 1024;
}

std::string StickControlData(const StickControlDown& s) {
  nlohmann::ordered_json j;
  j["yaw"] = StickValue(s.Yaw);
  j["pitch"] = StickValue(s.Pitch);
  j["roll"] = StickValue(s.Roll);
  j["throttle"] = StickValue(s.Throttle);
  j["gimbal_pitch"] = StickValue(s.GimbalPitch);
  // A number of 0 means none was given, so the key is left out.
  if (s.Seq != 0) {
    j["seq"] = s.Seq;
  }
  return j.dump();
}

// Drops the scheme and its separator. With the scheme "tcp" the separator is found at 3, so the
// address begins at 6; an endpoint without a scheme is taken whole.
std::string BrokerAddress(std::string_view endpoint) {
  const auto at = endpoint.find("://");
  return std::string(at == std::string_view::npos ? endpoint : endpoint.substr(at + 3));
}

bool BrokerTls(std::string_view endpoint) {
  const auto at = endpoint.find("://");
  if (at == std::string_view::npos) {
    return true;
  }
  const std::string scheme = strings::ToLower(endpoint.substr(0, at));
  // Only these three schemes turn TLS off, in any letter case. Every other scheme, an unknown one
  // included, keeps it on, as does an endpoint with none.
  return !(scheme == "tcp" || scheme == "mqtt" || scheme == "ws");
}

// Builds the request that tells the dock which broker to use and how often to push reports. The
// control frequency is not part of it, as that only paces the stick loop here. The expiry is in
// Unix seconds. The result holds the broker password in clear text, so it must not be logged.
std::string DrcModeEnterData(const ControlConfig& cfg, const std::string& aircraftSn, std::int64_t expire) {
  nlohmann::ordered_json broker;
  broker["address"] = BrokerAddress(cfg.Mqtt.Endpoint);
  broker["client_id"] = "drc-" + aircraftSn;
  broker["username"] = cfg.Mqtt.User;
  broker["password"] = cfg.Mqtt.Password;
  broker["expire_time"] = expire;
  broker["enable_tls"] = BrokerTls(cfg.Mqtt.Endpoint);
  nlohmann::ordered_json j;
  j["osd_frequency"] = cfg.OsdFrequency;
  j["hsi_frequency"] = cfg.HsiFrequency;
  j["mqtt_broker"] = std::move(broker);
  return j.dump();
}

// The one list of fields and their keys, expanded below by the writer, the ordered writer and the
// reader. An entry added here reaches all three, and its place decides where OrderedForm writes
// the key.
#define TARVO_OSD_FIELDS(X)                                                                                      \
  X(AttitudeHead, "attitude_head") X(Elevation, "elevation") X(GimbalPitch, "gimbal_pitch")                      \
  X(GimbalRoll, "gimbal_roll") X(GimbalYaw, "gimbal_yaw") X(Height, "height") X(HomeDistance, "home_distance")   \
  X(Latitude, "latitude") X(Longitude, "longitude") X(HorizontalSpeed, "horizontal_speed") X(SpeedX, "speed_x")  \
  X(SpeedY, "speed_y") X(SpeedZ, "speed_z") X(UltrasonicHeight, "ultrasonic_height")                             \
  X(VerticalSpeed, "vertical_speed") X(WindDirection, "wind_direction") X(WindSpeed, "wind_speed")

void to_json(json& j, const OsdInfo& o) {
  j = json::object();
#define X(field, key) j[key] = o.field;
  TARVO_OSD_FIELDS(X)
#undef X
}

// Keeps the keys in the list's order, while the plain json of to_json sorts them by name.
nlohmann::ordered_json OrderedForm(const OsdInfo& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
#define X(field, key) j[key] = o.field;
  TARVO_OSD_FIELDS(X)
#undef X
  return j;
}

void from_json(const json& j, OsdInfo& o) {
  if (!j.is_object()) {
    throw json::type_error::create(302, "osd info must be an object", &j);
  }
// Assigns every field of the list, so nothing of the target's old value remains in them: an absent
// or null key becomes 0.0, and a value that is not a number throws.
#define X(field, key) o.field = j.contains(key) && !j[key].is_null() ? j[key].get<double>() : 0.0;
  TARVO_OSD_FIELDS(X)
#undef X
}
#undef TARVO_OSD_FIELDS

void to_json(json& j, const HeartbeatInfo& h) { j = json{{"seq", h.Seq}, {"timestamp", h.Timestamp}}; }

// A missing number reads as 0, which the heartbeat handler takes as no number.
void from_json(const json& j, HeartbeatInfo& h) {
  if (!j.is_object()) {
    throw json::type_error::create(302, "heartbeat info must be an object", &j);
  }
  h.Seq = WholeMember(j, "seq");
  h.Timestamp = WholeMember(j, "timestamp");
}

std::string_view StateDescription(State s) {
  switch (s) {
    case State::kDisconnected:
      return "disconnected";
    case State::kConnecting:
      return "connecting";
    case State::kConnected:
      return "connected";
  }
  // Reached by a value outside the enum, which a cast can produce. Without it such a value would
  // run off the end of the function.
  return "unknown";
}

// Builds the manager without starting its tasks; that takes a call to Start. The component must
// not be null, as the constructor asks it for the logger.
std::shared_ptr<Manager> New(const Config& cfg, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<router::Router> router, Options options) {
  return std::make_shared<ManagerImp>(cfg, std::move(cmpt), std::move(router), options);
}

}  // namespace tarvo::dji::drc
