/*
 * Keeps the current health alarms of the dock and of the aircraft, gives each alarm a readable
 * message and sends both lists as telemetry. Router handlers post raw events to one inbox; the
 * loop in Start takes them out one by one, and Handle parses them, renders the new alarms and
 * replaces the side's list. Two periodic senders read those lists under each side's lock, so
 * rendering happens before the lock is taken. Messages come from a table that maps the key built
 * by CopyKey to a JavaScript template body.
 */
#include "internal/dji/functions/hms/hms.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/js/js.h"
#include "corelib/js/render.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/strings.h"
#include "internal/dji/functions/json_fields.h"
#include "internal/dji/messaging/v1/router/subscriptions.h"
#include "internal/dji/shared/periodic_sender.h"
#include "internal/shared/telemetryhelpers/ordered_payload.h"
#include "nodeshim/vm/host_value.h"

namespace tarvo::dji::hms {

namespace internal {
extern const std::string_view kCatalogueText;
extern const bool kCatalogueIsStandIn;
}  // namespace internal

const ErrorKind ErrUnknownLevel("unknown HMS level DJI enum value");
const ErrorKind ErrUnknownModule("unknown HMS module DJI enum value");
const ErrorKind ErrBoolOutOfBounds("boolean DJI enum value out of bounds");

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Applies to one template. Rendering runs on the task that handles both sides' events, so a slow
// template holds up the events of both for up to this long.
constexpr auto kRenderLimit = 1s;

using fields::EnumText;
using fields::Integer;
using fields::Member;
using fields::Text;

Result<bool> BoolEnum(const json& value) {
  auto text = EnumText(value, {"false", "true"}, ErrBoolOutOfBounds);
  if (!text) {
    return Fail(std::move(text.error()));
  }
  return *text == "true";
}

// Reads one alarm, or fails with the first field that doesn't fit. The args object may be missing
// or null, in which case the indexes keep their defaults.
Result<HmsAlarm> ParseAlarm(const json& j) {
  if (!j.is_object()) {
    return Fail("an alarm is not an object: {}", j.dump());
  }
  HmsAlarm a;
  auto level = [](const json& v) { return EnumText(v, {"info", "warn", "error"}, ErrUnknownLevel); };
  auto module = [](const json& v) { return EnumText(v, {"flight", "device", "media", "HMS"}, ErrUnknownModule); };
  // The braced list runs every Member call, from left to right, before the loop looks at the first
  // status. With both level and code malformed, the error returned is the one for level.
  for (Status s : {Member(j, "level", a.Level, level), Member(j, "module", a.Module, module),
                   Member(j, "in_the_sky", a.InTheSky, BoolEnum), Member(j, "code", a.Code, Text),
                   Member(j, "device_type", a.DeviceType, Text), Member(j, "imminent", a.Imminent, BoolEnum)}) {
    if (!s) {
      return Fail(std::move(s.error()));
    }
  }
  if (const auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail("\"args\" is not an object: {}", it->dump());
    }
    for (Status s : {Member(*it, "component_index", a.Args.ComponentIndex, Integer),
                     Member(*it, "sensor_index", a.Args.SensorIndex, Integer)}) {
      if (!s) {
        return Fail(s.error(), "\"args\"");
      }
    }
  }
  return a;
}

std::string_view SideIndex(std::int64_t i) {
  switch (i) {
    case 0:
      return "left";
    case 1:
      return "right";
    default:
      return "unknown";
  }
}

std::string_view PutterIndex(std::int64_t i) {
  switch (i) {
    case 0:
      return "front";
    case 1:
      return "back";
    case 2:
      return "left";
    case 3:
      return "right";
    default:
      return "unknown";
  }
}

// The template's variables, all texts.
vm::HostMap TemplateValues(const HmsAlarm& a) {
  // The indexes arrive counted from 0, and the numbers shown to people count from 1. A sensor
  // index of 1 gives sensorIndex "2", batteryIndex and coverIndex "right", and putterIndex "back".
  return vm::HostMap{
      {"code", a.Code},
      {"sensorIndex", std::to_string(a.Args.SensorIndex + 1)},
      {"componentIndex", std::to_string(a.Args.ComponentIndex + 1)},
      {"batteryIndex", std::string(SideIndex(a.Args.SensorIndex))},
      {"coverIndex", std::string(SideIndex(a.Args.SensorIndex))},
      {"putterIndex", std::string(PutterIndex(a.Args.SensorIndex))},
  };
}

// A template-literal body that renders as itself: nothing in it that the
// literal would read as a placeholder, an escape or its end.
bool RendersAsItself(std::string_view t) { return t.find_first_of("$\\`") == std::string_view::npos; }

// Renders the messages of alarms with one interpreter, made at its first use
// and used only from the manager's own task.
class Renderer {
 public:
  Renderer(const MessageTable& messages, const logging::Logger& log) : messages_(messages), log_(log) {}

  // Pairs an alarm with its key and message. A key missing from the table leaves the message
  // unset, which is sent as null, so the alarm itself is never lost.
  KeptAlarm Keep(const HmsAlarm& alarm) {
    KeptAlarm kept{alarm, CopyKey(alarm), std::nullopt};
    const auto it = messages_.find(kept.CopyKey);
    if (it != messages_.end()) {
      kept.Message = Render(it->second, alarm);
      log_.trace("rendered HMS message", {{"copyKey", kept.CopyKey}});
    }
    return kept;
  }

 private:
  std::string Render(const std::string& tmpl, const HmsAlarm& alarm) {
    std::string text;
    // Plain text skips the interpreter, so none is started until an alarm has a template that
    // needs one.
    if (RendersAsItself(tmpl)) {
      text = tmpl;
    } else {
      if (helper_ == nullptr) {
        helper_ = js::NewPureJSHelper(std::make_shared<js::SimpleJSTransformCache>());
        log_.debug("started HMS template interpreter");
      }
      // The backticks make the template body a JavaScript template literal, which is why
      // RendersAsItself looks for exactly the characters that are special inside one.
      auto rendered = js::RenderTemplate(*helper_, "`" + tmpl + "`", "$hms", vm::HostValue(TemplateValues(alarm)),
                                         kRenderLimit);
      if (!rendered) {
        // A failed rendering still yields a message: the raw template followed by the reason, so
        // the alarm goes out with some text.
        return tmpl + (rendered.error().is(js::ErrTemplateImport) ? " (failed to import template values)"
                                                                   : " (failed to evaluate template)");
      }
      text = std::move(*rendered);
    }
    // Only a template that opens with a placeholder needs this, as its first word is then a value
    // in lower case: "left" becomes "Left". Other templates keep the case they were written in.
    if (tmpl.size() >= 2 && tmpl.starts_with("${") && !text.empty()) {
      text[0] = strings::ToUpper(text[0]);
    }
    return text;
  }

  // Held by reference, so the table and the logger must outlive the renderer; Start creates it as
  // a local, and both are members of the manager.
  const MessageTable& messages_;
  const logging::Logger& log_;
  std::unique_ptr<js::JSHelper> helper_;
};

// One side's alarms, dock or aircraft.
struct Side {
  std::string_view word;  // "dock" or "aircraft"
  core::SharedMutex lock;
  std::vector<KeptAlarm> alarms TARVO_GUARDED_BY(lock);
  std::shared_ptr<shared::PeriodicSender> sender;

  // Returns a copy, so that callers can go through the alarms without holding the lock.
  std::vector<KeptAlarm> List() {
    const core::ReaderLock l(lock);
    return alarms;
  }
};

class ManagerImp final : public Manager {
 public:
  ManagerImp(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router, MessageTable messages,
             bool stand_in)
      : cmpt_(std::move(cmpt)),
        router_(std::move(router)),
        log_(cmpt_->GetLogger("hms")),
        messages_(std::move(messages)),
        stand_in_(stand_in) {
    // Handle compares this word with "dock" to choose its log texts, so changing it here changes
    // what is logged there.
    dock_.word = "dock";
    aircraft_.word = "aircraft";
    using Outbound = std::shared_ptr<const tarvo::types::PayloadObject>;
    // The callback captures this, so the manager must stay alive while the sender runs; Start
    // waits for both senders before it returns.
    dock_.sender = shared::NewPeriodicSender<Outbound>(
        cmpt_, "hms/dock", [this] { return OutboundList(ListDockAlarms()); }, 1s);
    aircraft_.sender = shared::NewPeriodicSender<Outbound>(
        cmpt_, "hms/aircraft", [this] { return OutboundList(ListAircraftAlarms()); }, 1s);
  }

  std::vector<KeptAlarm> ListAircraftAlarms() override { return aircraft_.List(); }
  std::vector<KeptAlarm> ListDockAlarms() override { return dock_.List(); }

  // Runs the manager on the caller's task and returns only once ctx has ended, when receive yields
  // nothing more.
  Status Start(const Context& ctx) override {
    log_.debug("starting manager...");
    if (stand_in_) {
      log_.warn("the built-in HMS catalogue is a small stand-in: most alarms are sent without a message; a "
                "deployment build names its own catalogue with the CMake option TARVO_HMS_CATALOGUE",
                {{"messages", messages_.size()}});
    }
    (void)dock_.sender->Start(ctx);
    (void)aircraft_.sender->Start(ctx);

    // The router calls the handlers on its own tasks; they only post the
    // event here, so that events of a side are handled one at a time, in
    // the order posted, and rendering has one interpreter.
    auto inbox = std::make_shared<Channel<Event>>(64);
    // A fixed id takes over when no UUID can be made, so the subscription goes ahead anyway.
    const std::string dock_id = randomid::NewUUID().value_or("hms-dock");
    const std::string aircraft_id = randomid::NewUUID().value_or("hms-aircraft");
    // The handlers capture the inbox and ctx by value and nothing of the manager, so a late call
    // finds both still valid. Sending with ctx lets a handler that waits on a full inbox give up
    // at shutdown.
    router::Subscriptions subscriptions(router_);
    (void)subscriptions.DockEvent(types::EventType::kHms, dock_id, [inbox, ctx](const messages::RawJson& data) {
      (void)inbox->send(ctx, Event{true, data});
    });
    (void)subscriptions.AircraftEvent(types::EventType::kHms, aircraft_id, [inbox, ctx](const messages::RawJson& data) {
      (void)inbox->send(ctx, Event{false, data});
    });
    log_.debug("manager started");

    {
      // The inner scope destroys the renderer, and the interpreter with it, as soon as the loop
      // ends and before the senders are waited for.
      Renderer renderer(messages_, log_);
      while (auto event = inbox->receive(ctx)) {
        Handle(event->dock ? dock_ : aircraft_, event->data, renderer);
      }
    }

    log_.debug("stopping manager...");
    dock_.sender->Wait();
    aircraft_.sender->Wait();
    subscriptions.UnsubscribeAll();
    log_.debug("manager stopped");
    return Ok();
  }

 private:
  struct Event {
    bool dock = true;
    messages::RawJson data;
  };

  // Replaces the side's list with the one in the event. An event that can't be parsed is logged
  // and leaves the previous list in place.
  void Handle(Side& side, const messages::RawJson& data, Renderer& renderer) {
    log_.trace(side.word == "dock" ? "handling dock HMS event..." : "handling aircraft HMS event...");
    auto list = ParseHmsList(data);
    if (!list) {
      log_.error(side.word == "dock" ? "failed to unmarshal dock HMS event" : "failed to unmarshal aircraft HMS event",
                 {{"data", data}, {"err", list.error()}});
      return;
    }
    // Rendered outside the lock, each distinct alarm once; an alarm the side
    // holds already keeps its text.
    std::map<HmsAlarm, KeptAlarm> known;
    // List hands over a copy, so its elements can be moved from; the map key is copied from each
    // before the move.
    for (auto& kept : side.List()) {
      known.emplace(kept.Alarm, std::move(kept));
    }
    std::vector<KeptAlarm> fresh;
    fresh.reserve(list->size());
    // Keeps the order and the duplicates of the event: for A, B, A with A new, A is rendered once
    // and listed twice.
    for (const auto& alarm : *list) {
      auto it = known.find(alarm);
      if (it == known.end()) {
        it = known.emplace(alarm, renderer.Keep(alarm)).first;
      }
      fresh.push_back(it->second);
    }
    bool same = false;
    {
      // Comparison and replacement share one writer lock, so that same describes exactly the list
      // being replaced.
      const core::WriterLock l(side.lock);
      HmsList before;
      before.reserve(side.alarms.size());
      for (const auto& kept : side.alarms) {
        before.push_back(kept.Alarm);
      }
      same = SameAlarms(before, *list);
      // Copied and not moved, because fresh is still needed for the log line, which is built after
      // the lock is released.
      side.alarms = fresh;
    }
    const logging::RawJson listed{json(fresh).dump()};
    if (same) {
      log_.trace(side.word == "dock" ? "received same dock HMS alarms" : "received same aircraft HMS alarms",
                 {{"hmsList", listed}});
    } else {
      log_.info(side.word == "dock" ? "received dock HMS alarms update" : "received aircraft HMS alarms update",
                {{"hmsList", listed}});
    }
    // Comes after the new list is stored, because the sender's callback reads the alarms through
    // List. It also runs when the alarms are unchanged.
    side.sender->Tick();
    log_.trace(side.word == "dock" ? "HMS dock event handled" : "HMS aircraft event handled");
  }

  // Must be declared before log_: members are initialised in the order of declaration, and log_ is
  // obtained through this one.
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  const logging::Logger log_;
  const MessageTable messages_;
  const bool stand_in_;
  Side dock_;
  Side aircraft_;
};

}  // namespace

// Used for the log lines in Handle. OutboundList writes the same fields for telemetry, so a new
// field belongs in both.
void to_json(json& j, const KeptAlarm& a) {
  j = json::object();
  j["level"] = a.Alarm.Level;
  j["module"] = a.Alarm.Module;
  j["inTheSky"] = a.Alarm.InTheSky;
  j["code"] = a.Alarm.Code;
  j["deviceType"] = a.Alarm.DeviceType;
  j["imminent"] = a.Alarm.Imminent;
  j["args"] = {{"componentIndex", a.Alarm.Args.ComponentIndex}, {"sensorIndex", a.Alarm.Args.SensorIndex}};
  j["copyKey"] = a.CopyKey;
  j["message"] = a.Message ? json(*a.Message) : json(nullptr);
}

// Builds the telemetry form with an ordered object, which keeps the keys in the order written
// here, where plain json sorts them by name.
std::shared_ptr<const tarvo::types::PayloadObject> OutboundList(const std::vector<KeptAlarm>& alarms) {
  using ordered = nlohmann::ordered_json;
  ordered list = ordered::array();
  for (const KeptAlarm& a : alarms) {
    ordered args = ordered::object();
    args["componentIndex"] = a.Alarm.Args.ComponentIndex;
    args["sensorIndex"] = a.Alarm.Args.SensorIndex;
    ordered j = ordered::object();
    j["level"] = a.Alarm.Level;
    j["module"] = a.Alarm.Module;
    j["inTheSky"] = a.Alarm.InTheSky;
    j["code"] = a.Alarm.Code;
    j["deviceType"] = a.Alarm.DeviceType;
    j["imminent"] = a.Alarm.Imminent;
    j["args"] = std::move(args);
    j["copyKey"] = a.CopyKey;
    // The key is present even without a message; the receiver then gets null.
    j["message"] = a.Message ? ordered(*a.Message) : ordered(nullptr);
    list.push_back(std::move(j));
  }
  return telemetryhelpers::NewOrderedPayload(std::move(list));
}

// Reads one message per line, a key, a tab and the template; empty lines and those starting with #
// are skipped. The first bad line fails the whole table, and its number, counted from 1 with
// skipped lines included, is in the error.
Result<MessageTable> ParseMessageTable(std::string_view text) {
  MessageTable table;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a further newline, end is npos and substr takes the rest, so the last line needs no
    // line end.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_no;
    // Accepts text with Windows line ends, whose carriage return would otherwise become part of
    // the template.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') {
      continue;
    }
    const auto tab = line.find('\t');
    // Only an empty key is refused; a template may be empty. The split is at the first tab, so
    // later tabs belong to the template.
    if (tab == std::string_view::npos || tab == 0) {
      return Fail("line {}: expected a message key, a tab and a template", line_no);
    }
    if (!table.emplace(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))).second) {
      return Fail("line {}: message key {} given twice", line_no, line.substr(0, tab));
    }
  }
  return table;
}

const MessageTable& BuiltInMessages() {
  // The compiled-in text is checked by the build's tests; a fault in it
  // leaves the table empty rather than the program unable to start.
  static const MessageTable table = ParseMessageTable(internal::kCatalogueText).value_or(MessageTable{});
  return table;
}

bool BuiltInIsStandIn() { return internal::kCatalogueIsStandIn; }

// Tells "no alarms" from "bad data": a null event and a missing or null list give an empty list,
// which clears the side, while anything of the wrong type is an error. One bad alarm rejects the
// whole event.
Result<HmsList> ParseHmsList(std::string_view data) {
  const json j = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return Fail("invalid JSON");
  }
  HmsList list;
  if (j.is_null()) {
    return list;
  }
  if (!j.is_object()) {
    return Fail("the event data is not an object: {}", j.dump());
  }
  const auto it = j.find("list");
  if (it == j.end() || it->is_null()) {
    return list;
  }
  if (!it->is_array()) {
    return Fail("\"list\" is not an array: {}", it->dump());
  }
  list.reserve(it->size());
  for (const auto& element : *it) {
    auto alarm = ParseAlarm(element);
    if (!alarm) {
      return Fail(std::move(alarm.error()));
    }
    list.push_back(std::move(*alarm));
  }
  return list;
}

// Builds the key to look up in the message table. Device type "0-1" with code "x1" in the sky
// gives "fpv_tip_x1_in_the_sky"; device type "3-1" on the ground gives "dock_tip_x1".
std::string CopyKey(const HmsAlarm& alarm) {
  std::string key = alarm.DeviceType.starts_with("0-") ? "fpv_tip_" : "dock_tip_";
  key += alarm.Code;
  if (alarm.InTheSky) {
    key += "_in_the_sky";
  }
  return key;
}

// Compares without regard to order by sorting copies. Duplicates count: A, A, B differs from A, B,
// B.
bool SameAlarms(const HmsList& a, const HmsList& b) {
  if (a.size() != b.size()) {
    return false;
  }
  HmsList x = a;
  HmsList y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router) {
  return std::make_shared<ManagerImp>(std::move(cmpt), std::move(router), BuiltInMessages(), BuiltInIsStandIn());
}

// Takes the caller's own table, whose keys must have the form CopyKey builds; with an empty table,
// alarms are sent without messages.
std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                             MessageTable messages) {
  return std::make_shared<ManagerImp>(std::move(cmpt), std::move(router), std::move(messages), false);
}

}  // namespace tarvo::dji::hms
