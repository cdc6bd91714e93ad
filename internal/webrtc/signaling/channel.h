// Channel: the agent's end of the platform's camera signalling service for
// one stream id.
//
//   auto sig = NewChannel(ctx, log, address, "/project/callsign/videotest");
//   sig->Subscribe("offer", [](const Message& m) { ... });
//   if (auto status = sig->Connect(); !status) { ... }
//   sig->SendAnswer(answer);
//   sig->Close();
//
// Connect keeps the connect stream open until Close, reopening it after every
// failure with a jittered back-off (100 ms doubling up to 10 s, reset by every
// message received). Each subscription has one ordered queue and one delivery
// task: the receive loop only queues, so a handler that blocks holds up its
// own subscription and nothing else. Close ends the loop and the delivery
// tasks and joins them (a handler that is running is let finish).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/backoff.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/url/url.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/webrtc/session_description.h"
#include "protoshelf/kestrel/v1/kestrel.pb.h"

namespace tarvo::signaling {

using Message = ::kestrel::v1::Message;
using Handler = std::function<void(const Message&)>;
using Queue = core::Channel<Message>;

class Channel : public embedded_types::DefaultPlatformer {
 public:
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Subscriptions are all made before Connect. Never fails.
  std::shared_ptr<Queue> Subscribe(const std::string& kind, Handler handler);
  // Dials and starts the receive loop; fails only when the connection cannot
  // be made.
  Status Connect();
  // Sends the answer with the answer call (no deadline); the call's failure
  // is returned, nothing is retried.
  Status SendAnswer(const webrtc::SessionDescription& answer);
  // Ends the receive loop and the delivery tasks. Safe to call more than once
  // and before Connect.
  void Close();

  const std::string& VideoID() const { return video_id_; }

  struct Impl;

 private:
  friend std::shared_ptr<Channel> NewChannel(const Context&, logging::Logger, std::optional<url::URL>, std::string);
  Channel(logging::Logger log, std::string video_id);

  // The connect stream, opened again after a back-off whenever it ends,
  // until loop ends.
  void ReceiveLoop(const Context& loop, Impl& impl);
  // One connect stream, from its opening to its end; every message resets
  // backoff.
  void Receive(const Context& loop, Impl& impl,
               const ::kestrel::v1::CameraConnectRequest& request, core::Backoff& backoff);
  void Dispatch(const Message& message);

  std::string video_id_;
  std::string client_id_;
  logging::Logger log_;
  std::map<std::string, std::vector<std::shared_ptr<Queue>>> listeners_;
  core::Mutex mu_;
  std::unique_ptr<Impl> impl_ TARVO_GUARDED_BY(mu_);
  bool closed_ TARVO_GUARDED_BY(mu_) = false;
  core::TaskGroup deliveries_;  // started by Subscribe, ended by Close
  std::unique_ptr<core::TaskGroup> loop_ TARVO_GUARDED_BY(mu_);
};

// A channel for the stream id, dialling the address (the platform's gRPC
// address when none is given). ctx must carry the dependency registry.
std::shared_ptr<Channel> NewChannel(const Context& ctx, logging::Logger log, std::optional<url::URL> address,
                                    std::string video_id);

}  // namespace tarvo::signaling
