// The converter between Telemetry and the telemetry.v2 wire message.
#pragma once

#include <memory>

#include "marmalade/message/converter.h"
#include "protoshelf/telemetry/v2/message.pb.h"

namespace tarvo::marmalade::messagev2 {

extern const ErrorKind ErrNilMessage;  // "nil v2 telemetry message"

using TelemetryMessageWrapped = message::TelemetryMessageWrapped<::telemetry::v2::TelemetryMessage>;

std::unique_ptr<message::Converter> NewConverter();

}  // namespace tarvo::marmalade::messagev2
