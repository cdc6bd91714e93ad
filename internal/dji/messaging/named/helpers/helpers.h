// Makes the narrowed router over the full one.
#pragma once

#include <memory>

#include "internal/dji/messaging/named/router/router.h"
#include "internal/dji/messaging/v1/router/router.h"

namespace tarvo::dji::named::helpers {

std::shared_ptr<named::router::Router> WrapRouter(std::shared_ptr<dji::router::Router> router);

}  // namespace tarvo::dji::named::helpers
