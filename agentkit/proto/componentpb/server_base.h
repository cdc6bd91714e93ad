#pragma once
// The base of every server of the component services: each RPC it does not
// override answers UNIMPLEMENTED with "method <Name> not implemented" (for
// HandleCall the same status ends the stream). The generated base answers
// with an empty text. The unary RPCs are synchronous handlers; HandleCall is
// served on gRPC's callback API, one write reactor per call. Brings the
// generated gRPC header: include it only from the sources that implement the
// service.

#include <grpcpp/grpcpp.h>

#include <string>

#include "componentpb/tarvo_agent_shared_component.grpc.pb.h"

namespace tarvo::componentpb {

namespace wire = ::agentkit::proto::componentpb;
namespace conversions_wire = ::agentkit::proto::conversionspb;

class ComponentServicesBase : public wire::ComponentServices::WithCallbackMethod_HandleCall<
                                  wire::ComponentServices::Service> {
 public:
  static grpc::Status Unimplemented(const char* method) {
    return {grpc::StatusCode::UNIMPLEMENTED, std::string("method ") + method + " not implemented"};
  }

#define TARVO_COMPONENT_UNIMPLEMENTED(Name, Request, Reply)                         \
  grpc::Status Name(grpc::ServerContext*, const Request*, Reply*) override { \
    return Unimplemented(#Name);                                                    \
  }
  TARVO_COMPONENT_UNIMPLEMENTED(Start, wire::Empty, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(Stop, wire::Empty, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(State, wire::Empty, wire::ComponentState)
  TARVO_COMPONENT_UNIMPLEMENTED(RegisterStateCB, wire::RegisterStateCBInputs, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(ComponentID, wire::Empty, wire::ComponentIDOut)
  TARVO_COMPONENT_UNIMPLEMENTED(InstanceName, wire::Empty, wire::InstanceNameOut)
  TARVO_COMPONENT_UNIMPLEMENTED(SetConfig, wire::ComponentConfig, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(UpdateTimeSyncManager, wire::TimeOffsetParams, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(GetCallableDefinition, wire::Topic, wire::GetCallableDefinitionOut)
  TARVO_COMPONENT_UNIMPLEMENTED(GetCallableDefinitions, conversions_wire::Query, wire::GetCallableDefinitionsOut)
  TARVO_COMPONENT_UNIMPLEMENTED(RegisterServiceDefinitionsCB, wire::RegisterServiceDefinitionsCBInputs, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(GetSourceDefinition, wire::Topic, wire::GetSourceDefinitionOut)
  TARVO_COMPONENT_UNIMPLEMENTED(GetSourceDefinitions, conversions_wire::Query, conversions_wire::SourceDefinitionMap)
  TARVO_COMPONENT_UNIMPLEMENTED(RegisterSourceDefinitionsCB, wire::RegisterSourceDefinitionsCBInput, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(Subscribe, wire::Source, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(Unsubscribe, wire::Source, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(HandleControl, wire::ControlMessage, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(HandleControlWithAck, wire::ControlMessage, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(Destination, wire::Empty, wire::String)
  TARVO_COMPONENT_UNIMPLEMENTED(PassBroker, wire::Empty, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(PassTelemetryRouterOutBrokerID, wire::BrokerID, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(PassLoggingBrokerID, wire::BrokerID, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(PassCallbacksBrokerID, wire::BrokerID, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(PassPluginPath, wire::String, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(StartPluginClients, wire::Empty, wire::Empty)
  TARVO_COMPONENT_UNIMPLEMENTED(StopPlugin, wire::Empty, wire::Empty)
#undef TARVO_COMPONENT_UNIMPLEMENTED

  grpc::ServerWriteReactor<conversions_wire::ServiceResponse>* HandleCall(grpc::CallbackServerContext*,
                                                                          const wire::HandleCallInputs*) override {
    // Ends the stream at once with the status.
    class Refused final : public grpc::ServerWriteReactor<conversions_wire::ServiceResponse> {
     public:
      Refused() { Finish(Unimplemented("HandleCall")); }
      void OnDone() override { delete this; }
    };
    return new Refused();
  }
};

}  // namespace tarvo::componentpb
