/*
 * Plays the room server inside the test's process. Connect hands the caller a RoomImpl; Publish
 * makes a new Track for each joined room, adds it there and calls the room's subscribe callback.
 * The double keeps weak pointers to rooms and tracks, so it finds them while someone else keeps
 * them alive. Its own mu_ is taken before a room's or a track's, and callbacks run with none of
 * these locks held, so they may call back into the double.
 */
#include "testing/livekit/room_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "internal/shared/process/process.h"

namespace tarvo::testing {

// One published track: a loopback UDP socket that the track's pipeline
// sends RTP to, read one datagram per read, and an event that ends the reads.
class RoomDouble::Track final : public rtp::TrackRemote {
 public:
  // Close comes first because it still writes to closed_. A descriptor is -1 when it was not
  // opened, as in a recorded track or after a failed Start, and is then left alone.
  ~Track() override {
    Close();
    if (socket_ >= 0) {
      ::close(socket_);
    }
    if (closed_ >= 0) {
      ::close(closed_);
    }
  }

  // The address has port 0, so the system picks a free port, which getsockname reads back for the
  // pipeline. The socket is bound before the pipeline starts, so that early packets queue in it
  // until someone reads. When a step fails, the track's destructor closes what was opened.
  static Result<std::shared_ptr<Track>> Start(int frames) {
    auto track = std::make_shared<Track>();
    track->socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    track->closed_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (track->socket_ < 0 || track->closed_ < 0) {
      return Fail("room double: socket: {}", std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(track->socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(track->socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return Fail("room double: bind: {}", std::strerror(errno));
    }
    const int port = ntohs(address.sin_port);
    // The pipeline ends after its frames (30 of them make one second of video at this rate), but
    // the track stays open: further reads wait until Close.
    auto pipeline = process::Process::Start({.Argv = {"gst-launch-1.0", "-q", "videotestsrc",
                                                      "num-buffers=" + std::to_string(frames), "!",
                                                      "video/x-raw,width=160,height=120,framerate=30/1", "!",
                                                      "vp8enc", "deadline=1", "!", "rtpvp8pay", "mtu=400", "!",
                                                      "udpsink", "host=127.0.0.1", "port=" + std::to_string(port)}});
    if (!pipeline) {
      return Fail(pipeline.error(), "room double: gst-launch-1.0");
    }
    const core::MutexLock lock(track->mu_);
    track->pipeline_ = std::move(*pipeline);
    return track;
  }

  // A track that replays packets, then ends.
  static std::shared_ptr<Track> Recorded(std::vector<std::string> packets) {
    auto track = std::make_shared<Track>();
    track->recorded_ = true;
    const core::MutexLock lock(track->mu_);
    track->packets_ = std::move(packets);
    return track;
  }

  // Hands out one packet per call. A packet longer than the buffer is cut and its rest is lost,
  // for recorded packets as for datagrams.
  Result<rtp::TrackRead> Read(std::span<char> buffer) override {
    if (recorded_) {
      const core::MutexLock lock(mu_);
      // Reaching the end sets ended_, so a recorded track stops counting as open at the first read
      // past its last packet, even if nobody closes it.
      if (ended_ || next_ == packets_.size()) {
        ended_ = true;
        return Fail(rtp::ErrEndOfStream);
      }
      const std::string& packet = packets_[next_++];
      const std::size_t size = std::min(packet.size(), buffer.size());
      std::copy_n(packet.data(), size, buffer.data());
      return rtp::TrackRead{.bytes = size, .attributes = {}};
    }
    // The wait has no timeout; the event in the second slot is what wakes it on Close.
    pollfd fds[2] = {{.fd = socket_, .events = POLLIN, .revents = 0}, {.fd = closed_, .events = POLLIN, .revents = 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return Fail("room double: poll: {}", std::strerror(errno));
      }
      // Checked before the socket, so that a closed track ends even with datagrams still queued.
      // The event is not read back and stays set, which ends later and concurrent reads as well.
      if ((fds[1].revents & POLLIN) != 0) {
        return Fail(rtp::ErrEndOfStream);
      }
      // Poll may report a datagram that is gone by now, for instance taken by another reader.
      // MSG_DONTWAIT turns that into EAGAIN and a new poll, where a blocking recv would miss
      // Close.
      const ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (got < 0) {
        return Fail("room double: recv: {}", std::strerror(errno));
      }
      return rtp::TrackRead{.bytes = static_cast<std::size_t>(got), .attributes = {}};
    }
  }

  // Ends the reads and stops the pipeline.
  void Close() {
    const std::uint64_t one = 1;
    if (closed_ >= 0) {
      (void)::write(closed_, &one, sizeof one);
    }
    // Declared outside the block so that the process is let go after mu_ is released; Open() and
    // Running() need not wait for that. A second Close finds a null pointer here.
    std::unique_ptr<process::Process> pipeline;
    {
      const core::MutexLock lock(mu_);
      ended_ = true;
      pipeline = std::move(pipeline_);
    }
  }

  bool Open() const {
    const core::MutexLock lock(mu_);
    return !ended_;
  }
  // False for a recorded track, which has no pipeline, and after Close. A live track whose frames
  // have run out is open but no longer running.
  bool Running() const {
    const core::MutexLock lock(mu_);
    return pipeline_ != nullptr && !pipeline_->Exited();
  }

 private:
  int socket_ = -1;
  int closed_ = -1;
  bool recorded_ = false;
  mutable core::Mutex mu_;
  bool ended_ TARVO_GUARDED_BY(mu_) = false;
  std::vector<std::string> packets_ TARVO_GUARDED_BY(mu_);
  std::size_t next_ TARVO_GUARDED_BY(mu_) = 0;
  std::unique_ptr<process::Process> pipeline_ TARVO_GUARDED_BY(mu_);
};

// A joined room: its callbacks and the tracks published into it.
class RoomDouble::RoomImpl final : public livekit::Room {
 public:
  explicit RoomImpl(livekit::RoomCallbacks callbacks) : callbacks_(std::move(callbacks)) {}
  ~RoomImpl() override { Disconnect(); }

  void Disconnect() override { (void)End(); }

  // Ends the room: its tracks close. True for the call that ended it.
  bool End() {
    std::vector<std::shared_ptr<Track>> tracks;
    {
      // Flag and tracks change under one lock, so of several concurrent calls one gets true and
      // closes the tracks. The closing itself happens outside the lock.
      const core::MutexLock lock(mu_);
      if (!joined_) {
        return false;
      }
      joined_ = false;
      tracks = std::move(tracks_);
    }
    for (auto& track : tracks) {
      track->Close();
    }
    return true;
  }

  bool Joined() const {
    const core::MutexLock lock(mu_);
    return joined_;
  }

  // False when the room has ended.
  bool Add(std::shared_ptr<Track> track) {
    // Checked and added under the lock End takes: a track is either in the list End closes or
    // refused here, so none stays open in an ended room.
    const core::MutexLock lock(mu_);
    if (!joined_) {
      return false;
    }
    tracks_.push_back(std::move(track));
    return true;
  }

  const livekit::RoomCallbacks callbacks_;

 private:
  mutable core::Mutex mu_;
  bool joined_ TARVO_GUARDED_BY(mu_) = true;
  std::vector<std::shared_ptr<Track>> tracks_ TARVO_GUARDED_BY(mu_);
};

// A caller may keep its room longer than the double, so the rooms are ended here explicitly. The
// disconnect callbacks are not called.
RoomDouble::~RoomDouble() {
  for (auto& room : Joined()) {
    room->End();
  }
}

Result<std::shared_ptr<livekit::Room>> RoomDouble::Connect(const Context& ctx, const std::string& url,
                                                           const std::string& token, livekit::RoomCallbacks callbacks) {
  const core::MutexLock lock(mu_);
  // Recorded before the checks, so that cancelled and refused joins show up in Joins() too.
  joins_.push_back({url, token});
  if (ctx.done()) {
    return Fail(ctx.status().error());
  }
  if (!refusal_.empty()) {
    // The text goes in as an argument, so braces in it are not read as a format.
    return Fail("{}", refusal_);
  }
  auto room = std::make_shared<RoomImpl>(std::move(callbacks));
  // Held weakly: when the caller drops its last pointer, the room's destructor ends it, and the
  // dead entry is skipped from then on.
  rooms_.push_back(room);
  return std::shared_ptr<livekit::Room>(room);
}

void RoomDouble::RefuseJoins(std::string error) {
  const core::MutexLock lock(mu_);
  refusal_ = std::move(error);
}

std::vector<RoomDouble::Join> RoomDouble::Joins() const {
  const core::MutexLock lock(mu_);
  return joins_;
}

// Returns owning pointers, so the rooms stay alive while callers work on them without mu_. A room
// may still end in the meantime, which is why Add and End report it.
std::vector<std::shared_ptr<RoomDouble::RoomImpl>> RoomDouble::Joined() const {
  std::vector<std::shared_ptr<RoomImpl>> out;
  const core::MutexLock lock(mu_);
  for (const auto& weak : rooms_) {
    if (auto room = weak.lock(); room != nullptr && room->Joined()) {
      out.push_back(std::move(room));
    }
  }
  return out;
}

std::size_t RoomDouble::ActiveRooms() const { return Joined().size(); }

std::size_t RoomDouble::OpenTracks() const {
  std::size_t open = 0;
  const core::MutexLock lock(mu_);
  for (const auto& weak : tracks_) {
    if (auto track = weak.lock(); track != nullptr && track->Open()) {
      ++open;
    }
  }
  return open;
}

std::size_t RoomDouble::RunningPipelines() const {
  std::size_t running = 0;
  const core::MutexLock lock(mu_);
  for (const auto& weak : tracks_) {
    if (auto track = weak.lock(); track != nullptr && track->Running()) {
      ++running;
    }
  }
  return running;
}

Result<std::size_t> RoomDouble::PublishTrack(const std::string& name, int frames) {
  return Publish(name, [frames] { return Track::Start(frames); });
}

// Each room's track gets its own copy of the packets and so replays them from the start. The
// reference is enough because Publish calls the function before it returns.
Result<std::size_t> RoomDouble::PublishRecordedTrack(const std::string& name, const std::vector<std::string>& packets) {
  return Publish(name, [&packets]() -> Result<std::shared_ptr<Track>> { return Track::Recorded(packets); });
}

Result<std::size_t> RoomDouble::Publish(const std::string& name,
                                        const std::function<Result<std::shared_ptr<Track>>()>& make) {
  std::size_t published = 0;
  for (auto& room : Joined()) {
    // Made per room, so two rooms mean two pipelines; with no room joined, nothing is started and
    // the result is 0. A failure here returns at once and leaves the tracks of earlier rooms
    // published.
    auto track = make();
    if (!track) {
      return Fail(track.error());
    }
    {
      // Entered before the callback runs, so that OpenTracks() already counts the track when the
      // subscriber hears of it.
      const core::MutexLock lock(mu_);
      tracks_.push_back(*track);
    }
    // The room ended after the list was taken: its track is closed and the room is not counted.
    if (!room->Add(*track)) {
      (*track)->Close();
      continue;
    }
    if (room->callbacks_.on_track_subscribed) {
      room->callbacks_.on_track_subscribed(
          *track, livekit::TrackInfo{.name = name, .id = "TR_" + name, .muted = false, .subscribed = true, .enabled = true});
    }
    ++published;
  }
  return published;
}

// The result counts the rooms joined at the time, including those without an event callback.
std::size_t RoomDouble::Emit(livekit::RoomEvent event, const std::string& detail) {
  const auto rooms = Joined();
  for (const auto& room : rooms) {
    if (room->callbacks_.on_event) {
      room->callbacks_.on_event(event, detail);
    }
  }
  return rooms.size();
}

std::size_t RoomDouble::DisconnectAll() {
  std::size_t ended = 0;
  for (auto& room : Joined()) {
    // False when the client left first; that room is neither counted nor told. Thus
    // on_disconnected reports an end from the server's side and not the client's own Disconnect.
    if (room->End()) {
      ++ended;
      if (room->callbacks_.on_disconnected) {
        room->callbacks_.on_disconnected();
      }
    }
  }
  return ended;
}

}  // namespace tarvo::testing
