// The "starlink" component: one dish on the robot's network, through its
// local gRPC API (dish/dish.h).
//
// Its topics "status", "history" and "location" are advertised to the
// subscription manager and cost nothing while nobody subscribes: each active
// subscription polls the dish in the subscription manager's task for it.
// Its services "reboot", "stow", "unstow", "deviceInfo" and "getDiagnostics"
// run one dish request each, on the service part's task for the call. An
// idle component holds no thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/starlink/dish/dish.h"
#include "internal/shared/embedded-types/advertising_sourcer.h"
#include "internal/shared/integration/advertising_face.h"
#include "internal/shared/integration/service_call.h"

namespace tarvo::kinds::starlink {

inline constexpr char kKind[] = "starlink";
// The answer to every call once the run has ended.
extern const ErrorKind errStopped;  // "starlink: component is not started"

class C final : public types::Component, public embedded_types::DefaultAdvertisingSourcer {
 public:
  C() = default;
  ~C() override;
  C(const C&) = delete;
  C& operator=(const C&) = delete;

  // Dials the dish (a failure ends the run, recoverably), offers the topics
  // and services, and returns once ctx has ended, the connection closed.
  Status Run(const Context& ctx) override;

  std::string InstanceName() const;

 private:
  template <typename Record>
  using Fetch = std::function<Result<Record>(const Context&, dish::Client&)>;

  std::shared_ptr<dish::Client> dishClient() const;
  void setClient(std::shared_ptr<dish::Client> client);
  void bootstrapTelemetry(const Context& ctx);
  template <typename Record>
  void advertise(const Context& ctx, const integration::Topic& declared, Fetch<Record> fetch);
  template <typename Record>
  types::TelemetryMessagePtr produce(const Context& ctx, const std::string& topic, const Fetch<Record>& fetch);
  void addCallableDefinitions(const Context& ctx);
  void runAction(const integration::ServiceCall& call,
                 const std::function<tarvo::Status(dish::Client&, const Context&)>& action);
  template <typename Record>
  void runJSON(const integration::ServiceCall& call, const Fetch<Record>& fetch);

  logging::Logger log_ = logging::Nop();
  std::string address_;
  std::string instance_;
  std::shared_ptr<types::Suppression> suppress_;
  mutable core::Mutex clientLock_;
  std::shared_ptr<dish::Client> client_ TARVO_GUARDED_BY(clientLock_);
  // The topics and services under the instance name; made by the run, which
  // knows it, with the robot the run's context names.
  std::optional<integration::AdvertisingFace> face_;
};

}  // namespace tarvo::kinds::starlink
