// The instrumentation contract: named internal values of the agent (stream
// health flags, byte counters, cache sizes, component summaries) and the
// publishers they are handed to.
//
// A part of the agent asks an Instrumentation for an Endpoint by topic (a
// slash-separated path such as "commands/x/healthy") and gives values to it.
// A value is any JSON value; the kind of the first value an endpoint sees
// fixes the endpoint's JSON Schema for the endpoint's life.
//
//   auto healthy = instr->Endpoint("commands/x/healthy");
//   healthy->Async(true);     // published at once
//   counter->Sync(n);         // the latest value per topic, published periodically
//
// A record that describes itself (a Schemable) fixes the schema with its own
// document instead:
//
//   endpoint->Expect(heartbeat);   // the heartbeat's Schema(id) is the endpoint's
//
// NoopInstrumentation() is used while no instrumentation is available.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tarvo::instrumentation {

// The value handed to endpoints and publishers.
using Value = nlohmann::json;

// A value kind that supplies its own JSON Schema document.
class Schemable {
 public:
  virtual ~Schemable() = default;
  // The schema document with the given "$id".
  virtual std::string Schema(std::string_view id) const = 0;
};

class Endpoint;
using EndpointPtr = std::shared_ptr<Endpoint>;

// A handle for one named value. Any task may use an endpoint.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Publishes the value at once, without waiting for the next period.
  virtual void Async(const Value& value) = 0;
  // Fixes the schema from the value's kind if none is fixed yet; publishes
  // nothing. Returns this endpoint.
  virtual EndpointPtr Expect(const Value& value) = 0;
  // As Expect, for a record with its own schema: while no schema is fixed,
  // the record's Schema becomes the endpoint's. Endpoints that keep no
  // schema ignore it.
  virtual EndpointPtr Expect(std::shared_ptr<const Schemable> value);
  // The endpoint's JSON Schema text with an id built from the prefix and the
  // topic; empty text while the endpoint has seen no value.
  virtual std::string Schema(std::string_view id_prefix) = 0;
  // Records the value as the endpoint's current value, replacing the previous
  // one; it is published at the next period. Returns at once.
  virtual void Sync(const Value& value) = 0;
  // As Sync, for a value its owner keeps unchanged (a large document
  // recorded again every period): the endpoint may hold it without a copy.
  // Endpoints that keep no value Sync a copy of it; a null value is ignored.
  virtual void SyncShared(std::shared_ptr<const Value> value);
  // The topic given when the endpoint was made, unchanged.
  virtual std::string Topic() = 0;
};

// A source of endpoints.
class Instrumentation {
 public:
  virtual ~Instrumentation() = default;
  // A handle for the named value. The topic is taken unvalidated.
  virtual EndpointPtr Endpoint(std::string_view topic) = 0;
};

// A receiver of published values. Publishers are called from several tasks
// at once and must accept concurrent calls.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void PublishInstrumentation(const EndpointPtr& endpoint, const Value& value) = 0;
};

// An Instrumentation that does nothing: its endpoints report their topic, an
// empty schema, return themselves from Expect and discard every value.
std::shared_ptr<Instrumentation> NoopInstrumentation();

// The no-op endpoint of a topic.
EndpointPtr NoopEndpoint(std::string topic);

}  // namespace tarvo::instrumentation
