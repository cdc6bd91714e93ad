#include "internal/shared/integration/service_call.h"

#include <utility>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::integration {

Result<nlohmann::json> ServiceCall::Body() const { return canonical_json::Parse(payload_); }

ServiceCall::ServiceCall(const Context& ctx, const std::shared_ptr<tarvo::types::CallableRequest>& request,
                         tarvo::types::CallableResponseQueue responses)
    : ctx_(ctx),
      tx_id_(request ? request->TxID() : std::string()),
      payload_(request ? request->Payload() : std::string()),
      responses_(std::move(responses)) {}

ServiceCall::~ServiceCall() { responses_->close(); }

void ServiceCall::Answer(std::string payload) const {
  servicehelpers::SendServiceResponseSuccess(ctx_, tx_id_, std::move(payload), responses_);
}

void ServiceCall::Fail(std::string message) const {
  servicehelpers::SendServiceResponseFailed(ctx_, tx_id_, std::move(message), responses_);
}

void ServiceCall::Progress(std::string message) const { Progress(ctx_, std::move(message)); }

void ServiceCall::Progress(const Context& ctx, std::string message) const {
  servicehelpers::SendServiceResponse(ctx, tx_id_, tarvo::types::CallableStatusProgress, std::move(message), "",
                                      responses_);
}

void ServiceCall::Respond(tarvo::types::CallableResultStatus status, std::string message, std::string payload) const {
  servicehelpers::SendServiceResponse(ctx_, tx_id_, status, std::move(message), std::move(payload), responses_);
}

std::unique_ptr<servicehelpers::ServiceResponseHelper> ServiceCall::Reporter() const {
  return servicehelpers::NewServiceResponseHelper(ctx_, tx_id_, responses_);
}

}  // namespace tarvo::integration
