// The one implementation of both wire versions' converters; included only
// by the two versions' sources, which name their wire type.
#pragma once

#include <google/protobuf/map.h>

#include <mutex>
#include <optional>

#include "corelib/url/url.h"
#include "marmalade/message/converter.h"

namespace tarvo::marmalade::message::internal {

// Converts between Telemetry and one wire type's wrapper. Project and subsystem lie on the
// wrapper, the other fields in the wire message. From copies into the target's wire message; Into
// returns views that share it.
template <class Wire>
class wireConverter final : public Converter {
 public:
  using Wrapped = TelemetryMessageWrapped<Wire>;

  // nilMessage: the version's error for a wrapper without a wire message.
  explicit wireConverter(const ErrorKind& nilMessage) : nilMessage_(nilMessage) {}

  // Runs its checks before the first write, so a refused call leaves the target as it was.
  Status From(const Telemetry* msg, WireWrapper* target) override {
    // The cast of a null target is null too, so null gets nilMessage_ below and only a wrapper of
    // another type is unsupported.
    auto* wrapped = dynamic_cast<Wrapped*>(target);
    if (target != nullptr && wrapped == nullptr) {
      return Fail(ErrUnsupportedMessageType);
    }
    if (wrapped == nullptr || wrapped->TelemetryMessage == nullptr) {
      return Fail(nilMessage_);
    }
    if (msg == nullptr) {
      return Fail(ErrNilInputMessage);
    }
    if (!msg->Uri) {
      return Fail(ErrNilInputURI);
    }
    Wire& wire = *wrapped->TelemetryMessage;
    const types::v1::TarvoURI& uri = *msg->Uri;
    if (msg->Payload) {
      wire.set_payload(*msg->Payload);
    } else {
      // A reused target may still hold the payload of an earlier message.
      wire.clear_payload();
    }
    wire.set_created(std::chrono::duration_cast<std::chrono::nanoseconds>(msg->Created.time_since_epoch()).count());
    // A copy: later changes on either side stay on that side.
    wire.clear_meta();
    if (msg->Metadata) {
      // Map insert keeps the value of a key already present, so without the clear above an old
      // "ttl" would beat the new one.
      wire.mutable_meta()->insert(msg->Metadata->begin(), msg->Metadata->end());
    }
    wire.set_seq(msg->Sequence);
    wire.set_uid(msg->Uid);
    // Component "arm", topic "state" and query a=1 give "/arm/state?a=1"; an empty query adds no
    // '?'.
    std::string source = "/" + uri.Path.Component + "/" + uri.Path.Topic;
    if (uri.Query && !uri.Query->empty()) {
      source += '?';
      source += url::EncodeQuery(*uri.Query);
    }
    wire.set_source(std::move(source));
    wrapped->ProjectID = uri.Path.Project;
    wire.set_callsign(uri.Path.Callsign);
    wrapped->Subsystem = uri.Path.Subsystem;
    return Ok();
  }

  Result<Telemetry> Into(const WireWrapper* value) override {
    const auto* wrapped = dynamic_cast<const Wrapped*>(value);
    if (value != nullptr && wrapped == nullptr) {
      return Fail(ErrUnsupportedMessageType);
    }
    if (wrapped == nullptr || wrapped->TelemetryMessage == nullptr) {
      return Fail(nilMessage_);
    }
    const types::v1::TarvoURIBuilder& builder = uriBuilder();
    const std::shared_ptr<Wire>& wire = wrapped->TelemetryMessage;
    // Tested before the address is built, because "noop" has no leading '/' and would run into the
    // project.
    if (wire->source() == "noop") {
      return Fail(ErrNoopMessage);
    }
    // Subsystem "s1", callsign "r1", project "p1" and source "/arm/state" give
    // "s1.r1.p1/arm/state".
    std::string canonical = wrapped->Subsystem;
    canonical += '.';
    canonical += wire->callsign();
    canonical += '.';
    canonical += wrapped->ProjectID;
    canonical += wire->source();
    auto uri = builder.FromCanonical(canonical);
    if (!uri) {
      return std::unexpected(uri.error());
    }
    Telemetry out;
    out.Uri = std::move(*uri);
    // Views into the wire message, which they keep alive: nothing is copied.
    out.Payload = std::shared_ptr<const std::string>(wire, &wire->payload());
    // Writable even though the wrapper is const: a change to the returned metadata changes the
    // wire message.
    out.Metadata = std::shared_ptr<MetaMap>(wire, wire->mutable_meta());
    out.Sequence = wire->seq();
    out.Created = time::TimePoint(
        std::chrono::duration_cast<time::TimePoint::duration>(std::chrono::nanoseconds(wire->created())));
    out.Uid = wire->uid();
    return out;
  }

  bool Supported(const WireWrapper* value) const override { return dynamic_cast<const Wrapped*>(value) != nullptr; }

 private:
  // Made on first use, once, whichever call comes first.
  const types::v1::TarvoURIBuilder& uriBuilder() {
    std::call_once(builderOnce_, [this] { builder_.emplace(); });
    return *builder_;
  }

  // Held by reference, so the error passed in must outlive the converter.
  const ErrorKind& nilMessage_;
  std::once_flag builderOnce_;
  std::optional<types::v1::tarvoURIBuilder> builder_;
};

}  // namespace tarvo::marmalade::message::internal
