/*
 * Hosts one flow loader in a component and lets tests drive it through callable services. Run
 * prepares the log topics, the loader and its native runtime, then adds services whose handlers
 * share that loader. Each handler is an action returning a Status, which Answering turns into a
 * single response. The Host accessor is the way back: through it the loader reaches the component
 * as callable, sourcer and platformer. When the context ends, Run withdraws what the flow has
 * added to the component.
 */
#include "testing/kinds/flowhost/component.h"

#include <memory>
#include <string>
#include <utility>

#include "internal/flow/providers/native/native.h"
#include "internal/flow/types/interfaces.h"
#include "internal/flow/types/thread_context.h"
#include "internal/flow/types/value.h"
#include "testing/kinds/flowhost/definition.h"

namespace tarvo::kinds::flowhost {
namespace {

// The engine's side of the loader: this component is the host.
class Host final : public flow::types::HostAccessor {
 public:
  // The pointer is not owned, so the accessor must not be used after the component is gone.
  explicit Host(FlowHost* host) : host_(host) {}
  // A null from this and the similar getters below means that the host does not offer that role to
  // the loader.
  std::shared_ptr<types::Commandable> GetCommandExecutor() override { return nullptr; }
  std::string GetHostAddress() override { return std::string("/") + kKind; }
  embedded_types::DefaultCallable* GetHostAsCallable() override { return host_; }
  std::shared_ptr<types::Caller> GetHostAsCaller() override { return nullptr; }
  std::shared_ptr<types::Controller> GetHostAsController() override { return nullptr; }
  embedded_types::DefaultSourcer* GetHostAsDefaultSourcer() override { return host_; }
  // The component's own platformer (not owned by the caller).
  std::shared_ptr<types::Platformer> GetHostAsPlatformer() override {
    // The aliasing constructor with an empty owner gives a pointer that is not null yet owns
    // nothing, so dropping the last copy does not delete the component.
    return std::shared_ptr<types::Platformer>(std::shared_ptr<void>(), static_cast<types::Platformer*>(host_));
  }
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

// Wraps an action as a service: success answers "done", failure answers with the error's text as
// the message. The request's payload is not read; only its transaction ID is copied, so that the
// caller can match the answer.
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
                              // The queue is closed whether or not the send worked, so a reader is
                              // not left waiting for a second answer.
                              responses->close();
                            }};
}

// The built-in native source of a flow.
class NativeSource final : public flow::types::FlowSourceDefinition {
 public:
  std::string Path() override { return "<native>"; }
  // Provider and runtime repeat the name "native" under which Run registers the provider and
  // creates the runtime instance; they have to change together.
  std::string Provider() override { return "native"; }
  std::string Runtime() override { return "native"; }
  flow::types::ValueList RuntimeOpts() override { return {}; }
};

// Looks the entry up by name and calls it. A failed lookup and a failed call both come back as an
// error, so callers check one result.
Result<flow::types::Value> CallNative(flow::loader::Loader& loader, const std::string& name,
                                      const flow::types::ValueList& args) {
  auto callable = loader.LookupCallableWithPath(nullptr, name);
  if (!callable) {
    return Fail(callable.error());
  }
  // The entry runs under a new Context, not that of the service call.
  return (*callable)->Call(flow::types::ContextWithThreadInfo(Context(), 0, 1), args);
}

}  // namespace

Status FlowHost::Run(const Context& ctx) {
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  // The engine advertises the log topics of the flows it runs.
  for (const std::string& topic : {std::string("flows/agg/logs"), std::string("flows/") + kFlowID + "/agg/logs",
                                  std::string("flows/") + kFlowID + "/" + kInstanceID + "/logs"}) {
    // With the constants filled in, the topics are "flows/agg/logs", "flows/f1/agg/logs" and
    // "flows/f1/i1/logs".
    AddSourceDefinition(topic, R"({"type":"object"})");
  }
  // The loader gets this component as its host and the instance and flow IDs that also appear in
  // the log topics above.
  auto loader = flow::loader::Loader::New({.host = std::make_shared<Host>(this),
                                           .definition = nullptr,
                                           .log = CallableLog(),
                                           .instanceID = kInstanceID,
                                           .flowID = kFlowID,
                                           .tracing = false,
                                           .tracerProvider = nullptr});
  // The order matters: the runtime instance needs its provider, and the source needs the runtime.
  // A failure at one of these steps ends Run before a service is added.
  if (Status s = loader->RegisterProvider("native", std::make_shared<flow::providers::native::Provider>()); !s) {
    return s;
  }
  if (Status s = loader->CreateRuntimeInstance(ctx, "native", "native", {}); !s) {
    return s;
  }
  if (Status s = loader->LoadSource(ctx, {std::make_shared<NativeSource>(), ""}); !s) {
    return s;
  }
  // "identity": the flow asks the native entries for its robot's identity
  // and logs it; "identity-misused" calls an entry with an argument it
  // does not take, which fails.
  AddCallableDefinition("identity", Answering([loader]() -> Status {
                          auto callsign = CallNative(*loader, "flow-information.get_callsign", {});
                          auto project = CallNative(*loader, "flow-information.get_project_id", {});
                          // Both entries have been called by now; if both failed, the error for
                          // the callsign is the one reported.
                          if (!callsign || !project) {
                            return Fail(!callsign ? callsign.error() : project.error());
                          }
                          loader->Log().info("identity", {{"callsign", flow::types::DefaultText(*callsign)},
                                                          {"project", flow::types::DefaultText(*project)}});
                          return Ok();
                        }));
  AddCallableDefinition("identity-misused", Answering([loader]() -> Status {
                          // The entry takes no argument from the flow, so the extra "x" makes the
                          // call fail, and the error becomes the service's failed answer.
                          auto r = CallNative(*loader, "flow-information.get_callsign", {flow::types::Value::Of("x")});
                          return r ? Status() : Status(Fail(r.error()));
                        }));
  // The loader is captured by value in each handler, so it stays alive as long as a service that
  // uses it.
  AddCallableDefinition("act", Answering([loader] {
                          auto log = loader->Log();
                          log.info("flow says hello", {{"step", 1}});
                          // This text has "transform" and "settings" objects, the full form of a
                          // marker; the number in "step" tells the three entries apart.
                          log.info(R"({"transform":{"id":"arm","parent":"body","pos":{"x":1,"y":2,"z":3},)"
                                   R"("rot":{"x":0,"y":0,"z":0,"w":1},"tim":7},"settings":{"color":"red",)"
                                   R"("shape":"sphere","label":"arm"},"id":"m1"})",
                                   {{"step", 2}});
                          // Here the transform's own fields stand at the top level, without
                          // settings around them.
                          log.info(R"({"id":"base","parent":"map","pos":{"x":0,"y":0,"z":0},)"
                                   R"("rot":{"x":0,"y":0,"z":0,"w":1},"tim":8})",
                                   {{"step", 3}});
                          loader->AddInstanceTopic("temperature");
                          // The result of advertising is the result of "act", so a refused
                          // "report" shows up as a failed call.
                          return loader->AdvertiseDynamicService("report", Answering([] { return Status(); }));
                        }));
  // Undoes the topic and service that "act" added; the log topics and the services added by Run
  // stay.
  AddCallableDefinition("withdraw", Answering([loader] {
                          loader->RemoveInstanceTopics();
                          loader->RemoveAllDynamicServices();
                          return Status();
                        }));
  ctx.wait();
  // Repeated at the end because the component may stop after "act" without a "withdraw".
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
