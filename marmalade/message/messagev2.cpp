/*
 * Builds the telemetry.v2 converter from the shared template and defines the error it gives
 * without a wire message.
 */
#include "marmalade/message/messagev2.h"

#include "marmalade/message/converter_impl.h"

namespace tarvo::marmalade::messagev2 {

const ErrorKind ErrNilMessage("nil v2 telemetry message");

std::unique_ptr<message::Converter> NewConverter() {
  return std::make_unique<message::internal::wireConverter<::telemetry::v2::TelemetryMessage>>(ErrNilMessage);
}

}  // namespace tarvo::marmalade::messagev2
