/*
 * Feeds Spot GraphNav telemetry into a map. New configures an instance and Run subscribes it to
 * five topics; each message then goes from Deliver into a one-message slot for its topic, and a
 * posted job has handle pass it to the matching receiver. mu_ guards the slots, the run context,
 * the stop flag and the update hold. stop ends all this once, in a fixed order. ClearMap removes
 * the nodes whose type, id or edges tie them to GraphNav.
 */
#include "internal/maps/adapters/spot/adapter.h"

#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/geometry.pb.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/float_cast.h"
#include "internal/maps/adapters/registry.h"
#include "internal/maps/adapters/spot/converter.h"
#include "internal/maps/adapters/spot/register.h"

namespace tarvo::maps::spot {

Result<std::shared_ptr<Adapter>> SpotGraphNavAdapter::New(const std::string& name,
                                                         std::shared_ptr<const maps::ComponentDependencies> deps,
                                                         const nlohmann::json& settings, logging::Logger log) {
  if (auto valid = Validate(deps.get()); !valid) {
    return std::unexpected(valid.error());
  }
  // Owned by a shared_ptr from the start, which weak_from_this in subscribe depends on.
  std::shared_ptr<SpotGraphNavAdapter> a(new SpotGraphNavAdapter());
  a->InstanceName = name;
  a->InstanceType = std::string(kAdapterType);
  a->ComponentDependencies = std::move(deps);
  a->Log = log.with({{"adapter-type", std::string(kAdapterType)}, {"adapter-name", name}});
  if (auto common = a->SetCommonConfig(settings); !common) {
    return std::unexpected(common.error());
  }
  a->logSuppressor_ = types::NewSuppression();
  a->remainingRouteParentNodeID_ = name + ".route";
  if (settings.is_object()) {
    if (const auto frame = settings.find("frame"); frame != settings.end() && frame->is_string()) {
      a->anchorFrame_ = frame->get<std::string>();
    }
    // A value below 1 or of another type leaves the default silently; one too large for 64 bits,
    // such as 1e30, leaves it with a warning.
    if (const auto max = settings.find("maxSnapshotBytes");
        max != settings.end() && max->is_number() && max->get<double>() >= 1) {
      if (const auto bytes = core::FloatToInt<std::uint64_t>(max->get<double>()); bytes) {
        a->maxSnapshotBytes_ = *bytes;
      } else {
        a->Log.warn("invalid maxSnapshotBytes; using the default", {{"maxSnapshotBytes", max->get<double>()}});
      }
    }
  }
  a->anchorFrame_ = SeedFrameName(a->anchorFrame_);
  a->Configured = true;
  return std::shared_ptr<Adapter>(std::move(a));
}

SpotGraphNavAdapter::~SpotGraphNavAdapter() { stop(); }

void SpotGraphNavAdapter::Run(const Context& ctx) {
  auto [cancellable, cancel] = WithCancel(ctx);
  const Context runCtx = WithValue(cancellable, std::make_shared<AdapterCtxKey>(AdapterCtxKey{this}));
  SetStateIdle();
  {
    // Stored before subscribing: Deliver drops messages while runCtx_ is empty, and stop needs
    // cancelRun_ to end the run.
    const core::MutexLock lock(mu_);
    runCtx_ = runCtx;
    cancelRun_ = cancel;
  }
  // From here on, the end of the run context leads to stop, so the failure exits below need only
  // cancel.
  watchers_.Watch(runCtx, [this] { stop(); });
  auto provider = ComponentDependencies->GetSpotGraphProvider ? ComponentDependencies->GetSpotGraphProvider() : nullptr;
  if (provider == nullptr) {
    Log.error("error getting spot component");
    cancel();
    return;
  }
  spotComponent_ = std::move(provider);
  if (auto subscribed = subscribe(runCtx); !subscribed) {
    cancel();
    return;
  }
  startEvents(runCtx);
  // A value stored in the instrumentation registry: cheap enough for the
  // timer thread, so the uptime never wakes the worker.
  auto counter = std::make_shared<std::int64_t>(0);
  uptime_ = std::make_unique<core::Ticker>(
      std::chrono::seconds(1), [this, counter] { InstrumentSync("/uptime", (*counter)++); },
      core::Ticker::Phase::kShared);
}

// Takes the update hold if it is free, without waiting. A caller that gets true must call
// releaseUpdate, or later callers are kept out.
bool SpotGraphNavAdapter::tryHoldUpdate() {
  const core::MutexLock lock(mu_);
  if (updateHeld_) {
    return false;
  }
  updateHeld_ = true;
  return true;
}

// Waits until the hold is free or one of the contexts ends, and returns whether it was taken. No
// owner is recorded, so releasing it is up to the caller that got true.
bool SpotGraphNavAdapter::holdUpdate(const Context& ctx, const Context& transaction) {
  // Either context's end wakes the wait.
  const auto wake = [this] {
    // Locked so the wake can't fall between a waiter's check and its sleep and be lost.
    const core::MutexLock lock(mu_);
    updateFree_.notify_all();
  };
  // Registered before mu_ is locked, because wake locks it too; being declared first, they are
  // also destroyed after the lock is released.
  const CancelCallback onEnd = ctx.on_cancel(wake);
  const CancelCallback onTransactionEnd = transaction.on_cancel(wake);
  core::UniqueLock lock(mu_);
  lock.Wait(updateFree_, [&]() TARVO_REQUIRES(mu_) { return !updateHeld_ || ctx.done() || transaction.done(); });
  // Asks about the hold, not the contexts: if it is free the caller gets it, even when a context
  // has ended too.
  if (updateHeld_) {
    return false;
  }
  updateHeld_ = true;
  return true;
}

void SpotGraphNavAdapter::releaseUpdate() {
  const core::MutexLock lock(mu_);
  updateHeld_ = false;
  updateFree_.notify_all();
}

Status SpotGraphNavAdapter::subscribe(const Context& runCtx) {
  struct Subscription {
    Topic topic;
    const char* local;
    const char* interval;  // the "int" query: at most one message per interval
    const char* uriError;
    const char* subscribeError;
    const char* logged;
  };
  static constexpr Subscription kSubscriptions[] = {
      {Topic::kGraph, "/spot/graphnav/graph", nullptr, "error building graph uri", "error subscribing to spot graph",
       "error subscribing to graph"},
      {Topic::kLocalization, "/spot/graphnav/localizationStatus", nullptr, "error building localization status uri",
       "error subscribing to spot seed pose", "error subscribing to spot pose"},
      {Topic::kKinematicState, "/spot/robot_state/kinematic_state", nullptr, "error building kinematic state uri",
       "error subscribing to spot vision pose", "error subscribing to vision pose"},
      {Topic::kLocalGrids, "/spot/world/localGrids", "500ms", "error building localGrids uri",
       "error subscribing to spot local grids", "error subscribing to spot local grids"},
      {Topic::kRoute, "/spot/graphnav/remainingRouteGeojson", nullptr, "error building remaining route geojson uri",
       "error subscribing to spot remaining route", "error subscribing to spot remaining route"},
  };
  // The subscriptions may deliver after the adapter is gone: they hold the
  // adapter weakly.
  std::weak_ptr<SpotGraphNavAdapter> self = weak_from_this();
  // The first failure ends the loop. Subscriptions made before it were given runCtx, which Run
  // cancels when this returns an error.
  for (const auto& s : kSubscriptions) {
    auto uri = ComponentDependencies->GetURIBuilder()->Copy()->FromCanonical(s.local);
    if (!uri) {
      Log.error(s.logged, {{"error", Error(s.uriError, std::move(uri.error()))}});
      return Fail("{}", s.logged);
    }
    if (s.interval != nullptr) {
      uri->Query = types::QueryMap{{"int", {s.interval}}};
    }
    auto subscribed =
        ComponentDependencies->SubscribeTo(runCtx, *uri, [self, topic = s.topic](types::TelemetryMessagePtr message) {
          if (auto adapter = self.lock()) {
            adapter->Deliver(topic, message);
          }
        });
    if (!subscribed) {
      Log.error(s.logged, {{"error", Error(s.subscribeError, std::move(subscribed.error()))}});
      return Fail("{}", s.logged);
    }
  }
  return Ok();
}

// The order matters: refuse new messages, cancel the run, stop the ticker, call ShutDown, wait for
// the event listener, then drop the contexts. A second call returns at once, without waiting for
// the first to finish.
void SpotGraphNavAdapter::stop() {
  std::optional<CancelFunc> cancel;
  {
    const core::MutexLock lock(mu_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
    for (auto& slot : slots_) {
      slot.newest.reset();
    }
    // Copied out and called once the lock is released: cancelling can run callbacks such as
    // holdUpdate's wake, which lock mu_ themselves.
    cancel = cancelRun_;
  }
  active_->store(false);
  // Ends what the worker is doing with the robot; fires nothing here again.
  if (cancel) {
    (*cancel)();
  }
  Log.debug("shutting down");
  if (uptime_ != nullptr) {
    uptime_->stop();
  }
  ShutDown();
  {
    // The map's event queue ends with the run context; its consumer holds
    // this adapter until its end has run.
    core::UniqueLock lock(mu_);
    lock.Wait(listenerEnded_, [&]() TARVO_REQUIRES(mu_) { return !listening_; });
  }
  events_.Finish();
  Log.debug("notifying of shutdown");
  // The run context carries the component's values, which own this adapter.
  const core::MutexLock lock(mu_);
  runCtx_.reset();
  cancelRun_.reset();
}

// Keeps the newest message per topic and at most one job waiting for it. If three localization
// messages arrive before the job runs, it sees the third and the first two are dropped.
void SpotGraphNavAdapter::Deliver(Topic topic, const types::TelemetryMessagePtr& message) {
  if (message == nullptr) {
    return;
  }
  {
    const core::MutexLock lock(mu_);
    if (stopped_ || !runCtx_) {
      return;
    }
    Slot& slot = slots_[static_cast<std::size_t>(topic)];
    slot.newest = message;
    if (slot.queued) {
      return;  // the queued job takes this one
    }
    slot.queued = true;
  }
  if (!Post([this, topic] { handle(topic); })) {
    const core::MutexLock lock(mu_);
    // No job was taken, so the mark must go; left set, it would make each later message of this
    // topic return early.
    slots_[static_cast<std::size_t>(topic)].queued = false;
  }
}

// Empties the topic's slot under the lock but runs the receiver without it, so Deliver can go on
// meanwhile.
void SpotGraphNavAdapter::handle(Topic topic) {
  types::TelemetryMessagePtr message;
  Context ctx = Context::Background();
  {
    const core::MutexLock lock(mu_);
    Slot& slot = slots_[static_cast<std::size_t>(topic)];
    // Cleared in the same locked step that empties the slot, so a message arriving during the work
    // below posts a job of its own.
    slot.queued = false;
    message = std::exchange(slot.newest, nullptr);
    if (stopped_ || message == nullptr || !runCtx_) {
      return;
    }
    // A copy, since stop may reset runCtx_ while the receiver is still using it.
    ctx = *runCtx_;
  }
  switch (topic) {
    case Topic::kGraph:
      receiveGraph(ctx, message);
      break;
    case Topic::kLocalization:
      receiveSeedPose(ctx, message);
      break;
    case Topic::kKinematicState:
      receiveVisionPose(ctx, message);
      break;
    case Topic::kLocalGrids:
      // One grid at a time; the busy state also makes a stop wait for it.
      if (SetStateProcessing()) {
        receiveLocalGrid(ctx, message);
        SetStateIdle();
      }
      break;
    case Topic::kRoute:
      receiveRemainingRoute(ctx, message);
      break;
    case Topic::kCount:
      break;
  }
}

namespace {

// Tests one end of each edge, the source if from is true and otherwise the target, and stops at
// the first GraphNav type.
template <class Iter>
bool AnyEndIsGraphNav(const Iter& edges, bool from) {
  bool found = false;
  edges.Run([&](const graph::EdgeReadAccessor& e) {
    found = IsGraphNavNodeType(from ? e.From().Type() : e.To().Type());
    return !found;
  });
  return found;
}

}  // namespace

// Some types belong to GraphNav by themselves. A frame counts if an outgoing edge leads to such a
// node, a voxel tiler if it has the terrain tiler's id or an incoming edge from such a node. The
// look goes one edge far, and an unknown id gives false.
bool SpotGraphNavAdapter::IsGraphNavNode(const graph::MapReadAccessor& map, std::string_view id) {
  auto node = map.GetNode(id);
  if (!node) {
    return false;
  }
  const std::string type = node->Type();
  if (IsGraphNavNodeType(type)) {
    return true;
  }
  if (type == kFrameNodeType) {
    return AnyEndIsGraphNav(node->EdgesOut(), false);
  }
  if (type == kVoxelTilerType) {
    return id == kTerrainTilerID || AnyEndIsGraphNav(node->EdgesIn(), true);
  }
  return false;
}

// Its own type must fit and one incoming edge must come from a node that IsGraphNavNode accepts,
// so the answer changes once that node is deleted.
bool SpotGraphNavAdapter::IsAdapterNode(const graph::MapReadAccessor& map, std::string_view id) {
  auto node = map.GetNode(id);
  if (!node || !IsAdapterNodeType(node->Type())) {
    return false;
  }
  bool found = false;
  node->EdgesIn().Run([&](const graph::EdgeReadAccessor& e) {
    found = IsGraphNavNode(map, e.From().ID());
    return !found;
  });
  return found;
}

Status SpotGraphNavAdapter::ClearMap(const Context& ctx) {
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return Fail("no dynamic map attached");
  }
  auto cleared = dm->Map()->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    const graph::MapReadAccessor r = m.Read();
    std::size_t count = 0;
    // Deletes the nodes of the sequence that the rule picks, chosen before
    // any is deleted.
    const auto deleteWhere = [&](const graph::NodeIter& nodes, bool (*rule)(const graph::MapReadAccessor&,
                                                                           std::string_view)) {
      std::vector<std::string> doomed;
      nodes.Run([&](const graph::NodeAccessor& n) {
        if (rule(r, n.ID())) {
          doomed.push_back(n.ID());
        }
        return true;
      });
      for (const auto& id : doomed) {
        // A failed deletion is logged and left out of the count, and the rest go on.
        if (auto deleted = m.DeleteNode(id); !deleted) {
          Log.error("error deleting node", {{"id", id}, {"error", deleted.error()}});
        } else {
          ++count;
        }
      }
    };
    // Tiles before the tilers they hang from, while the link still exists.
    for (const char* type : {"voxels.v1", "voxels.external.v1", "voxels.tiler.v1"}) {
      deleteWhere(m.Nodes().IncludeTypes({type}), &IsAdapterNode);
    }
    // Frames are recognised by their edges to GraphNav nodes, which are doomed in this same pass;
    // choosing first lets both be found.
    deleteWhere(m.Nodes(), &IsGraphNavNode);
    Log.info("Nodes cleared from map", {{"nodesDeleted", count}});
    return Ok();
  });
  anchorPoses_.clear();
  snapshotsSaved_.clear();
  return cleared;
}

void RegisterSpotAdapter() {
  // A static local is initialised once even with several threads calling, so repeated calls
  // register the type a single time.
  static const bool registered = [] {
    adapters::RegisterAdapter(std::string(kAdapterType), SpotGraphNavAdapter::New);
    return true;
  }();
  (void)registered;
}

}  // namespace tarvo::maps::spot
