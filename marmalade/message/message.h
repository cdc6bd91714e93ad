// The telemetry gateway's one form of a telemetry message, whatever wire
// version it arrived in, and the helpers around it: the per-message tracing
// switch, the delivery deadline carried in the metadata, the normalised form
// of sources and the gateway's unique identifiers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace google::protobuf {
template <typename Key, typename T>
class Map;
}  // namespace google::protobuf

namespace tarvo::marmalade::message {

// The metadata of a message: the wire messages' own map type, so that a
// message converted from the wire shares the wire message's map.
using MetaMap = google::protobuf::Map<std::string, std::string>;

// Logs the routing of one traceable message. An empty tracer (that of a
// message that is not traceable) does nothing.
class MessageTracer {
 public:
  MessageTracer() = default;
  explicit MessageTracer(logging::Logger logger) : logger_(std::move(logger)) {}

  explicit operator bool() const { return logger_.has_value(); }
  // Adds the error to the tracer's logger under "error"; returns this tracer.
  MessageTracer& Error(const tarvo::Error& err);
  // One info line with the text.
  void Msg(std::string_view text) const;

 private:
  std::optional<logging::Logger> logger_;
};

struct Telemetry {
  // The full source address; absent in a nil message.
  std::optional<types::v1::TarvoURI> Uri = {};
  // The payload bytes, shared with the wire message they came from; null
  // reads as empty.
  std::shared_ptr<const std::string> Payload = {};
  // Free metadata, shared with the wire message it came from; null reads as
  // empty. The key "ttl" sets the delivery deadline.
  std::shared_ptr<MetaMap> Metadata = {};
  std::uint64_t Sequence = 0;
  time::TimePoint Created = {};
  std::string Uid = {};

  // The local form of Uri (component, topic and query); empty without a URI
  // or without a component.
  std::string Source() const;
  bool IsNil() const { return !Uri.has_value(); }
  // True when the first "dbg.trace" value of the URI's query is exactly "true".
  bool IsTracable() const;
  // A tracer whose logger is the context's with "traceName", "msgID", "seq"
  // and "dbg.trace"; empty when the message is not traceable.
  MessageTracer Trace(const Context& ctx, std::string_view traceName) const;
  // The payload's bytes (empty when there is none).
  std::string_view PayloadBytes() const { return Payload ? std::string_view(*Payload) : std::string_view(); }
};

// True when the message or its URI is absent.
inline bool IsNil(const Telemetry* msg) { return msg == nullptr || msg->IsNil(); }

// The delivery deadline: created plus the "ttl" duration plus 2 s of grace;
// none without a "ttl" or with one that does not parse as a duration.
std::optional<time::TimePoint> Deadline(time::TimePoint created, const MetaMap* metadata);

// The one normalised local form of a source ("/" component "/" topic, then
// the query sorted by key), in which sources are stored and compared.
Result<std::string> StandardizeSource(std::string_view source);
// Each source normalised, in order; the first failure and no list.
Result<std::vector<std::string>> StandardizeSources(const std::vector<std::string>& sources);

// A new identifier: 32 lower-case hexadecimal characters from the system's
// secure random source. A failing source ends the process with status 1
// after the fatal line "could not generate subscriberID: <error>".
std::string GenerateUniqueID();

namespace internal {
// GenerateUniqueID from the given identifier source.
std::string GenerateUniqueIDFrom(const std::function<Result<std::string>()>& source);
}  // namespace internal

}  // namespace tarvo::marmalade::message
