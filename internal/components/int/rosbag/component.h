// The "rosbag" component: replays one ROS 1 bag file as live telemetry.
// Every recorded topic (one leading "/" removed) is advertised on the first
// message of it, with a generic object schema; each subscription activation
// receives the messages as JSON, made by a transcoder built from the
// connection's own message definition, so no ROS installation is needed.
//
// The replay runs on Run's own thread: a pass reads the bag in log-time
// order and waits on the agent clock (through the run's context) until each
// message is due, measured from the pass's first message; then the next
// pass begins. A pass that delivered nothing is followed by a pause of
// kEmptyPassPause, so an empty bag or one nobody listens to does not spin.
// A file that cannot be read stops the replay with one log line; the topics
// stay advertised and the component runs on until its context ends.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "internal/recording/ros1_json.h"
#include "internal/recording/replay.h"
#include "internal/shared/embedded-types/advertising_sourcer.h"

namespace tarvo::kinds::rosbag {

inline constexpr std::chrono::seconds kEmptyPassPause{1};

// Where the messages of one advertised topic go: the latest live
// subscription activation.
class TopicSink {
 public:
  // Records an activation; one whose context has ended is ignored.
  void SetEmit(const Context& ctx, types::TelemetryEmitCallback emit);
  // The emit callback of the latest activation while it is live.
  types::TelemetryEmitCallback Current();
  // Hands the message to the current callback, if any, outside the lock;
  // true when there was one.
  bool Deliver(types::TelemetryMessagePtr message);

 private:
  core::Mutex mu_;
  types::TelemetryEmitCallback emit_ TARVO_GUARDED_BY(mu_);
  Context ctx_ TARVO_GUARDED_BY(mu_);
};

class Rosbag final : public types::Component, public embedded_types::DefaultAdvertisingSourcer {
 public:
  Rosbag(recording::ReplaySettings settings, logging::Logger log)
      : settings_(std::move(settings)), log_(std::move(log)) {}

  Status Run(const Context& ctx) override;

  // The JSON Schema of a replayed topic.
  std::string Schema(const std::string& topic);

  // One pass over the open bag (exposed for tests): how many messages were
  // delivered, or the failure that stops the replay (already logged).
  Result<int> ReadOnePass(const Context& ctx, int fd);

  // The sink of an advertised topic, or null (for tests, from any thread).
  std::shared_ptr<TopicSink> SinkOf(const std::string& topic);

 private:
  std::shared_ptr<TopicSink> EnsureAdvertised(const Context& ctx, const std::string& topic);

  const recording::ReplaySettings settings_;
  const logging::Logger log_;
  std::shared_ptr<types::Suppression> suppression_ = types::NewSuppression();
  // Touched by the replay alone, which runs on Run's thread.
  std::map<std::string, std::shared_ptr<const recording::Ros1Transcoder>> transcoders_;
  // Written by the replay alone; the lock serves SinkOf.
  core::Mutex sinks_mu_;
  std::map<std::string, std::shared_ptr<TopicSink>> sinks_ TARVO_GUARDED_BY(sinks_mu_);
};

}  // namespace tarvo::kinds::rosbag
