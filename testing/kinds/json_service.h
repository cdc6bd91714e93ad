// The services of the test kinds: each request answered with one success
// response, whose payload a function makes of the request's payload.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"

namespace tarvo::kinds::testkinds {

// A service whose request and response payloads the JSON Schemas describe.
inline types::CallableImp AnsweringService(std::string request_schema, std::string response_schema,
                                           std::function<std::string(const std::string&)> fn) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {std::move(request_schema), std::move(response_schema)};
  auto handler = [fn = std::move(fn)](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                      types::CallableResponseQueue responses) {
    types::CallableResponse response;
    response.Status = types::CallableStatusSuccess;
    response.Payload = fn(request->Payload());
    response.TxID = request->TxID();
    response.Created = time::Now();
    (void)responses->send(ctx, std::move(response));
    responses->close();
  };
  return types::CallableImp{std::move(definition), std::move(handler)};
}

// A service that takes and gives JSON objects.
inline types::CallableImp JsonService(std::function<std::string(const std::string&)> fn) {
  return AnsweringService(R"({"type":"object"})", R"({"type":"object"})", std::move(fn));
}

}  // namespace tarvo::kinds::testkinds
