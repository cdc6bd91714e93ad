// The services of the test kinds: each request answered with one success
// response, whose payload a function makes of the request's payload.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"

namespace tarvo::kinds::testkinds {

inline types::CallableImp JsonService(std::function<std::string(const std::string&)> fn) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {R"({"type":"object"})", R"({"type":"object"})"};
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

}  // namespace tarvo::kinds::testkinds
