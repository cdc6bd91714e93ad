// The "teltonika-rest" component: one router over its HTTPS REST API, with
// the stored "router" login (the factory login while none is stored), and
// three topics that cost no router traffic until subscribed: "mobile" (one
// cellular modem, one poller shared by its subscribers), "wan" and "gps"
// (polled in each active subscription's task).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/teltonika/mobile.h"
#include "internal/teltonika/rest/client.h"
#include "internal/teltonika/settings.h"
#include "internal/config/helpers/credentials.h"
#include "internal/shared/embedded-types/advertising_sourcer.h"
#include "internal/shared/integration/advertising_face.h"

namespace tarvo::kinds::teltonika_rest {

inline constexpr char kKind[] = "teltonika-rest";

class C final : public types::Component, public embedded_types::DefaultAdvertisingSourcer {
 public:
  C() = default;
  ~C() override = default;
  C(const C&) = delete;
  C& operator=(const C&) = delete;

  // Reads the settings and the login, advertises the topics and runs the
  // authentication task until ctx ends; returns the cause of the end: ctx's
  // error, or the recoverable error of a lost login. A settings error fails
  // it for good, a store that cannot be read recoverably.
  Status Run(const Context& ctx) override;

  const teltonika::Config& config() const { return cfg_; }
  std::chrono::nanoseconds pollInterval() const { return pollInterval_; }
  const logging::Logger& log() const { return log_; }
  teltonika::statusReader* client() const { return client_.get(); }

 private:
  Status parseConfig(const Context& ctx);
  Result<std::shared_ptr<teltonika::credentialsProvider>> readRouterCredentials(const Context& ctx);
  void bootstrapTelemetry(const Context& ctx);
  // Ends the run with cause (the first cause stays).
  void stopWith(Error cause);

  logging::Logger log_ = logging::Nop();
  CancelFunc cancel_;
  core::Mutex causeMu_;
  std::optional<Error> cause_ TARVO_GUARDED_BY(causeMu_);
  teltonika::Config cfg_;
  std::chrono::nanoseconds pollInterval_ = teltonika::kDefaultPollInterval;
  std::shared_ptr<teltonika::mobileHub> mobile_;
  std::shared_ptr<teltonika::statusReader> client_;
  std::shared_ptr<teltonika::restClient> restClient_;
  // The three topics; made by the run, with the robot its context names.
  std::optional<integration::AdvertisingFace> face_;
};

}  // namespace tarvo::kinds::teltonika_rest
