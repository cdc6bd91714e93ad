/*
 * Takes a flow run from checked arguments to a published final state, and round again when a
 * restart policy asks for it. StartWithRestartPolicy calls Prepare, spawns handleRestartPolicy on
 * a task unless the policy is kNo, and then calls Start, which spawns monitor. The monitor turns
 * the instance's reports into a FinalState and either sends it to the handler over a one-slot
 * channel or completes the record itself. The Record is the state they share: its context carries
 * cancellation, its wait group covers loading and running, and its mutex guards the instance and
 * tracer. A successful Prepare leaves one count on that wait group for Start to release, so the
 * two must be paired.
 */
#include "internal/flow/engine/runs/runs.h"

#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/clock.h"
#include "corelib/duration/duration.h"
#include "corelib/randomid/randomid.h"
#include "internal/flow/instance/instance.h"
#include "internal/flow/providers/kinds.h"
#include "internal/flow/shared/topic_segment.h"
#include "internal/flow/types/json.h"

namespace tarvo::flow::engine::runs {

using types::RestartFlowPolicy;
using types::Value;
using types::ValueMap;

namespace {

// The context's own cancellation error, not one that wraps it.
bool IsExactlyCancellation(const Error& err) { return err.kind() == &core::ErrCanceled && err.cause() == nullptr; }

// The registry of from, carried by a context without from's cancellation.
Context DetachedWithRegistry(const Context& from) {
  auto registry = dependency::FromContext(from);
  // Building on the background context drops the caller's deadline as well as its cancellation.
  return registry != nullptr ? dependency::WithRegistry(Context::Background(), registry) : Context::Background();
}

}  // namespace

// The context's error is looked at before main's, so a main that fails because its context was
// cancelled still ends as "cancelled". With a deadline error on the context and "boom" from main,
// the result is "failed" with the deadline error.
FinalState DecideFinalState(const Status& context_status, const std::optional<Error>& main_error) {
  if (!context_status || main_error) {
    const Error err = !context_status ? context_status.error() : *main_error;
    if (IsExactlyCancellation(err)) {
      // No error goes with a cancellation, so ShouldRestart and the logs do not see it as a
      // failure.
      return {"cancelled", std::nullopt};
    }
    return {"failed", err};
  }
  return {"completed", std::nullopt};
}

bool ShouldRestart(RestartFlowPolicy policy, const std::string& state, bool has_error) {
  // Tested before the policy, so that kAlways cannot bring back a flow that was stopped on
  // purpose.
  if (state == "cancelled") {
    return false;
  }
  switch (policy) {
    case RestartFlowPolicy::kAlways: return true;
    case RestartFlowPolicy::kOnFailure: return has_error || state == "failed";
    case RestartFlowPolicy::kOnSuccess: return !has_error && state != "failed";
    // kNo and values without a case of their own end here and do not restart.
    default: return false;
  }
}

void WaitGroup::Add() {
  const core::MutexLock lock(mu);
  ++count;
}

void WaitGroup::Done() {
  {
    const core::MutexLock lock(mu);
    --count;
  }
  cv.notify_all();
}

void WaitGroup::Wait() {
  core::UniqueLock lock(mu);
  // The predicate is checked before sleeping, so a wait with nothing counted returns at once, and
  // a wakeup that leaves the count above zero goes back to sleep.
  lock.Wait(cv, [&]() TARVO_REQUIRES(mu) { return count <= 0; });
}

types::FlowLoaderPtr Record::loader() {
  const core::MutexLock lock(mu);
  return i != nullptr ? i->GetLoader() : nullptr;
}

Status Runs::StartWithRestartPolicy(const Context& ctx, RestartFlowPolicy policy,
                                   const std::shared_ptr<types::StartFlowInfo>& info,
                                   const std::shared_ptr<types::StoredFlowDefinition>& def, bool restart) {
  // A first start does not end with its caller's context.
  const Context run_ctx = restart ? ctx : DetachedWithRegistry(ctx);
  auto prep = Prepare(run_ctx, info->InstanceID, info->ID, def, info->Settings, restart);
  if (!prep) {
    return Fail(prep.error());
  }
  // Prepare may have generated the id. Writing it back lets a later restart, which reuses info,
  // find the same record in the host's table.
  info->InstanceID = prep->InstanceID;
  ResultQueue results;
  if (policy != RestartFlowPolicy::kNo) {
    // One slot is enough for the single result a monitor sends, so the monitor does not block even
    // when the handler has already left because the flow was cancelled.
    results = std::make_shared<Channel<FinalState>>(1);
    auto record = prep->Instance;
    auto p = *prep;
    // The handler watches the record's context, not the caller's. A handler that returns an error
    // has not completed the record, so that is done here; when it returns Ok, it has either
    // completed the record or handed it to the next run's handler.
    host_.Spawn([this, policy, info, p, def, results, record] {
      if (auto handled = handleRestartPolicy(record->ctx, policy, info, p, def, results); !handled) {
        log_.debug("error handling flow restart policy; completing flow", {{"error", handled.error()}});
        Complete(record);
      }
    });
  }
  Start(*prep, results);
  return Ok();
}

Result<Preparation> Runs::Prepare(const Context& ctx, const std::string& instance_id, const std::string& flow_id,
                                  const std::shared_ptr<types::StoredFlowDefinition>& def,
                                  const std::optional<types::StartFlowSettings>& settings, bool restart) {
  // A given instance name becomes one segment of the flow's topics.
  if (!restart && !instance_id.empty()) {
    // Only a name given for a first start is checked; on a restart the id is the one under which
    // the record is already in the table.
    if (Status s = shared::CheckTopicSegment(instance_id); !s) {
      return Fail(s.error(), "invalid flow instance id");
    }
  }
  auto manifest = def->Manifest(host_.EngineContext());
  if (!manifest) {
    return Fail(manifest.error(), "manifest not found");
  }
  const auto declared = (*manifest)->Arguments();
  // An empty argument map counts as no arguments given, and the manifest's defaults apply.
  const bool given = settings.has_value() && !settings->Arguments.empty();
  if (given) {
    // Names the manifest does not declare are refused up front, since the loop below walks the
    // declared arguments and would pass over them silently.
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
    const auto kind = providers::KindByName(arg.Type);
    if (!kind.valid()) {
      return Fail("argument with name '{}' has invalid type '{}' set in manifest", name, arg.Type);
    }
    Value value = arg.Default;
    if (given) {
      if (auto it = settings->Arguments.find(name); it != settings->Arguments.end()) {
        value = it->second;
      }
    }
    // Reached when neither the settings nor the manifest supply a value, so an instance is not
    // created with an unset argument.
    if (value.absent()) {
      return Fail(
          "argument with name '{}' has no value. Either set a default value in manifest or pass a runtime value in "
          "service call",
          name);
    }
    if (!kind.Accepts(value)) {
      const std::string got(value.type().name());
      // A string may be converted to whichever kind is declared, while a number may only become
      // another kind of number. The conversion itself can still fail, for instance when a string's
      // text does not fit the kind.
      const bool convertible = providers::IsString(value.type()) ||
                               (providers::IsNumber(value.type()) && providers::IsNumber(kind));
      if (!convertible) {
        return Fail("bad type for value ({}) of argument with name ({}) : want ({}) got ({})",
                    types::DefaultText(value), name, kind.name(), got);
      }
      auto converted = providers::ConvertValueToSignatureType(ctx, value, kind);
      if (!converted) {
        return Fail(converted.error(), "can't convert type for value ({}) of argument with name ({}) : want ({}) got ({})",
                    types::DefaultText(value), name, kind.name(), got);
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
  const std::uint32_t default_level = logging::ConvertLoggerLevelToLevel(log_.level());
  // A log level of 0 in the settings means none was chosen, and the level of the host's logger is
  // used.
  const std::uint32_t level = settings.has_value() && settings->LogLevel != 0 ? settings->LogLevel : default_level;
  const bool tracing = settings.has_value() && settings->Tracing;
  const logging::Logger flog = host_.FlowLogger(id, flow_id);
  flog.info("attempting to start flow...", {{"tracing", tracing}, {"logLevel", level}, {"isRestartedFlow", restart}});

  RecordPtr record;
  Context run_ctx = ctx;
  if (restart) {
    // A restart keeps its record in the table through the cooldown. If the record is gone, the
    // flow was taken out in the meantime and must not come back.
    record = host_.Find(id);
    if (record == nullptr) {
      flog.error("error prepping existing flow to restart", {{"flowID", flow_id}, {"instanceID", id}});
      return Fail("no running flow to restart with instance id: {}", id);
    }
  } else {
    auto made = prepareNewRecord(ctx, id, flow_id, def, level);
    if (!made) {
      return Fail(made.error());
    }
    record = *made;
    // Loading runs on the record's own context, so cancelling the record also stops a flow whose
    // sources are still loading.
    run_ctx = record->ctx;
  }
  // The load counts as the run on the record's wait group until the run
  // counts itself (Start, which every caller of a successful
  // preparation calls next, lets go then), so a stop that comes while the
  // sources load answers only once the run's final state is out. Every
  // return before that lets go here.
  record->wg.Add();
  struct Loading {
    // A reference into the record. The guard is declared after the local record pointer and is
    // therefore destroyed before it, while the record is still held.
    WaitGroup& wg;
    bool handedOn = false;
    ~Loading() {
      if (!handedOn) {
        wg.Done();
      }
    }
  } loading{record->wg};
  const logging::Logger loader_log =
      log_.with({{"instance-id", id}, {"id", flow_id}}).with_level(logging::ConvertLevelToLoggerLevel(level));
  auto tracer = debugger_.CreateCallstackTracer(tracing);
  flog.debug("creating flow instance...");
  auto host = host_.NewAccessor(run_ctx);
  auto loader = def->NewFlowLoader(host, loader_log, id, flow_id, tracing, tracer->GetTracerProvider());
  auto instance = instance::NewFlowInstance(loader);
  if (!restart) {
    // A first start shows its instance at once, so that Record::loader has an answer during the
    // load. A restart sets it only after the load has succeeded, further down.
    const core::MutexLock lock(record->mu);
    record->i = instance;
  }
  host_.AdvertiseFlowTopics(loader, id, flow_id);
  host_.UpdateFlowState(flow_id, id, "starting", args);
  if (tracing) {
    // The host gets the tracer by reference, so this has to come before the tracer is moved into
    // the record.
    host_.SetUpTracing(loader, id, flow_id, *tracer);
    // Declared outside the locked block so that the replaced tracer is destroyed only after the
    // record's mutex has been released.
    std::unique_ptr<debugging::FlowCallstackTracer> previous;
    {
      const core::MutexLock lock(record->mu);
      previous = std::exchange(record->tracer, std::move(tracer));
    }
  }
  flog.debug("instantiating flow instance...");
  if (auto made = instance->InstantiateFlow(run_ctx, args); !made) {
    // The instance leaves the table before its end is published. After a restart's failed load the
    // handler's caller completes the record too, so Remove is called a second time for the same
    // id.
    host_.Remove(id, loader);
    // A flow stopped while its sources load ends as asked, not as a failure.
    const Status run_status = run_ctx.status();
    const bool stopped = !run_status && IsExactlyCancellation(run_status.error());
    host_.UpdateFlowState(flow_id, id, stopped ? "cancelled" : "failed", loader->GetGlobalsSnapshot());
    flog.error("failed to create flow instance", {{"error", made.error()}});
    return Fail(made.error(), "failed to create flow instance");
  }
  if (restart) {
    // The record now runs the new instance, and its tracer is the new run's,
    // so that what is published about the record is the running run's.
    if (host_.Find(id) == nullptr) {
      flog.error("error prepping existing flow to restart", {{"flowID", flow_id}, {"instanceID", id}});
      return Fail("no running flow to restart with instance id: {}", id);
    }
    const core::MutexLock lock(record->mu);
    record->i = instance;
  }
  // From here the load's count belongs to Start, and the guard must not release it.
  loading.handedOn = true;
  return Preparation{record, id, flog, tracing, instance};
}

Result<RecordPtr> Runs::prepareNewRecord(const Context& ctx, const std::string& instance_id, const std::string& flow_id,
                                         const std::shared_ptr<types::StoredFlowDefinition>& def,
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
  auto manifest = def->Manifest(host_.EngineContext());
  if (!manifest) {
    // No run will use this context, so it is cancelled to let go of what WithCancel set up, here
    // and when the insert is refused.
    cancel();
    return Fail(manifest.error(), "manifest not found");
  }
  if (auto inserted = host_.Insert(record, (*manifest)->Options().AllowMultipleInstances); !inserted) {
    cancel();
    return Fail(inserted.error(), "unable to insert new running flow");
  }
  return record;
}

void Runs::Start(const Preparation& prep, const ResultQueue& results) {
  auto registry = dependency::FromContext(host_.EngineContext());
  // The record's context stays the base, so record->cancel still reaches the run; only the
  // registry is laid over it.
  const Context run_ctx =
      registry != nullptr ? dependency::WithRegistry(prep.Instance->ctx, registry) : prep.Instance->ctx;
  auto loader = prep.Run->GetLoader();
  // Published before the monitor is spawned, so "running" comes ahead of the final state even for
  // a main that returns immediately.
  host_.UpdateFlowState(prep.Instance->flowID, prep.InstanceID, "running", loader->GetGlobalsSnapshot());
  log_.debug("starting flow...", {{"instanceID", prep.InstanceID}});
  auto reports = prep.Run->Start(run_ctx);
  host_.PublishRunningFlows();
  log_.info("started flow", {{"instanceID", prep.InstanceID}});
  // Add comes before Done so that the count goes from 1 to 2 and back to 1. The other way round it
  // would touch 0, and a waiting stop would return while the flow runs.
  prep.Instance->wg.Add();
  // The run counts itself now: the load's count goes (see Prepare).
  prep.Instance->wg.Done();
  // The copy of prep keeps the record and the instance alive for as long as the monitor needs
  // them.
  host_.Spawn([this, prep, reports, results] { monitor(prep, reports, results); });
}

void Runs::monitor(const Preparation& prep, const std::shared_ptr<Channel<types::FlowStateResponse>>& reports,
                   const ResultQueue& results) {
  const RecordPtr& record = prep.Instance;
  auto loader = prep.Run->GetLoader();
  // A plain pointer is enough, because a restart replaces the record's tracer only after this
  // method has sent its result at the end.
  debugging::FlowCallstackTracer* tracer = nullptr;
  {
    const core::MutexLock lock(record->mu);
    tracer = record->tracer.get();
  }
  types::FlowReturnData returned;
  FinalState result;
  // Ticks follow a fixed schedule: next moves on by one second from its previous value and not
  // from the present time, so reports that arrive in between do not push snapshots back.
  auto next = Context::Clock::now() + std::chrono::seconds(1);
  while (true) {
    std::optional<types::FlowStateResponse> report;
    if (prep.Tracing) {
      auto [tick, cancel] = WithDeadline(Context::Background(), next);
      report = reports->receive(tick);
      cancel();
      // An empty receive means either that the tick passed or that the channel was closed. Only
      // the first publishes a snapshot and goes on waiting; the second falls through and ends the
      // loop.
      if (!report && !reports->closed()) {
        host_.PublishRegistryAndSnapshot(loader, tracer, record->flowID, prep.InstanceID);
        next += std::chrono::seconds(1);
        continue;
      }
    } else {
      report = reports->receive();
    }
    if (!report) {
      break;
    }
    if (report->Type == instance::kReportMainReturned) {
      if (auto data = instance::ReturnDataOf(report->Data)) {
        // Kept for the finish report, which carries no verdict here: the final state is worked out
        // from this value and the context's status.
        returned = *data;
      }
      if (!returned.Val.absent()) {
        auto text = types::ToJSONText(returned.Val);
        prep.Log.debug("flow main returned value", {{"value", text ? *text : types::DefaultText(returned.Val)}});
      }
      if (returned.Err) {
        prep.Log.error("flow main returned error", {{"error", *returned.Err}});
      }
    } else if (report->Type == instance::kReportFinished) {
      if (prep.Tracing) {
        auto text = types::FlowReturnDataJSON(returned);
        // If the value cannot be written as JSON, a return with both fields null is published in
        // its place.
        host_.PublishReturn(record->flowID, prep.InstanceID, text ? *text : std::string(R"({"val":null,"err":null})"));
      }
      const FinalState final = DecideFinalState(record->ctx.status(), returned.Err);
      if (final.State == "cancelled") {
        prep.Log.info("flow cancelled");
      } else if (final.State == "failed") {
        prep.Log.info("flow failed", {{"error", *final.Err}});
      } else {
        prep.Log.info("flow completed");
      }
      result = final;
      // The state goes out before the count is released, so whoever waits on the record finds the
      // final state already published.
      host_.UpdateFlowState(record->flowID, prep.InstanceID, final.State, loader->GetGlobalsSnapshot());
      record->wg.Done();
      host_.PublishRunningFlows();
    }
  }
  log_.trace("monitoring channel closed", {{"instanceID", prep.InstanceID}});
  // Sent only after the reports have ended, so a restart cannot begin while this run is still
  // being monitored. When there is a queue, completing the record is left to the receiver.
  if (results != nullptr) {
    (void)results->send(Context::Background(), result);
    results->close();
  } else {
    Complete(record);
  }
}

void Runs::Complete(const RecordPtr& record) {
  // Fetched before the host calls, since loader() takes the record's mutex and the host must be
  // called without it.
  auto loader = record->loader();
  host_.Remove(record->instanceID, loader);
  host_.Completed(record->flowID, record->instanceID, loader);
}

Status Runs::handleRestartPolicy(const Context& ctx, RestartFlowPolicy policy,
                                const std::shared_ptr<types::StartFlowInfo>& info, const Preparation& prep,
                                const std::shared_ptr<types::StoredFlowDefinition>& def, const ResultQueue& results) {
  auto result = results->receive(ctx);
  if (!result) {
    // An empty receive has two causes. A cancelled context gives its own error, and a closed
    // channel gets one made here; with either one the caller completes the record.
    if (ctx.done()) {
      log_.trace("flow ctx cancelled; exiting restart flow handler");
      return Fail(ctx.status().error());
    }
    log_.trace("flow result chan closed; exiting restart flow handler", {{"result", ""}});
    return Fail("result chan closed");
  }
  log_.trace("handling flow restart policy on flow result", {{"result", result->State}});
  const std::string policy_text = types::RestartFlowPolicyString(policy);
  if (!ShouldRestart(policy, result->State, result->Err.has_value())) {
    log_.debug("returning from flow restart policy handler; restart conditions not met",
              {{"restartPolicy", policy_text}, {"flowState", result->State}});
    // Returning Ok after this tells the caller that the record has been dealt with, so it is not
    // completed twice.
    Complete(prep.Instance);
    return Ok();
  }
  log_.info("restart policy conditions met; restarting flow after cooldown",
           {{"restartPolicy", policy_text},
            {"cooldown", duration::Format(kRestartCooldown)},
            {"flowState", result->State}});
  host_.UpdateFlowState(info->ID, info->InstanceID, "restarting", ValueMap{});
  // Returns early when the record is cancelled, so stopping a flow does not have to sit out the
  // cooldown.
  if (!ctx.wait_for(kRestartCooldown)) {
    log_.trace("context cancelled; returning from restart flow cool down");
    return Fail(ctx.status().error());
  }
  // The new run gets its own result queue and handler, so this one ends here and handlers do not
  // pile up over many restarts.
  if (auto restarted = StartWithRestartPolicy(ctx, policy, info, def, true); !restarted) {
    log_.error("error restarting flow after restart policy conditions met",
              {{"restartPolicy", policy_text}, {"flowState", result->State}, {"error", restarted.error()}});
    return restarted;
  }
  return Ok();
}

}  // namespace tarvo::flow::engine::runs
