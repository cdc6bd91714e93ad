/*
 * Runs one MQTT 5 connection on Paho's asynchronous C client. Incoming messages and connection-up
 * events pass from Paho's callbacks through a bounded inbox to a worker, which calls the
 * configured handlers in order; errors and server disconnects are reported directly from the
 * callbacks. Subscribe and Publish register a waiter, start the operation under the lock that
 * guards the client handle, and block until a callback completes the waiter or the caller's
 * context ends. Shutdown runs once, whoever asks first: it cancels the context, disconnects,
 * destroys the client, and then fails the waiters that are left.
 */
#include "internal/shared/mqtt/client.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "corelib/core/channel.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/mqtt/paho.h"

namespace tarvo::mqtt {

namespace {

// Publishes waiting for the library's send thread; beyond it a publish fails.
constexpr int kMaxQueuedPublishes = 1024;
// How long a shutdown waits for the broker to take the DISCONNECT.
constexpr std::chrono::milliseconds kDisconnectTimeout{1000};

// Shares the inbox with the messages, so OnConnectionUp runs on the same worker and in turn with
// them.
struct ConnectionUp {};
using Event = std::variant<ConnectionUp, Publish>;

bool IsSecure(std::string_view url) {
  return url.starts_with("mqtts://") || url.starts_with("ssl://") || url.starts_with("wss://");
}

// Paho's strings carry a length and need not end in a zero byte, so the length decides. A null
// pointer or a length of zero or less gives an empty string.
std::string DataText(const MQTTLenString& s) {
  return s.data == nullptr || s.len <= 0 ? std::string() : std::string(s.data, static_cast<std::size_t>(s.len));
}

}  // namespace

// The state shared by callers, the worker and Paho's callbacks. Paho holds a plain pointer to it
// as callback context, so it has to outlive the client; Shutdown, which the destructor of
// Connection runs, destroys the client first.
struct Connection::Impl {
  Impl(const Context& parent, ClientConfig config)
      : cfg(std::move(config)), inbox(cfg.ReceiveQueue == 0 ? 1 : cfg.ReceiveQueue) {
    // A child of the caller's context: the end of the parent ends this connection, while cancel
    // ends this one alone.
    std::tie(ctx, cancel) = WithCancel(parent);
  }

  // Has to stay above inbox, whose capacity is read from it: members are initialized in the order
  // of declaration. A ReceiveQueue of 0 becomes 1.
  ClientConfig cfg;
  Context ctx;
  CancelFunc cancel;
  // Not owned. The constructor of Connection sets it before New starts the worker, which passes it
  // to OnConnectionUp.
  Connection* self = nullptr;

  // Guards the client handle. It is held while an operation is started, so that Shutdown cannot
  // destroy the handle in the middle of the call.
  core::Mutex mu;
  MQTTAsync client TARVO_GUARDED_BY(mu) = nullptr;
  paho::PendingTable pending;
  Channel<Event> inbox;
  TaskGroup worker;
  std::once_flag shut_down;

  // The connect properties until the library has copied them.
  MQTTProperties connect_props = MQTTProperties_initializer;

  // Messages dropped for their size: all of them, and those not yet told in
  // a warning (with the time of the last one).
  std::atomic<std::uint64_t> oversize{0};
  core::Mutex oversize_mu;
  std::uint64_t oversize_unwarned TARVO_GUARDED_BY(oversize_mu) = 0;
  std::optional<core::SteadyClock::time_point> oversize_warned TARVO_GUARDED_BY(oversize_mu);

  // Counts every drop but limits the warnings to one per kOversizeWarningPeriod. The first drop
  // warns at once with a count of 1; if three more fall inside the period they stay silent, and
  // the next one after it reports 4. Drops with no later one to report them show only in the
  // total.
  void DropOversize(std::string_view topic, std::size_t size) {
    ++oversize;
    const core::MutexLock lock(oversize_mu);
    ++oversize_unwarned;
    const auto now = core::SteadyClock::now();
    if (oversize_warned && now - *oversize_warned < kOversizeWarningPeriod) {
      return;
    }
    cfg.Log.warn("dropped MQTT message larger than the maximum packet size",
                 {{"topic", std::string(topic)},
                  {"size", size},
                  {"maxPacketSize", cfg.MaxPacketSize},
                  {"dropped", oversize_unwarned}});
    oversize_warned = now;
    oversize_unwarned = 0;
  }

  // Runs on the worker until receive yields nothing more. A slow handler delays the events behind
  // it, and once the inbox is full it also holds up the Paho thread that delivers messages.
  void Route(const Context& c) {
    while (auto ev = inbox.receive(c)) {
      if (std::holds_alternative<ConnectionUp>(*ev)) {
        if (cfg.OnConnectionUp) {
          cfg.OnConnectionUp(*self);
        }
      } else if (cfg.OnPublishReceived) {
        cfg.OnPublishReceived(std::get<::tarvo::mqtt::Publish>(*ev));
      }
    }
  }

  // Registers the waiter, starts the operation with the client handle and
  // waits for its answer or the end of ctx. A waiter given up stays in the
  // table, which keeps its key alive for a late answer of the library, until
  // the answer or the shutdown.
  Status Await(const Context& c, const std::shared_ptr<paho::PendingWithKey>& waiter,
               const std::function<int(MQTTAsync)>& start) {
    {
      const core::MutexLock lock(mu);
      if (client == nullptr) {
        return Fail("MQTT connection closed");
      }
      // Registered before the start, because the answer can arrive on a Paho thread before start
      // has returned and must find the waiter.
      pending.Add(waiter.get(), waiter);
      const int rc = start(client);
      if (rc != MQTTASYNC_SUCCESS) {
        // An operation that did not start gets no callback, so the waiter is taken out here
        // instead of staying until the shutdown.
        pending.Drop(waiter.get());
        return Fail(Error(paho::PahoError(rc)));
      }
    }
    // Waits with mu released, so that other operations and Shutdown can go on meanwhile.
    std::optional<Status> result = waiter->Wait(c);
    if (!result) {
      // The caller's context ended first. The operation itself is not withdrawn: a publish given
      // up here may still reach the broker.
      return Fail(c.status().error());
    }
    return *result;
  }

  void Shutdown() {
    // A second caller blocks until the first has finished, so both AwaitDone and the destructor
    // return after the client is gone.
    std::call_once(shut_down, [this] {
      // Comes first because a Paho thread may be held in inbox.send, which the end of ctx
      // releases. It also keeps the connection-lost and connect-failure callbacks from reporting a
      // shutdown of our own as an error.
      cancel();
      inbox.close_discarding();
      worker.stop();
      auto waiter = std::make_shared<paho::PendingWithKey>();
      {
        const core::MutexLock lock(mu);
        if (client != nullptr && MQTTAsync_isConnected(client)) {
          MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer5;
          d.timeout = static_cast<int>(kDisconnectTimeout.count());
          d.reasonCode = MQTTREASONCODE_NORMAL_DISCONNECTION;
          waiter->key = {&pending, waiter.get()};
          d.onSuccess5 = &paho::OnPendingSuccess;
          d.onFailure5 = &paho::OnPendingFailure;
          d.context = &waiter->key;
          pending.Add(waiter.get(), waiter);
          if (MQTTAsync_disconnect(client, &d) != MQTTASYNC_SUCCESS) {
            // Without a started disconnect no callback will come. Completing the waiter here, as
            // in the branch for a client that is not connected, lets the wait below return at
            // once.
            pending.Drop(waiter.get());
            waiter->Complete(Ok());
          }
        } else {
          waiter->Complete(Ok());
        }
      }
      // The library bounds the disconnect by its timeout; wait in real time.
      {
        core::UniqueLock lock(waiter->mu);
        // At most two seconds: the 1000 ms given to Paho and one second more for its callback to
        // arrive.
        lock.WaitUntil(waiter->cv, std::chrono::steady_clock::now() + kDisconnectTimeout + std::chrono::seconds(1),
                       [&]() TARVO_REQUIRES(waiter->mu) { return waiter->done; });
      }
      {
        // Taken again only after the wait, so mu is free while the broker answers. An Await that
        // gets the lock later finds a null handle and fails with "MQTT connection closed".
        const core::MutexLock lock(mu);
        if (client != nullptr) {
          MQTTAsync_destroy(&client);
          client = nullptr;
        }
      }
      // Follows the destruction of the client, which would otherwise still be able to answer. This
      // releases callers blocked in Await whose operations got no answer.
      pending.FailAll(Error("MQTT connection closed"));
      MQTTProperties_free(&connect_props);
    });
  }
};

namespace {

// The size of the PUBLISH packet that carried the message, as it came: its
// fixed header, topic, packet identifier, properties and payload. A numeric
// property is taken as its shortest form, so the size is never above the
// packet's.
std::size_t PacketSize(std::size_t topic_len, MQTTAsync_message& message) {
  std::size_t props = 1;
  for (int i = 0; i < message.properties.count; ++i) {
    const MQTTProperty& prop = message.properties.array[i];
    props += 1;
    if (prop.value.data.len > 0) {
      props += 2 + static_cast<std::size_t>(prop.value.data.len);
      if (prop.value.value.len > 0) {
        props += 2 + static_cast<std::size_t>(prop.value.value.len);
      }
    } else {
      props += 1;
    }
  }
  // The topic has a two-byte length in front, and the packet identifier is present only for QoS 1
  // and 2.
  std::size_t remaining = 2 + topic_len + (message.qos > 0 ? 2 : 0) + props +
                          static_cast<std::size_t>(std::max(message.payloadlen, 0));
  // The remaining length is written with seven bits to a byte: 127 takes one byte, 128 two and
  // 16384 three.
  std::size_t length_bytes = 1;
  for (std::size_t r = remaining; r >= 128; r /= 128) {
    ++length_bytes;
  }
  // The leading 1 is the byte with packet type and flags. With a 3-byte topic, QoS 0, no
  // properties and 10 bytes of payload, remaining is 2 + 3 + 1 + 10 = 16 and the packet 18 bytes.
  return 1 + length_bytes + remaining;
}

// Called by Paho for each message, which then belongs to this function together with the topic:
// both have to be freed on every path. What the handlers need is copied into p first.
int OnMessage(void* context, char* topic_name, int topic_len, MQTTAsync_message* message) {
  auto* impl = static_cast<Connection::Impl*>(context);
  Publish p;
  // Paho gives a length only when the topic contains zero bytes; with 0 it is an ordinary C
  // string.
  p.Topic = topic_len > 0 ? std::string(topic_name, static_cast<std::size_t>(topic_len))
                          : std::string(topic_name == nullptr ? "" : topic_name);
  if (message != nullptr && impl->cfg.MaxPacketSize > 0) {
    // A broker that ignored the announced bound: the library has read the
    // packet, and nothing of ours copies it.
    if (const std::size_t size = PacketSize(p.Topic.size(), *message); size > impl->cfg.MaxPacketSize) {
      MQTTAsync_freeMessage(&message);
      MQTTAsync_free(topic_name);
      // Uses the copy in p.Topic, since topic_name has just been freed.
      impl->DropOversize(p.Topic, size);
      return 1;
    }
  }
  if (message != nullptr) {
    if (message->payloadlen > 0) {
      p.Payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    }
    p.QoS = message->qos;
    p.Retain = message->retained != 0;
    p.PacketID = static_cast<std::uint16_t>(message->msgid);
    const MQTTProperties& props = message->properties;
    // A user property may occur several times, so each is appended in the order received.
    // Properties without a case here are ignored.
    for (int i = 0; i < props.count; ++i) {
      const MQTTProperty& prop = props.array[i];
      switch (prop.identifier) {
        case MQTTPROPERTY_CODE_PAYLOAD_FORMAT_INDICATOR:
          p.PayloadFormat = prop.value.byte;
          break;
        case MQTTPROPERTY_CODE_CONTENT_TYPE:
          p.ContentType = DataText(prop.value.data);
          break;
        case MQTTPROPERTY_CODE_USER_PROPERTY:
          p.UserProperties.push_back({DataText(prop.value.data), DataText(prop.value.value)});
          break;
        case MQTTPROPERTY_CODE_MESSAGE_EXPIRY_INTERVAL:
          p.MessageExpiry = prop.value.integer4;
          break;
        default:
          break;
      }
    }
  }
  // Freed before the send below, which may block for a while; p no longer refers to Paho's memory.
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic_name);
  // A full queue holds this thread until the worker makes room or the
  // connection ends.
  impl->inbox.send(impl->ctx, Event{std::move(p)});
  // Tells Paho that the message has been taken; with 0 it would offer the same message again.
  return 1;
}

// Paho calls this after the first connect and again after each automatic reconnect, so
// OnConnectionUp is the place to subscribe anew.
void OnConnected(void* context, char* /*cause*/) {
  auto* impl = static_cast<Connection::Impl*>(context);
  impl->inbox.send(impl->ctx, Event{ConnectionUp{}});
}

void OnConnectionLost(void* context, char* cause) {
  auto* impl = static_cast<Connection::Impl*>(context);
  // Once ctx has ended the loss is expected and is not reported.
  if (impl->cfg.OnClientError && !impl->ctx.done()) {
    impl->cfg.OnClientError(Errorf("connection lost: {}", cause == nullptr ? "no cause given" : cause));
  }
}

// Called when the server sends a DISCONNECT. The reason string is an optional property and stays
// empty when absent.
void OnDisconnected(void* context, MQTTProperties* props, enum MQTTReasonCodes reason) {
  auto* impl = static_cast<Connection::Impl*>(context);
  Disconnect d{.ReasonCode = static_cast<int>(reason)};
  if (props != nullptr) {
    if (MQTTProperty* text = MQTTProperties_getProperty(props, MQTTPROPERTY_CODE_REASON_STRING)) {
      d.ReasonString = DataText(text->value.data);
    }
  }
  if (impl->cfg.OnServerDisconnect) {
    impl->cfg.OnServerDisconnect(d);
  }
}

void OnConnectFailure(void* context, MQTTAsync_failureData5* data) {
  auto* impl = static_cast<Connection::Impl*>(context);
  if (!impl->cfg.OnConnectError || impl->ctx.done()) {
    return;
  }
  // Paho reports a CONNACK refusal as the return code of "CONNACK return
  // code", its reason code field left at 0.
  int refusal = 0;
  // Reason codes from 0x80 (128) up are refusals. A refusal found in neither field stays 0, and
  // the failure is then reported with Paho's own error.
  if (data != nullptr && data->reasonCode >= MQTTREASONCODE_UNSPECIFIED_ERROR) {
    refusal = data->reasonCode;
  } else if (data != nullptr && data->code >= MQTTREASONCODE_UNSPECIFIED_ERROR && data->message != nullptr &&
             std::string_view(data->message).starts_with("CONNACK")) {
    refusal = data->code;
  }
  if (refusal != 0) {
    const char* text = MQTTReasonCode_toString(static_cast<enum MQTTReasonCodes>(refusal));
    impl->cfg.OnConnectError(
        Errorf("server denied connect (reason: {}): {}", refusal, text == nullptr ? "" : text));
    return;
  }
  impl->cfg.OnConnectError(paho::FailureError(data));
}

// A subscribe waiter knows how many subscriptions its request had: Paho
// reports the reason code of a single subscription in reasonCode and fills
// the list only for several.
struct SubscribeWaiter : paho::PendingWithKey {
  int count = 0;
};

// A SUBACK carries one reason code per subscription; a refused one is 0x80
// or above.
void OnSubscribeSuccess(void* context, MQTTAsync_successData5* data) {
  auto* key = static_cast<paho::PendingKey*>(context);
  // The cast holds because Subscribe alone installs this callback, and it stores a SubscribeWaiter
  // as the key.
  const int count = static_cast<SubscribeWaiter*>(key->key)->count;
  Status s = Ok();
  if (data != nullptr && count == 1) {
    if (data->reasonCode >= MQTTREASONCODE_UNSPECIFIED_ERROR) {
      s = Fail("subscription refused: {}", paho::ReasonText(data->reasonCode));
    }
  } else if (data != nullptr) {
    // Stops at the first refusal, so codes 0, 0x87, 0x80 report subscription 1 alone, counted from
    // 0. Subscriptions accepted in the same request are not undone.
    for (int i = 0; i < count && i < data->alt.sub.reasonCodeCount && s; ++i) {
      if (data->alt.sub.reasonCodes[i] >= MQTTREASONCODE_UNSPECIFIED_ERROR) {
        s = Fail("subscription {} refused: {}", i, paho::ReasonText(data->alt.sub.reasonCodes[i]));
      }
    }
  }
  // Both pointers are copied out first: key lies inside the waiter, which may be gone once the
  // table has completed it.
  paho::PendingTable* table = key->table;
  void* k = key->key;
  table->Complete(k, std::move(s));
}

void AddStringProperty(MQTTProperties& props, enum MQTTPropertyCodes code, const std::string& value) {
  MQTTProperty p{};
  p.identifier = code;
  // The const_cast is only for Paho's C type. MQTTProperties_add copies the text, so value need
  // not outlive this call.
  p.value.data.data = const_cast<char*>(value.data());
  p.value.data.len = static_cast<int>(value.size());
  MQTTProperties_add(&props, &p);
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

// May block for as long as Shutdown waits for the disconnect.
Connection::~Connection() { impl_->Shutdown(); }

// Blocks until the context has ended, through the caller's context or a shutdown, and then until
// the client has been torn down.
void Connection::AwaitDone() {
  impl_->ctx.wait();
  impl_->Shutdown();
}

// Returns as soon as the connect has been started, not when the connection is up. Success is told
// through OnConnectionUp and a failed attempt through OnConnectError, so a returned Connection may
// still be offline.
Result<std::shared_ptr<Connection>> Connection::New(const Context& ctx, ClientConfig config) {
  // Has to precede the next line, which moves config away.
  paho::InstallTrace(config.Log);
  // From here on an early return destroys conn, and its destructor runs Shutdown on whatever has
  // been set up so far.
  std::shared_ptr<Connection> conn(new Connection(std::make_unique<Impl>(ctx, std::move(config))));
  Impl& impl = *conn->impl_;
  const ClientConfig& cfg = impl.cfg;
  {
    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer5;
    // A publish made while offline fails instead of being kept for the next connection.
    co.sendWhileDisconnected = 0;
    co.maxBufferedMessages = kMaxQueuedPublishes;
    co.persistQoS0 = 0;
    co.restoreMessages = 0;
    // Confined to this block so that it is released before a failed return destroys conn, whose
    // Shutdown takes the same mutex.
    const core::MutexLock lock(impl.mu);
    const int rc = MQTTAsync_createWithOptions(&impl.client, cfg.ServerURL.c_str(), cfg.ClientID.c_str(),
                                               MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co);
    if (rc != MQTTASYNC_SUCCESS) {
      impl.client = nullptr;
      return Fail(Error(paho::PahoError(rc)), "failed to create MQTT client");
    }
    // The callbacks have to be in place before the connect, or early events would be lost. The
    // null is the delivery callback; Publish learns of delivery through its waiter.
    MQTTAsync_setCallbacks(impl.client, &impl, &OnConnectionLost, &OnMessage, nullptr);
    MQTTAsync_setConnected(impl.client, &impl, &OnConnected);
    MQTTAsync_setDisconnected(impl.client, &impl, &OnDisconnected);
  }
  // Started before the connect so that the first events already have a reader.
  if (auto s = impl.worker.spawn("mqtt-routing", [&impl](const Context&) { impl.Route(impl.ctx); }); !s) {
    return Fail(s.error(), "failed to start MQTT routing worker");
  }

  MQTTProperty expiry{};
  expiry.identifier = MQTTPROPERTY_CODE_SESSION_EXPIRY_INTERVAL;
  expiry.value.integer4 = static_cast<unsigned int>(cfg.SessionExpiry.count());
  MQTTProperties_add(&impl.connect_props, &expiry);
  // MQTT does not allow a maximum packet size of 0, so 0 here means that no bound is announced,
  // and OnMessage then checks none.
  if (cfg.MaxPacketSize > 0) {
    MQTTProperty max_packet{};
    max_packet.identifier = MQTTPROPERTY_CODE_MAXIMUM_PACKET_SIZE;
    max_packet.value.integer4 = cfg.MaxPacketSize;
    MQTTProperties_add(&impl.connect_props, &max_packet);
  }

  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  ssl.enableServerCertAuth = 1;
  ssl.verify = 1;  // the host name must match the certificate

  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer5;
  o.keepAliveInterval = static_cast<int>(cfg.KeepAlive.count());
  o.cleanstart = cfg.CleanStartOnInitialConnection ? 1 : 0;
  o.connectTimeout = static_cast<int>(cfg.ConnectTimeout.count());
  o.automaticReconnect = 1;
  o.minRetryInterval = static_cast<int>(cfg.MinRetryInterval.count());
  o.maxRetryInterval = static_cast<int>(cfg.MaxRetryInterval.count());
  // A null pointer leaves the user name out of the CONNECT, while an empty string would send an
  // empty one.
  o.username = cfg.Username.empty() ? nullptr : cfg.Username.c_str();
  if (!cfg.Password.empty()) {
    // Passed with its length rather than as a C string, so a password may contain zero bytes.
    o.binarypwd.data = cfg.Password.data();
    o.binarypwd.len = static_cast<int>(cfg.Password.size());
  }
  o.connectProperties = &impl.connect_props;
  o.ssl = IsSecure(cfg.ServerURL) ? &ssl : nullptr;
  // No success callback is set here: OnConnected covers the first connect as well as reconnects.
  o.onFailure5 = &OnConnectFailure;
  o.context = &impl;
  // Declared outside the block because the failure path below calls Shutdown, which needs mu
  // released.
  int rc = MQTTASYNC_SUCCESS;
  {
    const core::MutexLock lock(impl.mu);
    rc = MQTTAsync_connect(impl.client, &o);
  }
  // The library keeps its own copy of the connect properties; ours go before
  // the client does, since the end of the last client checks for leftovers.
  MQTTProperties_free(&impl.connect_props);
  if (rc != MQTTASYNC_SUCCESS) {
    impl.Shutdown();
    return Fail(Error(paho::PahoError(rc)), "failed to start MQTT connection");
  }
  return conn;
}

std::uint64_t Connection::OversizeDropped() const { return impl_->oversize.load(); }

// Asks for all subscriptions in one request and waits for its SUBACK. A single refusal makes the
// whole call fail, even if the others were accepted.
Status Connection::Subscribe(const Context& ctx, const std::vector<Subscription>& subscriptions) {
  Impl& impl = *impl_;
  std::vector<std::string> topics;
  std::vector<char*> names;
  std::vector<int> qos;
  std::vector<MQTTSubscribe_options> opts;
  topics.reserve(subscriptions.size());
  for (const Subscription& s : subscriptions) {
    topics.push_back(s.Topic);
    qos.push_back(s.QoS);
    MQTTSubscribe_options o = MQTTSubscribe_options_initializer;
    o.noLocal = s.NoLocal ? 1 : 0;
    o.retainAsPublished = s.RetainAsPublished ? 1 : 0;
    o.retainHandling = static_cast<unsigned char>(s.RetainHandling);
    opts.push_back(o);
  }
  // The pointers are taken once topics is complete, since adding to the vector could move the
  // strings they point into.
  for (auto& t : topics) {
    names.push_back(t.data());
  }
  auto waiter = std::make_shared<SubscribeWaiter>();
  waiter->count = static_cast<int>(subscriptions.size());
  waiter->key = {&impl.pending, waiter.get()};
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess5 = &OnSubscribeSuccess;
  ro.onFailure5 = &paho::OnPendingFailure;
  // Points into the waiter, which the pending table keeps alive even if this call returns early.
  ro.context = &waiter->key;
  ro.subscribeOptionsCount = static_cast<int>(opts.size());
  ro.subscribeOptionsList = opts.data();
  // The lambda may refer to local arrays because Await runs it before returning, and Paho copies
  // the topics and options during the call.
  return impl.Await(ctx, waiter, [&](MQTTAsync client) {
    return MQTTAsync_subscribeMany(client, static_cast<int>(names.size()), names.data(), qos.data(), &ro);
  });
}

// Waits until Paho reports the message as sent: for QoS 0 once it is written out, for QoS 1 and 2
// once the broker has finished the acknowledgement.
Status Connection::Publish(const Context& ctx, const mqtt::Publish& message) {
  Impl& impl = *impl_;
  MQTTProperties props = MQTTProperties_initializer;
  // Frees the property list on every way out. That is early enough even when the wait is given up,
  // as Paho made its own copy when the send began.
  struct FreeProps {
    MQTTProperties& p;
    ~FreeProps() { MQTTProperties_free(&p); }
  } free_props{props};
  // Tests for presence, not for the value, so an explicit 0 is sent too.
  if (message.PayloadFormat) {
    MQTTProperty p{};
    p.identifier = MQTTPROPERTY_CODE_PAYLOAD_FORMAT_INDICATOR;
    p.value.byte = *message.PayloadFormat;
    MQTTProperties_add(&props, &p);
  }
  if (!message.ContentType.empty()) {
    AddStringProperty(props, MQTTPROPERTY_CODE_CONTENT_TYPE, message.ContentType);
  }
  for (const UserProperty& u : message.UserProperties) {
    MQTTProperty p{};
    p.identifier = MQTTPROPERTY_CODE_USER_PROPERTY;
    p.value.data.data = const_cast<char*>(u.Key.data());
    p.value.data.len = static_cast<int>(u.Key.size());
    p.value.value.data = const_cast<char*>(u.Value.data());
    p.value.value.len = static_cast<int>(u.Value.size());
    MQTTProperties_add(&props, &p);
  }
  if (message.MessageExpiry) {
    MQTTProperty p{};
    p.identifier = MQTTPROPERTY_CODE_MESSAGE_EXPIRY_INTERVAL;
    p.value.integer4 = *message.MessageExpiry;
    MQTTProperties_add(&props, &p);
  }
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(message.Payload.data());
  msg.payloadlen = static_cast<int>(message.Payload.size());
  msg.qos = message.QoS;
  msg.retained = message.Retain ? 1 : 0;
  // Copies the struct but not the array behind it, so properties have to be added before this
  // line, and only free_props may free them.
  msg.properties = props;

  auto waiter = std::make_shared<paho::PendingWithKey>();
  waiter->key = {&impl.pending, waiter.get()};
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess5 = &paho::OnPendingSuccess;
  ro.onFailure5 = &paho::OnPendingFailure;
  ro.context = &waiter->key;
  return impl.Await(ctx, waiter, [&](MQTTAsync client) {
    return MQTTAsync_sendMessage(client, message.Topic.c_str(), &msg, &ro);
  });
}

}  // namespace tarvo::mqtt
