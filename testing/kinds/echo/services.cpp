#include "testing/kinds/echo/services.h"

#include <memory>

#include "corelib-shared/time/clock.h"

namespace tarvo::kinds::echo {

types::CallableImp EchoService(std::string prefix) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {R"({"type":"string"})", R"({"type":"string"})"};
  auto handler = [prefix = std::move(prefix)](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                              types::CallableResponseQueue responses) {
    types::CallableResponse response;
    response.Status = types::CallableStatusSuccess;
    response.Payload = prefix + request->Payload();
    response.TxID = request->TxID();
    response.Created = time::Now();
    (void)responses->send(ctx, std::move(response));
    responses->close();
  };
  return types::CallableImp{std::move(definition), std::move(handler)};
}

}  // namespace tarvo::kinds::echo
