// How Spot sub-clients offer their services to the platform.
//
// A sub-client offers its services through one Bootstrap...ServiceDefinitions
// operation that takes two functions: one giving the component's identity
// (kind and instance name) and one adding a service by name. For each
// service it builds the two draft-07 schema documents, whose "$id" is
// "/" + instance + "/" + service name, and hands a CallableImp to the adding
// function; the component's adding function may drop a service the robot's
// software is too old for.
//
// Handlers answer once, with the request's transaction id: on success with
// the status success and the result as payload, on failure with the status
// failed and "<what failed>; err: <cause>". They close the response queue
// when they return; a send gives up when the call's context ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "internal/shared/integration/service_call.h"

namespace tarvo::spot {

using ComponentUID = types::v1::ComponentUID;
using UIDFunc = std::function<ComponentUID()>;
using AddServiceFunc = std::function<void(const std::string& name, types::CallableImp imp)>;

// A draft-07 schema document: the members of body (a JSON object's text)
// with "$id" = "/" + instance + "/" + service and "$schema" the draft-07
// meta-schema identifier.
std::string ServiceSchema(std::string_view instance, std::string_view service, std::string_view body);

// A callable of the two documents, without children, run by handler.
types::CallableImp NewService(std::string request_schema, std::string response_schema,
                              types::CallableHandler handler);

// Closes the queue when it goes out of scope, whatever path a handler takes
// (for a handler that writes its responses without the kit).
class CloseOnReturn {
 public:
  explicit CloseOnReturn(types::CallableResponseQueue responses) : responses_(std::move(responses)) {}
  ~CloseOnReturn() { responses_->close(); }
  CloseOnReturn(const CloseOnReturn&) = delete;
  CloseOnReturn& operator=(const CloseOnReturn&) = delete;

 private:
  types::CallableResponseQueue responses_;
};

// How a call's responses are stamped: each when it is sent, or all with the
// moment the handler started.
enum class Stamp { kWhenSent, kAtStart };

// The handler of a sub-client's service over the service-call kit: it runs
// callback with the client (as its object or its first argument) and the
// call (which closes the queue when it goes) while the client lives; a call
// that finds the client gone is answered failed with gone, or without gone
// ends with no answer at all.
template <class Client, class Callback>
types::CallableHandler CallHandler(std::weak_ptr<Client> weak, Callback callback, std::optional<std::string> gone,
                                   Stamp stamp = Stamp::kWhenSent) {
  return [weak = std::move(weak), callback = std::move(callback), gone = std::move(gone), stamp](
             const Context& ctx, std::shared_ptr<types::CallableRequest> request,
             types::CallableResponseQueue responses) {
    const integration::ServiceCall call =
        stamp == Stamp::kAtStart ? integration::ServiceCall(ctx, request, std::move(responses), time::Now())
                                 : integration::ServiceCall(ctx, request, std::move(responses));
    if (auto self = weak.lock()) {
      std::invoke(callback, *self, call);
    } else if (gone.has_value()) {
      call.Fail(*gone);
    }
  };
}

}  // namespace tarvo::spot
