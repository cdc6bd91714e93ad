// The "mcap" component: replays one MCAP file as telemetry. Every channel's
// topic (one leading "/" removed) becomes a source of the component on the
// channel's first message, with a generic object schema; while a source has
// subscribers its messages are sent as fast as the file is read, in JSON:
// "json" channels as recorded, "ros1" and "protobuf" channels converted from
// their schema when the JSON form is first asked for.
//
// The replay runs on Run's own thread. Once a pass has registered the
// sources, the next pass starts only while some source has a subscriber: the
// replay waits on its context and on an inbox that each subscription posts
// into, so an instance nobody listens to reads nothing. A file that cannot
// be read stops the replay with one log line; the sources stay and the
// component runs on until its context ends.
#pragma once

#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "internal/components/int/mcap/payloads.h"
#include "internal/recording/replay.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::kinds::mcap {

class Mcap final : public types::Component, public embedded_types::DefaultSourcer {
 public:
  Mcap(recording::ReplaySettings settings, logging::Logger log)
      : settings_(std::move(settings)), log_(std::move(log)) {}

  Status Run(const Context& ctx) override;
  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;

  // The JSON Schema of a replayed topic.
  std::string Schema(const std::string& topic);

  // One pass over the open file (exposed for tests): the failure that stops
  // the replay (already logged), or success.
  Status ReadOnePass(const Context& ctx, int fd);

 private:
  // Waits until some source has a subscriber or ctx ends.
  void WaitForSubscriber(const Context& ctx);

  const recording::ReplaySettings settings_;
  const logging::Logger log_;
  // For the instance's life, across passes and runs.
  const std::shared_ptr<SchemaCaches> caches_ = std::make_shared<SchemaCaches>();
  std::shared_ptr<types::Suppression> suppression_ = types::NewSuppression();
  // A subscription arrived: at most one post waits.
  core::Channel<bool> subscribed_{1};
};

}  // namespace tarvo::kinds::mcap
