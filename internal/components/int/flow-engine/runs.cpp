// The life of one flow instance: preparation, start, monitoring, final
// state, completion and restarts.
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/clock.h"
#include "corelib/duration/duration.h"
#include "corelib/randomid/randomid.h"
#include "internal/components/int/flow-engine/accessor.h"
#include "internal/components/int/flow-engine/component.h"
#include "internal/flow/debugging/debug_entry.h"
#include "internal/flow/instance/instance.h"
#include "internal/flow/providers/kinds.h"
#include "internal/flow/shared/topic_segment.h"
#include "internal/flow/types/json.h"

namespace tarvo::kinds::flow_engine {

using flow::types::FlowLoaderPtr;
using flow::types::RestartFlowPolicy;
using flow::types::Value;
using flow::types::ValueMap;

namespace {

// The context's own cancellation error, not one that wraps it.
bool IsExactlyCancellation(const Error& err) { return err.kind() == &core::ErrCanceled && err.cause() == nullptr; }

// The registry of from, carried by a context without from's cancellation.
Context DetachedWithRegistry(const Context& from) {
  auto registry = dependency::FromContext(from);
  return registry != nullptr ? dependency::WithRegistry(Context::Background(), registry) : Context::Background();
}

}  // namespace

FinalState DecideFinalState(const Status& context_status, const std::optional<Error>& main_error) {
  if (!context_status || main_error) {
    const Error err = !context_status ? context_status.error() : *main_error;
    if (IsExactlyCancellation(err)) {
      return {"cancelled", std::nullopt};
    }
    return {"failed", err};
  }
  return {"completed", std::nullopt};
}

bool ShouldRestart(RestartFlowPolicy policy, const std::string& state, bool has_error) {
  if (state == "cancelled") {
    return false;
  }
  switch (policy) {
    case RestartFlowPolicy::kAlways: return true;
    case RestartFlowPolicy::kOnFailure: return has_error || state == "failed";
    case RestartFlowPolicy::kOnSuccess: return !has_error && state != "failed";
    default: return false;
  }
}

logging::Logger C::flowLogger(const std::string& instance_id, const std::string& flow_id) {
  return Log.with({{"instance-id", instance_id}, {"id", flow_id}})
      .with_hook([this, instance_id, flow_id](const logging::Event& event, logging::Severity severity,
                                              std::string_view message) {
        flow::debugging::SendDebugEntrySourcer(this, instance_id, flow_id, severity, "<engine>", "<engine>", message,
                                               event);
      });
}

Status C::prepAndStartFlowWithRestartPolicy(const Context& ctx, RestartFlowPolicy policy,
                                            const std::shared_ptr<flow::types::StartFlowInfo>& info,
                                            const std::shared_ptr<flow::types::StoredFlowDefinition>& def,
                                            bool restart) {
  // A first start does not end with its caller's context.
  const Context run_ctx = restart ? ctx : DetachedWithRegistry(ctx);
  auto prep = prepFlow(run_ctx, info->InstanceID, info->ID, def, info->Settings, restart);
  if (!prep) {
    return Fail(prep.error());
  }
  info->InstanceID = prep->InstanceID;
  ResultQueue results;
  if (policy != RestartFlowPolicy::kNo) {
    results = std::make_shared<Channel<MonitoringResult>>(1);
    auto record = prep->Instance;
    auto p = *prep;
    spawnRunTask([this, policy, info, p, def, results, record] {
      if (auto handled = handleFlowRestartPolicy(record->ctx, policy, info, p, def, results); !handled) {
        Log.debug("error handling flow restart policy; completing flow", {{"error", handled.error()}});
        completeFlow(record);
      }
    });
  }
  startFlowInternal(*prep, results);
  return Ok();
}

Result<C::Preparation> C::prepFlow(const Context& ctx, const std::string& instance_id, const std::string& flow_id,
                                   const std::shared_ptr<flow::types::StoredFlowDefinition>& def,
                                   const std::optional<flow::types::StartFlowSettings>& settings, bool restart) {
  // A given instance name becomes one segment of the flow's topics.
  if (!restart && !instance_id.empty()) {
    if (Status s = flow::shared::CheckTopicSegment(instance_id); !s) {
      return Fail(s.error(), "invalid flow instance id");
    }
  }
  auto manifest = def->Manifest(ctx_);
  if (!manifest) {
    return Fail(manifest.error(), "manifest not found");
  }
  const auto declared = (*manifest)->Arguments();
  const bool given = settings.has_value() && !settings->Arguments.empty();
  if (given) {
    for (const auto& [name, value] : settings->Arguments) {
      if (!declared.contains(name)) {
        return Fail("argument with name '{}' not found in manifest", name);
      }
    }
  }
  ValueMap args;
  for (const auto& [name, arg] : declared) {
    if (arg.Type.empty()) {
      return Fail("argument with name '{}' has no type set in manifest", name);
    }
    const auto kind = flow::providers::KindByName(arg.Type);
    if (!kind.valid()) {
      return Fail("argument with name '{}' has invalid type '{}' set in manifest", name, arg.Type);
    }
    Value value = arg.Default;
    if (given) {
      if (auto it = settings->Arguments.find(name); it != settings->Arguments.end()) {
        value = it->second;
      }
    }
    if (value.absent()) {
      return Fail(
          "argument with name '{}' has no value. Either set a default value in manifest or pass a runtime value in "
          "service call",
          name);
    }
    if (!kind.Accepts(value)) {
      const std::string got(value.type().name());
      const bool convertible = flow::providers::IsString(value.type()) ||
                               (flow::providers::IsNumber(value.type()) && flow::providers::IsNumber(kind));
      if (!convertible) {
        return Fail("bad type for value ({}) of argument with name ({}) : want ({}) got ({})",
                    flow::types::DefaultText(value), name, kind.name(), got);
      }
      auto converted = flow::providers::ConvertValueToSignatureType(ctx, value, kind);
      if (!converted) {
        return Fail(converted.error(), "can't convert type for value ({}) of argument with name ({}) : want ({}) got ({})",
                    flow::types::DefaultText(value), name, kind.name(), got);
      }
      value = std::move(*converted);
    }
    args[name] = std::move(value);
  }

  std::string id = instance_id;
  if (id.empty()) {
    auto generated = randomid::GenerateRandomID();
    if (!generated) {
      return Fail(generated.error());
    }
    id = std::move(*generated);
  }
  const std::uint32_t default_level = logging::ConvertLoggerLevelToLevel(Log.level());
  const std::uint32_t level = settings.has_value() && settings->LogLevel != 0 ? settings->LogLevel : default_level;
  const bool tracing = settings.has_value() && settings->Tracing;
  const logging::Logger flog = flowLogger(id, flow_id);
  flog.info("attempting to start flow...", {{"tracing", tracing}, {"logLevel", level}, {"isRestartedFlow", restart}});

  RecordPtr record;
  Context run_ctx = ctx;
  if (restart) {
    record = find(id);
    if (record == nullptr) {
      flog.error("error prepping existing flow to restart", {{"flowID", flow_id}, {"instanceID", id}});
      return Fail("no running flow to restart with instance id: {}", id);
    }
  } else {
    auto made = prepNewFlowInstance(ctx, id, flow_id, def, level);
    if (!made) {
      return Fail(made.error());
    }
    record = *made;
    run_ctx = record->ctx;
  }
  // The load counts as the run on the record's wait group until the run
  // counts itself (startFlowInternal, which every caller of a successful
  // preparation calls next, lets go then), so a stop that comes while the
  // sources load answers only once the run's final state is out. Every
  // return before that lets go here.
  record->wg.Add();
  struct Loading {
    WaitGroup& wg;
    bool handedOn = false;
    ~Loading() {
      if (!handedOn) {
        wg.Done();
      }
    }
  } loading{record->wg};
  const logging::Logger loader_log =
      Log.with({{"instance-id", id}, {"id", flow_id}}).with_level(logging::ConvertLevelToLoggerLevel(level));
  auto tracer = debugger_.CreateCallstackTracer(tracing);
  flog.debug("creating flow instance...");
  auto host = std::make_shared<Accessor>(this, run_ctx);
  auto loader = def->NewFlowLoader(host, loader_log, id, flow_id, tracing, tracer->GetTracerProvider());
  auto instance = flow::instance::NewFlowInstance(loader);
  if (!restart) {
    const core::MutexLock lock(record->mu);
    record->i = instance;
  }
  advertiseFlowTopics(loader, id, flow_id);
  updateFlowState(flow_id, id, "starting", args);
  if (tracing) {
    setUpTracing(record, loader, id, flow_id, tracer);
  }
  flog.debug("instantiating flow instance...");
  if (auto made = instance->InstantiateFlow(run_ctx, args); !made) {
    removeFlow(id, loader);
    // A flow stopped while its sources load ends as asked, not as a failure.
    const Status run_status = run_ctx.status();
    const bool stopped = !run_status && IsExactlyCancellation(run_status.error());
    updateFlowState(flow_id, id, stopped ? "cancelled" : "failed", loader->GetGlobalsSnapshot());
    flog.error("failed to create flow instance", {{"error", made.error()}});
    return Fail(made.error(), "failed to create flow instance");
  }
  if (restart) {
    // The record now runs the new instance, and its tracer is the new run's,
    // so that what is published about the record is the running run's.
    if (find(id) == nullptr) {
      flog.error("error prepping existing flow to restart", {{"flowID", flow_id}, {"instanceID", id}});
      return Fail("no running flow to restart with instance id: {}", id);
    }
    const core::MutexLock lock(record->mu);
    record->i = instance;
    if (tracing) {
      record->tracer = tracer;
    }
  }
  loading.handedOn = true;
  return Preparation{record, id, flog, tracing, instance};
}

Result<C::RecordPtr> C::prepNewFlowInstance(const Context& ctx, const std::string& instance_id,
                                            const std::string& flow_id,
                                            const std::shared_ptr<flow::types::StoredFlowDefinition>& def,
                                            std::uint32_t log_level) {
  auto record = std::make_shared<Record>();
  auto [flow_ctx, cancel] = WithCancel(ctx);
  record->ctx = flow_ctx;
  record->cancel = cancel;
  record->flowID = flow_id;
  record->instanceID = instance_id;
  {
    const core::MutexLock lock(record->mu);
    record->data = FlowData{flow_id, instance_id, time::Now(), log_level, ""};
  }
  auto manifest = def->Manifest(ctx_);
  if (!manifest) {
    cancel();
    return Fail(manifest.error(), "manifest not found");
  }
  if (auto inserted = insertNewRunningFlow(record, (*manifest)->Options().AllowMultipleInstances); !inserted) {
    cancel();
    return Fail(inserted.error(), "unable to insert new running flow");
  }
  return record;
}

void C::startFlowInternal(const Preparation& prep, const ResultQueue& results) {
  auto registry = dependency::FromContext(ctx_);
  const Context run_ctx =
      registry != nullptr ? dependency::WithRegistry(prep.Instance->ctx, registry) : prep.Instance->ctx;
  auto loader = prep.Run->GetLoader();
  updateFlowState(prep.Instance->flowID, prep.InstanceID, "running", loader->GetGlobalsSnapshot());
  Log.debug("starting flow...", {{"instanceID", prep.InstanceID}});
  auto reports = prep.Run->Start(run_ctx);
  sendJSON("flows", FlowDataMapJSON(GetRunningFlowData()), std::nullopt);
  Log.info("started flow", {{"instanceID", prep.InstanceID}});
  prep.Instance->wg.Add();
  // The run counts itself now: the load's count goes (see prepFlow).
  prep.Instance->wg.Done();
  spawnRunTask([this, prep, reports, results] { monitor(prep, reports, results); });
}

void C::monitor(const Preparation& prep, const std::shared_ptr<Channel<flow::types::FlowStateResponse>>& reports,
                const ResultQueue& results) {
  const RecordPtr& record = prep.Instance;
  auto loader = prep.Run->GetLoader();
  std::shared_ptr<flow::debugging::FlowCallstackTracer> tracer;
  {
    const core::MutexLock lock(record->mu);
    tracer = record->tracer;
  }
  flow::types::FlowReturnData returned;
  MonitoringResult result;
  auto next = Context::Clock::now() + std::chrono::seconds(1);
  while (true) {
    std::optional<flow::types::FlowStateResponse> report;
    if (prep.Tracing) {
      auto [tick, cancel] = WithDeadline(Context::Background(), next);
      report = reports->receive(tick);
      cancel();
      if (!report && !reports->closed()) {
        publishRegistryAndSnapshot(loader, tracer, record->flowID, prep.InstanceID);
        next += std::chrono::seconds(1);
        continue;
      }
    } else {
      report = reports->receive();
    }
    if (!report) {
      break;
    }
    if (report->Type == flow::instance::kReportMainReturned) {
      if (auto data = flow::instance::ReturnDataOf(report->Data)) {
        returned = *data;
      }
      if (!returned.Val.absent()) {
        auto text = flow::types::ToJSONText(returned.Val);
        prep.Log.debug("flow main returned value", {{"value", text ? *text : flow::types::DefaultText(returned.Val)}});
      }
      if (returned.Err) {
        prep.Log.error("flow main returned error", {{"error", *returned.Err}});
      }
    } else if (report->Type == flow::instance::kReportFinished) {
      if (prep.Tracing) {
        auto text = flow::types::FlowReturnDataJSON(returned);
        sendJSON("flows/" + record->flowID + "/" + prep.InstanceID + "/return",
                 text ? *text : std::string(R"({"val":null,"err":null})"),
                 tarvo::types::Metadata{{"flow.id", record->flowID}, {"flow.instanceid", prep.InstanceID}});
      }
      const FinalState final = DecideFinalState(record->ctx.status(), returned.Err);
      if (final.State == "cancelled") {
        prep.Log.info("flow cancelled");
      } else if (final.State == "failed") {
        prep.Log.info("flow failed", {{"error", *final.Err}});
      } else {
        prep.Log.info("flow completed");
      }
      result = {final.State, final.Err};
      updateFlowState(record->flowID, prep.InstanceID, final.State, loader->GetGlobalsSnapshot());
      record->wg.Done();
      sendJSON("flows", FlowDataMapJSON(GetRunningFlowData()), std::nullopt);
    }
  }
  Log.trace("monitoring channel closed", {{"instanceID", prep.InstanceID}});
  if (results != nullptr) {
    (void)results->send(Context::Background(), result);
    results->close();
  } else {
    completeFlow(record);
  }
}

void C::completeFlow(const RecordPtr& record) {
  auto loader = record->loader();
  removeFlow(record->instanceID, loader);
  const core::WriterLock lock(completedFlowsLock_);
  completedFlows_.push_back({record->flowID, record->instanceID, loader});
}

Status C::handleFlowRestartPolicy(const Context& ctx, RestartFlowPolicy policy,
                                  const std::shared_ptr<flow::types::StartFlowInfo>& info, const Preparation& prep,
                                  const std::shared_ptr<flow::types::StoredFlowDefinition>& def,
                                  const ResultQueue& results) {
  auto result = results->receive(ctx);
  if (!result) {
    if (ctx.done()) {
      Log.trace("flow ctx cancelled; exiting restart flow handler");
      return Fail(ctx.status().error());
    }
    Log.trace("flow result chan closed; exiting restart flow handler", {{"result", ""}});
    return Fail("result chan closed");
  }
  Log.trace("handling flow restart policy on flow result", {{"result", result->State}});
  const std::string policy_text = flow::types::RestartFlowPolicyString(policy);
  if (!ShouldRestart(policy, result->State, result->Err.has_value())) {
    Log.debug("returning from flow restart policy handler; restart conditions not met",
              {{"restartPolicy", policy_text}, {"flowState", result->State}});
    completeFlow(prep.Instance);
    return Ok();
  }
  Log.info("restart policy conditions met; restarting flow after cooldown",
           {{"restartPolicy", policy_text},
            {"cooldown", duration::Format(kRestartCooldown)},
            {"flowState", result->State}});
  updateFlowState(info->ID, info->InstanceID, "restarting", ValueMap{});
  if (!ctx.wait_for(kRestartCooldown)) {
    Log.trace("context cancelled; returning from restart flow cool down");
    return Fail(ctx.status().error());
  }
  if (auto restarted = prepAndStartFlowWithRestartPolicy(ctx, policy, info, def, true); !restarted) {
    Log.error("error restarting flow after restart policy conditions met",
              {{"restartPolicy", policy_text}, {"flowState", result->State}, {"error", restarted.error()}});
    return restarted;
  }
  return Ok();
}

}  // namespace tarvo::kinds::flow_engine
