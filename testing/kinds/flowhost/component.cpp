#include "testing/kinds/flowhost/component.h"

#include <utility>

#include "internal/flow/types/interfaces.h"
#include "testing/kinds/flowhost/definition.h"

namespace tarvo::kinds::flowhost {
namespace {

// The engine's side of the loader: this component is the host.
class Host final : public flow::types::HostAccessor {
 public:
  explicit Host(FlowHost* host) : host_(host) {}
  std::shared_ptr<types::Commandable> GetCommandExecutor() override { return nullptr; }
  std::string GetHostAddress() override { return std::string("/") + kKind; }
  embedded_types::DefaultCallable* GetHostAsCallable() override { return host_; }
  std::shared_ptr<types::Caller> GetHostAsCaller() override { return nullptr; }
  std::shared_ptr<types::Controller> GetHostAsController() override { return nullptr; }
  embedded_types::DefaultSourcer* GetHostAsDefaultSourcer() override { return host_; }
  std::shared_ptr<types::Platformer> GetHostAsPlatformer() override { return nullptr; }
  types::Sourcer* GetHostAsSourcer() override { return host_; }
  std::shared_ptr<types::Subscriber> GetHostAsSubscriber() override { return nullptr; }

 private:
  FlowHost* host_;
};

types::CallableDefinitionPtr StringSchemas() {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {R"({"type":"string"})", R"({"type":"string"})"};
  return definition;
}

types::CallableImp Answering(std::function<Status()> act) {
  return types::CallableImp{StringSchemas(), [act = std::move(act)](const Context& call,
                                                                    std::shared_ptr<types::CallableRequest> request,
                                                                    types::CallableResponseQueue responses) {
                              types::CallableResponse answer;
                              answer.TxID = request->TxID();
                              if (Status s = act(); s) {
                                answer.Status = types::CallableStatusSuccess;
                                answer.Payload = "done";
                              } else {
                                answer.Status = types::CallableStatusFailed;
                                answer.Msg = s.error().what();
                              }
                              (void)responses->send(call, std::move(answer));
                              responses->close();
                            }};
}

}  // namespace

Status FlowHost::Run(const Context& ctx) {
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  // The engine advertises the log topics of the flows it runs.
  for (const std::string& topic : {std::string("flows/agg/logs"), std::string("flows/") + kFlowID + "/agg/logs",
                                  std::string("flows/") + kFlowID + "/" + kInstanceID + "/logs"}) {
    AddSourceDefinition(topic, R"({"type":"object"})");
  }
  auto loader = flow::loader::Loader::New({.host = std::make_shared<Host>(this),
                                           .definition = nullptr,
                                           .log = CallableLog(),
                                           .instanceID = kInstanceID,
                                           .flowID = kFlowID,
                                           .tracing = false,
                                           .tracerProvider = nullptr});
  AddCallableDefinition("act", Answering([loader] {
                          auto log = loader->Log();
                          log.info("flow says hello", {{"step", 1}});
                          log.info(R"({"transform":{"id":"arm","parent":"body","pos":{"x":1,"y":2,"z":3},)"
                                   R"("rot":{"x":0,"y":0,"z":0,"w":1},"tim":7},"settings":{"color":"red",)"
                                   R"("shape":"sphere","label":"arm"},"id":"m1"})",
                                   {{"step", 2}});
                          log.info(R"({"id":"base","parent":"map","pos":{"x":0,"y":0,"z":0},)"
                                   R"("rot":{"x":0,"y":0,"z":0,"w":1},"tim":8})",
                                   {{"step", 3}});
                          loader->AddInstanceTopic("temperature");
                          return loader->AdvertiseDynamicService("report", Answering([] { return Status(); }));
                        }));
  AddCallableDefinition("withdraw", Answering([loader] {
                          loader->RemoveInstanceTopics();
                          loader->RemoveAllDynamicServices();
                          return Status();
                        }));
  ctx.wait();
  loader->RemoveInstanceTopics();
  loader->RemoveAllDynamicServices();
  return ctx.status();
}

Status FlowHost::Subscribe(const std::string& source) {
  AddSubscriber(source);
  return Ok();
}

void FlowHost::Unsubscribe(const std::string& source) { RemoveSubscriber(source); }

}  // namespace tarvo::kinds::flowhost
