// The converter between Telemetry and the marmalade.v1 wire message.
#pragma once

#include <memory>

#include "marmalade/message/converter.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"

namespace tarvo::marmalade::messagev1 {

extern const ErrorKind ErrNilMessage;  // "nil v1 telemetry message"

using TelemetryMessageWrapped = message::TelemetryMessageWrapped<::marmalade::v1::TelemetryMessage>;

std::unique_ptr<message::Converter> NewConverter();

}  // namespace tarvo::marmalade::messagev1
