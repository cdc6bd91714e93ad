/*
 * Copies what a handler needs out of the request when the call is made, then passes answers,
 * failures and progress through Send, which puts one response on the queue under the request's
 * transaction id. Reporter hands the same id and queue to a helper. The destructor closes the
 * queue, so responses have to be sent while the call is alive.
 */
#include "internal/shared/integration/service_call.h"

#include <utility>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::integration {

Result<nlohmann::json> ServiceCall::Body() const { return canonical_json::Parse(payload_); }

// Each initialiser tests request for itself, so a null one gives empty strings and a null
// endpoint.
ServiceCall::ServiceCall(const Context& ctx, const std::shared_ptr<tarvo::types::CallableRequest>& request,
                         tarvo::types::CallableResponseQueue responses)
    : ctx_(ctx),
      tx_id_(request ? request->TxID() : std::string()),
      payload_(request ? request->Payload() : std::string()),
      endpoint_(request ? request->Endpoint() : nullptr),
      responses_(std::move(responses)) {}

ServiceCall::ServiceCall(const Context& ctx, const std::shared_ptr<tarvo::types::CallableRequest>& request,
                         tarvo::types::CallableResponseQueue responses, time::TimePoint created)
    : ServiceCall(ctx, request, std::move(responses)) {
  // Assigned in the body because a delegating constructor cannot initialise members as well.
  created_ = created;
}

// The queue is dereferenced without a check, so a call must be built with a non-null one.
ServiceCall::~ServiceCall() { responses_->close(); }

void ServiceCall::Answer(std::string payload) const {
  Respond(tarvo::types::CallableStatusSuccess, "", std::move(payload));
}

void ServiceCall::Fail(std::string message) const {
  Respond(tarvo::types::CallableStatusFailed, std::move(message), "");
}

void ServiceCall::Progress(std::string message) const { Progress(ctx_, std::move(message)); }

void ServiceCall::Progress(const Context& ctx, std::string message) const {
  Send(ctx, tarvo::types::CallableStatusProgress, std::move(message), "");
}

void ServiceCall::Respond(tarvo::types::CallableResultStatus status, std::string message, std::string payload) const {
  Send(ctx_, status, std::move(message), std::move(payload));
}

void ServiceCall::Send(const Context& ctx, tarvo::types::CallableResultStatus status, std::string message,
                       std::string payload) const {
  // Without a creation time of its own the call leaves building the response to the shared helper.
  if (!created_.has_value()) {
    servicehelpers::SendServiceResponse(ctx, tx_id_, status, std::move(message), std::move(payload), responses_);
    return;
  }
  tarvo::types::CallableResponse response;
  response.Status = status;
  response.Msg = std::move(message);
  response.Payload = std::move(payload);
  response.TxID = tx_id_;
  response.Created = *created_;
  (void)responses_->send(ctx, std::move(response));
}

std::unique_ptr<servicehelpers::ServiceResponseHelper> ServiceCall::Reporter() const { return Reporter(ctx_); }

std::unique_ptr<servicehelpers::ServiceResponseHelper> ServiceCall::Reporter(const Context& ctx) const {
  return servicehelpers::NewServiceResponseHelper(ctx, tx_id_, responses_);
}

}  // namespace tarvo::integration
