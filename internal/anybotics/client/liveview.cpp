/*
 * Keeps one live view connection to a robot going and turns the rooms it is pointed at into
 * telemetry. StartLiveStream retries Connect under a back-off, and Connect puts a Connection on
 * the stack whose Run writes the request, reads messages and waits for what they started. The
 * reading task answers sources itself but hands signalling to a join task; the joined room's
 * callbacks then start a task per subscribed track. Cancellation travels down from the caller's
 * context to the rooms, while tear-down waits for joins, then rooms, then tracks.
 */
#include "internal/anybotics/client/liveview.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/sync_stream.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "anymal_api_proto/liveview.pb.h"
#include "corelib/core/backoff.h"
#include "corelib/core/retry.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/anybotics/client/call.h"
#include "internal/shared/grpcstatus/grpc_status.h"

namespace tarvo::anybotics {

namespace {

namespace ap = anymal_api_proto;
using namespace std::chrono_literals;

// The upper bound of the wait grows 100, 200, 400, 800, 1600, 3200 ms and then stays at 5 s,
// because the next doubling, 6400 ms, passes the cap.
constexpr auto kFirstWait = 100ms;
constexpr auto kLongestWait = 5s;
constexpr char kDraft04[] = "http://json-schema.org/draft-04/schema#";
constexpr char kTopicPrefix[] = "livestream/";
// The codec the tracks are published as, whatever they carry.
constexpr char kCodec[] = "VP8";

using Stream = grpc::ClientReaderWriter<ap::LiveViewClientMsg, grpc::ByteBuffer>;

// The switch has no default, so a compiler that checks enum switches can point out an event that
// has no text yet.
const char* EventText(livekit::RoomEvent event) {
  switch (event) {
    case livekit::RoomEvent::kParticipantConnected:
      return "participant connected to livekit room";
    case livekit::RoomEvent::kParticipantDisconnected:
      return "participant disconnected from livekit room";
    case livekit::RoomEvent::kReconnecting:
      return "reconnecting to livekit room";
    case livekit::RoomEvent::kReconnected:
      return "reconnected to livekit room";
    case livekit::RoomEvent::kTrackMuted:
      return "track muted";
    case livekit::RoomEvent::kTrackUnmuted:
      return "track unmuted";
    case livekit::RoomEvent::kTrackPublished:
      return "track published";
    case livekit::RoomEvent::kTrackUnpublished:
      return "track unpublished";
    case livekit::RoomEvent::kTrackUnsubscribed:
      return "track unsubscribed";
    case livekit::RoomEvent::kTrackSubscriptionFailed:
      return "track subscription failed";
    case livekit::RoomEvent::kConnectionQualityChanged:
      return "connection quality changed";
  }
  return "livekit room event";
}

// text with every occurrence of secret replaced.
std::string Redacted(std::string text, const std::string& secret) {
  // An empty string is found at every position, so without this return the loop below would insert
  // its marker at position 0 forever.
  if (secret.empty()) {
    return text;
  }
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

}  // namespace

std::string LiveTopicSchema(const std::string& prefix, const std::string& topic) {
  // Each inner pair starts with a string, which makes the library build an object and not an array
  // of arrays. Prefix "/anymal" and topic "livestream/front" give the "$id"
  // "/anymal/livestream/front".
  const nlohmann::ordered_json document{{"$id", prefix + "/" + topic}, {"$schema", kDraft04}, {"type", "object"}};
  std::string text = "\n";
  text += document.dump(4);
  text += '\n';
  return text;
}

// One live view connection: its stream, and the rooms and tracks that
// signalling on it started. Lives on the reading task's stack; the callbacks
// the room client holds reach it only while its rooms are open, and it is
// left only once every room and track has ended.
class LiveView::Connection {
 public:
  // config is kept by reference and must outlive the connection; it is the LiveView's own member,
  // and Connect keeps the connection on its stack.
  Connection(const Context& ctx, const LiveViewConfig& config)
      : ctx_(ctx), config_(config), joins_(ctx, "anymal-room"), tracks_(ctx, "anymal-track") {}

  // Covers an exit that did not pass through Settle in Run. After one that did, open_rooms_ is
  // already 0 and the wait for rooms does not block.
  ~Connection() { Settle(); }

  // Opens the stream, sends the request and handles what arrives until ctx
  // ends or the stream breaks.
  Status Run(grpc::Channel& channel) {
    grpc::ClientContext call;
    // Read blocks without watching ctx_, so the end of the context has to cancel the call to make
    // Read return false. The hook is declared after call and is therefore destroyed before the
    // object its callback refers to.
    const auto hook = ctx_.on_cancel([&call] { call.TryCancel(); });
    const grpc::internal::RpcMethod method(kLiveViewMethod, grpc::internal::RpcMethod::BIDI_STREAMING);
    // Replies are taken as raw buffers, so Receive does the parsing and can tell a malformed
    // message from a broken stream.
    std::unique_ptr<Stream> stream(
        grpc::internal::ClientReaderWriterFactory<ap::LiveViewClientMsg, grpc::ByteBuffer>::Create(&channel, method,
                                                                                                    &call));
    if (stream == nullptr) {
      return Fail("error starting live stream: no stream");
    }
    ap::LiveViewClientMsg request;
    request.mutable_request()->set_anymal_name(config_.robot_name);
    if (!stream->Write(request)) {
      // A failed Write gives no reason; the status from Finish does. Nothing has been read yet, so
      // no room can be open at this point.
      const Error cause = Ended(*stream);
      Settle();
      return Fail(cause, "error sending live stream request");
    }
    // The cause is taken before Settle, so it describes the stream's end and not what happens
    // while the rooms wind down. A close with OK is a failure here too, with "EOF" as its cause.
    const Error cause = Receive(*stream, call);
    Settle();
    return Fail(Error("error handling live view server msg", Error("error receiving live stream msg", cause)));
  }

 private:
  // Reads and handles messages until a read fails; the reason.
  Error Receive(Stream& stream, grpc::ClientContext& call) {
    grpc::ByteBuffer bytes;
    while (stream.Read(&bytes)) {
      ap::LiveViewServerMsg message;
      grpc::ProtoBufferReader input(&bytes);
      if (!message.ParseFromZeroCopyStream(&input)) {
        // Finish waits for the robot to end the call, which may still be sending; cancelling first
        // keeps it from blocking. Its status is dropped because the parse failure is the reason to
        // report.
        call.TryCancel();
        (void)stream.Finish();
        return Errorf("failed to parse {} received", ap::LiveViewServerMsg::descriptor()->full_name());
      }
      Handle(stream, message);
    }
    return Ended(stream);
  }

  // How the stream ended: its status, the context's end, or "EOF" for a
  // robot that closed it with OK.
  Error Ended(Stream& stream) {
    const grpc::Status status = stream.Finish();
    // Cancelling through the hook makes gRPC report a cancelled call, so the context is asked
    // first and its own reason wins over that status.
    if (ctx_.done()) {
      return ctx_.status().error();
    }
    if (status.ok()) {
      return Error("EOF");
    }
    return grpcstatus::GrpcError(status);
  }

  // Runs on the reading task, after the first request has been written, so writes to the stream do
  // not overlap. No failure in here ends the connection: it is logged and Receive goes on to the
  // next Read.
  void Handle(Stream& stream, const ap::LiveViewServerMsg& message) {
    const logging::Logger& log = config_.log;
    if (message.status() != ap::LVS_OK) {
      log.error("live stream msg response status not OK",
                {{"status", internal::EnumName(message.status())}});
      return;
    }
    switch (message.msg_case()) {
      case ap::LiveViewServerMsg::kAvailableSources: {
        ap::LiveViewClientMsg tracks;
        for (const ap::LiveViewSource& source : message.available_sources().source()) {
          tracks.mutable_consumed_tracks()->add_track()->set_frame_id(source.frame_id());
        }
        // Selects the member even when the source list is empty and the loop never touched it;
        // otherwise the answer would go out with no member set.
        tracks.mutable_consumed_tracks();
        log.info("live stream sources received; sending live stream tracks request",
                 {{"sources", static_cast<std::int64_t>(message.available_sources().source_size())}});
        if (!stream.Write(tracks)) {
          // Logging is enough: if the stream is broken, the next Read fails and Ended fetches the
          // real reason.
          log.error("error sending live stream request with available sources",
                    {{"err", Error("the live view stream is closed")}});
          return;
        }
        log.info("successfully sent live stream tracks request");
        return;
      }
      case ap::LiveViewServerMsg::kSignalingOptions:
        StartRoom(message.signaling_options());
        return;
      case ap::LiveViewServerMsg::kConsumedTracks:
        log.info("received live stream tracks consumed msg");
        return;
      default:
        log.error("unknown live stream msg response type");
        return;
    }
  }

  // Joining may take a while, so it gets its own task and the stream keeps being read. options is
  // captured by value because the message it belongs to is gone once Receive moves on.
  void StartRoom(const ap::LiveViewSignalingOptions& options) {
    const Status spawned =
        joins_.spawn("anymal-room", [this, options](const Context& /*task_ctx*/) { JoinRoom(options); });
    if (!spawned) {
      config_.log.error("error joining livekit room", {{"err", spawned.error()}});
    }
  }

  // What a joined room's callbacks and its end share.
  struct Room {
    // Done once the room disconnects or the connection's context ends.
    Context ctx;
    CancelFunc end;
  };

  // Considers the first option alone: with an in-band option first and a LiveKit one second,
  // nothing is joined.
  void JoinRoom(const ap::LiveViewSignalingOptions& options) {
    const logging::Logger& log = config_.log;
    if (options.option_size() == 0) {
      log.error("no live stream signaling options received");
      return;
    }
    const ap::LiveViewSignalingOption& option = options.option(0);
    if (option.band() != ap::SB_LIVEKIT) {
      log.error("live stream signaling option band not supported",
                {{"band", internal::EnumName(option.band())}});
      return;
    }
    if (!option.has_token()) {
      log.error("error joining livekit room",
                {{"err", Error("error joining livekit room with token", Error("the signaling option has no token"))}});
      return;
    }
    const std::string& url = option.token().url();
    const std::string& token = option.token().token();
    log.info("live stream token received", {{"url", url}});
    // A child of ctx_: stopping the connection ends the room, while the end of one room leaves the
    // connection and its other rooms running.
    auto [room_ctx, end] = WithCancel(ctx_);
    auto room = std::make_shared<Room>(Room{room_ctx, end});
    livekit::RoomCallbacks callbacks;
    // Only ends the room's context; the watcher registered below does the disconnecting and the
    // counting. It holds copies of log and room, so it does not depend on this.
    callbacks.on_disconnected = [log, room] {
      log.info("disconnected from livekit room");
      room->end();
    };
    callbacks.on_track_subscribed = [this, room](std::shared_ptr<rtp::TrackRemote> track,
                                                 const livekit::TrackInfo& info) {
      config_.log.info("on track called", {{"muted", info.muted},
                                           {"subscribed", info.subscribed},
                                           {"enabled", info.enabled},
                                           {"track_id", info.id}});
      // A subscription that arrives after the room's end is logged but starts no task, since
      // Settle may already have moved on to waiting for the tracks.
      if (!room->ctx.done()) {
        StartTrack(std::move(track), info.name);
      }
    };
    callbacks.on_event = [log](livekit::RoomEvent event, const std::string& detail) {
      log.info(EventText(event), {{"detail", detail}});
    };
    Result<std::shared_ptr<livekit::Room>> joined =
        config_.room_client->Connect(room_ctx, url, token, std::move(callbacks));
    if (!joined) {
      // A failed join is neither counted nor watched, so its context is ended here. With token
      // abc, an error "room full; token abc" is logged as "room full; token [redacted]".
      end();
      log.error("error joining livekit room",
                {{"err", Error("error joining livekit room with token", Error(Redacted(joined.error().what(), token)))}});
      return;
    }
    log.info("successfully joined livekit room");
    {
      // Counted before the watcher is registered, because a room that has already ended may be
      // counted down at once and the unsigned count would wrap below 0. It also happens inside the
      // join task, so the count is complete once joins_ has been waited for.
      const core::MutexLock lock(mu_);
      ++open_rooms_;
    }
    // The room only waits for its end: no thread of its own.
    watchers_.Watch(room_ctx, [this, joined = *joined] {
      // Disconnecting comes before the count goes down, because Settle takes a count of 0 to mean
      // that no room can call back into the connection.
      joined->Disconnect();
      config_.log.info("disconnected from livekit room");
      // Held across the notify as well, so the waiter cannot leave Settle until this callback is
      // done with mu_ and rooms_ended_.
      const core::MutexLock lock(mu_);
      --open_rooms_;
      rooms_ended_.notify_all();
    });
  }

  // Called from the room client's callback, which returns at once while the track is delivered on
  // its own task.
  void StartTrack(std::shared_ptr<rtp::TrackRemote> track, const std::string& name) {
    const Status spawned = tracks_.spawn("anymal-track", [this, track = std::move(track), name](const Context& /*t*/) {
      RunTrack(track, name);
    });
    if (!spawned) {
      config_.log.error("error creating rtp router", {{"err", spawned.error()}});
    }
  }

  void RunTrack(const std::shared_ptr<rtp::TrackRemote>& track, const std::string& name) {
    const std::string topic = kTopicPrefix + name;
    // The topic is defined before the publisher exists, so its schema precedes its first message.
    // Without an address_prefix the "$id" of track "front" is "/livestream/front".
    if (config_.advertise_topic) {
      config_.advertise_topic(topic, LiveTopicSchema(config_.address_prefix ? config_.address_prefix() : "", topic));
    }
    config_.log.info("advertised livestream topic", {{"topic", topic}});
    auto publisher = rtp::NewPublisher(topic, kCodec, config_.send_telemetry,
                                       {rtp::WithTrack(track), rtp::WithLogger(config_.log.with({{"track", name}}))});
    if (!publisher) {
      config_.log.error("error creating rtp router", {{"err", publisher.error()}});
      return;
    }
    (*publisher)->Run(ctx_);
    // Run gets the connection's context and not the room's. When just the room ends, it is the end
    // of the track that brings control here, and Settle depends on that.
    config_.log.info("exited on track callback", {{"track", name}});
  }

  // Waits until every join has finished, every joined room has ended and
  // every track task has returned.
  void Settle() {
    // The order matters: a running join can still add a room, and an open room can still add a
    // track. Nothing is cancelled here, so with ctx_ still live this blocks until the rooms
    // disconnect by themselves.
    joins_.wait();
    {
      core::UniqueLock lock(mu_);
      lock.Wait(rooms_ended_, [this]() TARVO_REQUIRES(mu_) { return open_rooms_ == 0; });
    }
    tracks_.wait();
  }

  const Context ctx_;
  const LiveViewConfig& config_;
  core::Mutex mu_;
  std::condition_variable_any rooms_ended_;
  // Joined rooms whose watcher has not yet finished disconnecting them.
  std::size_t open_rooms_ TARVO_GUARDED_BY(mu_) = 0;
  // Declared after what their callbacks and tasks use, so that they go
  // first.
  core::DoneWatchers watchers_;
  core::TaskGroup joins_;
  core::TaskGroup tracks_;
};

LiveView::LiveView(std::shared_ptr<grpc::Channel> channel, LiveViewConfig config)
    : channel_(std::move(channel)), config_(std::move(config)) {
  // Filled in once here, so JoinRoom can use room_client without a check.
  if (config_.room_client == nullptr) {
    config_.room_client = livekit::DefaultRoomClient();
  }
}

// Stops nothing itself: StartLiveStream uses channel_ and config_ and must have returned before
// the object is destroyed.
LiveView::~LiveView() = default;

// A new Connection for each attempt, destroyed before the result reaches Retry, so no room or
// track of one attempt overlaps the next.
Status LiveView::Connect(const Context& ctx) {
  Connection connection(ctx, config_);
  return connection.Run(*channel_);
}

Status LiveView::StartLiveStream(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  core::Backoff backoff(kFirstWait, kLongestWait);
  // A session that ends well reopens at once; a failed one after the
  // back-off's next wait.
  while (!ctx.done()) {
    const Status round = core::Retry(
        ctx, backoff, [this](const Context& c) { return Connect(c); },
        [this](const Error& error, core::Backoff::Duration wait) {
          // Runs between a failed attempt and its wait, which is why the wait can be logged before
          // it begins.
          config_.log.error("error starting live stream", {{"err", error}});
          config_.log.debug("live stream reopens after its back-off",
                            {{"wait_ns", static_cast<std::int64_t>(std::chrono::nanoseconds(wait).count())}});
        });
    if (!round) {
      break;
    }
  }
  cancel();
  return Ok();
}

}  // namespace tarvo::anybotics
