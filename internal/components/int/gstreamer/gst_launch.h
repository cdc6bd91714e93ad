// The runner of one configured pipeline (gstLaunchPipeline): a loopback UDP
// socket for the pipeline's RTP output, the pipeline's command filled with
// that socket's port, the gst-launch-1.0 process started and started again
// with an exponential back-off when it fails, the RTP packets sorted by SSRC
// into the pipeline's channels and published as telemetry on each channel's
// topic, and each channel's bit rate and frame rate measured once a second.
//
//   auto runner = NewGstLaunchPipeline(config);
//   runner->Start(ctx, send);   // until ctx ends or the process manager gives up
//
// The same file parses a pipeline's channel settings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/components/int/gstreamer/channel/channel.h"
#include "internal/components/int/gstreamer/executor/executor.h"
#include "internal/components/int/gstreamer/templater/templater.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/message-types/rtp/publisher.h"

namespace tarvo::kinds::gstreamer {

// How a run reaches the component: its telemetry send operation.
using SendFunc = rtp::SendTelemetryFunc;
using InstrumentationFunc = std::function<std::shared_ptr<instrumentation::Instrumentation>()>;

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Runs until ctx ends or the run ends by itself; fails only when the UDP
  // reader or the command cannot be set up.
  virtual Status Start(const Context& ctx, SendFunc send) = 0;
};

struct PipelineConfig {
  std::string pipelineName;
  std::shared_ptr<templater::PipelineTemplater> templater;
  std::map<std::uint32_t, channel::ChannelPtr> ssrcMap;
  channel::Channels channels;
  logging::Logger log;
  executor::EnvVariables envVariables;
  std::int64_t maxRetries = -1;  // -1: no limit
  std::chrono::nanoseconds maxRetryBackoff = std::chrono::seconds(5);
  InstrumentationFunc instrumentation;
  // The instrumentation prefix's kind and instance name; the registry's
  // ComponentName of the run's context when empty.
  std::string kind;
  std::string instance;
};

std::shared_ptr<Pipeline> NewGstLaunchPipeline(PipelineConfig config);

// The delay before the k-th start after a reset (k = 0, 1, ...): 100 ms x
// 2^k, capped at max; a max of zero or less counts as 10 s.
std::chrono::nanoseconds BackoffDelay(std::uint32_t k, std::chrono::nanoseconds max);

// The channels of a pipeline's "channels" setting. Fails with "failed to get
// media type: encoding is not supported" or a key's "invalid <key> value;
// must be a ..." message.
Result<channel::Channels> ParseChannelConfig(const nlohmann::json& channels);

}  // namespace tarvo::kinds::gstreamer
