// A control message as the PUBLISH that carries it to the broker. The
// metadata chooses the retain flag ("mqtt.retain", a boolean word; false when
// absent), the content type ("mqtt.contentType", percent-decoded), one user
// property per "mqtt.user.<key>" entry (its value unsplit) and, with "ttl"
// (a duration text, or whole milliseconds), the message-expiry interval: the
// whole seconds left of the message's life on the agent clock. The
// payload-format indicator is always sent: 1 for valid UTF-8, else 0.
#pragma once

#include <memory>
#include <string>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/error.h"
#include "internal/shared/mqtt/client.h"

namespace tarvo::kinds::mqtt {

// The PUBLISH of the message to the MQTT topic, at QoS 0, as the agent clock
// reads now. Fails, publishing nothing, with "failed to parse retain flag
// from metadata: ...", "failed to unescape content type from metadata: ...",
// "failed to parse TTL from metadata: ..." or "message TTL has already
// expired". Less than a second left gives an interval of 1, since a broker
// reads 0 as "never expires".
Result<::tarvo::mqtt::Publish> BuildPublishFromControl(const std::string& topic, const types::ControlMessage& message,
                                                       time::TimePoint now);

}  // namespace tarvo::kinds::mqtt
