// The wire form of routed telemetry and the errors that tell a sender worker
// what became of one send.
//
// FromBaseMessage turns an agent message into the gateway's wire message for
// one source: the payload encoded with the codec that the source's "enc"
// names (JSON when that codec cannot encode it), the message's meta plus
// "encoding" (the codec used) and "t.tx.out" (now, lower-case hexadecimal
// nanoseconds), and the creation time. The sequence number is the caller's.
#pragma once

#include <string>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/error.h"

namespace marmalade::v1 {
class TelemetryMessage;
}  // namespace marmalade::v1

namespace tarvo::kinds::telemetry_sender {

// "message cannot be sent": the entry can never be encoded.
extern const ErrorKind ErrMessageUnsendable;
// "message oversize": the entry can never fit a message. Its errors wrap
// ErrMessageUnsendable, so they match both kinds.
extern const ErrorKind ErrMessageOversize;
// "deadline exceeded": no answer came within the send's deadline.
extern const ErrorKind ErrDeadlineExceeded;

// "message oversize: message cannot be sent".
Error MessageOversizeError();

// The gateway's limit on one message, by the estimate of EstimateSize: the
// 4 MiB that a gRPC server takes in one message unless told otherwise.
inline constexpr std::size_t kMaxMessageSize = 4 * 1024 * 1024;

// Fills wire from message for source. Errors: "received nil message";
// "failed to encode payload: <cause>", the cause being "failed to get codec
// for endpoint <source>: <reason>" or a failure of the encoder.
Status FromBaseMessage(const types::TelemetryMessage* message, const std::string& source,
                       marmalade::v1::TelemetryMessage& wire);

// FromBaseMessage for the messages of one source, which reads the source's
// codec once instead of for every message.
class WireConverter {
 public:
  explicit WireConverter(std::string source);
  // As FromBaseMessage(message, source(), wire).
  Status Convert(const types::TelemetryMessage* message, marmalade::v1::TelemetryMessage& wire) const;
  // Encodes the payload as Convert will, keeping the bytes in the payload
  // (which holds each encoding it has made); a failure is left for Convert.
  void EncodeAhead(const types::TelemetryMessage& message) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  Result<const types::PayloadCodec*> codec_;  // or why the source names none
};

// The size the gateway limit is checked against: source, payload, 16 bytes
// of framing and every meta key and value.
std::size_t EstimateSize(const marmalade::v1::TelemetryMessage& wire);

}  // namespace tarvo::kinds::telemetry_sender
