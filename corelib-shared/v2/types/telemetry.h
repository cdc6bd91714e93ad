#pragma once
// Telemetry messages and the contracts through which telemetry sources, the
// subscription manager, the routers and the receivers meet.
//
// A TelemetryMessage is a payload, metadata, a creation time and the endpoint
// texts it is addressed to. Messages are handed between tasks as
// TelemetryMessagePtr. Metadata and creation time never change after
// construction; endpoints are added by the task that owns the message before
// it hands the message on (the endpoint set is not synchronised), and each
// router works on its own CloneWithoutEndpoints copy. Clones share the
// payload object.
//
// Two 64-bit FNV-1a hashes let senders and caches recognise repeated content:
//   HashValue: over the payload's value in canonical CBOR (or, when the value
//              cannot be had, the first encoding the payload holds) and the
//              metadata in ascending key order, each key and value followed by
//              a zero byte. Equal decoded values give equal hashes whatever
//              the layout of the received bytes (white space, key order); the
//              integer 1 and the double 1.0 differ.
//   Hash:      over the value hash and the creation time (nanoseconds since
//              the Unix epoch), both as 8 little-endian bytes.
// Each is computed once per message, under the message's lock, and inherited
// by clones.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::types {

struct TreelikeQuery;  // control.h

using Metadata = std::map<std::string, std::string>;
using EndpointSet = std::set<std::string>;

class TelemetryMessage;
using TelemetryMessagePtr = std::shared_ptr<TelemetryMessage>;

class TelemetryMessage {
 public:
  virtual ~TelemetryMessage() = default;

  // Adds an endpoint text (a set: adding one twice keeps one).
  virtual void AddEndpoint(std::string endpoint) = 0;
  // A new message sharing this payload object, with a copy of the metadata,
  // the same creation time, no endpoints, and the hashes computed so far.
  virtual TelemetryMessagePtr CloneWithoutEndpoints() const = 0;
  virtual time::TimePoint Created() const = 0;
  // The endpoint texts, in no fixed order; empty when none.
  virtual std::vector<std::string> Endpoints() const = 0;
  virtual std::uint64_t Hash() const = 0;
  virtual std::uint64_t HashValue() const = 0;
  // {"created": RFC 3339 with nanoseconds, "endpoints": [...], "meta": {...},
  // "payload": the payload's JSON, {} for a message without content}. Fails
  // when the payload has no JSON form.
  virtual Result<std::string> MarshalJSON() const = 0;
  // A copy of the metadata.
  virtual Metadata Meta() const = 0;
  // The payload object itself, shared with every clone.
  virtual PayloadPtr Payload() const = 0;
  // One line for logs: creation time, endpoints, metadata and the decoded
  // payload value (left out when it cannot be decoded).
  virtual std::string String() const = 0;

  // The same as Endpoints.
  std::vector<std::string> EndPoint() const { return Endpoints(); }
};

// A message of payload (the payload without content when null) and a copy of
// meta, created now by the agent clock, without endpoints.
TelemetryMessagePtr NewTelemetryMessage(PayloadPtr payload, Metadata meta = {});

// A message of bytes already encoded by codec (NewEncodedPayload), created at
// the given time and addressed to the given endpoints. Used by receivers of
// telemetry from the platform and from local gateways.
TelemetryMessagePtr NewEncodedTelemetryMessageAtTime(Bytes bytes, Metadata meta, time::TimePoint created,
                                                     EndpointSet endpoints, const PayloadCodec* codec);

// ---------------------------------------------------------------------------
// Telemetry sources

class SourceDefinition;
using SourceDefinitionPtr = std::shared_ptr<SourceDefinition>;
// Topic path to definition.
using SourceDefinitionMap = std::map<std::string, SourceDefinitionPtr>;

// One telemetry source of a component: its JSON Schema and change hash.
class SourceDefinition {
 public:
  virtual ~SourceDefinition() = default;
  virtual std::string CalculateHash() = 0;
  virtual SourceDefinitionMap Children() = 0;
  virtual int Depth() = 0;
  virtual bool HasChildren() = 0;
  virtual std::string Hash() = 0;
  virtual std::vector<std::string> Parent() = 0;
  virtual std::string Schema() = 0;
  virtual void SetChildren(SourceDefinitionMap children) = 0;
  virtual void SetHash(std::string hash) = 0;
  virtual void SetParent(std::vector<std::string> parent) = 0;
  virtual void SetSchema(std::string schema) = 0;
};

// Called with the listener key, the component's root address and the
// definitions that were added or changed, with a null definition under each
// removed path; nullopt when all definitions were cleared.
using SourceDefinitionsCallback = std::function<void(const std::string& key, const std::string& root,
                                                     const std::optional<SourceDefinitionMap>& definitions)>;

// A component that offers telemetry sources (a registry group).
class Sourcer {
 public:
  virtual ~Sourcer() = default;
  // The definition of one topic path, or null when there is none.
  virtual SourceDefinitionPtr GetSourceDefinition(const std::string& path) = 0;
  virtual SourceDefinitionMap GetSourceDefinitions(const TreelikeQuery& query) = 0;
  // Stores the listener under key; an empty listener removes it.
  virtual void RegisterSourceDefinitionsCB(const std::string& key, const TreelikeQuery& query,
                                           SourceDefinitionsCallback cb) = 0;
  // The component's root address.
  virtual std::string Root() = 0;
  // source: a topic path, optionally followed by "?" and a query.
  virtual Status Subscribe(const std::string& source) = 0;
  virtual void Unsubscribe(const std::string& source) = 0;
};

// ---------------------------------------------------------------------------
// Advertised topics

// What an emission tells the producer.
struct EmissionResult {
  // How long until the endpoint can emit again.
  std::chrono::nanoseconds NextReadyIn{0};
  // Emit even when the content has not changed.
  bool EmitUnchanged = false;
};

// Emits one message to the subscribers of an advertised topic.
using TelemetryEmitCallback = std::function<EmissionResult(TelemetryMessagePtr)>;
// Runs for one subscription to an advertised topic, with a context that ends
// with the subscription, the subscribed URI and the emit callback.
using OnSubscribeCallback =
    std::function<void(const Context& ctx, const TarvoURI& uri, TelemetryEmitCallback emit)>;
// Gives a fresh copy of the last message of a topic, or null.
using TelemetryMessageProducer = std::function<TelemetryMessagePtr()>;
// Lets a component decide what a poke of its topic sends.
using OnPokeCallback = std::function<void(TelemetryMessageProducer last, TelemetryEmitCallback emit)>;
// Runs while the topic has subscribers, with a context that ends when it has none.
using OnTopicActiveCallback = std::function<void(const Context& ctx)>;

class TelemetryEndpoint {
 public:
  virtual ~TelemetryEndpoint() = default;
  virtual std::shared_ptr<ComponentName> Component() = 0;
  virtual std::string JSONSchema() = 0;
  virtual std::string Topic() = 0;
};
using TelemetryEndpointPtr = std::shared_ptr<TelemetryEndpoint>;

// An advertised topic to which a component simply emits messages.
class PassiveTelemetryEndpoint : public TelemetryEndpoint {
 public:
  virtual EmissionResult Emit(TelemetryMessagePtr message) = 0;
  // Whether a subscription takes the topic's messages now: an emitter may
  // skip building a message that nobody would take.
  virtual bool Subscribed() = 0;
};

// The advertisement options; each applies itself to any configuration that
// accepts it.
class AcceptsWithDefaultInterval {
 public:
  virtual ~AcceptsWithDefaultInterval() = default;
  virtual void ApplyDefaultInterval(std::chrono::nanoseconds interval) = 0;
};

class AcceptsWithHandledQueryParams {
 public:
  virtual ~AcceptsWithHandledQueryParams() = default;
  virtual void ApplyHandledQueryParams(std::vector<std::string> keys) = 0;
};

class AcceptsWithJSONSchema {
 public:
  virtual ~AcceptsWithJSONSchema() = default;
  virtual void ApplyJSONSchema(std::string schema) = 0;
};

class AcceptsWithMinInterval {
 public:
  virtual ~AcceptsWithMinInterval() = default;
  virtual void ApplyMinInterval(std::chrono::nanoseconds interval) = 0;
};

// The configuration of an advertised topic.
class TelemetryEndpointConfig : public AcceptsWithDefaultInterval,
                                public AcceptsWithHandledQueryParams,
                                public AcceptsWithJSONSchema,
                                public AcceptsWithMinInterval {
 public:
  virtual void ApplyOnPoke(OnPokeCallback cb) = 0;
  virtual void ApplyOnTopicActive(OnTopicActiveCallback cb) = 0;
};

using TelemetryAdvertisementOption = std::function<void(TelemetryEndpointConfig& config)>;

class TelemetryAdvertiser {
 public:
  virtual ~TelemetryAdvertiser() = default;
  // Advertises topic until ctx ends; on_subscribe runs for each subscription.
  virtual TelemetryEndpointPtr AdvertiseTopic(const Context& ctx, const std::string& topic,
                                              OnSubscribeCallback on_subscribe,
                                              std::vector<TelemetryAdvertisementOption> options) = 0;
  // A snapshot of the advertised topics.
  virtual std::vector<TelemetryEndpointPtr> AdvertisedTopics() = 0;
};

// ---------------------------------------------------------------------------
// Routers and receivers

using TelemetryCallback = std::function<void(std::shared_ptr<TelemetryMessage>)>;

class OutwardTelemetryRouter {
 public:
  virtual ~OutwardTelemetryRouter() = default;
  // Marks the interface; does nothing.
  virtual void OutwardRouter() = 0;
  // Hands the message to the telemetry senders.
  virtual void RouteMessage(TelemetryMessagePtr message) = 0;
};

class InwardTelemetryRouter {
 public:
  virtual ~InwardTelemetryRouter() = default;
  // Marks the interface; does nothing.
  virtual void InwardRouter() = 0;
  // Calls cb with the telemetry matching pattern until ctx ends.
  virtual Status Subscribe(const Context& ctx, const std::string& subscriber_id, const TarvoURI& pattern,
                           TelemetryCallback cb) = 0;
  virtual void UnsubscribeAll(const std::string& subscriber_id) = 0;
};

// A receiver of telemetry from outside the agent (a registry group).
class TelemetryReceiver {
 public:
  virtual ~TelemetryReceiver() = default;
  virtual bool IsReceiver() = 0;
  virtual Status Subscribe(const Context& ctx, const std::string& subscriber_id, const TarvoURI& pattern,
                           TelemetryCallback cb) = 0;
  virtual void UnsubscribeAll(const std::string& subscriber_id) = 0;
};

}  // namespace tarvo::types
