// One platform call as a service handler sees it: the request's body read
// as JSON with the nesting bounded before anything is parsed, then its
// answer, its failure and progress responses on the call's stream.
//
//   void Echo(const Context& ctx, std::shared_ptr<types::CallableRequest> request,
//             types::CallableResponseQueue responses) {
//     const integration::ServiceCall call(ctx, request, responses);  // closes the stream when it goes
//     auto body = call.Body();
//     if (!body) {
//       call.Fail("failed to parse request; err: " + body.error().what());
//       return;
//     }
//     call.Answer(Reply(*body));
//   }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::integration {

class ServiceCall {
 public:
  // A request that is missing reads as an empty payload with no transaction id.
  ServiceCall(const Context& ctx, const std::shared_ptr<tarvo::types::CallableRequest>& request,
              tarvo::types::CallableResponseQueue responses);
  // A call whose responses all carry one creation time (the moment its
  // handler started) rather than each its own moment of sending; the
  // reporter still stamps its own.
  ServiceCall(const Context& ctx, const std::shared_ptr<tarvo::types::CallableRequest>& request,
              tarvo::types::CallableResponseQueue responses, time::TimePoint created);
  // Ends the response stream.
  ~ServiceCall();
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;

  const Context& Ctx() const { return ctx_; }
  const std::string& TxID() const { return tx_id_; }
  const std::string& Payload() const { return payload_; }
  // The address the call was made to (its query may name the answer's
  // encoding); null for a missing request.
  const tarvo::types::TarvoURIPtr& Endpoint() const { return endpoint_; }
  // The call's response stream, for a handler that writes responses of its
  // own making (stamped at its own moment, or forwarded from another call).
  const tarvo::types::CallableResponseQueue& Responses() const { return responses_; }
  // The payload as JSON, read as outside text (canonical_json::Parse: the
  // nesting bounded before parsing).
  Result<nlohmann::json> Body() const;

  // The final success (status 0) with the payload and an empty message.
  void Answer(std::string payload) const;
  // The final failure (status 1) with the message and no payload.
  void Fail(std::string message) const;
  // A progress response (status 2) with the message.
  void Progress(std::string message) const;
  // A progress response on another context (a progress task's own, which
  // ends before the final response).
  void Progress(const Context& ctx, std::string message) const;
  // A response of any status with its message and payload (a success that
  // says something, a final status the others do not give).
  void Respond(tarvo::types::CallableResultStatus status, std::string message, std::string payload) const;

  // The reporter of a long call: "working..." (or its own message) every
  // second until it is stopped, then the result or the error (status 3 for
  // a cancelled call); see servicehelpers::ServiceResponseHelper. It must
  // not outlive the call.
  std::unique_ptr<servicehelpers::ServiceResponseHelper> Reporter() const;
  // The same on a context the handler derives from the call's and may end
  // sooner (when its client stops): the progress ends with it, and its
  // responses give up when it has ended.
  std::unique_ptr<servicehelpers::ServiceResponseHelper> Reporter(const Context& ctx) const;

 private:
  // One response on ctx, stamped now or with the call's own creation time.
  void Send(const Context& ctx, tarvo::types::CallableResultStatus status, std::string message,
            std::string payload) const;

  const Context ctx_;  // a copy: a call made on a temporary context keeps it
  std::string tx_id_;
  std::string payload_;
  tarvo::types::TarvoURIPtr endpoint_;
  tarvo::types::CallableResponseQueue responses_;
  std::optional<time::TimePoint> created_;
};

}  // namespace tarvo::integration
