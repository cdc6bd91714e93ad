/*
 * Adapts the full router to the narrowed interface: each call turns its method text into the typed
 * service or event, forwards the other arguments to the shared router and hands its result back as
 * it is.
 */
#include "internal/dji/messaging/named/helpers/helpers.h"

#include <utility>

#include "internal/dji/messaging/v1/types/types.h"

namespace tarvo::dji::named::helpers {
namespace {

class RouterWrapper final : public named::router::Router {
 public:
  explicit RouterWrapper(std::shared_ptr<dji::router::Router> router) : router_(std::move(router)) {}

  Result<std::string> CallService(const Context& ctx, std::string_view method, const std::string& data) override {
    // An unknown text is not checked for here. The error is left to the router's call.
    return router_->CallService(ctx, types::ServiceTypeFromString(method), data);
  }

  Status SubscribeDockEvent(std::string_view method, const std::string& id,
                            std::function<void(const std::string& data)> callback) override {
    return router_->SubscribeDockEvent(types::EventTypeFromString(method), id,
                                       [callback = std::move(callback)](const std::string& data) { callback(data); });
  }

  Status UnsubscribeDockEvent(std::string_view method, const std::string& id) override {
    // The text and id must be those given to SubscribeDockEvent, since the pair names what to
    // remove.
    return router_->UnsubscribeDockEvent(types::EventTypeFromString(method), id);
  }

 private:
  std::shared_ptr<dji::router::Router> router_;
};

}  // namespace

std::shared_ptr<named::router::Router> WrapRouter(std::shared_ptr<dji::router::Router> router) {
  return std::make_shared<RouterWrapper>(std::move(router));
}

}  // namespace tarvo::dji::named::helpers
