/*
 * Keeps an MQTT 5 connection to the broker, hands arriving messages to one receiver and publishes
 * with acknowledgement. The library's callbacks put messages into a ReceiveQueue and connection
 * changes into the inbox of a Connection; a routing task and the loop in RunConnection act on
 * them. A gate, opened once the topics are subscribed, holds Publish back until then. Connect
 * stores the receiver and must come before Start, which blocks while it runs and rebuilds
 * connections. Credentials and settings are turned into the Config that New takes.
 */
#include "internal/dji/mqtt/socket.h"

#include <MQTTAsync.h>
#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/backoff.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/retry.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/url/url.h"
#include "internal/config/helpers/credentials.h"
#include "internal/dji/shared/gate.h"
#include "internal/dji/shared/payload_log.h"
#include "internal/shared/mqtt/paho.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::dji::mqtt {

// Returned by GetAircraftSn and GetDockSn for an empty serial number, so that a caller can tell a
// missing setting from other errors.
const ErrorKind ErrNoSetting("not set in agent settings");

namespace {

namespace paho = ::tarvo::mqtt::paho;

// At least once: a publish completes when the broker has acknowledged it, and a message may arrive
// twice.
constexpr int kQos = 1;
// Publishes waiting for the library's send thread; beyond it a publish fails.
constexpr int kMaxQueuedPublishes = 1024;

// The ten suffixes of a device's topics that the socket subscribes.
constexpr std::string_view kThingSuffixes[] = {"osd",      "state",              "services_reply", "events",
                                               "requests", "property/set_reply", "drc/up"};

// Waits for d of real time, or until ctx ends; true when d passed.
bool RealWait(const Context& ctx, std::chrono::steady_clock::duration d) {
  core::Mutex mu;
  std::condition_variable_any cv;
  core::UniqueLock lock(mu);
  // Nothing notifies this local condition, so the wait ends by time or by the stop token. The
  // predicate is false in both cases, and ctx.done() tells them apart.
  return !lock.WaitFor(cv, ctx.stop_token(), d, [] { return false; }) && !ctx.done();
}

// The payload field of a trace record: redacted JSON, or its length alone.
void TracePayload(const logging::Logger& log, std::string_view msg, std::string_view topic_key,
                  const std::string& topic, const std::string& payload) {
  // Returns before the payload is redacted, so that with trace off a message costs no more than
  // this check.
  if (!log.enabled(logging::Severity::kTrace)) {
    return;
  }
  if (auto shown = shared::RedactForLog(payload)) {
    log.trace(msg, {{topic_key, topic}, {"payload", logging::RawJson{std::move(*shown)}}});
  } else {
    log.trace(msg, {{topic_key, topic}, {"payloadBytes", payload.size()}});
  }
}

// The slash belongs to the suffix, so the last topic level must match whole: "thing/product/D/osd"
// is droppable, "thing/product/D/property/set_reply" is not.
bool IsDroppable(const std::string& topic) {
  const auto ends_with = [&](std::string_view s) {
    return topic.size() >= s.size() && topic.compare(topic.size() - s.size(), s.size(), s) == 0;
  };
  return ends_with("/osd") || ends_with("/state");
}

// Gives the allocator's free memory back to the system: tcmalloc's release
// when tcmalloc serves this process's malloc, else the C library's trim.
void ReleaseFreeMemory() {
  using Release = void (*)();
  // Looked up once, at the first call, and kept. The result is null when no loaded library exports
  // the symbol, and the C library's trim is used instead.
  static const auto release = reinterpret_cast<Release>(::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
  if (release != nullptr) {
    release();
  } else {
    ::malloc_trim(0);
  }
}

// A queue that held this much since it was last empty gives the memory back
// once it is empty again.
constexpr std::size_t kReleaseAfterBytes = 8 * 1024 * 1024;

// The messages received and not yet routed, bounded by count and by bytes.
// When it is full, the oldest OSD or state message makes room (counted,
// logged at most once a second); other kinds are never dropped: the delivery
// waits for room instead.
class ReceiveQueue {
 public:
  // A capacity of 0 becomes 1, since a queue without room could not pass on a message. The drop
  // counter belongs to the caller and must outlive the queue; it keeps counting when a later queue
  // takes over.
  ReceiveQueue(std::size_t capacity, std::size_t max_bytes, std::atomic<std::uint64_t>& dropped, logging::Logger log)
      : capacity_(capacity == 0 ? 1 : capacity), max_bytes_(max_bytes), dropped_(dropped), log_(log) {}

  // Runs on the library's callback thread and may block there until Pop makes room, which slows
  // down further deliveries. After Close the message is discarded.
  void Push(std::string topic, std::string payload) {
    const std::size_t size = topic.size() + payload.size();
    core::UniqueLock lock(mu_);
    // An empty queue takes a message of any size, otherwise one larger than max_bytes_ would wait
    // forever. With max_bytes_ 100 and 80 bytes held, a message of 30 does not fit (110 > 100);
    // the loop then drops one old message at a time and tests again, or waits.
    while (!closed_ && !items_.empty() && (items_.size() >= capacity_ || bytes_ + size > max_bytes_)) {
      if (DropOldestDroppable()) {
        continue;
      }
      lock.Wait(not_full_);
    }
    // Close may have ended the wait above, so this is tested after the loop and not before it.
    if (closed_) {
      return;
    }
    items_.push_back({std::move(topic), std::move(payload)});
    bytes_ += size;
    held_ = std::max(held_, bytes_);
    not_empty_.notify_one();
  }

  // Gives the oldest message, or nothing once the queue is closed or the context has ended.
  // Messages still queued when the context ends are not handed out.
  std::optional<std::pair<std::string, std::string>> Pop(const Context& ctx) {
    core::UniqueLock lock(mu_);
    lock.Wait(not_empty_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return !items_.empty() || closed_; });
    if (items_.empty() || ctx.done()) {
      return std::nullopt;
    }
    auto item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= item.first.size() + item.second.size();
    // All waiting pushes are woken, because the bytes freed by one large message may make room for
    // several small ones.
    not_full_.notify_all();
    return item;
  }

  // True once each time the queue is empty after holding many bytes: the
  // moment to give the memory of a burst back.
  bool DrainedAfterBurst() {
    // Tells by the high-water mark, not by the present size. If the queue reached 9 MiB and then
    // ran empty, the first call gives true and resets the mark; the next gives false until 8 MiB
    // have been held again.
    const core::MutexLock lock(mu_);
    if (!items_.empty() || held_ < kReleaseAfterBytes) {
      return false;
    }
    held_ = 0;
    return true;
  }

  // Discards what is queued and wakes both sides: a blocked Push returns without storing its
  // message, and Pop returns nothing. The queue cannot be reopened.
  void Close() {
    const core::MutexLock lock(mu_);
    closed_ = true;
    items_.clear();
    bytes_ = 0;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  // Removes at most one message, the droppable one nearest the front, and leaves the order of the
  // others alone. False means that the queue holds only messages that must be kept, so Push has to
  // wait.
  bool DropOldestDroppable() TARVO_REQUIRES(mu_) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (IsDroppable(it->first)) {
        bytes_ -= it->first.size() + it->second.size();
        items_.erase(it);
        // Each drop is counted, also when the log line is held back, so the number logged is the
        // running total and not the drops since the last line.
        const std::uint64_t dropped = ++dropped_;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_log_ >= std::chrono::seconds(1)) {
          last_log_ = now;
          log_.warn("receive queue full; dropped oldest osd or state message", {{"dropped", dropped}});
        }
        return true;
      }
    }
    return false;
  }

  const std::size_t capacity_;
  const std::size_t max_bytes_;
  std::atomic<std::uint64_t>& dropped_;
  const logging::Logger log_;
  mutable core::Mutex mu_;
  // Waited on without a stop token, unlike not_empty_: a blocked Push is woken by Pop or Close,
  // not by the end of the context.
  std::condition_variable not_full_;
  std::condition_variable_any not_empty_;
  std::deque<std::pair<std::string, std::string>> items_ TARVO_GUARDED_BY(mu_);
  // The sum of topic and payload sizes over items_. Whatever adds or removes an item must adjust
  // it by the same formula, or the byte bound drifts.
  std::size_t bytes_ TARVO_GUARDED_BY(mu_) = 0;
  // The most the queue held since the memory was last given back.
  std::size_t held_ TARVO_GUARDED_BY(mu_) = 0;
  bool closed_ TARVO_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_log_ TARVO_GUARDED_BY(mu_){};
};

class ClientImp;

// What the callbacks report to the loop in RunConnection. A connect or subscribe call that fails
// at once is reported by the same events, so each outcome is handled in one place.
struct Connected {};
struct ConnectFailed {
  Error err;
};
// Sent for a broken connection and for a disconnect by the server, so two may arrive for one loss.
struct Lost {};
struct Subscribed {};
struct SubscribeFailed {
  Error err;
};
using ConnEvent = std::variant<Connected, ConnectFailed, Lost, Subscribed, SubscribeFailed>;

// One client of the library with the connections it makes and remakes.
class Connection {
 public:
  // The object's address is the context pointer of the library's callbacks. It must therefore
  // outlive the client: RunConnection holds it until Shutdown has destroyed the client.
  Connection(ClientImp* owner) : owner_(owner) {}

  ClientImp* owner() const { return owner_; }
  Channel<ConnEvent>& inbox() { return inbox_; }

  // The client handle; null once destroyed. Use under the lock.
  core::Mutex& mu() TARVO_RETURN_CAPABILITY(mu_) { return mu_; }
  MQTTAsync& client() TARVO_REQUIRES(mu_) { return client_; }

  // The publishes and the disconnect that await their callback. Shutdown fails what is left here,
  // so that a waiting Publish does not outlast its connection.
  paho::PendingTable& pending() { return pending_; }

 private:
  ClientImp* const owner_;
  Channel<ConnEvent> inbox_;
  core::Mutex mu_;
  MQTTAsync client_ TARVO_GUARDED_BY(mu_) = nullptr;
  paho::PendingTable pending_;
};

// The socket behind New. One Start runs at a time in effect for the shared fields: the queue, the
// current connection and the gate describe the present run, while the drop counter spans the
// socket's life.
class ClientImp final : public Socket {
 public:
  // The component is moved into its member first, and the later initializers read the members, not
  // the emptied parameters. That relies on the order in which the members are declared.
  ClientImp(std::shared_ptr<shared::Component> component, Config config, Options options)
      : component_(std::move(component)),
        log_(component_->GetLogger("mqtt-client")),
        config_(std::move(config)),
        options_(options),
        topics_(TopicList(config_.DockSn, config_.AircraftSn)),
        client_id_(component_->GetProjectID() + "." + component_->GetCallsign()),
        is_subscribed_(shared::NewGate()) {}

  // Makes no network connection; it stores the receiver that Start requires. A second call fails
  // and leaves the first receiver in place.
  Status Connect(MessageReceiver receiver) override {
    const core::MutexLock lock(receiver_mu_);
    if (receiver_) {
      return Fail("receiver already set");
    }
    receiver_ = std::move(receiver);
    return Ok();
  }

  Result<std::string> GetAircraftSn() override {
    if (config_.AircraftSn.empty()) {
      return Fail(ErrNoSetting);
    }
    return config_.AircraftSn;
  }

  Result<std::string> GetDockSn() override {
    if (config_.DockSn.empty()) {
      return Fail(ErrNoSetting);
    }
    return config_.DockSn;
  }

  Status Publish(const Context& ctx, const std::string& topic, const std::string& payload) override;
  Status Start(const Context& ctx) override;

  // Library callbacks (C linkage through the trampolines below).
  void Deliver(std::string topic, std::string payload) {
    TracePayload(log_, "receive packet", "topic", topic, payload);
    // The slot is null while no Start is running; a message arriving then is traced and discarded.
    if (auto* q = queue_.load()) {
      q->Push(std::move(topic), std::move(payload));
    }
  }
  // Closes the gate straight from the callback, so that new publishes wait even before the loop
  // gets to the Lost event.
  void OnLost(const char* cause) {
    log_.error("mqtt client error", {{"cause", cause == nullptr ? "connection lost" : cause}});
    is_subscribed_->Close();
  }
  void OnServerDisconnect(MQTTProperties* props, enum MQTTReasonCodes reason) {
    MQTTProperty* text =
        props == nullptr ? nullptr : MQTTProperties_getProperty(props, MQTTPROPERTY_CODE_REASON_STRING);
    if (props != nullptr && props->count > 0) {
      // The property text is not null-terminated, hence the explicit length. If there are
      // properties but no reason string, the reason code is put into words; without properties the
      // bare code is logged.
      const std::string reason_text =
          text == nullptr ? paho::ReasonText(reason) : std::string(text->value.data.data, text->value.data.len);
      log_.error("server requested disconnect", {{"reason", reason_text}});
    } else {
      log_.error("server requested disconnect", {{"reason_code", static_cast<int>(reason)}});
    }
    is_subscribed_->Close();
  }

  const logging::Logger& log() const { return log_; }
  ReceiveStats Stats() const { return {.Dropped = dropped_.load()}; }

 private:
  Status RunConnection(const Context& ctx);
  Status Subscribe(Connection& conn);
  void Shutdown(Connection& conn, enum MQTTReasonCodes reason);
  void RunRouting(const Context& ctx, ReceiveQueue& queue);

  std::shared_ptr<shared::Component> component_;
  logging::Logger log_;
  Config config_;
  Options options_;
  std::vector<std::string> topics_;
  std::string client_id_;
  // Open while the current connection has its topics subscribed. Publish waits for it, so a reply
  // to a published message is not missed for want of a subscription.
  std::shared_ptr<shared::Gate> is_subscribed_;

  core::Mutex receiver_mu_;
  MessageReceiver receiver_ TARVO_GUARDED_BY(receiver_mu_);

  core::Mutex current_mu_;
  // Set while RunConnection runs. Publish copies the pointer under the lock, which keeps the
  // Connection and its pending table alive even if the run ends meanwhile.
  std::shared_ptr<Connection> current_ TARVO_GUARDED_BY(current_mu_);

  std::atomic<ReceiveQueue*> queue_{nullptr};
  // Over the socket's life, whichever queue dropped them.
  std::atomic<std::uint64_t> dropped_{0};
};

// Trampolines: the library calls C functions with a context pointer.
int OnMessage(void* context, char* topic_name, int topic_len, MQTTAsync_message* message) {
  auto* conn = static_cast<Connection*>(context);
  // The library gives length 0 for an ordinary null-terminated topic, and a real length when the
  // name has null characters inside.
  std::string topic = topic_len > 0 ? std::string(topic_name, static_cast<std::size_t>(topic_len))
                                    : std::string(topic_name == nullptr ? "" : topic_name);
  std::string payload;
  if (message != nullptr && message->payloadlen > 0) {
    payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  }
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic_name);
  conn->owner()->Deliver(std::move(topic), std::move(payload));
  return 1;
}

// The gate is closed first and the event sent second, so by the time the loop sees Lost,
// publishers are already held back.
void OnConnectionLost(void* context, char* cause) {
  auto* conn = static_cast<Connection*>(context);
  conn->owner()->OnLost(cause);
  conn->inbox().send(Lost{});
}

void OnDisconnected(void* context, MQTTProperties* props, enum MQTTReasonCodes reason) {
  auto* conn = static_cast<Connection*>(context);
  conn->owner()->OnServerDisconnect(props, reason);
  conn->inbox().send(Lost{});
}

void OnConnectSuccess(void* context, MQTTAsync_successData5*) {
  static_cast<Connection*>(context)->inbox().send(Connected{});
}

void OnConnectFailure(void* context, MQTTAsync_failureData5* data) {
  static_cast<Connection*>(context)->inbox().send(ConnectFailed{paho::FailureError(data)});
}

// The request as a whole can succeed while the broker refuses single topics, so each reason code
// is looked at. The first refusal fails the whole subscription. Its index follows TopicList: 0 is
// the status topic, 1 to 7 are the dock's, 8 to 14 the aircraft's.
void OnSubscribeSuccess(void* context, MQTTAsync_successData5* data) {
  auto* conn = static_cast<Connection*>(context);
  if (data != nullptr) {
    // One reason code per topic; a refused topic carries 0x80 or above.
    const int count = data->alt.sub.reasonCodeCount;
    for (int i = 0; i < count; ++i) {
      if (data->alt.sub.reasonCodes[i] >= MQTTREASONCODE_UNSPECIFIED_ERROR) {
        conn->inbox().send(SubscribeFailed{Errorf("subscription {} refused: {}", i, paho::ReasonText(data->alt.sub.reasonCodes[i]))});
        return;
      }
    }
    // Without a list of codes the single reason code of the response decides.
    if (count == 0 && data->reasonCode >= MQTTREASONCODE_UNSPECIFIED_ERROR) {
      conn->inbox().send(SubscribeFailed{Errorf("subscription refused: {}", paho::ReasonText(data->reasonCode))});
      return;
    }
  }
  conn->inbox().send(Subscribed{});
}

void OnSubscribeFailure(void* context, MQTTAsync_failureData5* data) {
  static_cast<Connection*>(context)->inbox().send(SubscribeFailed{paho::FailureError(data)});
}

// Calls the receiver for one message after another, in order of arrival. A slow receiver lets the
// queue fill up, which leads to drops or to blocked deliveries in Push.
void ClientImp::RunRouting(const Context& ctx, ReceiveQueue& queue) {
  MessageReceiver receiver;
  {
    const core::MutexLock lock(receiver_mu_);
    // Copied under the lock and called without it, so the lock is not held while the receiver
    // works.
    receiver = receiver_;
  }
  while (auto item = queue.Pop(ctx)) {
    receiver(item->first, item->second);
    // Frees the message before the check below; otherwise the last one of a burst would still be
    // allocated when the memory is given back.
    item.reset();
    if (queue.DrainedAfterBurst()) {
      ReleaseFreeMemory();
    }
  }
}

// Blocks until the connection run ends, and fails only when no receiver is set. Connection errors
// are logged and lead to a rebuild, not to an error for the caller.
Status ClientImp::Start(const Context& ctx) {
  {
    const core::MutexLock lock(receiver_mu_);
    if (!receiver_) {
      return Fail("receiver not set; call Connect before Start");
    }
  }
  log_.debug("starting MQTT client");
  // Declared first and so destroyed last: the gate closes on return, after routing has been
  // stopped.
  struct CloseGate {
    shared::Gate& gate;
    ~CloseGate() { gate.Close(); }
  } close_gate{*is_subscribed_};

  // Declared before the task group that uses it, so it is destroyed after the group. By the time
  // it goes, RunConnection has destroyed its client, so no callback is left to push into it.
  ReceiveQueue queue(options_.ReceiveQueue, options_.ReceiveQueueBytes, dropped_, log_);
  queue_.store(&queue);
  TaskGroup routing(ctx);
  routing.spawn([this, &queue](const Context& c) { RunRouting(c, queue); });
  struct StopRouting {
    std::atomic<ReceiveQueue*>& slot;
    ReceiveQueue& queue;
    TaskGroup& group;
    // The order matters: clear the slot so that Deliver finds no queue, close the queue to wake
    // whoever waits on it, then stop the task.
    ~StopRouting() {
      slot.store(nullptr);
      queue.Close();
      group.stop();
    }
  } stop_routing{queue_, queue, routing};

  // The first rebuild follows at once, the later ones the back-off, which
  // is never reset: a connection that ends without error ends the run.
  core::Backoff backoff(options_.RebuildMin, options_.RebuildMax);
  // Ended by the context or not, the run is a success.
  (void)core::Retry(
      ctx, backoff, [this](const Context& c) { return RunConnection(c); },
      [this](const Error& err, core::Backoff::Duration wait) {
        log_.error("rebuilding MQTT connection", {{"err", err}, {"retryIn", core::WaitText(wait)}});
      },
      {.first_wait = core::Backoff::Duration::zero()});
  if (ctx.done()) {
    log_.debug("MQTT client stopped");
  }
  return Ok();
}

// Only hands the request to the library. Success here means it was accepted; the broker's answer
// arrives later as a Subscribed or SubscribeFailed event.
Status ClientImp::Subscribe(Connection& conn) {
  std::vector<char*> names;
  names.reserve(topics_.size());
  for (auto& t : topics_) {
    // The library takes non-const pointers. They point into topics_, which stays unchanged after
    // construction.
    names.push_back(t.data());
  }
  std::vector<int> qos(topics_.size(), kQos);
  std::vector<MQTTSubscribe_options> sub_opts(topics_.size(), MQTTSubscribe_options_initializer);
  // In MQTT 5 terms: messages published by this client itself are delivered too if they match, the
  // retain flag is cleared on forwarding, and retained messages are sent at each subscribe.
  for (auto& o : sub_opts) {
    o.noLocal = 0;
    o.retainAsPublished = 0;
    o.retainHandling = 0;
  }
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess5 = &OnSubscribeSuccess;
  ro.onFailure5 = &OnSubscribeFailure;
  ro.context = &conn;
  ro.subscribeOptionsCount = static_cast<int>(sub_opts.size());
  ro.subscribeOptionsList = sub_opts.data();
  const core::MutexLock lock(conn.mu());
  const int rc = MQTTAsync_subscribeMany(conn.client(), static_cast<int>(names.size()), names.data(), qos.data(), &ro);
  if (rc != MQTTASYNC_SUCCESS) {
    return Fail(Error(paho::PahoError(rc)));
  }
  return Ok();
}

// Disconnects if connected, then destroys the client and fails the publishes still waiting, in
// that order. A failed or late disconnect is logged and does not stop the rest.
void ClientImp::Shutdown(Connection& conn, enum MQTTReasonCodes reason) {
  auto pending = std::make_shared<paho::PendingWithKey>();
  {
    const core::MutexLock lock(conn.mu());
    if (conn.client() != nullptr && MQTTAsync_isConnected(conn.client())) {
      MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
      d.timeout = static_cast<int>(options_.DisconnectTimeout.count());
      d.reasonCode = reason;
      pending->key = {&conn.pending(), pending.get()};
      d.onSuccess5 = &paho::OnPendingSuccess;
      d.onFailure5 = &paho::OnPendingFailure;
      d.context = &pending->key;
      // Registered before the call, since the callback may run before MQTTAsync_disconnect
      // returns. If the call is refused no callback follows, so the entry is taken out and
      // completed by hand.
      conn.pending().Add(pending.get(), pending);
      const int rc = MQTTAsync_disconnect(conn.client(), &d);
      if (rc != MQTTASYNC_SUCCESS) {
        conn.pending().Drop(pending.get());
        pending->Complete(Fail(Error(paho::PahoError(rc))));
      }
    } else {
      // Nothing to disconnect; completing it here lets the wait below return at once.
      pending->Complete(Ok());
    }
  }
  // The library bounds the disconnect by its timeout; wait in real time.
  std::optional<Status> result;
  // One second more than the library is given, so its own timeout normally reports first. No
  // context is used, because on the usual way here it has already ended and the wait would be cut
  // short.
  const auto deadline = std::chrono::steady_clock::now() + options_.DisconnectTimeout + std::chrono::seconds(1);
  {
    core::UniqueLock lock(pending->mu);
    lock.WaitUntil(pending->cv, deadline, [&]() TARVO_REQUIRES(pending->mu) { return pending->done; });
    if (pending->done) {
      result = pending->result;
    }
  }
  if (!result || !*result) {
    log_.warn("failed to shut down MQTT connection manager",
              {{"err", result ? result->error().what() : std::string("disconnect timed out")}});
  }
  {
    const core::MutexLock lock(conn.mu());
    if (conn.client() != nullptr) {
      MQTTAsync_destroy(&conn.client());
      // A Publish that copied the connection earlier tests for this null under the same lock, and
      // so does not use a destroyed handle.
      conn.client() = nullptr;
    }
  }
  conn.pending().FailAll(Error("no MQTT connection"));
}

// Runs one client until the context ends (success) or a create or subscribe error calls for a new
// one (failure). Lost connections and failed connects are retried on the same client after the
// fixed delay, without going through the back-off in Start.
Status ClientImp::RunConnection(const Context& ctx) {
  auto conn = std::make_shared<Connection>(this);
  {
    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer5;
    // A send while disconnected is refused with MQTTASYNC_DISCONNECTED instead of being buffered.
    // Publish relies on that code to wait and try again.
    co.sendWhileDisconnected = 0;
    // The bound also holds while connected: it counts the publishes queued
    // for the library's send thread and not yet written. Managers publish
    // from tasks of their own at the same time, so it must admit many.
    co.maxBufferedMessages = kMaxQueuedPublishes;
    co.persistQoS0 = 0;
    co.restoreMessages = 0;
    const core::MutexLock lock(conn->mu());
    const int rc = MQTTAsync_createWithOptions(&conn->client(), config_.Endpoint.c_str(), client_id_.c_str(),
                                               MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co);
    if (rc != MQTTASYNC_SUCCESS) {
      conn->client() = nullptr;
      return Fail(Error(paho::PahoError(rc)), "failed to create new MQTT connection");
    }
    // Callbacks are set before the first connect, as the library requires.
    MQTTAsync_setCallbacks(conn->client(), conn.get(), &OnConnectionLost, &OnMessage, nullptr);
    MQTTAsync_setDisconnected(conn->client(), conn.get(), &OnDisconnected);
  }
  {
    const core::MutexLock lock(current_mu_);
    current_ = conn;
  }
  // Clears the slot on each way out. The returns below call finish first, so for a moment current_
  // may name a connection whose client is already null.
  struct ClearCurrent {
    ClientImp& self;
    ~ClearCurrent() {
      const core::MutexLock lock(self.current_mu_);
      self.current_.reset();
    }
  } clear_current{*this};

  // The library keeps its own copy of the properties of a connect; ours go
  // before the client does, since its destruction checks for leftovers.
  MQTTProperties props = MQTTProperties_initializer;
  // Must run before each return from here on; no destructor frees the properties or destroys the
  // client.
  auto finish = [&](enum MQTTReasonCodes reason) {
    MQTTProperties_free(&props);
    Shutdown(*conn, reason);
  };
  MQTTProperty expiry{};
  expiry.identifier = MQTTPROPERTY_CODE_SESSION_EXPIRY_INTERVAL;
  expiry.value.integer4 = static_cast<unsigned int>(options_.SessionExpiry.count());
  MQTTProperties_add(&props, &expiry);
  MQTTProperty max_packet{};
  max_packet.identifier = MQTTPROPERTY_CODE_MAXIMUM_PACKET_SIZE;
  // Tells the broker the largest packet this client accepts; under MQTT 5 it must not send a
  // larger one.
  max_packet.value.integer4 = static_cast<unsigned int>(options_.MaxPacketSize);
  MQTTProperties_add(&props, &max_packet);

  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  ssl.enableServerCertAuth = 1;
  ssl.verify = 1;  // the host name must match the certificate
  // The TLS options are attached for these two schemes; for others the ssl field stays null.
  const bool tls = config_.Endpoint.starts_with("mqtts://") || config_.Endpoint.starts_with("ssl://");

  bool session_started = false;
  // Starts a connect and returns; the outcome comes as Connected or ConnectFailed. An error
  // returned here means that the library refused the call, so no callback follows and the caller
  // has to send the event.
  auto connect = [&]() -> Status {
    MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer5;
    o.keepAliveInterval = static_cast<int>(options_.KeepAlive.count());
    // The first connect starts a clean session. Once one has succeeded, later ones ask to resume
    // it, which works as long as the broker keeps it under the expiry set above. A rebuilt client
    // starts clean again.
    o.cleanstart = session_started ? 0 : 1;
    o.connectTimeout = static_cast<int>(options_.ConnectTimeout.count());
    o.automaticReconnect = 0;  // this loop reconnects, with the same delay
    o.username = config_.User.empty() ? nullptr : config_.User.c_str();
    if (!config_.Password.empty()) {
      o.binarypwd.data = config_.Password.data();
      o.binarypwd.len = static_cast<int>(config_.Password.size());
    }
    o.connectProperties = &props;
    o.ssl = tls ? &ssl : nullptr;
    o.onSuccess5 = &OnConnectSuccess;
    o.onFailure5 = &OnConnectFailure;
    o.context = conn.get();
    const core::MutexLock lock(conn->mu());
    const int rc = MQTTAsync_connect(conn->client(), &o);
    if (rc != MQTTASYNC_SUCCESS) {
      return Fail(Error(paho::PahoError(rc)));
    }
    return Ok();
  };

  // False only when the context ended during the delay. A connect refused at once goes back
  // through the inbox, so the next try waits for the delay again instead of spinning.
  auto reconnect_after_delay = [&]() -> bool {
    if (!RealWait(ctx, options_.ReconnectDelay)) {
      return false;
    }
    if (auto s = connect(); !s) {
      conn->inbox().send(ConnectFailed{s.error()});
    }
    return true;
  };

  if (auto s = connect(); !s) {
    conn->inbox().send(ConnectFailed{s.error()});
  }
  while (true) {
    std::optional<ConnEvent> ev = conn->inbox().receive(ctx);
    // No event means that the context has ended. The gate is left to Start, which closes it on
    // return.
    if (!ev) {
      finish(MQTTREASONCODE_NORMAL_DISCONNECTION);
      return Ok();
    }
    if (std::holds_alternative<Connected>(*ev)) {
      log_.debug("mqtt connection up");
      session_started = true;
      // Done after each connect, resumed session or not, because the gate opens only on a
      // Subscribed event.
      if (auto s = Subscribe(*conn); !s) {
        conn->inbox().send(SubscribeFailed{s.error()});
      }
    } else if (auto* failed = std::get_if<ConnectFailed>(&*ev)) {
      log_.error("mqtt connection error", {{"err", failed->err}});
      is_subscribed_->Close();
      if (!reconnect_after_delay()) {
        finish(MQTTREASONCODE_NORMAL_DISCONNECTION);
        return Ok();
      }
    } else if (std::holds_alternative<Lost>(*ev)) {
      // The callback closed the gate already, but a Subscribed event queued before the loss may
      // have opened it again since. Closing it here, in inbox order, settles that.
      is_subscribed_->Close();
      // A server disconnect and the loss it causes may both report; one
      // reconnection serves both.
      bool connected = false;
      {
        const core::MutexLock lock(conn->mu());
        connected = MQTTAsync_isConnected(conn->client()) != 0;
      }
      if (!connected && !reconnect_after_delay()) {
        finish(MQTTREASONCODE_NORMAL_DISCONNECTION);
        return Ok();
      }
    } else if (std::holds_alternative<Subscribed>(*ev)) {
      log_.debug("subscribed all MQTT topics", {{"topics", topics_.size()}});
      is_subscribed_->Open();
    } else if (auto* sub_failed = std::get_if<SubscribeFailed>(&*ev)) {
      is_subscribed_->Close();
      // A refused subscription ends this client; the error makes Start build a new one after its
      // back-off. A failed connect, in contrast, stays in this loop.
      finish(MQTTREASONCODE_UNSPECIFIED_ERROR);
      return Fail(sub_failed->err, "failed to subscribe MQTT topics");
    }
  }
}

// Returns when the broker has acknowledged the message, the context has ended, or the send has
// failed. The one case tried again is a connection lost before the library took the message, so
// the retry itself sends no duplicate.
Status ClientImp::Publish(const Context& ctx, const std::string& topic, const std::string& payload) {
  TracePayload(log_, "send packet", "topic", topic, payload);
  while (true) {
    // This wait has no limit of its own: while the broker is out of reach it is the caller's
    // context that bounds it.
    if (!is_subscribed_->Opened()->Wait(ctx)) {
      return Fail(ctx.status().error());
    }
    std::shared_ptr<Connection> conn;
    {
      const core::MutexLock lock(current_mu_);
      conn = current_;
    }
    if (!conn) {
      return Fail("no MQTT connection");
    }
    // Held by this function and by the table, so the entry stays valid for the code here after the
    // table has let go of it.
    auto pending = std::make_shared<paho::PendingWithKey>();
    int rc = MQTTASYNC_SUCCESS;
    {
      const core::MutexLock lock(conn->mu());
      if (conn->client() == nullptr) {
        return Fail("no MQTT connection");
      }
      MQTTAsync_message msg = MQTTAsync_message_initializer;
      msg.payload = const_cast<char*>(payload.data());
      msg.payloadlen = static_cast<int>(payload.size());
      msg.qos = kQos;
      msg.retained = 0;
      MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
      pending->key = {&conn->pending(), pending.get()};
      ro.onSuccess5 = &paho::OnPendingSuccess;
      ro.onFailure5 = &paho::OnPendingFailure;
      ro.context = &pending->key;
      // Added before the send, since the acknowledgement may be reported before
      // MQTTAsync_sendMessage returns. On a refused send no callback comes, and the entry is
      // dropped again.
      conn->pending().Add(pending.get(), pending);
      rc = MQTTAsync_sendMessage(conn->client(), topic.c_str(), &msg, &ro);
      if (rc != MQTTASYNC_SUCCESS) {
        conn->pending().Drop(pending.get());
      }
    }
    if (rc == MQTTASYNC_DISCONNECTED) {
      // Lost between the gate and the send: the loss closes the gate soon;
      // then wait for the next connection's subscriptions.
      auto [closed_wait, cancel] = WithTimeout(ctx, std::chrono::seconds(1));
      // The result is not needed: whether the gate closed or the second passed, the loop starts
      // again at the gate, which also notices an ended context. Without this wait it would spin
      // while the gate is still open.
      is_subscribed_->Closed()->Wait(closed_wait);
      cancel();
      continue;
    }
    // A full send queue ends up here too: beyond kMaxQueuedPublishes the publish fails at once and
    // is not tried again.
    if (rc != MQTTASYNC_SUCCESS) {
      return Fail(Error(paho::PahoError(rc)), "failed to publish MQTT packet");
    }
    std::optional<Status> result = pending->Wait(ctx);
    // The context ended before the acknowledgement. The message has been handed to the library and
    // may still reach the broker, so this error does not prove that it was not sent.
    if (!result) {
      return Fail(ctx.status().error());
    }
    if (!*result) {
      return Fail(result->error(), "failed to publish MQTT packet");
    }
    return Ok();
  }
}

}  // namespace

// One status topic for the dock, then seven topics for the dock and seven for the aircraft, 15 in
// all. An empty serial number becomes "+", which matches any one level: without a dock,
// "sys/product/+/status". If both are empty, the aircraft's seven repeat the dock's.
std::vector<std::string> TopicList(std::string_view dock_sn, std::string_view aircraft_sn) {
  const std::string dock = dock_sn.empty() ? "+" : std::string(dock_sn);
  const std::string aircraft = aircraft_sn.empty() ? "+" : std::string(aircraft_sn);
  std::vector<std::string> topics;
  topics.push_back("sys/product/" + dock + "/status");
  for (const std::string& sn : {dock, aircraft}) {
    for (const std::string_view suffix : kThingSuffixes) {
      topics.push_back("thing/product/" + sn + "/" + std::string(suffix));
    }
  }
  return topics;
}

// The password is left out, since the result is written to the log. The keys keep the order given
// here.
std::string ConfigForLog(const Config& config) {
  nlohmann::ordered_json j = {{"Endpoint", config.Endpoint},
                              {"User", config.User},
                              {"DockSn", config.DockSn},
                              {"AircraftSn", config.AircraftSn}};
  return canonical_json::LenientDump(j);
}

// Credentials read for the "mqtt" group, with the section's 'user' and 'pass' passed along as
// defaults. On success the pointer is not null: a read that gives no error but no credentials
// either is turned into an error.
Result<std::shared_ptr<config::helpers::Credentials>> GetCredentials(const Context& ctx, shared::Component& component,
                                                                    const nlohmann::json& settings) {
  std::vector<config::helpers::CredentialsOption> opts;
  if (settings.is_object()) {
    auto section = settings.find("mqtt");
    if (section != settings.end() && section->is_object()) {
      auto user = section->find("user");
      auto pass = section->find("pass");
      // Both must be non-empty strings. With {"user": "u", "pass": ""} neither is used and no
      // deprecation warning is logged.
      if (user != section->end() && pass != section->end() && user->is_string() && pass->is_string() &&
          !user->get<std::string>().empty() && !pass->get<std::string>().empty()) {
        component.GetLogger("mqtt").warn(
            "'user' and 'pass' fields in 'mqtt' settings are deprecated and will be removed in a future release; "
            "please use the credentials config group instead");
        opts.push_back(config::helpers::WithDefaults({.ID = user->get<std::string>(), .Key = pass->get<std::string>()}));
      }
    }
  }
  auto read = config::helpers::ReadCredentials(ctx, "mqtt", std::move(opts));
  if (!read.status) {
    return Fail(read.status.error(), "failed to read mqtt credentials");
  }
  if (!read.credentials) {
    return Fail(Error("no credentials"), "failed to read mqtt credentials");
  }
  return read.credentials;
}

Config Configure(shared::Component& component, const nlohmann::json& settings, const config::helpers::Credentials& creds) {
  return Configure(component, settings, creds.ID(), creds.Key());
}

namespace {

// A text of the section that is not empty; any other value keeps the one
// there is, with the line given.
settings::StringSetting<Config> Text(const char* key, std::string Config::*member, logging::Severity level,
                                     const std::string& rejected) {
  const settings::LogText line{level, rejected, ""};
  return settings::String(key, member).MinLength(1).LogRejected(line);
}

// The spec is built once, at first use, and shared by later calls. It has no entry for user or
// password; those come from the arguments of Configure.
const settings::Spec<Config>& SectionSpec() {
  static const settings::Spec<Config> spec{
      Text("endpoint", &Config::Endpoint, logging::Severity::kInfo,
           "invalid/missing 'endpoint' specified in agent settings; using default")
          .Default(std::string(kDefaultEndpoint))
          .LogKept("endpoint")
          .Describe("The broker's URL."),
      Text("dockSn", &Config::DockSn, logging::Severity::kWarn,
           "connecting to remote server but no 'dockSn' specified in agent settings; subscription might be rejected")
          .Describe("The dock's serial number."),
      Text("aircraftSn", &Config::AircraftSn, logging::Severity::kWarn,
           "connecting to remote server but no 'aircraftSn' specified in agent settings; subscription might be "
           "rejected")
          .Describe("The aircraft's serial number."),
  };
  return spec;
}

}  // namespace

// Does not fail: a missing or unusable section gives the defaults, and a rejected field keeps the
// value it had. Empty serial numbers are possible and become wildcards in TopicList.
Config Configure(shared::Component& component, const nlohmann::json& settings, std::string user, std::string password) {
  const logging::Logger log = component.GetLogger("mqtt");
  Config cfg{.Endpoint = std::string(kDefaultEndpoint), .User = std::move(user), .Password = std::move(password)};
  const nlohmann::json* section = nullptr;
  if (settings.is_object()) {
    auto it = settings.find("mqtt");
    if (it != settings.end() && it->is_object()) {
      section = &*it;
    }
  }
  if (section == nullptr) {
    log.info("no 'mqtt' settings specified in agent settings; using default",
             {{"cfg", logging::RawJson{ConfigForLog(cfg)}}});
    return cfg;
  }
  // Decoded onto the config built above, which carries the user, the password and the default
  // endpoint into the result.
  cfg = SectionSpec().DecodeOnto(*section, std::move(cfg), log).value;
  log.trace("parsed mqtt configuration", {{"cfg", logging::RawJson{ConfigForLog(cfg)}}});
  return cfg;
}

// Checks the config and builds the socket without connecting; that is left to Start. The config is
// copied, so the pointer need not stay valid afterwards.
Result<std::unique_ptr<Socket>> New(std::shared_ptr<shared::Component> component, const Config* config, Options options) {
  if (config == nullptr) {
    return Fail("config is nil");
  }
  auto parsed = url::Parse(config->Endpoint);
  if (!parsed) {
    return Fail(parsed.error(), "failed to parse server URL");
  }
  if (parsed->Scheme.empty() || parsed->Host.empty()) {
    return Fail(Error("the URL needs a scheme and a host"), "failed to parse server URL");
  }
  auto socket = std::make_unique<ClientImp>(std::move(component), *config, options);
  paho::InstallTrace(socket->log());
  return std::unique_ptr<Socket>(std::move(socket));
}

// The counters belong to this file's implementation; another kind of Socket gives the default
// values.
ReceiveStats Stats(Socket& socket) {
  if (auto* imp = dynamic_cast<ClientImp*>(&socket)) {
    return imp->Stats();
  }
  return {};
}

}  // namespace tarvo::dji::mqtt
