// The room client the live view joins the robot's video rooms with: connect
// to a room with a server URL and an access token, get told of the room's
// events through callbacks, read the RTP packets of every subscribed track,
// disconnect.
//
//   auto room = client->Connect(ctx, url, token, callbacks);   // or an error
//   ... callbacks.on_track_subscribed(track, info) for each subscribed track ...
//   (*room)->Disconnect();
//
// The access token is a credential: a client hands it to the room server
// only, and neither logs it nor puts it into an error text.
//
// Callbacks run on the client's own threads and must not block for long; a
// client never calls them after Disconnect has returned. A track's reads end
// with rtp::ErrEndOfStream once the track ends, the room disconnects or
// Disconnect is called.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/message-types/rtp/publisher.h"

namespace tarvo::livekit {

// What a room tells of a subscribed track.
struct TrackInfo {
  // The publication's name (the robot's camera).
  std::string name;
  std::string id;
  bool muted = false;
  bool subscribed = false;
  bool enabled = false;
};

// The events a room only reports.
enum class RoomEvent {
  kParticipantConnected,
  kParticipantDisconnected,
  kReconnecting,
  kReconnected,
  kTrackMuted,
  kTrackUnmuted,
  kTrackPublished,
  kTrackUnpublished,
  kTrackUnsubscribed,
  kTrackSubscriptionFailed,
  kConnectionQualityChanged,
};

struct RoomCallbacks {
  // The room has ended the connection (the server closed it, or it was lost
  // for good).
  std::function<void()> on_disconnected;
  // A remote track is subscribed: its RTP packets, one per read.
  std::function<void(std::shared_ptr<rtp::TrackRemote> track, const TrackInfo& info)> on_track_subscribed;
  // Any other event; detail names the participant or track concerned.
  std::function<void(RoomEvent event, const std::string& detail)> on_event;
};

class Room {
 public:
  virtual ~Room() = default;
  // Leaves the room; its tracks end. Safe to call more than once.
  virtual void Disconnect() = 0;
};

class RoomClient {
 public:
  virtual ~RoomClient() = default;
  // Joins the room that url serves with token; gives up when ctx ends.
  virtual Result<std::shared_ptr<Room>> Connect(const Context& ctx, const std::string& url, const std::string& token,
                                                RoomCallbacks callbacks) = 0;
};

// The room client of a build that has none: every join fails with
// "no livekit room client available".
std::shared_ptr<RoomClient> UnavailableRoomClient();

// The room client of a component that was given none: the one installed by
// a ScopedDefaultRoomClient, else UnavailableRoomClient().
std::shared_ptr<RoomClient> DefaultRoomClient();

// Makes client the default room client for as long as it lives; the one
// before comes back then. For tests that run the agent's own kind table.
class ScopedDefaultRoomClient {
 public:
  explicit ScopedDefaultRoomClient(std::shared_ptr<RoomClient> client);
  ~ScopedDefaultRoomClient();
  ScopedDefaultRoomClient(const ScopedDefaultRoomClient&) = delete;
  ScopedDefaultRoomClient& operator=(const ScopedDefaultRoomClient&) = delete;

 private:
  std::shared_ptr<RoomClient> before_;
};

}  // namespace tarvo::livekit
