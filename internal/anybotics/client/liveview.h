// The robot's live view: over the API's LiveView stream the agent learns the
// robot's video sources, asks for all of them, and is told the room to watch
// them in (a server URL and an access token); it joins that room through its
// room client and republishes every subscribed track, one telemetry message
// per access unit, on the topic "livestream/" + the track's name.
//
//   LiveView live(channel, config);
//   live.StartLiveStream(run_ctx);   // returns once run_ctx has ended
//
// One connection at a time, reopened on a back-off of its own (100 ms
// doubling to 5 s, with jitter; back to 100 ms after a connection that ended
// without error), so a failing live view never holds up the robot's other
// streams. Threads: the caller's, which reads the stream; one short-lived
// task per room join (a joined room only waits, on its context, and costs no
// thread); one task per subscribed track while it delivers.
//
// The access token goes to the room client only: it is never logged, and is
// cut out of any error text the room client gives back.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/livekit/room.h"
#include "internal/shared/message-types/rtp/publisher.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace tarvo::anybotics {

inline constexpr char kLiveViewMethod[] = "/anymal_api_proto.LiveViewService/LiveView";

struct LiveViewConfig {
  // Sent as anymal_name.
  std::string robot_name;
  // Sends a track's access units (the component's telemetry send).
  rtp::SendTelemetryFunc send_telemetry;
  // Defines a topic with its schema text (the component's add-source-definition).
  std::function<void(const std::string& topic, const std::string& schema)> advertise_topic;
  // "/" + the component's instance name: the prefix of schema identifiers.
  std::function<std::string()> address_prefix;
  // Joins the rooms; livekit::DefaultRoomClient() when none is given.
  std::shared_ptr<livekit::RoomClient> room_client;
  logging::Logger log = logging::Nop();
};

// The schema text of a live topic: a draft-04 object document whose "$id" is
// prefix + "/" + topic, on lines with four-space indentation between a
// leading and a trailing newline.
std::string LiveTopicSchema(const std::string& prefix, const std::string& topic);

class LiveView {
 public:
  LiveView(std::shared_ptr<grpc::Channel> channel, LiveViewConfig config);
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  // Runs live view connections until ctx ends; always Ok. Every room and
  // track it started has ended when it returns.
  Status StartLiveStream(const Context& ctx);

 private:
  class Connection;
  Status Connect(const Context& ctx);

  std::shared_ptr<grpc::Channel> channel_;
  LiveViewConfig config_;
};

}  // namespace tarvo::anybotics
