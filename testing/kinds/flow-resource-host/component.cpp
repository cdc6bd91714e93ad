/*
 * Runs a flow resource manager inside a component: the definitions from the settings are parsed
 * and handed to the manager, whose loop then runs on a task of its own until the context ends. The
 * component passes itself to the manager as host, and Subscribe and Unsubscribe keep its list of
 * subscribers.
 */
#include "testing/kinds/flow-resource-host/component.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/task.h"
#include "internal/flow/engine/definition/definition.h"
#include "internal/flow/engine/resource/manager.h"
#include "internal/shared/http/helper.h"
#include "testing/kinds/flow-resource-host/definition.h"

namespace tarvo::kinds::flow_resource_host {

Status FlowResourceHost::Run(const Context& ctx) {
  BootstrapSourcerServiceDefinitions();
  auto config = dependency::Get<types::ComponentConfig>(ctx);
  // Without a config or settings this is an empty object, so the parser gets "{}" and not a null
  // pointer.
  const nlohmann::json settings =
      config != nullptr && config->Settings != nullptr ? *config->Settings : nlohmann::json::object();
  auto defs = flow::engine::definition::ParseDefinitions(settings.value("definitions", nlohmann::json::object()).dump());
  if (!defs) {
    return Fail(defs.error().wrap("failed to read the flow definitions"));
  }
  auto log_entry = dependency::Get<logging::Logger>(ctx);
  const logging::Logger log = log_entry != nullptr ? *log_entry : logging::Nop();
  auto name = dependency::Get<types::ComponentName>(ctx);
  auto manager = flow::engine::resource::Manager::NewManager(
      ctx, this, log, {kKind, name != nullptr ? name->Name() : kKind},
      [](const logging::Logger& l) { return http::NewHelper(l, http::ForInternalTrafficOnly()); });
  if (!manager) {
    return Fail(manager.error());
  }
  if (Status st = (*manager)->UpdateFlowDefinitions(*defs, false); !st) {
    (*manager)->Stop();
    return st;
  }
  // The task holds its own handle on the manager, so Run is free to wait for the context
  // meanwhile.
  Task loop(ctx, [m = *manager](const Context&) { m->Start(); });
  ctx.wait();
  (*manager)->Stop();
  // Stop has to come before this wait, which ends only once Start has returned.
  loop.wait();
  return ctx.status();
}

Status FlowResourceHost::Subscribe(const std::string& source) {
  AddSubscriber(source);
  return Ok();
}

void FlowResourceHost::Unsubscribe(const std::string& source) { RemoveSubscriber(source); }

}  // namespace tarvo::kinds::flow_resource_host
