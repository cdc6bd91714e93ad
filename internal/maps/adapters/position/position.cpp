/*
 * Turns two configured frame ids into one map edge and keeps it right while ids, nodes and edges
 * change. Three inputs end in the same reconciliation: telemetry through onFrameMessage and
 * evaluateSource, service calls through cbSetFrames, other writers' transactions through
 * onMapEvent. Attach must come before Run, which gives up without a map. The ids sit under
 * frameLock_ and outlast a run; the current RunState sits under runLock_. Subscriptions and
 * callbacks hold weak pointers, while the worker's jobs hold the run and a bare this.
 */
#include "internal/maps/adapters/position/position.h"

#include <mutex>
#include <typeindex>
#include <utility>
#include <variant>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/serial.h"
#include "corelib/graph/errors.h"
#include "corelib/js/eval/eval.h"
#include "corelib/js/host_json.h"
#include "internal/maps/adapters/registry.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::maps::position {

using nlohmann::json;

namespace {

// Carried by the run context, and so by the events of the adapter's own
// transactions.
struct AdapterKey {
  // Serves as an identity mark: onMapEvent compares the address with its own this and does not
  // follow the pointer.
  const PositionAdapter* adapter = nullptr;
};

constexpr std::chrono::seconds kWorkerLinger{2};

// Appended, not "literal" + temporary: GCC 12 falsely warns of an overflow in that operator at -O2.
std::string Quoted(std::string_view key) { return std::string("\"").append(key).append("\""); }

// A missing member and one that is not a string both read as empty, so {"source": 7} counts as
// having no source.
std::string Member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// {"callsign", "project"} of the tenant the context's registry serves; empty
// texts without one.
vm::HostValue TenantValue(const Context& ctx) {
  std::shared_ptr<types::Tenant> tenant;
  if (auto registry = dependency::FromContext(ctx); registry != nullptr) {
    // The lookup key and the cast must name the same type, because static_pointer_cast checks
    // nothing at run time.
    tenant = std::static_pointer_cast<types::Tenant>(registry->Find(std::type_index(typeid(types::Tenant))));
  }
  return vm::HostMap{{"callsign", tenant != nullptr ? tenant->Callsign() : std::string()},
                     {"project", tenant != nullptr ? tenant->Project() : std::string()}};
}

}  // namespace

Result<FrameConfig> ParseFrameConfig(const json& settings, std::string_view key) {
  // Settings that are not an object take the same path as a missing key; the end test below must
  // come first, since an end iterator may not be dereferenced.
  const auto it = settings.is_object() ? settings.find(key) : settings.end();
  if (it == settings.end() || !(it->is_string() || it->is_object())) {
    return Fail("{} must be a string or an object", Quoted(key));
  }
  FrameConfig frame;
  if (it->is_string()) {
    frame.def = it->get<std::string>();
    if (frame.def.empty()) {
      return Fail("empty {} provided in settings", Quoted(key));
    }
    return frame;
  }
  frame.def = Member(*it, "default");
  frame.source = Member(*it, "source");
  frame.value = Member(*it, "value");
  // Checked before the value, so {"value": "x"} alone is refused here, while {"value": "x",
  // "default": "base"} passes this test and is refused by the next one.
  if (frame.source.empty() && frame.def.empty()) {
    return Fail("{} must provide a \"default\" or a \"source\"", Quoted(key));
  }
  if (!frame.value.empty() && frame.source.empty()) {
    return Fail("{} provides a \"value\" expression but no \"source\" to apply it to", Quoted(key));
  }
  return frame;
}

// Sorts the edges in one visit: the first one that joins from to to is kept, and the others of the
// type are stale, a duplicate included. With from "map", to "base" and the edges other->map and
// map->base, stale holds the first and add stays false. If either id is empty, all edges of the
// type are stale.
EdgeWork ComputeEdgeWork(const graph::MapReadAccessor& map, const std::string& from, const std::string& to) {
  EdgeWork work;
  const bool wanted = !from.empty() && !to.empty();
  bool found = false;
  map.Edges().Run([&](const graph::EdgeReadAccessor& edge) {
    if (edge.Type() != kRobotPositionEdge) {
      return true;
    }
    if (wanted && !found && edge.From().ID() == from && edge.To().ID() == to) {
      found = true;
    } else {
      work.stale.push_back(edge.ID());
    }
    return true;
  });
  // While a node is missing nothing is added; the event for that node's arrival brings the next
  // reconciliation.
  work.add = wanted && !found && map.GetNode(from).has_value() && map.GetNode(to).has_value();
  return work;
}

// One frame's telemetry source during a run.
struct PositionAdapter::Source {
  bool active = false;  // the frame has a source that compiled
  // Null until the expression has compiled; evaluateSource drops the payload while it is null.
  std::shared_ptr<const js::eval::Compiled> expr;
  core::Mutex mu;
  // A newer payload overwrites this one, so a burst of messages costs one evaluation, not one per
  // message.
  std::optional<json> pending TARVO_GUARDED_BY(mu);  // the newest payload not yet evaluated
  // Set by the delivering task and cleared by the worker in the same locked step that takes the
  // payload.
  bool scheduled TARVO_GUARDED_BY(mu) = false;       // an evaluation job is queued
  // Written on the worker just before an evaluation and read back by the msg argument; JSON null
  // until then.
  json latest TARVO_GUARDED_BY(mu);                  // what the expression sees
};

// What belongs to one run. Queued jobs share ownership of it, so it stays valid for them after
// stopRun has taken it out of the adapter.
struct PositionAdapter::RunState {
  RunState(Context c, CancelFunc stop) : ctx(std::move(c)), cancel(std::move(stop)) {}
  const Context ctx;
  const CancelFunc cancel;
  std::array<Source, 2> sources;  // fixed, robot
  // The event consumer's own: a transaction seen so far is relevant.
  bool relevant = false;
  // Declared last and so destroyed first, before the context and the sources its jobs work on.
  core::Serial worker{"map-position", std::chrono::duration_cast<std::chrono::milliseconds>(kWorkerLinger)};
};

// The defaults become the first ids in force. A frame with a source but no default starts empty,
// so there is no edge until its first id arrives. The initializers read name_, fixed_ and robot_
// after their parameters were moved from, which relies on those members being declared before log_
// and the ids.
PositionAdapter::PositionAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps,
                                 logging::Logger log, FrameConfig fixed, FrameConfig robot)
    : name_(std::move(name)),
      deps_(std::move(deps)),
      log_(log.with({{"adapter-type", kType}, {"adapter-name", name_}})),
      fixed_(std::move(fixed)),
      robot_(std::move(robot)),
      fromNodeID_(fixed_.def),
      toNodeID_(robot_.def) {}

// Jobs on the worker hold a bare this, so the run is ended here, ahead of the destruction of the
// members they use.
PositionAdapter::~PositionAdapter() { stopRun(); }

// Held weakly, so the adapter does not keep its map alive; each use locks the pointer and copes
// with a map that is gone.
void PositionAdapter::Attach(std::weak_ptr<DynamicMap> map) { map_ = std::move(map); }

std::pair<std::string, std::string> PositionAdapter::CurrentFrames() const {
  const core::MutexLock lock(frameLock_);
  return {fromNodeID_, toNodeID_};
}

// Returns a shared copy, so the caller's run stays alive even if stopRun takes it out of run_
// meanwhile.
std::shared_ptr<PositionAdapter::RunState> PositionAdapter::currentRun() {
  const core::MutexLock lock(runLock_);
  return run_;
}

std::shared_ptr<js::JSHelper> PositionAdapter::interpreter() {
  // An expired map and a map of another kind both give null here and lead to the adapter's own
  // interpreter, made on first need.
  auto map = std::dynamic_pointer_cast<dynamicmap::DefaultDynamicMap>(map_.lock());
  if (map != nullptr && map->Services().templates != nullptr) {
    return map->Services().templates->Interpreter();
  }
  const core::MutexLock lock(runLock_);
  if (ownInterpreter_ == nullptr) {
    ownInterpreter_ = js::NewPureJSHelper(std::make_shared<js::SimpleJSTransformCache>());
  }
  return ownInterpreter_;
}

void PositionAdapter::Run(const Context& ctx) {
  auto map = map_.lock();
  if (map == nullptr) {
    log_.error("no dynamic map attached");
    return;
  }
  stopRun();  // a run before this one
  // The run gets a cancel function of its own, so stopRun can end it while the caller's ctx goes
  // on.
  auto [cancellable, cancel] = WithCancel(ctx);
  // Reconciliations write with this context, so their events carry the key and onMapEvent can tell
  // them from other writers' events.
  auto run = std::make_shared<RunState>(WithValue(cancellable, std::make_shared<AdapterKey>(AdapterKey{this})), cancel);
  {
    const core::MutexLock lock(runLock_);
    // Stored before the service is advertised, so that a call arriving at once finds the worker
    // and runs in order with the other jobs.
    run_ = run;
  }
  advertiseServices();
  startFrameSource(run, 0);
  startFrameSource(run, 1);
  // The listener first, so that no change after the first reconciliation's
  // read goes unseen.
  std::weak_ptr<PositionAdapter> self = weak_from_this();
  // The listener holds both weakly and keeps neither the adapter nor the run alive; once one is
  // gone, events pass without effect.
  std::weak_ptr<RunState> weakRun = run;
  map->Map()->Events(run->ctx)->serve(
      [self, weakRun](std::shared_ptr<const graph::mapEvent> event) {
        auto adapter = self.lock();
        auto live = weakRun.lock();
        if (adapter != nullptr && live != nullptr) {
          adapter->onMapEvent(live, *event);
        }
        return true;
      },
      [] {});
  (void)run->worker.Send([this, run] { reconcileEdge(run->ctx); });
  // The end of ctx reaches the run's context by itself, but taking the run out of run_ and
  // finishing its worker needs this call.
  watchers_.Watch(ctx, [this] { stopRun(); });
}

// Moving the pointer out under the lock leaves run_ null, so of several callers just one ends a
// given run and the others return. The cancel comes before Finish, so that jobs still queued see
// an ended context and do little.
void PositionAdapter::stopRun() {
  std::shared_ptr<RunState> run;
  {
    const core::MutexLock lock(runLock_);
    run = std::move(run_);
  }
  if (run == nullptr) {
    return;
  }
  // Ends the subscriptions and the event listener, interrupts an
  // evaluation, and lets what is queued run out on the ended context.
  run->cancel();
  run->worker.Finish();
}

// Index 0 is the fixed frame and 1 the robot frame, as in RunState::sources. A failure at any step
// is logged and leaves the id in force as it is; the rest of the run goes on, and setFrames can
// still change the frame.
void PositionAdapter::startFrameSource(const std::shared_ptr<RunState>& run, std::size_t index) {
  const FrameConfig& frame = index == 0 ? fixed_ : robot_;
  if (frame.source.empty()) {
    return;
  }
  Source& source = run->sources[index];
  const std::string text = frame.value.empty() ? std::string(kDefaultValue) : frame.value;
  const vm::HostValue tenant = TenantValue(run->ctx);
  // Compiled before any message exists, so msg is passed as a function that reads the latest
  // payload, not as a value. The function refers to the source, which itself holds the expression.
  auto expr = js::eval::Compile(text, {js::eval::WithVM(interpreter()),
                                       js::eval::WithGlobal("robot", tenant), js::eval::WithGlobal("tenant", tenant),
                                       js::eval::WithArg("msg", [&source] {
                                         const core::MutexLock lock(source.mu);
                                         return js::HostValueFromJson(source.latest);
                                       })});
  if (!expr) {
    log_.error("failed to compile frame value expression",
               {{"error", expr.error()}, {"source", frame.source}, {"value", text}});
    return;
  }
  // Set before the subscription below, because a message may be delivered as soon as that exists.
  source.expr = std::move(*expr);
  auto uri = deps_->GetURIBuilder()->Copy()->FromLocal(frame.source);
  if (!uri) {
    log_.error("failed to parse frame source uri", {{"error", uri.error()}, {"source", frame.source}});
    return;
  }
  source.active = true;
  std::weak_ptr<PositionAdapter> self = weak_from_this();
  std::weak_ptr<RunState> weakRun = run;
  auto subscribed =
      deps_->SubscribeTo(run->ctx, *uri, [self, weakRun, index](types::TelemetryMessagePtr message) {
        auto adapter = self.lock();
        auto live = weakRun.lock();
        if (adapter != nullptr && live != nullptr) {
          adapter->onFrameMessage(live, index, message);
        }
      });
  if (!subscribed) {
    log_.error("unable to subscribe to frame source", {{"error", subscribed.error()}, {"source", frame.source}});
  }
}

// Decodes on the delivering task, so a payload that cannot be read is logged and dropped before it
// replaces a good pending one.
void PositionAdapter::onFrameMessage(const std::shared_ptr<RunState>& run, std::size_t index,
                                     const types::TelemetryMessagePtr& message) {
  if (message == nullptr) {
    return;
  }
  auto payload = message->Payload();
  if (payload == nullptr) {
    log_.error("failed to read frame source payload", {{"error", "no payload"}});
    return;
  }
  auto bytes = payload->Bytes(types::JSONPayloadCodec);
  if (!bytes) {
    log_.error("failed to read frame source payload", {{"error", bytes.error()}});
    return;
  }
  auto value = canonical_json::Parse(*bytes);
  if (!value) {
    log_.error("failed to unmarshal frame source payload", {{"error", value.error()}});
    return;
  }
  Source& source = run->sources[index];
  {
    const core::MutexLock lock(source.mu);
    // If messages A, B and C arrive while one job is queued, that job evaluates C alone.
    source.pending = std::move(*value);
    if (source.scheduled) {
      return;  // the queued evaluation takes this newer payload
    }
    source.scheduled = true;
  }
  if (!run->worker.Send([this, run, index] { evaluateSource(run, index); })) {
    const core::MutexLock lock(source.mu);
    // No job was queued, so the flag goes back; left set, it would make later messages wait for a
    // job that does not exist.
    source.scheduled = false;
  }
}

void PositionAdapter::evaluateSource(const std::shared_ptr<RunState>& run, std::size_t index) {
  Source& source = run->sources[index];
  {
    const core::MutexLock lock(source.mu);
    // Cleared together with taking the payload: a message that arrives from here on queues a new
    // job, so the newest one is not left behind.
    source.scheduled = false;
    if (!source.pending) {
      return;
    }
    source.latest = std::move(*source.pending);
    source.pending.reset();
  }
  if (run->ctx.done() || source.expr == nullptr) {
    return;
  }
  // Derived from the run's context, so the evaluation stops at the limit or at the end of the run,
  // whichever comes first.
  auto [ctx, cancel] = WithTimeout(run->ctx, kEvaluationLimit);
  auto id = source.expr->EvalString(ctx);
  cancel();
  // A failed or timed-out evaluation leaves the previous id, and with it the edge, in place.
  if (!id) {
    log_.error("failed to evaluate frame value expression", {{"error", id.error()}});
    return;
  }
  // The other frame is passed as nullopt and keeps its id. An id equal to the present one reports
  // no change and saves the read transaction.
  const bool changed = index == 0 ? setFrames(*id, std::nullopt) : setFrames(std::nullopt, *id);
  if (changed) {
    reconcileEdge(run->ctx);
  }
}

// nullopt leaves a frame alone, while an empty string is a real new id. From ("map", "base"),
// setFrames(nullopt, "") gives ("map", "") and true; the same call again gives false. Both ids
// change under one lock, so CurrentFrames does not see half of a change.
bool PositionAdapter::setFrames(const std::optional<std::string>& fixed, const std::optional<std::string>& robot) {
  const core::MutexLock lock(frameLock_);
  bool changed = false;
  if (fixed && *fixed != fromNodeID_) {
    fromNodeID_ = *fixed;
    changed = true;
  }
  if (robot && *robot != toNodeID_) {
    toNodeID_ = *robot;
    changed = true;
  }
  return changed;
}

void PositionAdapter::reconcileEdge(const Context& ctx) {
  auto map = map_.lock();
  if (map == nullptr || ctx.done()) {
    return;
  }
  // One copy serves both transactions below, so the read and the write decide for the same pair of
  // ids.
  const auto [from, to] = CurrentFrames();
  bool needed = false;
  auto read = map->Read(ctx, [&](const Context&, graph::MapReadAccessor view) {
    const EdgeWork work = ComputeEdgeWork(view, from, to);
    needed = work.add || !work.stale.empty();
    return Ok();
  });
  if (!read) {
    log_.error("failed to read map while reconciling robot position edge", {{"error", read.error()}});
    return;
  }
  if (!needed) {
    return;
  }
  auto written = map->Map()->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) {
    // Worked out afresh, since another writer may have changed the map between the read and this
    // transaction.
    const EdgeWork work = ComputeEdgeWork(m.Read(), from, to);
    for (const auto& id : work.stale) {
      if (auto deleted = m.DeleteEdge(id); !deleted) {
        // An edge that is already gone is the wanted outcome, so this is logged at debug level and
        // the loop goes on.
        log_.debug("stale robot position edge already removed", {{"edge", id}, {"error", deleted.error()}});
      }
    }
    if (work.add) {
      auto added = m.AddNewEdge(from, to, std::string(kRobotPositionEdge), {}, {}, {});
      // ErrExists means that the edge is there, which is the goal, so it is not reported.
      if (!added.second && !added.second.error().is(graph::ErrExists)) {
        log_.error("failed to add robot position edge",
                   {{"error", added.second.error()}, {"from", from}, {"to", to}});
      }
    }
    // Ok even when the add failed, so that this error alone does not fail the transaction that
    // holds the deletions.
    return Ok();
  });
  if (!written) {
    log_.error("failed to reconcile robot position edge", {{"error", written.error()}});
  }
}

void PositionAdapter::onMapEvent(const std::shared_ptr<RunState>& run, const graph::mapEvent& event) {
  // Skips the adapter's own transactions; otherwise each repair would count as a change and queue
  // another reconciliation.
  if (auto key = event.GetContext().value<AdapterKey>(); key != nullptr && key->adapter == this) {
    return;
  }
  const std::string& type = event.EventType;
  if (type == graph::kTransactionStartEvent) {
    // Relevance is gathered per transaction. One that deletes map->base clears the flag at its
    // start, sets it at the deletion and queues one reconciliation at its end, however many such
    // edges it touched.
    run->relevant = false;
  } else if (type == graph::kEdgeAddedEvent || type == graph::kEdgeDeletedEvent) {
    if (const auto* edge = std::get_if<graph::EdgeEventDetails>(&event.Details);
        edge != nullptr && edge->EdgeType == kRobotPositionEdge) {
      run->relevant = true;
    }
  } else if (type == graph::kNodeAddedEvent) {
    if (const auto* node = std::get_if<graph::NodeEventDetails>(&event.Details); node != nullptr) {
      // The ids may be changing on the worker while this runs on the pushing task.
      const core::MutexLock lock(frameLock_);
      if (node->ID == fromNodeID_ || node->ID == toNodeID_) {
        run->relevant = true;
      }
    }
  } else if (type == graph::kTransactionEndEvent && run->relevant) {
    (void)run->worker.Send([this, run] { reconcileEdge(run->ctx); });
  }
}

void PositionAdapter::advertiseServices() {
  // The prefix "dynamicMaps/lab" and the name "pose" give
  // "dynamicMaps/lab/pose/position/setFrames".
  const std::string name = deps_->GetTopicPrefix() + "/" + name_ + "/position/setFrames";
  auto frames = schema::JsonObject()
                    .WithProperty("fixedFrame", schema::JsonString())
                    .WithProperty("robotFrame", schema::JsonString());
  auto component = types::NewComponentName("map", deps_->Root());
  // The definition may outlive the adapter, so the handler holds it weakly and answers with a
  // failure once it is gone.
  std::weak_ptr<PositionAdapter> self = weak_from_this();
  deps_->AddCallableDefinition(
      name, schema::NewCallableImp(*component, name, frames, frames,
                                   [self](const Context& ctx, std::shared_ptr<types::CallableRequest> req,
                                          types::CallableResponseQueue responses) {
                                     if (auto adapter = self.lock()) {
                                       adapter->cbSetFrames(ctx, *req, responses);
                                     } else {
                                       servicehelpers::SendServiceResponseFailed(ctx, req->TxID(),
                                                                                 "position adapter gone", responses);
                                     }
                                     // Closed on both paths, so a caller that reads until the end
                                     // of the queue does not wait for ever.
                                     responses->close();
                                   }));
}

// Decodes the whole request before it changes anything: with a valid fixedFrame and a numeric
// robotFrame, neither id is touched. A JSON null request counts as an empty object.
void PositionAdapter::cbSetFrames(const Context& ctx, const types::CallableRequest& req,
                                  const types::CallableResponseQueue& responses) {
  std::optional<std::string> fixed;
  std::optional<std::string> robot;
  Status decoded = Ok();
  if (auto request = canonical_json::Parse(req.Payload()); !request) {
    decoded = std::unexpected(request.error());
  } else if (!request->is_null() && !request->is_object()) {
    decoded = Fail("request is not an object");
  } else if (request->is_object()) {
    for (auto [key, target] : {std::pair{"fixedFrame", &fixed}, std::pair{"robotFrame", &robot}}) {
      const auto it = request->find(key);
      // Absent and null both mean "leave this frame as it is"; an empty string goes on and clears
      // the id.
      if (it == request->end() || it->is_null()) {
        continue;
      }
      if (!it->is_string()) {
        decoded = Fail("{} is not a string", key);
        break;
      }
      *target = it->get<std::string>();
    }
  }
  if (!decoded) {
    servicehelpers::SendServiceResponseFailed(ctx, req.TxID(),
                                              "failed to unmarshal request; err: " + decoded.error().what(), responses);
    return;
  }
  // In order with the evaluations and the event-driven reconciliations; the
  // answer comes after this call's reconciliation.
  auto run = currentRun();
  // Room for one value lets the worker leave its signal without a waiting receiver, and shared
  // ownership keeps the channel valid if this call has stopped waiting because ctx ended.
  auto done = std::make_shared<core::Channel<bool>>(1);
  if (run == nullptr || !run->worker.Send([this, run, fixed, robot, done] {
        if (setFrames(fixed, robot)) {
          reconcileEdge(run->ctx);
        }
        done->try_send(true);
      })) {
    setFrames(fixed, robot);  // not running: the next run reconciles
  } else {
    (void)done->receive(ctx);
  }
  // Answers with the ids in force, not with the request's, so an empty object works as a query.
  const auto [from, to] = CurrentFrames();
  auto payload = canonical_json::Encode(json{{"fixedFrame", from}, {"robotFrame", to}});
  if (!payload) {
    servicehelpers::SendServiceResponseFailed(ctx, req.TxID(),
                                              "failed to marshal response; err: " + payload.error().what(), responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, req.TxID(), std::move(*payload), responses);
}

// Dependencies are checked first, then the fixed frame, then the robot frame, and the first
// failure is the one reported. For empty settings the error therefore names "fixedFrame".
Result<std::shared_ptr<Adapter>> NewAdapter(const std::string& name, std::shared_ptr<const ComponentDependencies> deps,
                                            const json& settings, logging::Logger log) {
  if (auto valid = Validate(deps.get()); !valid) {
    return Fail(valid.error(), "invalid component dependencies");
  }
  auto fixed = ParseFrameConfig(settings, "fixedFrame");
  if (!fixed) {
    return Fail(fixed.error(), "error setting adapter configuration");
  }
  auto robot = ParseFrameConfig(settings, "robotFrame");
  if (!robot) {
    return Fail(robot.error(), "error setting adapter configuration");
  }
  // Shared ownership is required: Run relies on weak_from_this, which is empty for an object that
  // no shared_ptr owns.
  return std::make_shared<PositionAdapter>(name, std::move(deps), std::move(log), std::move(*fixed),
                                           std::move(*robot));
}

void RegisterPositionAdapter() {
  static std::once_flag once;
  std::call_once(once, [] { adapters::RegisterAdapter(std::string(kType), NewAdapter); });
}

}  // namespace tarvo::maps::position
