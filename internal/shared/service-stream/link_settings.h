// The settings every cloud-stream component shares, declared once in
// link_settings.cpp: "name" (the instance name, taken when a text; an empty
// one gives back the kind's name) and "address" (the platform endpoint, a host
// with an optional port or a URL, parsed with the default scheme "dns"; kept
// as the platform part's address). A missing value or one of another type
// leaves what the component had, and so does a "settings" that is not an
// object.
#pragma once

#include "corelib-shared/types/component.h"
#include "corelib/core/error.h"
#include "internal/shared/embedded-types/platformer.h"

namespace tarvo::service_stream {

// Applies both to the component; "failed to parse address" when the address
// does not parse (the name is applied all the same).
Status ApplyLinkSettings(const types::v1::ComponentConfig& config, types::v1::DefaultComponent& component,
                         embedded_types::DefaultPlatformer& platform);

}  // namespace tarvo::service_stream
