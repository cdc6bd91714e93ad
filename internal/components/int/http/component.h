// The "http" component: configured HTTP requests ("sources") polled into
// topics while somebody subscribes, one HTTP request per control message, and
// the service "makeRequest".
//
// An older-generation component: the manager drives it through its adaptor
// (SetConfig, Start, Stop). No source holds a thread: each has a ticker on
// the scheduler, in its own phase, and a tick with a subscriber runs the
// request on a task started for that pass. A tick that falls during a pass is
// kept (one at most), so that a long request is followed at once by the next.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "corelib-shared/types/component.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "internal/components/int/http/call.h"
#include "internal/components/int/http/settings.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/integration/sourcer_face.h"

namespace tarvo::kinds::http {

inline constexpr const char* kKind = "http";

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultControllable {
 public:
  // The project and callsign are the robot's (types::Tenant); a component
  // made without them (the tests') has them empty.
  explicit C(std::string project = {}, std::string callsign = {});
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultSourcer::Root(); }

  // The sources read so far (for tests).
  std::map<std::string, Source> Sources();

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  // One poll of the source: the request, then the answer published.
  void poll(const Source& source);
  std::string uri(const std::string& name);
  embedded_types::ControllableResult handleControl(const std::shared_ptr<types::ControlMessage>& message);
  void makeRequest(const integration::ServiceCall& call);
  void stopPollers();

  integration::SourcerFace face_;
  // The owner of the sources' topics on the face (the services' is the
  // component): the topics go at the stop, "makeRequest" stays.
  const int topics_ = 0;
  core::Mutex mu_;
  std::map<std::string, Source> sources_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<core::PeriodicTask>> pollers_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::kinds::http
