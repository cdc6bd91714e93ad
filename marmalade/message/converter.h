// The converters between the gateway's Telemetry and the wire messages of
// the two telemetry services, and the wrapper that carries a wire message
// with the sender's project and subsystem (which the wire message lacks).
#pragma once

#include <google/protobuf/map.h>

#include <memory>
#include <string>

#include "corelib/core/error.h"
#include "marmalade/message/message.h"

namespace tarvo::marmalade::message {

extern const ErrorKind ErrUnsupportedMessageType;  // "unsupported message type"
extern const ErrorKind ErrNoopMessage;             // "noop message"
extern const ErrorKind ErrNilInputMessage;         // "input message is nil"
extern const ErrorKind ErrNilInputURI;             // "input message has a nil Uri"

// What the wrappers of every wire version are, so that one converter
// interface takes any of them.
class WireWrapper {
 public:
  virtual ~WireWrapper() = default;
};

// One wire version's message, the caller's project and subsystem. The
// getters act on the wire message and give empty values without one.
template <class Wire>
class TelemetryMessageWrapped final : public WireWrapper {
 public:
  TelemetryMessageWrapped() = default;
  TelemetryMessageWrapped(std::shared_ptr<Wire> msg, std::string projectID, std::string subsystem)
      : TelemetryMessage(std::move(msg)), ProjectID(std::move(projectID)), Subsystem(std::move(subsystem)) {}

  std::shared_ptr<Wire> TelemetryMessage;  // may be absent
  std::string ProjectID;
  std::string Subsystem;

  std::string GetCallsign() const { return TelemetryMessage ? TelemetryMessage->callsign() : std::string(); }
  std::int64_t GetCreated() const { return TelemetryMessage ? TelemetryMessage->created() : 0; }
  MetaMap GetMeta() const { return TelemetryMessage ? TelemetryMessage->meta() : MetaMap(); }
  std::string GetPayload() const { return TelemetryMessage ? TelemetryMessage->payload() : std::string(); }
  std::uint64_t GetSeq() const { return TelemetryMessage ? TelemetryMessage->seq() : 0; }
  std::string GetSource() const { return TelemetryMessage ? TelemetryMessage->source() : std::string(); }
  std::string GetUid() const { return TelemetryMessage ? TelemetryMessage->uid() : std::string(); }
  static const auto* Descriptor() { return Wire::descriptor(); }
  void Reset() {
    if (TelemetryMessage) {
      TelemetryMessage->Clear();
    }
  }
  // The one-line text form of the wire message ("<nil>" without one).
  std::string String() const { return TelemetryMessage ? TelemetryMessage->ShortDebugString() : "<nil>"; }
};

class Converter {
 public:
  virtual ~Converter() = default;
  // Fills the target wrapper from the message.
  virtual Status From(const Telemetry* msg, WireWrapper* target) = 0;
  // A Telemetry of the wrapped wire message, sharing its payload and
  // metadata.
  virtual Result<Telemetry> Into(const WireWrapper* value) = 0;
  // True when the value is a wrapper of this converter's wire version.
  virtual bool Supported(const WireWrapper* value) const = 0;
};

}  // namespace tarvo::marmalade::message
