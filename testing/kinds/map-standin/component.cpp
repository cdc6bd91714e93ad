/*
 * Answers each "position/get" call with the constant pose kPosition, so the reply does not depend
 * on any map data. The factory builds the component; its Run registers the service and then blocks
 * until the context ends.
 */
#include "testing/kinds/map-standin/component.h"

#include <memory>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/shared/embedded-types/callable.h"

namespace tarvo::kinds::map_standin {

namespace {

class PositionStandin final : public types::Component, public embedded_types::DefaultCallable {
 public:
  // StopCalls runs here, before the base classes are destroyed, so it still finds the whole
  // object.
  ~PositionStandin() override { StopCalls(); }
  Status Run(const Context& ctx) override {
    BootstrapCallableServiceDefinitions();
    auto definition = std::make_shared<types::CallableDefinition>();
    definition->Schema = {R"({"type":"null"})", R"({"type":"object"})"};
    // The handler captures nothing and takes only the TxID from the request, so it needs no lock
    // and no link to the component.
    AddCallableDefinition("position/get", {definition, [](const Context& call, std::shared_ptr<types::CallableRequest> request,
                                                          types::CallableResponseQueue responses) {
                            types::CallableResponse response;
                            response.Status = types::CallableStatusSuccess;
                            response.Payload = kPosition;
                            response.TxID = request->TxID();
                            response.Created = time::Now();
                            (void)responses->send(call, std::move(response));
                            responses->close();
                          }});
    ctx.wait();
    return ctx.status();
  }
};

}  // namespace

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context&) -> Result<factory::ComponentPtr> {
    return std::make_shared<PositionStandin>();
  });
}

}  // namespace tarvo::kinds::map_standin
