// The flight manager's one implementation, shared by its source files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/weak.h"
#include "internal/dji/functions/flight/flight.h"
#include "internal/dji/shared/while_alive.h"
#include "internal/shared/integration/face.h"

namespace tarvo::dji::flight {

// How long an operation waits for the dock's next report.
inline constexpr std::chrono::seconds kProgressLimit{300};
// The limit of a stop, cancel or restore request sent after the call ended.
inline constexpr std::chrono::seconds kStopLimit{30};

class managerImp final : public Manager {
 public:
  managerImp(const Config& cfg, std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
             std::shared_ptr<dock::Client> dji, std::shared_ptr<system::Manager> sys,
             std::shared_ptr<simulation::Manager> simulator, std::shared_ptr<areas::Manager> areas);
  // A call or a dock report under way ends before the manager goes.
  ~managerImp() override { weak_.Invalidate(); }
  managerImp(const managerImp&) = delete;
  managerImp& operator=(const managerImp&) = delete;

  Status FlyToDo(const Context& ctx, const FlyToParams& params, const integration::ProgressQueue& progress) override;
  bool IsFlying() override;
  std::shared_ptr<properties::Properties> Properties() override { return properties_; }
  Status ReturnToHome(const Context& ctx, const integration::ProgressQueue& progress) override;
  std::shared_ptr<flight::Settings> Settings() override { return settings_; }
  Status Start(const Context& ctx) override;
  Status TakeOffDo(const Context& ctx, const TakeOffParams& params, const integration::ProgressQueue& progress) override;

 private:
  void startServices(const Context& ctx);
  void startTelemetry(const Context& ctx);
  void advertiseTakeOffProgressTelemetry(const Context& ctx);
  void advertiseFlyToProgressTelemetry(const Context& ctx);
  void advertiseFlyToDeprecatedServices(const Context& ctx);
  // The "fly to" service; under a deprecated name (not empty) each call
  // first warns of it.
  integration::ServiceCallback FlyToService(std::string deprecated_name);
  // A service call on the manager while it lives.
  template <class Handler>
  integration::ServiceCallback service(const char* desc, Handler handler) {
    return integration::OperationService(log_, desc, shared::WhileAlive(weak_.GetWeak(), std::move(handler)));
  }
  void onTakeOffProgress(const dock::TakeOffProgressEvent& e);
  void onFlyToProgress(const dock::FlyToPointProgressEvent& e);

  // Asks the dock to stop its to-point task (a take-off or a fly-to) once the
  // call that runs it was cancelled, on a context of its own, and logs the
  // outcome with the task's two texts.
  void stopToPointTask(const logging::Logger& log, std::string_view failed, std::string_view stopped);
  Result<std::string> buildTakeOffPayload(const logging::Logger& log, TakeOffParams params,
                                          const std::string& flightId);
  Status storeAreasIfProvided(const Context& ctx, const logging::Logger& log, const TakeOffParams& params,
                              const std::string& flightId);
  // Lowers the fly-to height preset for a straight vertical flight; the
  // restore step (which also frees the vertical mode) is set whenever the
  // mode was taken.
  Status enterVerticalMode(const logging::Logger& log, const Context& ctx, const FlyToParams& params,
                           double elevation, std::function<void()>& restore);

  std::shared_ptr<properties::Properties> properties_;
  std::shared_ptr<flight::Settings> settings_;
  const logging::Logger log_;
  const Config cfg_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<dock::Client> dji_;
  const std::shared_ptr<router::Router> router_;
  const std::shared_ptr<system::Manager> system_;
  const std::shared_ptr<simulation::Manager> simulator_;
  const std::shared_ptr<areas::Manager> areas_;
  // Held by one vertical fly-to from lowering the preset to restoring it.
  Channel<int> verticalMode_{1};
  core::WeakFactory<managerImp> weak_{this};  // last: invalidated first
};

}  // namespace tarvo::dji::flight
