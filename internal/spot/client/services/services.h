// How Spot sub-clients offer their services to the platform.
//
// A sub-client offers its services on the face its kind gives it, under
// itself as the owner (OfferService). Each service names its two documents
// (Document, DocumentFor, EmptyRequestDocument, EmptyResponseDocument),
// which the face writes for the service's id, "/" + instance + "/" + name;
// the kind's face may drop a service the robot's software is too old for.
//
// Handlers answer through the service-call kit (CallHandler): once, with
// the request's transaction id, on success with the status success and the
// result as payload, on failure with the status failed and "<what failed>;
// err: <cause>". The call closes the response queue when the handler
// returns; a send gives up when the call's context ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "internal/shared/integration/face.h"
#include "internal/shared/integration/service_call.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tarvo::schema {
class JsonType;
}

namespace tarvo::spot {

// Takes a service by name as the callable a component holds.
using AddServiceFunc = std::function<void(const std::string& name, types::CallableImp imp)>;

// A service's published document as its face makes it for the service's id
// (the face's "/" + instance + "/" + name): "$id" = that id, "$schema" the
// draft-07 meta-schema identifier, then the members of body (a JSON
// object's text) in their order. The face's hidden flag adds nothing: a
// hidden service says so in its body.
std::shared_ptr<const schema::JsonType> Document(std::string_view body);
// A document written whole by make for the service's id (a document kept as
// hand-written text with the id put in its place).
std::shared_ptr<const schema::JsonType> DocumentFor(std::function<std::string(std::string_view id)> make);
// The request and the response document of a service without parameters or
// answer: the shared service helpers' empty documents for the service's id.
std::shared_ptr<const schema::JsonType> EmptyRequestDocument();
std::shared_ptr<const schema::JsonType> EmptyResponseDocument();

// Offers the owner's service (not hidden) with its two documents on the face.
void OfferService(integration::Face& face, integration::Owner owner, std::string_view name,
                  std::shared_ptr<const schema::JsonType> request, std::shared_ptr<const schema::JsonType> response,
                  types::CallableHandler handler);

// A face with services only, for code that runs sub-clients without a
// component (a benchmark, a client's test): each service offered on it goes
// to add as the callable a component would hold, its documents made for
// "/" + instance + "/" + name. It has no topics, controls or subscribers and
// drops what is sent.
class ServicesOnlyFace final : public integration::Face {
 public:
  ServicesOnlyFace(std::string instance, AddServiceFunc add) : instance_(std::move(instance)), add_(std::move(add)) {}

  bool CheckForTopicSubscribers(std::string_view /*topic*/) override { return false; }
  bool CheckSubscriber(std::string_view /*source*/) override { return false; }
  void DefineControl(const std::string& /*topic*/, integration::ControlCallback /*callback*/) override {}
  void DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> request,
                     std::shared_ptr<const schema::JsonType> response, integration::ServiceCallback callback) override;
  void DefineTelemetry(const std::string& /*topic*/, bool /*hidden*/) override {}
  std::string GetCallsign() override { return {}; }
  logging::Logger GetLogger(std::string_view /*name*/) override { return logging::Nop(); }
  std::string GetProjectID() override { return {}; }
  std::vector<std::string> GetSubscribers() override { return {}; }
  std::optional<types::QueryMap> QueryFromSource(std::string_view /*source*/) override { return std::nullopt; }
  void RegisterSubscribersCallback(const std::string& /*name*/, integration::SubscriberCallback /*callback*/) override {}
  void RemoveControl(const std::string& /*topic*/) override {}
  void RemoveService(const std::string& /*name*/) override {}
  void RemoveTelemetry(const std::string& /*topic*/) override {}
  void SendTelemetry(const std::string& /*topic*/, const nlohmann::json& /*value*/) override {}
  std::optional<std::string> TopicFromSource(std::string_view /*source*/) override { return std::nullopt; }

 private:
  const std::string instance_;
  const AddServiceFunc add_;
};

// The request of call as a free object: an object, or null (no members).
// Without one the call is answered, "invalid request" for an empty payload
// and "failed to unmarshal request" for any other (with ": err: invalid
// JSON text" when with_cause), and there is no value.
std::optional<nlohmann::json> RequestFreeObject(const integration::ServiceCall& call, bool with_cause = false);

// Answers the message's Spot JSON form (MarshalJSON), or fails with "failed
// to marshal response into JSON" when it has none.
void AnswerMessage(const integration::ServiceCall& call, const google::protobuf::Message& message);

// How a call's responses are stamped: each when it is sent, or all with the
// moment the handler started.
enum class Stamp { kWhenSent, kAtStart };

// The handler of a sub-client's service over the service-call kit: it runs
// callback with the client (as its object or its first argument) and the
// call (which closes the queue when it goes) while the client lives; a call
// that finds the client gone is answered failed with gone, or without gone
// ends with no answer at all. weak is the client's weak handle (a
// core::WeakRef, or a std::weak_ptr): the callback holds the client pinned
// for its run and keeps nothing past it.
template <class Weak, class Callback>
types::CallableHandler CallHandler(Weak weak, Callback callback, std::optional<std::string> gone,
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
