// Network statistics of components: how many bytes each component sends and
// receives, and the state, streams and calls of a component's gRPC
// connection to the platform.
//
// A component that moves bytes over the network provides a Networker; one
// with a gRPC client to the platform also a GRPCNetworker. The agent's status
// component reads every provider and publishes the figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/component.h"

namespace tarvo::networker {

// The bytes of one direction.
struct ByteStats {
  std::uint64_t Total = 0;  // bytes since the counter was made
  std::uint64_t Rate = 0;   // bytes counted in the recent window (a count, not a per-second figure)

  bool operator==(const ByteStats&) const = default;
};

struct NetworkerStats {
  ByteStats Sent;
  ByteStats Received;

  bool operator==(const NetworkerStats&) const = default;
};

// A component's byte counters.
class Networker {
 public:
  virtual ~Networker() = default;
  // The component the figures belong to.
  virtual std::shared_ptr<types::ComponentName> ComponentName() = 0;
  // Both counters' totals and rates at the given time.
  virtual NetworkerStats Stats(time::TimePoint now) = 0;
};

// A sink of byte counts: the pieces that do network input and output report
// each read and write to it, with the time of the sample.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual void RegisterReceived(time::TimePoint t, std::uint64_t bytes) = 0;
  virtual void RegisterSent(time::TimePoint t, std::uint64_t bytes) = 0;
};

// gRPC statistics. The JSON keys are given beside each field; durations are
// whole nanoseconds.

// JSON {"state", "stateChanges"}.
struct GRPCConnectionStats {
  // The latest state: "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE" or
  // "SHUTDOWN"; empty before the first change.
  std::string State;
  std::uint64_t StateChanges = 0;

  bool operator==(const GRPCConnectionStats&) const = default;
};

// JSON {"opened", "closed", "errors", "sinceLastClosed"}.
struct GRPCStreamStats {
  std::uint64_t Opened = 0;  // streaming calls begun
  std::uint64_t Closed = 0;  // streaming calls ended, of those begun
  // gRPC status code name to the number of streaming calls that ended with it.
  std::map<std::string, std::uint64_t> Errors;
  // Time since the latest end of a streaming call; absent when none ended.
  std::optional<std::chrono::nanoseconds> SinceLastClosed;

  bool operator==(const GRPCStreamStats&) const = default;
};

// JSON {"sinceLastMessage", "sent", "received"}.
struct GRPCMessageStats {
  // Time since the method's latest message; absent when none was seen.
  std::optional<std::chrono::nanoseconds> SinceLastMessage;
  std::uint64_t Sent = 0;
  std::uint64_t Received = 0;

  bool operator==(const GRPCMessageStats&) const = default;
};

// JSON {"messages", "opened", "closed"}.
struct GRPCMethodStats {
  GRPCMessageStats Messages;
  std::uint64_t Opened = 0;  // calls begun
  std::uint64_t Closed = 0;  // calls ended

  bool operator==(const GRPCMethodStats&) const = default;
};

// JSON {"connection", "streams", "rpcs"} (networker_json.h).
struct GRPCStats {
  GRPCConnectionStats Connection;
  GRPCStreamStats Streams;
  // Full method name to its statistics.
  std::map<std::string, GRPCMethodStats> RPCs;

  // An independent copy (the record holds values only).
  GRPCStats DeepCopy() const { return *this; }
  // The JSON Schema text of the statistics: {"$id": id, "$schema": the
  // draft-07 meta-schema identifier, "type": "object"}.
  std::string Schema(std::string_view id) const;

  bool operator==(const GRPCStats&) const = default;
};

// The statistics of a component's gRPC connection to the platform.
class GRPCNetworker {
 public:
  virtual ~GRPCNetworker() = default;
  // The component the figures belong to.
  virtual std::shared_ptr<types::ComponentName> ComponentName() = 0;
  // A copy of the statistics with the durations computed for the given time.
  virtual networker::GRPCStats GRPCStats(time::TimePoint now) = 0;
};

}  // namespace tarvo::networker
