// The "dji" component: one dock and its aircraft, reached over the dock's
// MQTT broker, as one component of the agent. Start reads the settings
// sections and the device credentials "mqtt", "rtmp", "media-dock" and
// "media-agent", builds the broker socket, the object-store client, the
// firmware store's registry client, the raw pass-through, the message router,
// the organisation binding and every DJI manager, and runs each manager on a
// task of the component's own until Stop. The managers reach the platform
// through the component's face (internal/dji/shared/component.h): their
// topics, services and control handlers all appear under the one instance
// name ("name" in the settings, else "dji").
//
// An older-generation component: the manager drives it through its adaptor
// (SetConfig, Start, Stop). A start whose build fails part-way takes down
// everything it had built before it returns the failure, so a later start
// never meets a broker connection of an earlier one.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/int/dji/subscriber_callbacks.h"
#include "internal/dji/functions/areas/areas.h"
#include "internal/dji/functions/cameras/manager.h"
#include "internal/dji/functions/drc/drc.h"
#include "internal/dji/functions/flight/flight.h"
#include "internal/dji/functions/logs/logs.h"
#include "internal/dji/functions/maintenance/maintenance.h"
#include "internal/dji/functions/media/media.h"
#include "internal/dji/functions/org/org.h"
#include "internal/dji/functions/simulation/simulation.h"
#include "internal/dji/functions/system/manager.h"
#include "internal/dji/functions/weather/weather.h"
#include "internal/dji/mqtt/socket.h"
#include "internal/dji/object-storage/objectstorage.h"
#include "internal/dji/shared/component.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::kinds::dji {

// The DJI layer lives in tarvo::dji, which this namespace's name hides.
namespace layer = ::tarvo::dji;

inline constexpr const char* kKind = "dji";

// The settings one start has applied, and what it has built from them.
struct Run;

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultInstrumented,
                public embedded_types::DefaultControllable {
 public:
  // The robot's project and callsign, fixed for the component's life.
  C(std::string project, std::string callsign);
  ~C() override;

  std::string Root() override { return DefaultSourcer::Root(); }

  // Refused unless started ("component not started: dji"), for a source
  // without a topic ("no topic found in source: <source>") and for a topic
  // without a definition ("no topic defined for source: <source>").
  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  // What the managers hold of the component.
  std::shared_ptr<layer::shared::Component> Face() const;

  // The managers of the current run, null while not started (for tests).
  std::shared_ptr<layer::system::Manager> SystemManager();
  std::shared_ptr<layer::cameras::Manager> CamerasManager();
  std::shared_ptr<layer::maintenance::Manager> MaintenanceManager();
  std::shared_ptr<layer::weather::Manager> WeatherManager();
  std::shared_ptr<layer::simulation::Manager> SimulationManager();
  std::shared_ptr<layer::areas::Manager> AreasManager();

  // For tests: a check run once a start has built everything, before any
  // task starts; its failure fails the start as a failing last step would.
  void SetBuiltCheckForTest(std::function<Status()> check);

 private:
  class FaceImp;
  friend class FaceImp;

  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // Applies the settings; a failure leaves the state as it was.
  Status PrepareStart(const Context& ctx) override;
  void StartRefused() override;
  // Builds everything and starts the tasks; a failed build is taken down
  // again before the failure is answered.
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  Status applySettings(Run& run);
  Status build(Run& run);
  void startTasks(Run& run);
  // Cancels the run's context, joins its tasks and releases what it built.
  void teardown();
  // A platform call or control message of a manager runs only while the
  // component is started, on a context that the stop ends, and Stop waits
  // for it: what it uses is released only after it has returned. Nothing
  // while not started.
  std::optional<Context> admitCall();
  void callDone();
  // Waits until no admitted call is running.
  void waitForCalls();

  const std::string project_;
  const std::string callsign_;
  const std::shared_ptr<FaceImp> face_;
  SubscriberCallbacks subscriberCBs_;

  // The configuration of the last SetConfig; read by the next start.
  std::optional<types::v1::ComponentConfig> cfg_;
  std::function<Status()> builtCheck_;

  // The derived context of the current start, its settings and everything
  // built on them. Changed by Start and Stop only, which the lifecycle runs
  // one at a time; the getters for tests read it under runMu_.
  core::Mutex runMu_;
  std::shared_ptr<Run> run_ TARVO_GUARDED_BY(runMu_);
  // The run's context while calls are admitted, and the calls under way.
  std::optional<Context> callsCtx_ TARVO_GUARDED_BY(runMu_);
  int calls_ TARVO_GUARDED_BY(runMu_) = 0;
  std::condition_variable_any callsDone_;
};

}  // namespace tarvo::kinds::dji
