// The "gstreamer" component: configured gst-launch-1.0 pipelines as RTP
// telemetry topics that run only while watched, and configured services that
// pipe an RTP topic into a pipeline on request (for example to record it).
//
// Each channel of each pipeline is the topic "<pipeline>/<channel>". The
// first subscription of any channel of a pipeline starts its runner; the
// departure of the last subscriber of all its channels stops it. Sources
// that differ only in their query count as separate subscribers.
//
// An older-generation component: the manager drives it through its adaptor
// (SetConfig, Start, Stop).
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "corelib-shared/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/int/gstreamer/channel/channel.h"
#include "internal/components/int/gstreamer/gst_launch.h"
#include "internal/components/int/gstreamer/udp-piper/piper.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "internal/shared/integration/service_call.h"

namespace tarvo::kinds::gstreamer {

inline constexpr const char* kKind = "gstreamer";
inline constexpr const char* kDefaultExecutable = "gst-launch-1.0";

// One configured pipeline and its current run.
struct pipelineDef {
  std::string name;
  logging::Logger log;
  std::string command;
  channel::Channels channels;
  std::optional<Context> pipeCtx;
  CancelFunc pipeCancel;
  std::shared_ptr<Pipeline> pipe;
  std::string executable = kDefaultExecutable;
  executor::EnvVariables envVariables;
  std::int64_t maxRetries = -1;
  std::chrono::nanoseconds maxRetryBackoff = std::chrono::seconds(5);
  std::optional<Task> handler;  // runs the runner's Start
};

// One configured service: its default request values.
struct service {
  std::map<std::string, nlohmann::json> params;
};

// The request merged over a service's defaults. Fails with "topic must be a
// string", "duration must be a string", "failed to parse duration: ...",
// "pipeline must be a string", "pipeline cannot be empty", "topic is
// required" or "pipeline is required".
Result<udp_piper::Params> toUDPPipeParams(const service& svc, const nlohmann::json& request);

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultInstrumented {
 public:
  C();
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultSourcer::Root(); }

  // The configured pipelines' names and the services' names (for tests).
  std::vector<std::string> PipelineNames();
  std::vector<std::string> ServiceNames();
  // What service callers' pipelines may name beyond the default.
  std::set<std::string> AllowedPipelineElements() {
    const core::MutexLock lock(allowedElementsMu_);
    return allowedPipelineElements_;
  }
  // The pipeline's settings as read, or null (for tests).
  const pipelineDef* Pipe(const std::string& name);
  // How long a service call waits for the first packet when it has a
  // duration (30 s); tests shorten it before Start.
  void SetAwaitFirstRTPTimeout(std::chrono::nanoseconds d) { awaitFirstRTPTimeout_ = d; }

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // Reports started itself, before the sources and services are defined.
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  // The services of the settings' "services" (null when absent).
  void configureServices(const nlohmann::json& services);
  void bootstrapConfiguredServices();
  void cbConfiguredService(const integration::ServiceCall& call, const service& svc);
  void advertise();
  Status handleFirstSubscription(const std::string& topic);
  Result<bool> handleLastSubscription(const std::string& topic);
  void stopPipe(pipelineDef& def);

  Context ctx_;
  std::chrono::nanoseconds awaitFirstRTPTimeout_ = std::chrono::seconds(30);

  core::SharedMutex pipesLock_;  // guards pipes_ and every start and stop of a pipeline
  std::map<std::string, std::unique_ptr<pipelineDef>> pipes_ TARVO_GUARDED_BY(pipesLock_);

  std::map<std::string, service> udpPipeServices_;
  std::shared_ptr<udp_piper::UDPPiper> udpPiper_;

  // "allowedPipelineElements": element names (or URI schemes with "://")
  // that pipelines given by service callers may use beyond the default.
  core::Mutex allowedElementsMu_;
  std::set<std::string> allowedPipelineElements_ TARVO_GUARDED_BY(allowedElementsMu_);
};

}  // namespace tarvo::kinds::gstreamer
