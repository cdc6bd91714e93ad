// Service calls: one ROS call per platform call, through a client made for
// the call.
#include <utility>

#include "internal/components/int/ros/component.h"
#include "internal/components/int/ros/naming.h"
#include "internal/shared/integration/service_call.h"

namespace tarvo::kinds::ros {

void C::rosServiceCall(const Context& ctx, const std::string& name, const std::shared_ptr<types::CallableRequest>& request,
                       const types::CallableResponseQueue& responses) {
  // Exactly one response, then the stream closes (when call goes).
  const integration::ServiceCall call(ctx, request, responses);
  std::optional<roslib::DynamicServiceType> type;
  bool found = false;
  bool active = false;
  {
    // The lock covers only the lookup. The fields are copied out, so the ROS call further down
    // runs without holding servicesLock_ and a slow server can't block whoever updates services_.
    const core::ReaderLock lock(servicesLock_);
    if (const auto it = services_.find(name); it != services_.end()) {
      found = true;
      active = it->second.active;
      type = it->second.s;
    }
  }
  if (!found) {
    Log.error("failed to lookup service or action type", {{"service", name}});
    call.Fail("failed to lookup service or action type");
    return;
  }
  Log.debug("calling ROS service", {{"service", name}});
  // An entry can be listed and still not be callable: either it is marked inactive or it has no
  // type. This answer is kept apart from the unknown name above.
  if (!active || !type) {
    Log.error("service server unavailable", {{"service", name}});
    call.Fail("service server unavailable");
    return;
  }
  const std::string rosName = ServiceRosName(name, settings_.disambiguateNames);
  std::unique_ptr<roslib::Service> instance = type->NewService();
  // An empty payload skips decoding, so the request goes out as NewService made it.
  if (!call.Payload().empty()) {
    auto& req = dynamic_cast<roslib::DynamicMessage&>(instance->ReqMessage());
    if (Status filled = req.UnmarshalJSON(call.Payload()); !filled) {
      Log.error("failed to unmarshal request message", {{"service", rosName}, {"error", filled.error()}});
      call.Fail("failed to unmarshal request message");
      return;
    }
  }
  // The local shared pointer keeps the node alive until this function returns. A null node and a
  // failed client creation both end in the null check below.
  std::shared_ptr<roslib::Node> n = node();
  std::shared_ptr<roslib::ServiceClient> client =
      n == nullptr ? nullptr : n->NewServiceClient(rosName, std::make_shared<roslib::DynamicServiceType>(*type));
  if (client == nullptr) {
    Log.error("failed to get initialize service client", {{"service", rosName}});
    call.Fail("failed to get initialize service client");
    return;
  }
  // Shuts the client down on every return from here on, whether the call fails, the marshalling
  // fails or the answer goes out. It is declared after client, so it is destroyed first and its
  // reference is still valid then.
  struct Shutdown {
    roslib::ServiceClient& c;
    ~Shutdown() { c.Shutdown(); }
  } shutdown{*client};
  if (Status called = client->Call(*instance); !called) {
    Log.error("failed to call service", {{"service", rosName}, {"error", called.error()}});
    call.Fail("failed to call service");
    return;
  }
  Result<std::string> json = dynamic_cast<roslib::DynamicMessage&>(instance->ResMessage()).MarshalJSON();
  if (!json) {
    Log.error("failed to marshal service response", {{"service", rosName}, {"error", json.error()}});
    call.Fail("failed to marshal service response");
    return;
  }
  // Reached only when every step above succeeded, since each failure branch returns right after
  // its Fail.
  call.Answer(std::move(*json));
}

}  // namespace tarvo::kinds::ros
