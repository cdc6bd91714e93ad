/*
 * Turns each message the socket delivers into forwarder calls, queued callbacks and, where one is
 * due, a reply. The receiver set in Init calls Route, which tells dock from aircraft by comparing
 * serial numbers and passes the message on by kind. Handlers copy the matching callbacks out of a
 * locked table and post them to the dispatcher after the lock is released. Replies built in a
 * handler or in queued work go through PostReply to one worker, which sends them with Publish.
 * Order matters at both ends: Init needs a router already owned by a shared_ptr, and Close stops
 * the reply worker before it clears the socket.
 */
#include "internal/dji/messaging/v1/router/router.h"

#include <atomic>
#include <condition_variable>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/utf8/utf8.h"
#include "internal/dji/messaging/v1/router/router_imp.h"
#include "internal/dji/shared/payload_log.h"

namespace tarvo::dji::router {
namespace internal {
namespace {

using types::MessageType;

// Stands in when no forwarder is given, so the handlers can call forwarder_ without testing it for
// null.
class EmptyForwarder final : public TelemetryForwarder {
 public:
  void ForwardAircraftEvent(const messages::Event&) override {}
  void ForwardAircraftOsd(const messages::Osd&) override {}
  void ForwardAircraftState(const messages::State&) override {}
  void ForwardDockEvent(const messages::Event&) override {}
  void ForwardDockOsd(const messages::Osd&) override {}
  void ForwardDockState(const messages::State&) override {}
  void ForwardDrcUp(const messages::DrcUp&) override {}
  void ForwardRequest(const messages::Request&) override {}
  void ForwardStatus(const messages::Status&) override {}
};

// Walks the text one sequence at a time: ASCII bytes advance by one, anything else by the length
// SequenceLength reports, with 0 taken as malformed. A two-byte character at index 0 moves i to 2.
// Empty text is valid.
bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // pass the ASCII test below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8::SequenceLength(s, i);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

// The payload as a trace record may show it.
void TracePayload(const logging::Logger& log, std::string_view msg, std::string_view key, std::string_view value,
                  const std::string& payload) {
  // Redaction has to work through the whole payload, so it is skipped unless the record will
  // really be written.
  if (!log.enabled(logging::Severity::kTrace)) {
    return;
  }
  if (auto shown = shared::RedactForLog(payload)) {
    log.trace(msg, {{key, value}, {"payload", logging::RawJson{std::move(*shown)}}});
  } else {
    // A payload that cannot be redacted is not shown at all; only its size is logged.
    log.trace(msg, {{key, value}, {"payloadBytes", payload.size()}});
  }
}

// A raw JSON text for a log field, with credential values masked.
logging::FieldValue RedactedField(const std::string& raw) {
  if (auto shown = shared::RedactForLog(raw)) {
    return logging::RawJson{std::move(*shown)};
  }
  return logging::FieldValue(std::string("(not JSON)"));
}

template <class Callback>
Status AddTo(Table<Callback>& t, const std::string& id, Callback cb, const char* duplicate) {
  // The lookup and the insert share one writer lock, so two callers with the same id cannot both
  // succeed. The callback already registered stays in place.
  const core::WriterLock lock(t.mu);
  if (t.callbacks.contains(id)) {
    return Fail(Error(duplicate));
  }
  t.callbacks.emplace(id, std::move(cb));
  return Ok();
}

template <class Callback>
Status RemoveFrom(Table<Callback>& t, const std::string& id, const char* missing) {
  // Removal affects later messages only. A callback that Snapshot has already copied may still be
  // queued or running, and can therefore run after the unsubscribe has returned.
  const core::WriterLock lock(t.mu);
  if (t.callbacks.erase(id) == 0) {
    return Fail(Error(missing));
  }
  return Ok();
}

template <class Method, class Callback>
Status AddTo(MethodTable<Method, Callback>& t, Method method, const std::string& id, Callback cb,
             const char* duplicate) {
  const core::WriterLock lock(t.mu);
  // This creates the method's entry if it is absent. The duplicate exit below leaves no empty
  // entry behind, because an id can only be found in an entry that existed before.
  auto& ids = t.callbacks[method];
  if (ids.contains(id)) {
    return Fail(Error(duplicate));
  }
  ids.emplace(id, std::move(cb));
  return Ok();
}

template <class Method, class Callback>
Status RemoveFrom(MethodTable<Method, Callback>& t, Method method, const std::string& id, const char* missing) {
  const core::WriterLock lock(t.mu);
  auto it = t.callbacks.find(method);
  // The end test must come first, since erase goes through the iterator. An unknown method and an
  // unknown id give the same error.
  if (it == t.callbacks.end() || it->second.erase(id) == 0) {
    return Fail(Error(missing));
  }
  // Keeps the rule that a method present in the table has at least one callback, so methods no
  // longer used do not pile up.
  if (it->second.empty()) {
    t.callbacks.erase(it);
  }
  return Ok();
}

// A copy of the table's callbacks, taken under its read lock, so that no
// table lock is held while anything runs.
template <class Callback>
std::vector<std::pair<std::string, Callback>> Snapshot(Table<Callback>& t) {
  const core::ReaderLock lock(t.mu);
  return {t.callbacks.begin(), t.callbacks.end()};
}

template <class Method, class Callback>
std::vector<std::pair<std::string, Callback>> Snapshot(MethodTable<Method, Callback>& t, Method method) {
  const core::ReaderLock lock(t.mu);
  auto it = t.callbacks.find(method);
  if (it == t.callbacks.end()) {
    return {};
  }
  return {it->second.begin(), it->second.end()};
}

// Hands the subscribers' callbacks of one message to the dispatcher at once,
// each on its own key's queue, as the work make() builds for it.
template <class Callback, class Make>
void PostEach(Dispatcher& dispatcher, std::vector<std::pair<std::string, Callback>> callbacks, bool droppable,
              Make make) {
  // With no subscribers the dispatcher, and its lock, are left alone.
  if (callbacks.empty()) {
    return;
  }
  std::vector<std::pair<std::string, Dispatcher::Work>> works;
  works.reserve(callbacks.size());
  for (auto& [id, cb] : callbacks) {
    // The callbacks vector was passed by value, so ids and callbacks can be moved out of it. make
    // runs here, before PostEach returns, which is why the callers' outer lambdas may capture msg
    // by reference; the work it returns runs later and must own what it uses.
    works.emplace_back(std::move(id), make(std::move(cb)));
  }
  dispatcher.PostEach(droppable, std::move(works));
}

// Counts the status callbacks of one message down to zero.
struct Countdown {
  // Guards left. The struct is held through a shared_ptr by each callback's work and by the
  // waiting reply, so it lives until the last of them is done, even when the wait has timed out.
  core::Mutex mu;
  std::condition_variable cv;
  std::size_t left TARVO_GUARDED_BY(mu) = 0;
  void Done() {
    {
      const core::MutexLock lock(mu);
      // Must run at most once per callback counted in left: the count is unsigned, and going below
      // zero would wrap it to a huge number.
      --left;
    }
    cv.notify_all();
  }
  // True when all were done within d (real time).
  bool WaitFor(std::chrono::milliseconds d) {
    core::UniqueLock lock(mu);
    // The predicate is what decides, so a wake-up while callbacks are still outstanding goes back
    // to waiting. With left at 0 from the start it returns true without waiting.
    return lock.WaitFor(cv, d, [&]() TARVO_REQUIRES(mu) { return left == 0; });
  }
};

// Dispatcher keys are one flat set of strings shared with the subscribers' ids. The prefix keeps a
// method's queue apart from an id that happens to equal the method's name.
constexpr std::string_view kRequestKeyPrefix = "request answerer:";
constexpr std::string_view kStatusReplyKey = "status reply";

}  // namespace

// A null forwarder becomes an EmptyForwarder, and a ReplyQueue of 0 is raised to 1. The socket is
// not connected here: the receiver needs weak_from_this, which yields nothing until a shared_ptr
// owns the object.
RouterImp::RouterImp(std::shared_ptr<shared::Component> component, mqtt::Socket& socket,
                     std::shared_ptr<TelemetryForwarder> forwarder, Options options)
    : component_(std::move(component)),
      log_(component_->GetLogger("router")),
      socket_(&socket),
      forwarder_(forwarder ? std::move(forwarder) : std::make_shared<EmptyForwarder>()),
      options_(options),
      dispatcher_(log_, options.Dispatcher),
      replies_(options.ReplyQueue == 0 ? 1 : options.ReplyQueue) {
  // Started in the body, once the members are constructed, because RunReplies uses them from
  // another thread.
  reply_worker_.spawn([this](const Context& ctx) { RunReplies(ctx); });
}

// Repeats the first two steps of Close for a router that was never closed, as when Init fails in
// New. The reply jobs hold a plain this, so the worker has to stop before the members go.
RouterImp::~RouterImp() {
  replies_.close_discarding();
  reply_worker_.stop();
}

void RouterImp::Close() {
  // The reply worker goes first: its context ends a publish that waits.
  replies_.close_discarding();
  reply_worker_.stop();
  // Publish holds the read side for the whole send, so this waits for publishes still in flight.
  // After it, no call can reach the socket, and later ones fail with "router closed".
  const core::WriterLock lock(socket_mu_);
  socket_ = nullptr;
}

// Takes serial numbers from the settings first and connects last, so the first message already
// meets them. A missing setting is normal and leaves the number to be learned from traffic;
// another error stops Init before it connects.
Status RouterImp::Init(mqtt::Socket& socket) {
  if (auto sn = socket.GetDockSn()) {
    const core::MutexLock lock(sn_mu_);
    dock_sn_ = *sn;
  } else if (sn.error().is(mqtt::ErrNoSetting)) {
    log_.debug("dock serial number not set in agent settings; try to discover it later");
  } else {
    return Fail(std::move(sn.error()));
  }
  if (auto sn = socket.GetAircraftSn()) {
    const core::MutexLock lock(sn_mu_);
    aircraft_sn_ = *sn;
  } else if (sn.error().is(mqtt::ErrNoSetting)) {
    log_.debug("aircraft serial number not set in agent settings; try to discover it later");
  } else {
    return Fail(std::move(sn.error()));
  }
  // The socket keeps the receiver, so a strong pointer here would keep the router alive with it.
  // With a weak one, a message that arrives after the router is gone is ignored.
  std::weak_ptr<RouterImp> weak = weak_from_this();
  return socket.Connect([weak](const std::string& topic, const std::string& payload) {
    if (auto self = weak.lock()) {
      self->Route(topic, payload);
    }
  });
}

// Fails until the number is configured or learned, so a caller never has to tell an empty string
// from a missing one.
Result<std::string> RouterImp::GetDockSn() {
  if (auto sn = DockSn()) {
    return *sn;
  }
  return Fail("dock is not discovered yet");
}

Result<std::string> RouterImp::GetAircraftSn() {
  if (auto sn = AircraftSn()) {
    return *sn;
  }
  return Fail("aircraft is not discovered yet");
}

// Returns a copy made under the lock, so the caller holds neither the lock nor a reference into
// guarded state.
std::optional<std::string> RouterImp::DockSn() {
  const core::MutexLock lock(sn_mu_);
  return dock_sn_;
}

std::optional<std::string> RouterImp::AircraftSn() {
  const core::MutexLock lock(sn_mu_);
  return aircraft_sn_;
}

// The first value wins: a number from the settings, or the first one learned, is not replaced by
// later traffic.
void RouterImp::LearnDock(const std::string& sn) {
  const core::MutexLock lock(sn_mu_);
  if (!dock_sn_) {
    dock_sn_ = sn;
  }
}

void RouterImp::LearnAircraft(const std::string& sn) {
  const core::MutexLock lock(sn_mu_);
  if (!aircraft_sn_) {
    aircraft_sn_ = sn;
  }
}

Status RouterImp::Publish(const Context& ctx, const std::string& topic, const std::string& payload) {
  // A read lock lets several publishes run side by side while keeping Close from clearing the
  // socket under them. Close therefore waits as long as the slowest publish, which the caller's
  // ctx is there to limit.
  const core::ReaderLock lock(socket_mu_);
  if (socket_ == nullptr) {
    return Fail("router closed");
  }
  return socket_->Publish(ctx, topic, payload);
}

// Runs on the thread the socket calls from. Parsing and the forwarder calls happen on that thread
// and hold up the next message if they are slow; subscribers' callbacks only get queued here.
void RouterImp::Route(const std::string& topic, const std::string& payload) {
  TracePayload(log_, "routing message", "topicName", topic, payload);
  if (!ValidUtf8(topic) || topic.find("product/") == std::string::npos) {
    // The size is logged instead of the text, as the topic may be the very thing that failed the
    // UTF-8 check.
    log_.debug("dropping message on a topic that is not the dock's", {{"topicBytes", topic.size()}});
    return;
  }
  auto [kind, sn] = types::ParseTopic(topic);
  auto parsed = messages::Parse(kind, payload);
  if (!parsed) {
    const logging::Severity severity =
        messages::ShouldLogAsDebug(parsed.error()) ? logging::Severity::kDebug : logging::Severity::kError;
    log_.log(severity, "failed to parse message",
             {{"err", parsed.error()}, {"msgType", types::String(kind)}, {"sn", sn}});
    return;
  }
  // Shared ownership lets queued callbacks and replies keep the message after Route has returned.
  std::shared_ptr<messages::Message> msg = std::move(*parsed);
  const std::string gateway = msg->GetGatewaySN();

  // With wildcard subscriptions a second dock on the broker would pass as
  // this one: once the dock is known, another gateway's traffic is dropped.
  if (auto dock = DockSn(); dock && !gateway.empty() && gateway != *dock) {
    // DockSn has released sn_mu_ by the time it returns, so it can be taken again here; the same
    // lock also guards the time of the last warning.
    const core::MutexLock lock(sn_mu_);
    const auto now = std::chrono::steady_clock::now();
    // Limits the warning to one a second, because a second dock may send steadily. The message is
    // dropped whether or not the warning is written.
    if (now - last_foreign_warning_ >= std::chrono::seconds(1)) {
      last_foreign_warning_ = now;
      log_.warn("dropping message of another gateway", {{"gateway", gateway}, {"dock", *dock}, {"topicSn", sn}});
    }
    return;
  }

  // The topic names the sender and the gateway names the dock it speaks through. Topic D with
  // gateway D, or with none, is the dock itself; topic A with gateway D is aircraft A behind dock
  // D.
  if (gateway.empty() || gateway == sn) {
    LearnDock(sn);
    if (auto s = RouteDock(kind, msg); !s) {
      log_.error("failed to handle dock message", {{"err", s.error()}, {"msgType", types::String(kind)}});
    }
    return;
  }
  // Both numbers are learned before the message is handled, since a handler may need them at once
  // to build a reply topic.
  LearnDock(gateway);
  LearnAircraft(sn);
  if (auto s = RouteAircraft(kind, msg); !s) {
    log_.error("failed to handle aircraft message", {{"err", s.error()}, {"msgType", types::String(kind)}});
  }
}

// The casts are unchecked and rely on messages::Parse having built the type that belongs to kind.
// A new kind needs its case here to match what Parse returns for it. Kinds not listed come back as
// an error, which Route logs.
Status RouterImp::RouteDock(types::MessageType kind, const std::shared_ptr<messages::Message>& msg) {
  switch (kind) {
    case MessageType::kEvents:
      HandleEvent(true, std::static_pointer_cast<messages::Event>(msg));
      return Ok();
    case MessageType::kRequests:
      HandleRequest(std::static_pointer_cast<messages::Request>(msg));
      return Ok();
    case MessageType::kState:
      HandleState(true, std::static_pointer_cast<messages::State>(msg));
      return Ok();
    case MessageType::kStatus:
      HandleStatus(std::static_pointer_cast<messages::Status>(msg));
      return Ok();
    case MessageType::kPropertySetReply:
      MatchPropertySetReply(std::static_pointer_cast<messages::PropertySetReply>(msg));
      return Ok();
    case MessageType::kOsd:
      HandleOsd(true, std::static_pointer_cast<messages::Osd>(msg));
      return Ok();
    case MessageType::kServicesReply:
      MatchServiceReply(std::static_pointer_cast<messages::ServiceReply>(msg));
      return Ok();
    case MessageType::kDrcUp:
      HandleDrc(std::static_pointer_cast<messages::DrcUp>(msg));
      return Ok();
    default:
      return Fail("message has unexpected type");
  }
}

// Accepts fewer kinds than the dock side: requests, status, replies and drc arriving under an
// aircraft's serial number are refused.
Status RouterImp::RouteAircraft(types::MessageType kind, const std::shared_ptr<messages::Message>& msg) {
  switch (kind) {
    case MessageType::kEvents:
      HandleEvent(false, std::static_pointer_cast<messages::Event>(msg));
      return Ok();
    case MessageType::kState:
      HandleState(false, std::static_pointer_cast<messages::State>(msg));
      return Ok();
    case MessageType::kOsd:
      HandleOsd(false, std::static_pointer_cast<messages::Osd>(msg));
      return Ok();
    default:
      return Fail("message has unexpected type");
  }
}

void RouterImp::HandleOsd(bool dock, const std::shared_ptr<messages::Osd>& msg) {
  log_.trace(dock ? "handling dock osd" : "handling aircraft osd", {{"TaskID", msg->header.TaskID}});
  if (dock) {
    forwarder_->ForwardDockOsd(*msg);
  } else {
    forwarder_->ForwardAircraftOsd(*msg);
  }
  // Droppable, because a newer reading replaces an older one: a slow subscriber loses stale
  // readings and then catches up. Each work item carries its own copy of the data.
  PostEach(dispatcher_, Snapshot(dock ? dock_osd_ : aircraft_osd_), true,
           [&msg](messages::OsdCallback cb) -> Dispatcher::Work {
             return [cb = std::move(cb), data = msg->Data] { cb(data); };
           });
}

void RouterImp::HandleState(bool dock, const std::shared_ptr<messages::State>& msg) {
  log_.trace(dock ? "handling dock state" : "handling aircraft state", {{"TaskID", msg->header.TaskID}});
  if (dock) {
    forwarder_->ForwardDockState(*msg);
  } else {
    forwarder_->ForwardAircraftState(*msg);
  }
  PostEach(dispatcher_, Snapshot(dock ? dock_state_ : aircraft_state_), true,
           [&msg](messages::StateCallback cb) -> Dispatcher::Work {
             return [cb = std::move(cb), data = msg->Data] { cb(data); };
           });
}

// Queues the callbacks and, if asked, acknowledges the event straight away. The reply does not
// wait for the callbacks, so a result of 0 says the event was received, not that a subscriber
// succeeded.
void RouterImp::HandleEvent(bool dock, const std::shared_ptr<messages::Event>& msg) {
  log_.trace(dock ? "handling dock event" : "handling aircraft event",
             {{"TaskID", msg->header.TaskID}, {"method", types::String(msg->Method)}, {"needReply", msg->NeedReply}});
  if (dock) {
    forwarder_->ForwardDockEvent(*msg);
  } else {
    forwarder_->ForwardAircraftEvent(*msg);
  }
  // Only subscribers of this exact method are called. Events are posted as not droppable, since
  // each one carries its own news; in a full queue droppable items give way first.
  PostEach(dispatcher_, Snapshot(dock ? dock_events_ : aircraft_events_, msg->Method), false,
           [&msg](messages::EventCallback cb) -> Dispatcher::Work {
             return [cb = std::move(cb), msg] { cb(msg->Data); };
           });
  if (msg->NeedReply != 1) {
    return;
  }
  messages::EventReply reply;
  // The reply keeps the event's header, so the sender can match the two; only the timestamp is
  // renewed.
  reply.header = msg->header;
  reply.header.Timestamp = NowMillis();
  reply.Method = msg->Method;
  reply.Result = 0;
  const char* fail = dock ? "failed to handle dock event" : "failed to handle aircraft event";
  auto payload = reply.Marshal();
  if (!payload) {
    log_.error(fail, {{"err", payload.error()}, {"data", RedactedField(msg->Data)}});
    return;
  }
  // The reply goes to the events_reply topic of the side that sent the event.
  auto sn = dock ? DockSn() : AircraftSn();
  PostReply(types::BuildTopic(MessageType::kEventsReply, sn.value_or("")), std::move(*payload), fail, "");
}

// Acknowledges a status message once its callbacks are done or the reply limit has passed,
// whichever comes first, and with result 0 in both cases.
void RouterImp::HandleStatus(const std::shared_ptr<messages::Status>& msg) {
  log_.trace("handling status", {{"TaskID", msg->header.TaskID}, {"method", types::String(msg->Method)}});
  forwarder_->ForwardStatus(*msg);
  auto callbacks = Snapshot(status_);
  auto countdown = std::make_shared<Countdown>();
  {
    const core::MutexLock lock(countdown->mu);  // not shared yet: never contended
    // Set before anything is posted; a callback that finished earlier would otherwise count down
    // from 0.
    countdown->left = callbacks.size();
  }
  PostEach(dispatcher_, std::move(callbacks), false,
           [&msg, &countdown](messages::StatusCallback cb) -> Dispatcher::Work {
             return [cb = std::move(cb), data = msg->Data, countdown] {
               cb(data);
               countdown->Done();
             };
           });
  // The reply waits for the callbacks on a queue of its own, so that neither
  // routing nor the other replies wait with it.
  std::weak_ptr<RouterImp> weak = weak_from_this();
  dispatcher_.Post(std::string(kStatusReplyKey), false, [weak, msg, countdown, limit = options_.ReplyTimeout] {
    // Returns at once when there were no callbacks. One that blocks, or was dropped from a full
    // queue, never counts down, so the limit ends the wait. Status replies share one queue and
    // wait in turn: with the default 3 s, two messages that arrive together and whose callbacks
    // hang are answered after about 3 s and 6 s.
    if (!countdown->WaitFor(limit)) {
      if (auto self = weak.lock()) {
        self->log_.warn("status callbacks still running; answering status message");
      }
    }
    // Taken only after the wait, so that waiting does not keep a released router alive.
    auto self = weak.lock();
    if (!self) {
      return;
    }
    messages::StatusReply reply;
    reply.header = msg->header;
    reply.header.Timestamp = NowMillis();
    reply.Method = msg->Method;
    reply.Result = 0;
    auto payload = reply.Marshal();
    if (!payload) {
      self->log_.error("failed to marshal status reply", {{"err", payload.error()}});
      return;
    }
    auto sn = self->DockSn();
    self->PostReply(types::BuildTopic(MessageType::kStatusReply, sn.value_or("")), std::move(*payload),
                    "failed to publish status reply", "acknowledged status message");
  });
}

void RouterImp::HandleDrc(const std::shared_ptr<messages::DrcUp>& msg) {
  log_.trace("handling drc up", {{"method", types::String(msg->Method)}});
  forwarder_->ForwardDrcUp(*msg);
  // The work keeps the whole message, as the callback needs both its sequence number and its data.
  // No reply is sent for this kind.
  PostEach(dispatcher_, Snapshot(drc_, msg->Method), false,
           [&msg](messages::DrcCallback cb) -> Dispatcher::Work {
             return [cb = std::move(cb), msg] { cb(msg->Seq, msg->Data); };
           });
}

// Passes the request to the single answerer registered for its method and publishes what it
// returns. The work is queued per method: requests of one method are answered in order, while a
// slow answerer does not delay another method.
void RouterImp::HandleRequest(const std::shared_ptr<messages::Request>& msg) {
  log_.debug("handling request", {{"TaskID", msg->header.TaskID}, {"method", types::String(msg->Method)}});
  forwarder_->ForwardRequest(*msg);
  // Copied out under the lock and called without it, so an answerer may itself register or remove
  // answerers. Removing one does not stop a request already queued with its copy.
  messages::RequestCallback answerer;
  {
    const core::ReaderLock lock(requests_mu_);
    auto it = requests_.find(msg->Method);
    if (it != requests_.end()) {
      answerer = it->second;
    }
  }
  // Also true for a registered callback that is empty. The request then gets no reply at all.
  if (!answerer) {
    log_.debug("request callback not defined", {{"method", types::String(msg->Method)}});
    return;
  }
  std::weak_ptr<RouterImp> weak = weak_from_this();
  const std::string key = std::string(kRequestKeyPrefix) + std::string(types::String(msg->Method));
  dispatcher_.Post(key, false, [weak, msg, answerer = std::move(answerer)] {
    // Runs before the weak pointer is locked, so a slow answerer does not hold the router. If the
    // router has gone in the meantime, the answer is discarded.
    messages::RequestAnswer answer = answerer(msg->Data);
    auto self = weak.lock();
    if (!self) {
      return;
    }
    std::string data;
    // Err is a Status and is true on success, so this branch is the failure. Data supplied by the
    // answerer is sent in either case; without it a failure sends result 1 with a null output, and
    // a success sends a bare null.
    if (!answer.Err) {
      self->log_.error("failed to process request",
                       {{"err", answer.Err.error()}, {"data", RedactedField(msg->Data)}});
      data = answer.Data && !answer.Data->empty() ? *answer.Data : std::string(R"({"result":1,"output":null})");
    } else {
      data = answer.Data && !answer.Data->empty() ? *answer.Data : std::string("null");
    }
    messages::RequestReply reply;
    reply.header = msg->header;
    reply.header.Timestamp = NowMillis();
    reply.Method = msg->Method;
    reply.Data = std::move(data);
    auto payload = reply.Marshal();
    if (!payload) {
      self->log_.error("failed to marshal request reply", {{"err", payload.error()}});
      return;
    }
    auto sn = self->DockSn();
    self->PostReply(types::BuildTopic(MessageType::kRequestsReply, sn.value_or("")), std::move(*payload),
                    "failed to publish request reply", answer.Err ? "answered request" : "");
  });
}

// Queues a publish for the reply worker and never blocks the caller. An empty ok_msg means success
// is not logged.
void RouterImp::PostReply(std::string topic, std::string payload, std::string fail_msg, std::string ok_msg) {
  // Capturing a plain this is enough because the jobs run on the reply worker, which the
  // destructor stops first.
  auto job = [this, topic = std::move(topic), payload = std::move(payload), fail_msg = std::move(fail_msg),
              ok_msg = std::move(ok_msg)](const Context& worker) {
    // The limit starts when the worker takes the job, so time spent in the queue does not count
    // against it. Deriving it from the worker's context lets Close cut a publish short.
    auto [ctx, cancel] = WithTimeout(worker, options_.ReplyTimeout);
    Status s = Publish(ctx, topic, payload);
    cancel();
    if (!s) {
      log_.error(fail_msg, {{"err", s.error()}, {"reply", RedactedField(payload)}});
    } else if (!ok_msg.empty()) {
      // The level depends on the exact text passed by HandleRequest; rewording it there alone
      // would move that record from debug to trace.
      const logging::Severity severity =
          ok_msg == "answered request" ? logging::Severity::kDebug : logging::Severity::kTrace;
      log_.log(severity, ok_msg);
    }
  };
  if (replies_.try_send(std::move(job)) || replies_.closed()) {
    return;  // queued, or the router is closed and answers nothing more
  }
  // A burst drops many replies at once: count them all, say so once a second.
  std::uint64_t dropped = 0;
  {
    const core::MutexLock lock(dropped_replies_mu_);
    dropped = ++dropped_replies_;
    const auto now = std::chrono::steady_clock::now();
    // Only the log is limited, not the count. After a quiet second, drops at 0 s, 0.3 s and 1.1 s
    // give two records, with totals 1 and 3.
    if (now - last_reply_drop_log_ < std::chrono::seconds(1)) {
      return;
    }
    last_reply_drop_log_ = now;
  }
  log_.error(fail_msg, {{"err", "reply queue full"}, {"dropped", dropped}});
}

// Publishes one reply at a time in the order queued, so a publish that uses its full limit delays
// those behind it. The loop ends when receive returns nothing.
void RouterImp::RunReplies(const Context& ctx) {
  while (auto job = replies_.receive(ctx)) {
    (*job)(ctx);
  }
}

// The figures are read one after another, not under a common lock, so under load they may belong
// to slightly different moments.
DispatchStats RouterImp::Stats() {
  std::uint64_t dropped_replies = 0;
  {
    const core::MutexLock lock(dropped_replies_mu_);
    dropped_replies = dropped_replies_;
  }
  return {.Threads = dispatcher_.Threads(),
          .PeakThreads = dispatcher_.PeakThreads(),
          .Dropped = dispatcher_.Dropped(),
          .DroppedReplies = dropped_replies};
}

// One answerer per method, unlike the subscriptions, because a request gets one reply. To replace
// an answerer, remove the old one first.
Status RouterImp::RegisterRequestAnswerer(types::RequestType method, messages::RequestCallback cb) {
  const core::WriterLock lock(requests_mu_);
  if (requests_.contains(method)) {
    return Fail("a request callback already exists for this method");
  }
  requests_.emplace(method, std::move(cb));
  return Ok();
}

Status RouterImp::RemoveRequestAnswerer(types::RequestType method) {
  const core::WriterLock lock(requests_mu_);
  if (requests_.erase(method) == 0) {
    return Fail("no request callback found for this method");
  }
  return Ok();
}

// Ids need to be unique only within one table, so a manager can use the same id for status, osd
// and state.
Status RouterImp::SubscribeStatus(const std::string& id, messages::StatusCallback cb) {
  return AddTo(status_, id, std::move(cb), "a status callback already exists with this ID");
}
Status RouterImp::UnsubscribeStatus(const std::string& id) {
  return RemoveFrom(status_, id, "no status callback found with this ID");
}
Status RouterImp::SubscribeDockOsd(const std::string& id, messages::OsdCallback cb) {
  return AddTo(dock_osd_, id, std::move(cb), "a dock osd callback already exists with this ID");
}
Status RouterImp::UnsubscribeDockOsd(const std::string& id) {
  return RemoveFrom(dock_osd_, id, "no dock osd callback found with this ID");
}
Status RouterImp::SubscribeAircraftOsd(const std::string& id, messages::OsdCallback cb) {
  return AddTo(aircraft_osd_, id, std::move(cb), "an aircraft osd callback already exists with this ID");
}
Status RouterImp::UnsubscribeAircraftOsd(const std::string& id) {
  return RemoveFrom(aircraft_osd_, id, "no aircraft osd callback found with this ID");
}
Status RouterImp::SubscribeDockState(const std::string& id, messages::StateCallback cb) {
  return AddTo(dock_state_, id, std::move(cb), "a dock state callback already exists with this ID");
}
Status RouterImp::UnsubscribeDockState(const std::string& id) {
  return RemoveFrom(dock_state_, id, "no dock state callback found with this ID");
}
Status RouterImp::SubscribeAircraftState(const std::string& id, messages::StateCallback cb) {
  return AddTo(aircraft_state_, id, std::move(cb), "an aircraft state callback already exists with this ID");
}
Status RouterImp::UnsubscribeAircraftState(const std::string& id) {
  return RemoveFrom(aircraft_state_, id, "no aircraft state callback found with this ID");
}
// Uniqueness is per method: one id may subscribe to two methods, and only a second subscription to
// the same method fails. Unsubscribing likewise removes one method at a time.
Status RouterImp::SubscribeDockEvent(types::EventType method, const std::string& id, messages::EventCallback cb) {
  return AddTo(dock_events_, method, id, std::move(cb), "a dock event callback already exists with this ID");
}
Status RouterImp::UnsubscribeDockEvent(types::EventType method, const std::string& id) {
  return RemoveFrom(dock_events_, method, id, "no dock event callback found with this ID");
}
Status RouterImp::SubscribeAircraftEvent(types::EventType method, const std::string& id,
                                         messages::EventCallback cb) {
  return AddTo(aircraft_events_, method, id, std::move(cb), "an aircraft event callback already exists with this ID");
}
Status RouterImp::UnsubscribeAircraftEvent(types::EventType method, const std::string& id) {
  return RemoveFrom(aircraft_events_, method, id, "no aircraft event callback found with this ID");
}
Status RouterImp::SubscribeDrc(types::DrcType method, const std::string& id, messages::DrcCallback cb) {
  return AddTo(drc_, method, id, std::move(cb), "a drc callback already exists with this ID");
}
Status RouterImp::UnsubscribeDrc(types::DrcType method, const std::string& id) {
  return RemoveFrom(drc_, method, id, "no drc callback found with this ID");
}

}  // namespace internal

Result<std::shared_ptr<Router>> New(std::shared_ptr<shared::Component> component, mqtt::Socket& socket,
                                    std::shared_ptr<TelemetryForwarder> forwarder, Options options) {
  // Owned by a shared_ptr before Init runs, as Init hands out a weak pointer. If Init fails, this
  // is the only owner, and returning destroys the router.
  auto router = std::make_shared<internal::RouterImp>(std::move(component), socket, std::move(forwarder), options);
  if (auto s = router->Init(socket); !s) {
    return Fail(std::move(s.error()));
  }
  // The owner's handle counts apart from the router's own references (a
  // dispatcher item holds the router while it answers): when the owner's
  // last copy goes, the router closes before the owner's socket can go.
  internal::RouterImp* imp = router.get();
  // The deleter holds the inner shared_ptr and ignores its own argument. weak_from_this still
  // refers to that inner owner, so queued work can finish after the handle is gone. The explicit
  // reset is needed because a weak_ptr to the handle can keep the deleter itself alive longer.
  return std::shared_ptr<Router>(imp, [router = std::move(router)](Router*) mutable {
    router->Close();
    router.reset();
  });
}

// A Router of another implementation has no dispatcher to ask, so its figures are all zero.
DispatchStats Stats(Router& router) {
  if (auto* imp = dynamic_cast<internal::RouterImp*>(&router)) {
    return imp->Stats();
  }
  return {};
}

void Post(Router& router, const std::string& key, bool droppable, std::function<void()> work) {
  if (auto* imp = dynamic_cast<internal::RouterImp*>(&router)) {
    imp->Post(key, droppable, std::move(work));
    return;
  }
  // key and droppable have no effect here. work runs inside the caller's own call, so the caller
  // must not hold a lock that work takes.
  work();
}

}  // namespace tarvo::dji::router
