// The narrowed router for managers that name dock methods by their text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::dji::named::router {

class Router {
 public:
  virtual ~Router() = default;
  // Calls the dock service named by the text (compared after lower-casing);
  // a text in no table fails with "invalid service method".
  virtual Result<std::string> CallService(const Context& ctx, std::string_view method, const std::string& data) = 0;
  // The callback gets each dock event's data bytes.
  virtual Status SubscribeDockEvent(std::string_view method, const std::string& id,
                                    std::function<void(const std::string& data)> callback) = 0;
  virtual Status UnsubscribeDockEvent(std::string_view method, const std::string& id) = 0;
};

}  // namespace tarvo::dji::named::router
