// Makes the narrowed router over the full one.
#pragma once

#include <memory>

#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/messaging/v2/router/router.h"

namespace tarvo::dji::v2::helpers {

std::shared_ptr<v2::router::Router> WrapRouter(std::shared_ptr<dji::router::Router> router);

}  // namespace tarvo::dji::v2::helpers
