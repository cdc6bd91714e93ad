#include "internal/components/int/shell/shell.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/shell/ops.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::shell {

namespace {

using namespace schema;
using Json = nlohmann::json;

JsonObject SizeProperties(JsonObject object) {
  return object.WithProperty("cols", JsonInt()).WithProperty("rows", JsonInt());
}

JsonObject SDPSchema() { return JsonObject().WithProperty("type", JsonString()).WithProperty("sdp", JsonString()); }

JsonArray<Json> CandidatesSchema() {
  return JsonArray<Json>().WithItems(JsonObject()
                                         .WithProperty("foundation", JsonString())
                                         .WithProperty("priority", JsonInt())
                                         .WithProperty("address", JsonString())
                                         .WithProperty("protocol", JsonString())
                                         .WithProperty("port", JsonInt())
                                         .WithProperty("type", JsonString())
                                         .WithProperty("component", JsonInt())
                                         .WithProperty("relatedAddress", JsonString())
                                         .WithProperty("relatedPort", JsonInt())
                                         .WithProperty("tcpType", JsonString()));
}

}  // namespace

C::C(std::vector<webrtc::ServerDef> default_servers)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().Logs("starting shell source", "", "stopping shell source...",
                                                                   "stopped shell source")),
      defaultServers_(std::move(default_servers)),
      stunServers_(defaultServers_) {}

C::~C() {
  // The component's tasks end with the sessions: stop those first.
  std::shared_ptr<SessionManager> sessions;
  {
    core::MutexLock lock(runLock_);
    sessions = sessionManager_;
  }
  if (sessions != nullptr) {
    sessions->CleanupAllSessions();
  }
  tasks_.stop();
}

SessionManager& C::Sessions() {
  core::MutexLock lock(runLock_);
  if (sessionManager_ == nullptr) {
    sessionManager_ = std::make_shared<SessionManager>(*this);
  }
  return *sessionManager_;
}

void C::SetDirectSessionTimeouts(std::chrono::steady_clock::duration gathering,
                                 std::chrono::steady_clock::duration stale) {
  gatheringTimeout_ = gathering;
  staleTimeout_ = stale;
}

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  shellCfg_ = defaultShellConfig();
  stunServers_ = defaultServers_;
  const Json settings = config.Settings ? *config.Settings : Json::object();
  auto parsed = ParseSettings(settings, defaultServers_, Log);
  if (!parsed) {
    return Fail(parsed.error());
  }
  if (parsed->name) {
    SetInstanceName(*parsed->name);
  }
  if (parsed->address) {
    SetAddress(*parsed->address);
  }
  stunServers_ = std::move(parsed->servers);
  shellCfg_ = std::move(parsed->config);
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  std::shared_ptr<RunRecords> records;
  if (auto registry = dependency::FromContext(ctx); registry != nullptr) {
    if (auto paths = dependency::GetFromRegistry<types::Paths>(*registry); paths != nullptr && !paths->Cache().empty()) {
      records = std::make_shared<RunRecords>((std::filesystem::path(paths->Cache()) / "shell-run").string());
    }
  }
  if (records != nullptr) {
    // The parent-death signal of a killed agent ended its commands, not what
    // they started.
    auto swept = records->Sweep();
    if (!swept) {
      Log.warn("failed to end the processes left by an earlier run", {{"error", swept.error().what()}});
    } else if (*swept > 0) {
      Log.info("ended processes left by an earlier run", {{"count", *swept}, {"dir", records->directory()}});
    }
  }
  {
    core::MutexLock lock(runLock_);
    ctx_ = ctx;
    sessionManager_ = std::make_shared<SessionManager>(*this);
    runRecords_ = std::move(records);
  }
  controlChannelId_ = 1;
  rawChannelId_ = 2;
  auto name = types::NewComponentName(kKind, InstanceName());
  auto handler = [this](void (*op)(C&, const integration::ServiceCall&)) {
    return [this, op](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                      types::CallableResponseQueue responses) {
      const integration::ServiceCall call(ctx, request, std::move(responses));  // closes the stream when it goes
      op(*this, call);
    };
  };
  BootstrapCallableServiceDefinitions();
  if (shellCfg_.enableInteractiveShells) {
    AddCallableDefinition("startSession",
                          NewHiddenCallableImp(*name, "startSession", Nullable(SizeProperties(JsonObject())),
                                               JsonObject().WithProperty("id", JsonString()),
                                               handler(&Ops::startSessionRequestCallback)));
    AddCallableDefinition(
        "start", NewHiddenCallableImp(
                     *name, "start",
                     SizeProperties(JsonObject()).WithProperty("sdp", SDPSchema()).WithProperty("candidates",
                                                                                                 CandidatesSchema()),
                     JsonObject()
                         .WithProperty("id", JsonString())
                         .WithProperty("sdp", SDPSchema())
                         .WithProperty("candidates", CandidatesSchema()),
                     handler(&Ops::startRequestCallback)));
  }
  AddCallableDefinition("run", NewCallableImp(*name, "run", JsonObject().WithProperty("cmd", JsonString()),
                                              JsonString(), handler(&Ops::runCommandRequestCallback)));
  embedded_types::BootstrapSourcerlessServiceDefinitions(*this);
  return Ok();
}

void C::OnStop() { Sessions().CleanupAllSessions(); }

}  // namespace tarvo::kinds::shell
