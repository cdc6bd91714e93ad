// A stand-in for the room server and client of the live view in tests: it
// records every join (URL and token), refuses joins when told to, publishes
// the tracks a test names into every joined room and feeds each with real
// VP8 RTP from a GStreamer pipeline (videotestsrc ! vp8enc ! rtpvp8pay)
// read back over loopback UDP, and disconnects rooms from the server's side
// on request.
//
//   auto rooms = std::make_shared<RoomDouble>();
//   ... the agent joins through rooms (as its livekit::RoomClient) ...
//   rooms->PublishTrack("front", 30);   // 30 frames, then the track idles
//   rooms->DisconnectAll();             // the rooms' disconnect callbacks
//
// Thread-safe. A room's tracks end (their reads fail with
// rtp::ErrEndOfStream) when it disconnects either way; destroying the double
// ends every room and stops every pipeline.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/livekit/room.h"

namespace tarvo::testing {

class RoomDouble final : public livekit::RoomClient {
 public:
  struct Join {
    std::string url;
    std::string token;
  };

  RoomDouble() = default;
  ~RoomDouble() override;
  RoomDouble(const RoomDouble&) = delete;
  RoomDouble& operator=(const RoomDouble&) = delete;

  Result<std::shared_ptr<livekit::Room>> Connect(const Context& ctx, const std::string& url, const std::string& token,
                                                 livekit::RoomCallbacks callbacks) override;

  // Later joins fail with this text; an empty one accepts them again.
  void RefuseJoins(std::string error);
  // Every join asked for, refused ones too, in order.
  std::vector<Join> Joins() const;
  // Rooms joined and not disconnected.
  std::size_t ActiveRooms() const;
  // Tracks published and not ended, and their pipelines still running.
  std::size_t OpenTracks() const;
  std::size_t RunningPipelines() const;

  // Publishes a track named name into every joined room, fed by a pipeline
  // of `frames` frames; the number of rooms it went to. Fails when the
  // pipeline cannot start.
  Result<std::size_t> PublishTrack(const std::string& name, int frames);
  // The same with a track that hands out the given RTP packets as fast as
  // they are read, then ends (for benchmarks).
  Result<std::size_t> PublishRecordedTrack(const std::string& name, const std::vector<std::string>& packets);
  // Tells every joined room of an event.
  std::size_t Emit(livekit::RoomEvent event, const std::string& detail);
  // Ends every joined room from the server's side; how many.
  std::size_t DisconnectAll();

  class RoomImpl;
  class Track;

 private:
  std::vector<std::shared_ptr<RoomImpl>> Joined() const;
  Result<std::size_t> Publish(const std::string& name, const std::function<Result<std::shared_ptr<Track>>()>& make);

  mutable core::Mutex mu_;
  std::string refusal_ TARVO_GUARDED_BY(mu_);
  std::vector<Join> joins_ TARVO_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<RoomImpl>> rooms_ TARVO_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<Track>> tracks_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::testing
