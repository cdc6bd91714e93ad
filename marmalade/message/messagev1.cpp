/*
 * Builds the marmalade.v1 converter from the shared template and defines the error it gives
 * without a wire message.
 */
#include "marmalade/message/messagev1.h"

#include "marmalade/message/converter_impl.h"

namespace tarvo::marmalade::messagev1 {

const ErrorKind ErrNilMessage("nil v1 telemetry message");

std::unique_ptr<message::Converter> NewConverter() {
  return std::make_unique<message::internal::wireConverter<::marmalade::v1::TelemetryMessage>>(ErrNilMessage);
}

}  // namespace tarvo::marmalade::messagev1
