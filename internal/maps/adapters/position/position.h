// The "position" adapter: keeps exactly one "robot.position.v1" edge in its
// dynamic map, from the fixed-frame node to the robot-frame node, which the
// map component's "position/get" and the map's current-position services
// read.
//
// Settings: "fixedFrame" and "robotFrame", each a node id (a non-empty
// string) or an object {"default", "source", "value"}: the id to use until
// the first message, a telemetry topic in local form ("/component/topic")
// and a value expression (corelib/js/eval) that turns the topic's newest
// message into the id; without "value" a text payload is the id as it is and
// any other payload its JSON text.
//
// Reconciliation: after every write transaction of somebody else that added
// or deleted such an edge or added one of the two frame nodes, after every
// new frame id and after every "setFrames" call, the map holds that one edge
// when both ids are set and both nodes exist, and none otherwise. A
// reconciliation decides in a read transaction and writes only when an edge
// must go or come.
//
// Threads. All of it (evaluations, id changes, reconciliations) runs in
// order on the adapter's one worker, a core::Serial, so a reconciliation
// that read older ids never lands after one that read newer ones. The
// telemetry deliveries only keep the newest message of each source and hand
// over; the map's events are looked at on the task that pushes them (a served
// queue) and only a relevant transaction's end is handed over. Expressions
// run on the component's one interpreter (shared with the node id
// templates), each evaluation bounded to 250 ms. An adapter that receives
// nothing holds no thread; the worker is finished when the run ends.
//
// Service "dynamicMaps/<id>/<name>/position/setFrames": {"fixedFrame",
// "robotFrame"}, both optional; a member given (the empty string too) is
// the frame's new id. The answer, after the reconciliation, holds the ids in
// force.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/graph/accessors.h"
#include "corelib/graph/events.h"
#include "corelib/js/js.h"
#include "internal/maps/common/contracts.h"

namespace tarvo::maps::position {

inline constexpr std::string_view kType = "position";
inline constexpr std::string_view kRobotPositionEdge = "robot.position.v1";
inline constexpr std::chrono::milliseconds kEvaluationLimit{250};
inline constexpr std::string_view kDefaultValue = "(msg) => msg";

// One frame of the settings; empty members are absent.
struct FrameConfig {
  std::string def;
  std::string source;
  std::string value;
};

// The frame under the key: "\"<key>\" must be a string or an object", "empty
// \"<key>\" provided in settings", "\"<key>\" must provide a \"default\" or a
// \"source\"", "\"<key>\" provides a \"value\" expression but no \"source\" to
// apply it to".
Result<FrameConfig> ParseFrameConfig(const nlohmann::json& settings, std::string_view key);

// What a reconciliation does: the "robot.position.v1" edges that must go, in
// visiting order, and whether the one from `from` to `to` must be added.
struct EdgeWork {
  std::vector<std::string> stale;
  bool add = false;
};
EdgeWork ComputeEdgeWork(const graph::MapReadAccessor& map, const std::string& from, const std::string& to);

class PositionAdapter final : public Adapter, public std::enable_shared_from_this<PositionAdapter> {
 public:
  PositionAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log,
                  FrameConfig fixed, FrameConfig robot);
  ~PositionAdapter() override;
  PositionAdapter(const PositionAdapter&) = delete;
  PositionAdapter& operator=(const PositionAdapter&) = delete;

  void Attach(std::weak_ptr<DynamicMap> map) override;
  std::string ID() const override { return name_; }
  // Registers "setFrames", subscribes the frame sources, watches the map's
  // events and reconciles once; all of it ends with ctx.
  void Run(const Context& ctx) override;
  std::string Type() const override { return std::string(kType); }

  // The ids in force: (fixed, robot).
  std::pair<std::string, std::string> CurrentFrames() const;

 private:
  struct Source;
  struct RunState;

  void advertiseServices();
  void startFrameSource(const std::shared_ptr<RunState>& run, std::size_t index);
  // On the delivering task: keeps the newest payload and hands over.
  void onFrameMessage(const std::shared_ptr<RunState>& run, std::size_t index,
                      const types::TelemetryMessagePtr& message);
  // On the worker.
  void evaluateSource(const std::shared_ptr<RunState>& run, std::size_t index);
  bool setFrames(const std::optional<std::string>& fixed, const std::optional<std::string>& robot);
  void reconcileEdge(const Context& ctx);
  // On the task that pushes the event.
  void onMapEvent(const std::shared_ptr<RunState>& run, const graph::mapEvent& event);
  void cbSetFrames(const Context& ctx, const types::CallableRequest& req,
                   const types::CallableResponseQueue& responses);
  std::shared_ptr<js::JSHelper> interpreter();
  std::shared_ptr<RunState> currentRun();
  void stopRun();

  const std::string name_;
  const std::shared_ptr<const ComponentDependencies> deps_;
  const logging::Logger log_;
  const FrameConfig fixed_;
  const FrameConfig robot_;
  std::weak_ptr<DynamicMap> map_;

  mutable core::Mutex frameLock_;
  std::string fromNodeID_ TARVO_GUARDED_BY(frameLock_);
  std::string toNodeID_ TARVO_GUARDED_BY(frameLock_);

  core::Mutex runLock_;
  std::shared_ptr<RunState> run_ TARVO_GUARDED_BY(runLock_);
  // Without the component's interpreter (a map of another kind), the
  // adapter's own, shared by its sources.
  std::shared_ptr<js::JSHelper> ownInterpreter_ TARVO_GUARDED_BY(runLock_);
  core::DoneWatchers watchers_;
};

Result<std::shared_ptr<Adapter>> NewAdapter(const std::string& name, std::shared_ptr<const ComponentDependencies> deps,
                                            const nlohmann::json& settings, logging::Logger log);

// Files "position" in the adapter registry; safe to call more than once.
void RegisterPositionAdapter();

}  // namespace tarvo::maps::position
