// The gateway's end of one registered telemetry sender: it tells the agent,
// on the registration's configuration stream, which sources to send
// ("subscribe"), which to stop ("unsubscribe"), and every 5 s keeps the
// stream alive with a "noop" that lists the sources seen from the agent in
// the last minute.
//
// Every message goes through the sender's outbox, which Run alone reads and
// writes to the stream in order, so that a request never waits for the agent
// and costs no task. A source is told to stop once: the intake asks for an
// "unsubscribe" with every message of a source nobody takes, and one that
// was already told (and not asked for again since by a "subscribe") is
// neither queued nor logged again. Stop ends a write under way by cancelling
// the call.
//
// What an agent's source names make the sender hold is bounded: the sources
// seen in the last minute and those told to stop are each at most
// kMaxRememberedSources names of kMaxRememberedSourceBytes together, the one
// seen (or sent again) longest ago forgotten past either bound. A forgotten
// source that comes again is told to stop again, once. Only the first
// kLoggedStops "unsubscribe" requests of a sender are logged at info with
// their sources; later ones are logged at debug and counted in one info line
// at the next keep-alive. The outbox holds at most kMaxQueuedStops
// "unsubscribe" requests: past them, one is left out and its sources are
// told when they come again.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "corelib/tracer/tracer.h"
#include "marmalade/registry/registry.h"

namespace tarvo::marmalade::sender {

extern const ErrorKind ErrNilStream;  // "config stream is nil"

inline constexpr std::chrono::seconds kDefaultHeartbeat{5};
inline constexpr std::chrono::seconds kActiveSourceWindow{60};
inline constexpr std::chrono::seconds kStartupResubscribe{5};
inline constexpr std::size_t kMaxRememberedSources = 1024;
inline constexpr std::size_t kMaxRememberedSourceBytes = 256 * 1024;
inline constexpr std::size_t kLoggedStops = 10;
inline constexpr std::size_t kMaxQueuedStops = 1024;
inline constexpr const char* kEventsSource = "/events/**?txp=UNARY&dqp=FIFO&dl=1m&ttl=48h";

// The server side of a registration's configuration stream, of one wire
// version's ConfigMessage.
template <class ConfigMessage>
class ConfigStream {
 public:
  virtual ~ConfigStream() = default;
  // Writes one message, waiting while the agent does not read.
  virtual Status Write(const ConfigMessage& msg) = 0;
  // Ends the call: a write under way or to come fails.
  virtual void Cancel() = 0;
};

class Sender : public registry::RegisteredSender, public tracer::DefaultTraceable {
 public:
  virtual std::string TraceID() const = 0;
  // Marks the source as seen now.
  virtual void ResetActiveSourceWatchdog(const std::string& source) = 0;
  // The sources seen within the last minute; older ones are forgotten.
  virtual std::vector<std::string> AuditSources() = 0;
  // Writes the stream until the sender stops (no error) or a write fails
  // (that error); ctx serves for logging. Called once.
  virtual Status Run(const Context& ctx, std::vector<std::string> sources) = 0;
  // Queue a request for the agent and return at once; an empty list does
  // nothing.
  virtual void Subscribe(const Context& ctx, const std::vector<std::string>& sources) = 0;
  virtual void Unsubscribe(const Context& ctx, const std::vector<std::string>& sources) = 0;
};

struct Options {
  std::string projectID = {};
  std::string callsign = {};
  bool sendSubsFirst = false;
  // Add the events source to the start-up subscription.
  bool events = false;
  std::string traceID = {};
};

// A sender writing v1 (marmalade.v1) or v2 (telemetry.v2) configuration
// messages; ctx bounds the sender (it stops when ctx ends). stream may be
// null: Run then fails.
template <class ConfigMessage>
std::shared_ptr<Sender> New(const Context& ctx, Options options, std::shared_ptr<ConfigStream<ConfigMessage>> stream);

}  // namespace tarvo::marmalade::sender
