// The names of MQTT topics as telemetry topics and back, under the instance's
// topic prefix (the expanded template; empty for none).
//
//   RemoveTopicPrefix("robots/r1", "robots/r1/arm state:ok")  // "arm%20state%3Aok"
//   AddTopicPrefix("robots/r1", "%23")                        // "robots/r1/#"
//   AddTopicPrefix("robots/r1", "/+/state")                   // "robots/r1/+/state"
#pragma once

#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::kinds::mqtt {

// An incoming topic (without a leading "/", which the caller removed) as its
// telemetry name: every byte percent-encoded except the ASCII letters and
// digits and "-_.~$&+=@/", then prefix + "/" removed from the front when the
// encoded form begins with it.
std::string RemoveTopicPrefix(std::string_view prefix, std::string_view topic);

// A telemetry name or filter as the MQTT topic: percent-decoded ("+" stays
// "+"), one leading "/" removed and the prefix put in front (unchanged
// without a prefix). Text that is not valid percent-encoding fails with the
// decoder's error.
Result<std::string> AddTopicPrefix(std::string_view prefix, std::string_view text);

// Whether a broker takes the text as the topic of a PUBLISH: a name of 1 to
// 65535 bytes of valid UTF-8 without the wildcards "+" and "#", the NUL,
// control characters or Unicode non-characters. A broker answers any of
// these by dropping the session; the error says which rule the name breaks.
Status CheckTopicName(std::string_view topic);

// Whether a broker takes the text as a filter of a SUBSCRIBE: the same
// characters as a name, the wildcards "+" and "#" allowed only as whole
// levels and "#" only as the last. A broker answers a filter that breaks
// these by dropping the session; the error ("invalid MQTT topic filter
// \"<filter>\": <rule>") says which rule it breaks.
Status CheckTopicFilter(std::string_view filter);

}  // namespace tarvo::kinds::mqtt
