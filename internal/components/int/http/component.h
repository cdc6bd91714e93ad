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

namespace tarvo::kinds::http {

inline constexpr const char* kKind = "http";

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultControllable {
 public:
  C();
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
  void makeRequest(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                   const types::CallableResponseQueue& responses);
  void stopPollers();

  core::Mutex mu_;
  std::map<std::string, Source> sources_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<core::PeriodicTask>> pollers_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::kinds::http
