/*
 * Implements the helpers of Telemetry. Tracing hangs on the URI's query: Trace asks IsTracable and
 * hands out either a tracer with a logger or an empty one whose calls do nothing. Sources are
 * normalised by parsing them and writing them out again, and identifiers come from a replaceable
 * source so that its failure can be tested.
 */
#include "marmalade/message/message.h"

#include <google/protobuf/map.h>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib/duration/duration.h"
#include "corelib/randomid/randomid.h"

namespace tarvo::marmalade::message {
namespace {

// The time a message may still be delivered after its "ttl" has run out.
constexpr auto kDeadlineGrace = std::chrono::seconds(2);

// Made on the first call and shared from then on.
const types::v1::tarvoURIBuilder& emptyBuilder() {
  static const types::v1::tarvoURIBuilder builder;  // no default parts
  return builder;
}

}  // namespace

// The extended logger replaces the old one, so later lines carry the error too.
MessageTracer& MessageTracer::Error(const tarvo::Error& err) {
  if (logger_) {
    logger_ = logger_->with({{"error", err}});
  }
  return *this;
}

void MessageTracer::Msg(std::string_view text) const {
  if (logger_) {
    logger_->info(text);
  }
}

std::string Telemetry::Source() const {
  if (!Uri) {
    return "";
  }
  // A URI that has no local form also reads as empty; the error is dropped.
  return Uri->ToLocal().value_or("");
}

bool Telemetry::IsTracable() const {
  if (!Uri || !Uri->Query) {
    return false;
  }
  auto it = Uri->Query->find("dbg.trace");
  return it != Uri->Query->end() && !it->second.empty() && it->second.front() == "true";
}

MessageTracer Telemetry::Trace(const Context& ctx, std::string_view traceName) const {
  if (!IsTracable()) {
    return MessageTracer();
  }
  return MessageTracer(logging::Extract(ctx).with(
      {{"traceName", traceName}, {"msgID", Uid}, {"seq", Sequence}, {"dbg.trace", true}}));
}

// With a "ttl" of "10s" the deadline is 12 s after creation. A negative one is accepted: "-5s"
// gives 3 s before creation.
std::optional<time::TimePoint> Deadline(time::TimePoint created, const MetaMap* metadata) {
  if (metadata == nullptr) {
    return std::nullopt;
  }
  auto it = metadata->find("ttl");
  if (it == metadata->end()) {
    return std::nullopt;
  }
  auto ttl = duration::Parse(it->second);
  if (!ttl) {
    return std::nullopt;
  }
  return created + std::chrono::duration_cast<time::TimePoint::duration>(*ttl) + kDeadlineGrace;
}

Result<std::string> StandardizeSource(std::string_view source) {
  auto uri = emptyBuilder().FromLocal(source);
  if (!uri) {
    return std::unexpected(uri.error());
  }
  return uri->ToLocal();
}

Result<std::vector<std::string>> StandardizeSources(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  out.reserve(sources.size());
  for (const auto& source : sources) {
    auto standard = StandardizeSource(source);
    if (!standard) {
      // The sources already normalised are discarded with the list.
      return std::unexpected(standard.error());
    }
    out.push_back(std::move(*standard));
  }
  return out;
}

std::string GenerateUniqueID() { return internal::GenerateUniqueIDFrom(randomid::GenerateRandomID); }

namespace internal {

std::string GenerateUniqueIDFrom(const std::function<Result<std::string>()>& source) {
  auto id = source();
  if (!id) {
    logging::Root().fatal("could not generate subscriberID: " + id.error().what());
  }
  // Reached only with a value, since the fatal line ends the process.
  return std::move(*id);
}

}  // namespace internal
}  // namespace tarvo::marmalade::message
