/*
 * Carries service calls to a gateway over one bidirectional gRPC stream and brings the answers
 * back to each caller's queue. Call and GetEndpoints run on their callers' threads: they post an
 * event to an inbox and wait for the stream task to take it. That task also takes what the
 * receiving side, the heartbeat and the watchdog post, writes the requests and hands out the
 * answers. Waiting calls stand in a table keyed by transaction id, shared under a lock. When a
 * stream ends the task opens another on the same inbox, so events carry their stream's number.
 */
#include "internal/components/int/service-sender/sender.h"

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/ctxmeta/grpc.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/backoff.h"
#include "corelib/core/channel.h"
#include "corelib/core/timer.h"
#include "corelib/randomid/randomid.h"
#include "corelib/utility/utility.h"
#include "internal/shared/service-stream/bidi.h"
#include "internal/shared/service-stream/redial.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/service-stream/stream.h"
#include "internal/shared/service-stream/watchdog.h"
#include "internal/shared/settings/settings.h"
#include "protoshelf/placemat/v1/placemat.grpc.pb.h"

namespace tarvo::kinds::service_sender {

using namespace std::chrono_literals;
namespace pb = ::placemat::v1;

namespace {

// A stream on which nothing is heard for this long is given up. Our own heartbeats do not put it
// off; only messages from the gateway do.
constexpr auto kWatchdog = 10s;
constexpr auto kHeartbeat = 2s;
constexpr auto kWriteLimit = 1s;    // a write to the stream
constexpr auto kHandOver = 1s;      // a call handed to the stream task
constexpr auto kListHandOver = 5s;  // a receiver-list request handed to the stream task
constexpr auto kListLimit = 1s;     // the gateway's answer to ListKnownReceivers
constexpr auto kOfferLimit = 1s;    // an answer offered to its caller
constexpr auto kBackoffMin = 100ms;
constexpr auto kBackoffMax = 10s;
constexpr logging::Level kLevelWarn = 3;
constexpr logging::Level kLevelDebug = 5;

constexpr std::string_view kNotStarted = "can't route; component not started";
constexpr std::string_view kUnhealthy = "can't route; stream unhealthy";
constexpr std::string_view kUnexpected = "unexpected type of content in gRPC RequestChannelMessage";

// The session returns these two kinds for its failed writes, and the heartbeat's callback tells
// them apart to choose its log line.
const ErrorKind ErrEndOfStream("EOF");
const ErrorKind ErrWriteTimedOut("timed out waiting on TCP send buffer");

// A hand-over from a caller to the stream task, which the caller gives up
// after a while: whichever of taking and giving up comes first wins.
class Handoff {
 public:
  // The stream task's side: false when the caller has given up.
  bool Take() {
    int pending = 0;
    // Only the step from 0 to 1 succeeds. If the caller has already set 2, it has reported a
    // failure, and the request must not be written for it any more.
    if (!state_.compare_exchange_strong(pending, 1)) {
      return false;
    }
    // Take succeeds at most once, so the one place in the channel is free and the stream task
    // never waits here.
    taken_.try_send(true);
    return true;
  }
  // The caller's side: true once taken; false when the time passed first
  // (the stream task will then skip it).
  bool WaitTaken(const Context& ctx, Context::Clock::duration limit) {
    auto [wait, end] = WithTimeout(ctx, limit);
    const bool taken = taken_.receive(wait).has_value();
    end();
    if (taken) {
      return true;
    }
    // The time can run out just as the stream task takes the event. Say Take sets 1 a moment
    // before the limit and its signal comes too late for the receive above: the exchange from 0 to
    // 2 then fails and the result is still true. Without this second look the caller would report
    // a failure for a request that is about to be written.
    int pending = 0;
    return !state_.compare_exchange_strong(pending, 2);
  }

 private:
  std::atomic<int> state_{0};  // 0 pending, 1 taken, 2 given up
  Channel<bool> taken_{1};
};


types::TimePoint FromUnixSeconds(std::int64_t seconds) {
  // The division gives 9223372036, the most whole seconds that a 64-bit count of nanoseconds can
  // hold. A larger number from the gateway would overflow in the conversion below.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // Seconds beyond the clock's range are held at its ends.
  seconds = std::clamp<std::int64_t>(seconds, -kMax, kMax);
  return types::TimePoint(std::chrono::duration_cast<types::TimePoint::duration>(std::chrono::seconds(seconds)));
}

// The cast cuts towards zero, so 1.9 s becomes 1 and a creation time loses its fraction on the way
// to the gateway.
std::int64_t UnixSeconds(types::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// One call waiting for its answers.
struct Sender::Record {
  std::shared_ptr<types::CallableRequest> request;
  // Room for one answer not yet read: the shared caller stops reading at
  // the return, and the result after it would otherwise hold the stream
  // task for its whole offer, and a call made meanwhile wait for the task
  // as long, which on a busy machine is long enough to refuse it.
  types::CallableResponseQueue queue = std::make_shared<Channel<types::CallableResponse>>(1);
  // Once this is done nobody reads the queue, and the record may be dropped by the timer thread or
  // on the next answer.
  Context caller;
  // The return being assembled from chunks, and the return's payload that
  // the result carries.
  bool chunking = false;
  std::string chunks;
  // Both come with the header chunk and are held until the last piece, when they go out with the
  // assembled return.
  std::map<std::string, std::string> meta;
  types::TimePoint created{};
  // Unset while no return has come. A call that ends without one gets its result with an empty
  // payload.
  std::optional<std::string> returned;
};

namespace {

// The record is already in the table when this is posted. The handoff decides whether the stream
// task may still write it.
struct CallEvent {
  std::shared_ptr<Handoff> handoff;
  std::shared_ptr<Sender::Record> record;
};
// The reply channel is shared, so an answer that comes after the caller has gone still has
// somewhere to go.
struct ReceiversEvent {
  std::shared_ptr<Handoff> handoff;
  std::shared_ptr<Channel<std::vector<types::TarvoURI>>> reply;
};
// The inbox outlives a single stream, so a message can be read after its stream has been replaced.
// The loop compares the number with its own session's and passes over what does not match.
struct StreamMessage {
  std::uint64_t stream = 0;
  pb::ResponseChannelMessage message;
};
struct StreamEnded {
  std::uint64_t stream = 0;
};
struct HeartbeatFailed {
  std::uint64_t stream = 0;
};
struct WatchdogTick {
  std::uint64_t stream = 0;
};
using Event = std::variant<CallEvent, ReceiversEvent, StreamMessage, StreamEnded, HeartbeatFailed, WatchdogTick>;

using Bidi = service_stream::BidiSession<pb::RequestChannelMessage, pb::ResponseChannelMessage>;

// A write fails with the sender's own kinds, and only one stuck on the
// transport gives the stream up: any other failure leaves the stream to end
// by itself, so that its status is still read and said.
service_stream::SessionFailures StreamFailures() {
  return {.ended = &ErrEndOfStream,
          .timedOut = &ErrWriteTimedOut,
          .cancelOnTimeOutOnly = true,
          .notOpened = "failed to register service sender"};
}

// One open stream: its call, its writer and its receiving task.
struct Session {
  // Members are set up in the order they are declared, so ctx and cancel are copied before the
  // arguments are moved into bidi. With bidi declared ahead of them they would copy what the move
  // left behind.
  Session(std::uint64_t i, Context c, CancelFunc f)
      : id(i), ctx(c), cancel(f), bidi(std::move(c), std::move(f), StreamFailures()) {}

  std::uint64_t id;
  Context ctx;
  CancelFunc cancel;
  // Every message handled puts it off; it strikes into the inbox.
  service_stream::Watchdog watchdog{kWatchdog};
  // Marked by the loop while it handles an event and asked by the receiving side, which must not
  // overtake a loop that still has work.
  service_stream::LoopIdle idle;
  // The loop has taken a message of this stream (it is healthy, the
  // back-off reset and the suppressed failures let go): the gateway's
  // heartbeats need nothing more, and are not handed to the loop.
  std::atomic<bool> taken{false};
  // Being the last member it is destroyed first, while the watchdog, the idle mark and the flag
  // used by its receiving callback still exist.
  Bidi bidi;  // last
};

}  // namespace

// What callers hand to the stream task, and what its stream's tasks post.
struct Sender::Inbox {
  Channel<Event> events;
};

// The working parts of the sender, kept out of its header. As a nested struct it may use the
// Sender's private members, which each function gets through the reference passed in.
struct Sender::Ops {
  static std::string Name(Sender& c) { return c.InstanceName(); }

  static void SetHealthy(Sender& c, bool healthy) {
    // The exchange gives back the old value, so only a change is logged and published. That lets
    // the loop call this for each message: the first sets true and reports it, the following ones
    // return here.
    if (c.streamOk_.exchange(healthy) == healthy) {
      return;
    }
    c.Log.info(healthy ? "service stream healthy" : "service stream unhealthy");
    c.Instrumentation()->Endpoint("services/" + Name(c) + "/healthy")->Async(healthy);
  }

  static void ReportWireSizes(Sender& c) {
    auto instrumentation = c.Instrumentation();
    // Reading and clearing are one step, so bytes counted meanwhile fall into the next report
    // instead of being lost. Each figure is thus what has passed since the last report.
    instrumentation->Endpoint("services/" + Name(c) + "/wiresizeDown")->Sync(c.wiresizeDownstream_.exchange(0));
    instrumentation->Endpoint("services/" + Name(c) + "/wiresizeUp")->Sync(c.wiresizeUpstream_.exchange(0));
  }

  // Takes the record out of the table (unless another record has its id by
  // now) and closes its queue.
  static void Remove(Sender& c, const std::shared_ptr<Record>& record) {
    {
      const core::MutexLock lock(c.requestsLock_);
      if (auto it = c.requests_.find(record->request->TxID()); it != c.requests_.end() && it->second == record) {
        c.requests_.erase(it);
      }
    }
    // Closed after the lock is let go, so that a reader woken by it finds the table free. The
    // close is how a caller learns that no more answers follow.
    record->queue->close();
  }

  // Drops the calls whose callers have gone.
  static void DropEndedCallers(Sender& c) {
    std::vector<std::shared_ptr<Record>> ended;
    {
      const core::MutexLock lock(c.requestsLock_);
      for (auto it = c.requests_.begin(); it != c.requests_.end();) {
        // The gateway is not told. Answers that still arrive for such a call find no record and
        // are dropped with a trace line. The record is moved out before the erase, because its
        // queue is closed only once the lock is free.
        if (it->second->caller.done()) {
          ended.push_back(std::move(it->second));
          it = c.requests_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& record : ended) {
      record->queue->close();
    }
  }

  // Hands the answer to the caller, waiting at most 1 s for room in its
  // queue; none once the sender is stopping (the queue then closes).
  static void Offer(const Context& working, Record& record, types::CallableResponse answer) {
    if (working.done()) {
      return;
    }
    // Filled in here for every answer, which is why Response leaves it empty.
    answer.TxID = record.request->TxID();
    // Bounds how long one slow reader can hold the stream task. The queue has room for one answer:
    // a first unread one goes in at once, a second waits up to 1 s and is then given up, and the
    // other calls go on.
    auto [wait, end] = WithTimeout(working, kOfferLimit);
    (void)record.queue->send(wait, std::move(answer));
    end();
  }

  static types::CallableResponse Response(types::CallableResultStatus status, std::string msg,
                                          std::string payload = {}) {
    return types::CallableResponse{.Status = status,
                                   .Msg = std::move(msg),
                                   .Payload = std::move(payload),
                                   .TxID = {},
                                   .Meta = {},
                                   .Created = time::Now()};
  }

  // ---- writing -------------------------------------------------------------------

  // A write stuck on the transport gives the stream up.
  static Status Write(Session& s, pb::RequestChannelMessage message) {
    return s.bidi.Send(std::move(message), kWriteLimit);
  }

  static pb::ServiceRequestHeader Header(const types::CallableRequest& request) {
    pb::ServiceRequestHeader header;
    // The endpoint being called travels in the header's source path. Without an endpoint the path
    // stays unset.
    if (auto endpoint = request.Endpoint()) {
      auto* path = header.mutable_source()->mutable_path();
      path->set_project(endpoint->Path.Project);
      path->set_callsign(endpoint->Path.Callsign);
      path->set_subsystem(endpoint->Path.Subsystem);
      path->set_component(endpoint->Path.Component);
      path->set_topic(endpoint->Path.Topic);
    }
    header.set_created(UnixSeconds(request.Created()));
    for (const auto& [key, value] : request.Meta()) {
      (*header.mutable_meta())[key] = value;
    }
    header.set_responselevel(pb::ALL);
    return header;
  }

  // The transaction id goes out as the hash, and the answers are matched to their calls by the
  // hash they bring back, so it must be the same string as the key in the table.
  static pb::ServiceCallUID Uid(const std::string& tx) {
    pb::ServiceCallUID uid;
    uid.set_version(pb::HEADER_HASH_RAND);
    uid.set_hash(tx);
    return uid;
  }

  // The messages of one call: one plain request, or the header chunk and the
  // pieces when the payload is larger than the chunk size.
  static std::vector<pb::RequestChannelMessage> RequestMessages(const types::CallableRequest& request,
                                                                std::int64_t chunk_size) {
    const std::string tx = request.TxID();
    const std::string payload = request.Payload();
    std::vector<pb::RequestChannelMessage> messages;
    // The test for zero or less comes first, so the cast to unsigned sees only positive sizes. A
    // payload of exactly the chunk size still goes as one plain request, and so does an empty one.
    if (chunk_size <= 0 || payload.size() <= static_cast<std::uint64_t>(chunk_size)) {
      auto& message = messages.emplace_back();
      auto* r = message.mutable_requests()->add_requests();
      *r->mutable_uid() = Uid(tx);
      *r->mutable_header() = Header(request);
      r->set_payload(payload);
      return messages;
    }
    const auto size = static_cast<std::size_t>(chunk_size);
    // Rounds up. With 2500 bytes and a size of 1000, (2500 + 999) / 1000 gives 3 pieces, and the
    // count is 4 with the header. The indexes run from 0 for the header to 3, and the last piece
    // holds the remaining 500 bytes, since substr stops at the payload's end.
    const std::size_t pieces = (payload.size() + size - 1) / size;
    const auto count = static_cast<std::uint32_t>(pieces + 1);
    // The returned pointer is used at once, before the next call adds to the vector. Each chunk
    // repeats the id and the count, while the header is set on chunk 0 alone.
    auto chunk = [&](std::uint32_t index) {
      auto* c = messages.emplace_back().mutable_chunks()->add_chunks();
      *c->mutable_uid() = Uid(tx);
      c->set_chunkindex(index);
      c->set_chunkcount(count);
      return c;
    };
    *chunk(0)->mutable_header() = Header(request);
    for (std::size_t k = 0; k < pieces; ++k) {
      chunk(static_cast<std::uint32_t>(k + 1))->set_payload(payload.substr(k * size, size));
    }
    return messages;
  }

  // Runs on the stream task, which writes all messages of one call before it takes the next event,
  // so the chunks of two calls do not mix. The first failed write ends it and the remaining chunks
  // are not sent. There is at least one message, so front() is valid.
  static Status Forward(Sender& c, Session& s, const Record& record) {
    auto messages = RequestMessages(*record.request, c.chunkingSize_);
    const bool chunked = messages.front().has_chunks();
    for (auto& message : messages) {
      if (auto written = Write(s, std::move(message)); !written) {
        if (chunked) {
          return Fail(written.error(), "error sending service request chunks on stream");
        }
        return Fail(written.error(), "error sending service request on stream");
      }
    }
    return Ok();
  }

  // On the timer thread: the heartbeat's write is started, its outcome told
  // on the stream queue's; a failed one ends the loop.
  static void SendHeartbeat(Sender& c, Inbox& inbox, Session& s) {
    pb::RequestChannelMessage heartbeat;
    // Touching the field is enough to mark the message as a heartbeat; it has no content to fill
    // in.
    heartbeat.mutable_heartbeat();
    (void)s.bidi.Beat(std::move(heartbeat), kWriteLimit, [&c, &inbox, id = s.id](Status written) {
      // Counts finished heartbeats, whether they were written or failed.
      ++c.heartbeatsDone_;
      if (written) {
        return;
      }
      const Error& err = written.error();
      if (err.is(ErrWriteTimedOut)) {
        c.Log.warn("service heartbeat send failed; timed out waiting on TCP send buffer");
        written = Fail("service heartbeat send failed; timed out waiting on TCP send buffer");
      } else {
        if (err.is(ErrEndOfStream)) {
          c.Log.error("service heartbeat send failed; EOF", {{"err", err}});
        }
        c.Log.error("service heartbeat send failed; unknown error", {{"err", err}});
      }
      c.Log.error("error sending heartbeat", {{"err", written.error()}});
      // Posted without waiting, so the thread that reports the write is not held up. The id lets a
      // later stream's loop ignore the failure.
      inbox.events.try_send(Event(HeartbeatFailed{id}));
    });
  }

  // ---- answers ---------------------------------------------------------------------

  static std::shared_ptr<Record> Find(Sender& c, const std::string& tx) {
    // Hands out a shared pointer taken under the lock, so the record stays alive even if the timer
    // thread drops it from the table while the answer is being handled.
    const core::MutexLock lock(c.requestsLock_);
    auto it = c.requests_.find(tx);
    return it == c.requests_.end() ? nullptr : it->second;
  }

  static void Conclude(Sender& c, const Context& working, const std::shared_ptr<Record>& record,
                       const pb::ServiceResult& result) {
    // Anything but COMPLETE_SUCCESS counts as failed. The payload of the earlier return is sent
    // again with the result, so a caller that reads only the last answer still has it.
    auto answer =
        Response(result.status() == pb::COMPLETE_SUCCESS ? types::CallableStatusSuccess : types::CallableStatusFailed,
                 result.message(), record->returned.value_or(""));
    // Offered before the removal, because Remove closes the queue.
    Offer(working, *record, std::move(answer));
    Remove(c, record);
  }

  // The record of the answer's call, or null when there is none to answer
  // (an unknown id, or a caller that has gone, which is told so).
  static std::shared_ptr<Record> Answerable(Sender& c, const Context& working, const std::string& tx) {
    auto record = Find(c, tx);
    if (record == nullptr) {
      c.Log.trace("received response with unknown UID", {{"response", tx}});
      return nullptr;
    }
    // The timer thread drops such calls once a second, so an answer can come first and find the
    // record still there.
    if (record->caller.done()) {
      Offer(working, *record, Response(types::CallableStatusCancelled, "Context has been cancelled"));
      Remove(c, record);
      return nullptr;
    }
    return record;
  }

  static void HandleResponse(Sender& c, const Context& working, const pb::ServiceResponse& response) {
    if (response.content_case() == pb::ServiceResponse::CONTENT_NOT_SET) {
      return;
    }
    auto record = Answerable(c, working, response.uid().hash());
    if (record == nullptr) {
      return;
    }
    if (response.has_ack()) {
      Offer(working, *record, Response(types::CallableStatusProgress, response.ack().message()));
    } else if (response.has_return_()) {
      const auto& ret = response.return_();
      // Kept for the result that follows. The record stays in the table after a return; it is the
      // result that removes it.
      record->returned = ret.payload();
      auto answer = Response(types::CallableStatusSuccess, "", ret.payload());
      answer.Meta = {ret.header().meta().begin(), ret.header().meta().end()};
      answer.Created = FromUnixSeconds(ret.header().created());
      Offer(working, *record, std::move(answer));
    } else if (response.has_result()) {
      Conclude(c, working, record, response.result());
    }
  }

  // Handles one chunk of an answer. An ack or a result may come at any time and is treated as in a
  // plain response. A return comes as a header, which starts the assembly in the record, and then
  // payload pieces, which are appended in the order they arrive; the index is not used to sort
  // them.
  static void HandleChunk(Sender& c, const Context& working, const pb::ServiceResponseChunk& chunk,
                          const pb::ResponseChannelMessage& message) {
    if (chunk.content_case() == pb::ServiceResponseChunk::CONTENT_NOT_SET) {
      return;
    }
    auto record = Answerable(c, working, chunk.uid().hash());
    if (record == nullptr) {
      return;
    }
    if (chunk.has_ack()) {
      Offer(working, *record, Response(types::CallableStatusProgress, chunk.ack().message()));
    } else if (chunk.has_result()) {
      Conclude(c, working, record, chunk.result());
    } else if (chunk.has_header()) {
      // A header has to be chunk 0 and may not come while a return is still being assembled, as it
      // would throw away the pieces collected so far. It is logged and passed over, and the
      // assembly goes on.
      if (chunk.chunkindex() != 0 || record->chunking) {
        c.Log.error("received chunked response header for existing response chunk",
                    {{"svc-msg", message.ShortDebugString()}});
        return;
      }
      record->chunking = true;
      record->chunks.clear();
      record->meta = {chunk.header().meta().begin(), chunk.header().meta().end()};
      record->created = FromUnixSeconds(chunk.header().created());
    } else if (chunk.has_payload()) {
      // Index 0 belongs to the header, and without a header there is no meta or creation time to
      // send with the payload.
      if (chunk.chunkindex() == 0 || !record->chunking) {
        c.Log.error("received chunked response payload for undeclared response chunk",
                    {{"svc-msg", message.ShortDebugString()}});
        return;
      }
      if (chunk.chunkindex() > chunk.chunkcount()) {
        return;
      }
      {
        const core::MutexLock lock(c.requestsLock_);
        record->chunks.append(chunk.payload());
      }
      // With a count of 4 the header is 0 and the payloads are 1 to 3, so the return is complete
      // at 3 + 1 == 4.
      if (chunk.chunkindex() + 1 == chunk.chunkcount()) {
        // Copied before the next line moves the text into the answer; the other way round, the
        // result would have nothing to carry.
        record->returned = record->chunks;
        auto answer = Response(types::CallableStatusSuccess, "", std::move(record->chunks));
        answer.Meta = record->meta;
        answer.Created = record->created;
        // A moved-from string has no defined content, so it is cleared before another return can
        // be assembled in it.
        record->chunks.clear();
        record->chunking = false;
        Offer(working, *record, std::move(answer));
      }
    }
  }

  static Status HandleMessage(Sender& c, const Context& working, const pb::ResponseChannelMessage& message) {
    switch (message.content_case()) {
      case pb::ResponseChannelMessage::kHeartbeat:
        // Nothing to do, as the loop has put the watchdog off and set the stream healthy before it
        // calls this.
        return Ok();
      case pb::ResponseChannelMessage::kResponses:
        for (const auto& response : message.responses().responses()) {
          HandleResponse(c, working, response);
        }
        return Ok();
      case pb::ResponseChannelMessage::kChunks:
        for (const auto& chunk : message.chunks().chunks()) {
          HandleChunk(c, working, chunk, message);
        }
        return Ok();
      default:
        // The loop logs the failure and keeps the stream, so one unknown message does not end the
        // calls that are waiting.
        c.Log.error(kUnexpected, {{"svc-msg", message.ShortDebugString()}});
        return Fail(Error(std::string(kUnexpected)));
    }
  }

  // ---- receivers -------------------------------------------------------------------

  static std::vector<types::TarvoURI> ListReceivers(Sender& c, Session& s, pb::ServiceCaller::Stub& stub) {
    grpc::ClientContext call;
    (void)ctxmeta::ApplyOutgoing(s.ctx, call);
    call.set_deadline(std::chrono::system_clock::now() + kListLimit);
    for (const auto& creds : c.GetAuthCallOpts()) {
      call.set_credentials(creds);
    }
    // Ends the blocking call early when the stream is cancelled. It is declared after the call it
    // points to, so it is destroyed before it.
    const CancelCallback cancel = s.ctx.on_cancel([&call] { call.TryCancel(); });
    pb::ReceiverRecords records;
    const grpc::Status status = stub.ListKnownReceivers(&call, google::protobuf::Empty(), &records);
    if (!status.ok()) {
      c.HandleGRPCErrorCommon(&status);
      c.Log.error("error requesting receiver list from gateway",
                  {{"err", Error(status.error_message())}, {"code", static_cast<int>(status.error_code())}});
      // A failed request looks the same to the caller as a gateway that knows no receivers.
      return {};
    }
    std::vector<types::TarvoURI> out;
    for (const auto& record : records.records()) {
      types::TarvoURI uri;
      // Only the scheme and the robot's part of the URI are filled in; component and topic stay
      // empty, as the gateway's record is read for the robot alone.
      uri.Scheme = "svc";
      uri.Path = {.Project = record.project(), .Callsign = record.callsign(), .Subsystem = record.subsystem()};
      out.push_back(std::move(uri));
    }
    return out;
  }

  // ---- the stream --------------------------------------------------------------------

  // Posts each message of the stream to the stream task, and its end; says
  // how the stream ended unless the session ended it.
  static void Receive(Sender& c, Inbox& inbox, Session& s) {
    s.bidi.Run(
        [&c, &inbox, &s](pb::ResponseChannelMessage message) {
          if (message.content_case() == pb::ResponseChannelMessage::kHeartbeat && s.taken.load() &&
              s.idle.Idle(inbox.events.size())) {
            // This heartbeat does not reach the loop, so the watchdog has to be put off here.
            // Otherwise a stream carrying nothing but heartbeats would be struck after 10 s.
            s.watchdog.Heard();
            if (c.Log.enabled(logging::Severity::kTrace)) {
              c.Log.trace("received service stream message", {{"svc-msg", message.ShortDebugString()}});
            }
            return true;
          }
          inbox.events.send(Event(StreamMessage{s.id, std::move(message)}));
          return true;
        },
        [&c, &inbox, id = s.id](std::optional<grpc::Status> end) {
          if (end && end->ok()) {
            c.Log.debug("EOF on service stream");
          } else if (end) {
            const grpc::Status& status = *end;
            c.HandleGRPCErrorCommon(&status);
            // An unreachable gateway and other failures have keys of their own, so that the
            // suppression of one does not hide the first occurrence of the other.
            const bool unavailable = status.error_code() == grpc::StatusCode::UNAVAILABLE;
            c.suppress_
                ->DoLogAtLevel(c.Log,
                               unavailable ? "rx-service-stream-service-unavailable" : "rx-service-stream-grpc-error",
                               kLevelWarn, kLevelDebug)
                .Msg(unavailable ? "error on service stream; service unavailable"
                                 : "error on service stream; unknown gRPC error",
                     {{"code", static_cast<int>(status.error_code())}, {"err", Error(status.error_message())}});
          }
          // Goes through the same inbox as the messages, behind those already posted, so that
          // answers received before the end are still handed to their callers.
          inbox.events.send(Event(StreamEnded{id}));
        });
  }

  static Status Open(Sender& c, Session& s, grpc::Channel& channel, pb::ServiceCaller::Stub& stub) {
    return s.bidi.Open(channel, c.GetAuthCallOpts(), [&stub](grpc::ClientContext* call, grpc::CompletionQueue* cq) {
      return stub.PrepareAsyncCallServices(call, cq);
    });
  }

  // Serves one open stream until it ends, its context is cancelled, a heartbeat fails or the
  // watchdog strikes. It is the one place that takes from the inbox, so requests, answers and
  // receiver lists are dealt with one after another. It stops its timers itself before it returns.
  static void StreamLoop(Sender& c, const Context& working, Inbox& inbox, Session& s, pb::ServiceCaller::Stub& stub,
                         core::Backoff& backoff) {
    // The wire sizes handed to the instrumentation and the callers that
    // ended let go of: short steps under their locks, made on the timer
    // thread rather than waking the loop for them each second.
    Ticker instrument(
        1s,
        [&c] {
          ReportWireSizes(c);
          DropEndedCallers(c);
        },
        Ticker::Phase::kShared);
    // The heartbeats keep the process's shared phase of their period, so that
    // they fall due with the other streams' and the timer thread wakes once
    // for all of them.
    Ticker heartbeat(kHeartbeat, [&c, &inbox, &s] { SendHeartbeat(c, inbox, s); }, Ticker::Phase::kShared);
    s.watchdog.Start([&inbox, id = s.id] { inbox.events.try_send(Event(WatchdogTick{id})); });
    while (true) {
      auto event = inbox.events.receive(s.ctx);
      if (!event) {
        c.Log.warn("service context cancelled");
        break;
      }
      // Holds the busy mark to the end of this turn, including the early continue paths.
      const service_stream::LoopIdle::Handling handling(s.idle);
      if (auto* message = std::get_if<StreamMessage>(&*event)) {
        if (message->stream != s.id) {
          continue;
        }
        for (const char* key : {"stream-closed-unexpectedly", "rx-service-stream-unknown-error",
                                "rx-service-stream-service-unavailable", "rx-service-stream-grpc-error"}) {
          c.suppress_->Reset(key);
        }
        s.watchdog.Heard();
        SetHealthy(c, true);
        // Done on a message rather than on opening, so that a stream which opens but never says
        // anything does not bring the waiting time back to its start.
        backoff.Reset();
        s.taken = true;
        if (c.Log.enabled(logging::Severity::kTrace)) {
          c.Log.trace("received service stream message", {{"svc-msg", message->message.ShortDebugString()}});
        }
        if (auto handled = HandleMessage(c, working, message->message); !handled) {
          c.Log.error("error handling service response", {{"err", handled.error()}});
        }
      } else if (const auto* ended = std::get_if<StreamEnded>(&*event)) {
        if (ended->stream != s.id) {
          continue;
        }
        // Ends what still hangs on the stream's context; the loop has nothing left to wait for.
        s.cancel();
        c.suppress_->DoLogAtLevel(c.Log, "stream-closed-unexpectedly", kLevelWarn, kLevelDebug)
            .Msg("service stream closed");
        break;
      } else if (auto* call = std::get_if<CallEvent>(&*event)) {
        // The caller has given up and removes its own record, so there is nothing to clean up
        // here.
        if (!call->handoff->Take()) {
          continue;
        }
        if (auto forwarded = Forward(c, s, *call->record); !forwarded) {
          const std::string tx = call->record->request->TxID();
          c.Log.error("error forwarding service request", {{"err", forwarded.error()}, {"request", tx}});
          // The gateway never got the call: its caller learns so at once.
          Offer(working, *call->record, Response(types::CallableStatusFailed, forwarded.error().what()));
          Remove(c, call->record);
        }
      } else if (auto* receivers = std::get_if<ReceiversEvent>(&*event)) {
        // When the caller has given up the gateway is not asked at all, which spares the loop the
        // wait.
        if (receivers->handoff->Take()) {
          receivers->reply->try_send(ListReceivers(c, s, stub));
        }
      } else if (const auto* failed = std::get_if<HeartbeatFailed>(&*event)) {
        if (failed->stream == s.id) {
          s.cancel();
          break;
        }
      } else if (const auto* strike = std::get_if<WatchdogTick>(&*event); strike != nullptr && strike->stream == s.id &&
                                                                             s.watchdog.Confirm()) {
        // Reached only when Confirm agrees. The strike waits its turn in the inbox, and messages
        // handled ahead of it may have put the watchdog off since.
        c.Log.error("service stream watchdog strike");
        s.cancel();
        break;
      }
    }
    // The callbacks of both tickers and the watchdog use the inbox, and the heartbeat uses the
    // session as well. They are stopped here because the session is destroyed soon after this
    // returns.
    heartbeat.stop();
    instrument.stop();
    s.watchdog.Stop();
  }

  // Takes one stream from opening to closing. The receiving side starts before the loop, so early
  // messages wait in the inbox. Calls still unanswered at the end stay in the table until an
  // answer, the end of their caller or OnStop takes them out.
  static void RunOneStream(Sender& c, const Context& working, Inbox& inbox, std::uint64_t id, grpc::Channel& channel,
                           pb::ServiceCaller::Stub& stub, core::Backoff& backoff) {
    auto [stream_ctx, cancel] =
        service_stream::StreamContext(working, c.GetCallsign(), c.GetProjectID(), c.GetSubsystem());
    Session s(id, stream_ctx, cancel);
    if (auto opened = Open(c, s, channel, stub); !opened) {
      // A stream cancelled while opening is no failure and is not logged. Other errors are
      // suppressed by their text, so repeated attempts do not fill the log with the same line.
      if (!s.ctx.done() && c.suppress_->Do(opened.error().what())) {
        c.Log.warn("couldn't register service sender", {{"err", opened.error()}});
      }
      cancel();
      return;
    }
    c.suppress_->ResetAll();
    Receive(c, inbox, s);
    StreamLoop(c, working, inbox, s, stub, backoff);
    // Set before the stream is torn down, so that new calls are refused at once instead of being
    // posted to a loop that has ended.
    SetHealthy(c, false);
    cancel();
    s.bidi.Close();
  }

  static void Run(Sender& c, const Context& working, const std::shared_ptr<Inbox>& inbox) {
    c.suppress_ = types::NewSuppression();
    auto channel = service_stream::DialWatched(working, c.Address().Host,
                                               {.noAddress = "error dialing placemat: no gateway address",
                                                .noChannel = "error dialing placemat: no channel to {}"},
                                               c.Log, c, c.statsHandler_, c.wiresizeDownstream_, c.wiresizeUpstream_);
    if (!channel) {
      c.Log.error("couldn't create service caller client", {{"err", channel.error()}});
      // Without a channel there is nothing to redial, so the run ends here and the state tells of
      // it.
      c.SetState(types::v1::ComponentFailed);
      return;
    }
    auto stub = pb::ServiceCaller::NewStub(*channel);
    // Set once the channel and stub exist. Until a first message has come from the gateway, Call
    // still refuses, because it also asks for a healthy stream.
    c.SetState(types::v1::ComponentStarted);
    // Raised before each attempt, so the first stream is 1. The events' default of 0 matches no
    // stream.
    std::uint64_t id = 0;
    service_stream::RunRedial(
        working, c, c.Log,
        {.backoffMin = kBackoffMin,
         .backoffMax = kBackoffMax,
         .authGiveUp = "exiting listen for service sender stream while waiting for auth",
         .health = [&c](bool healthy) { SetHealthy(c, healthy); },
         .attempt = [&](core::Backoff& backoff) { RunOneStream(c, working, *inbox, ++id, **channel, *stub, backoff); }});
  }
};

// The run reports started once its stream is open, and failed when it gives up.
Sender::Sender()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().StartedByKind().Logs(
                                    "starting service sender", "", "stopping service sender...",
                                    "stopped service sender")) {}

Sender::~Sender() {
  // Told to end before the task is let go of, while the members the run uses still exist.
  cancelWorking_();
  run_.reset();
}

namespace {

// The settings the sender reads; a value it cannot use is passed over
// without a line, as if not given.
struct Settings {
  std::string name;
  std::int64_t chunkSize = kDefaultChunkSize;
  std::string address;
};

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::String("name", &Settings::name).MinLength(1).Describe("The instance name.").Unlogged(),
      // At least 1; a fraction is cut off and a value beyond the range
      // held at its end.
      settings::Value<Settings, std::int64_t>("chunkSize", &Settings::chunkSize,
                                              [](const nlohmann::json& v, std::int64_t& out) -> std::optional<std::string> {
                                                const double value = v.is_number() ? v.get<double>() : 0;
                                                // Written as a negation so that NaN, for which any
                                                // comparison is false, is refused too. Anything that
                                                // is not a number has become 0 above and fails as
                                                // well.
                                                if (!(value >= 1 && std::isfinite(value))) {
                                                  return "not a number of at least 1";
                                                }
                                                // The largest 64-bit integer has no exact double and
                                                // rounds up to 2^63. Comparing with >= therefore
                                                // catches every value whose cast would be undefined,
                                                // and below it the cast cuts the fraction, so 1.9
                                                // gives 1.
                                                out = value >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
                                                          ? std::numeric_limits<std::int64_t>::max()
                                                          : static_cast<std::int64_t>(value);
                                                return std::nullopt;
                                              })
          .Default(kDefaultChunkSize)
          .Shape(schema::JsonInt())
          .Describe("The largest part of a payload sent in one message.")
          .Unlogged(),
      settings::String("address", &Settings::address).Describe("The service gateway's address.").Unlogged(),
  };
  return spec;
}

}  // namespace

Status Sender::OnConfigure(const types::v1::ComponentConfig& config) {
  const nlohmann::json given = config.Settings ? *config.Settings : nlohmann::json::object();
  // Settings that are not an object are accepted as if none were given, and leave the name and
  // address as they were.
  if (!given.is_object()) {
    chunkingSize_ = kDefaultChunkSize;
    return Ok();
  }
  const auto read = SettingsSpec().DecodeOnto(given, Settings{});
  // Set whether or not it was given, so configuring again without it returns to the default. The
  // name and address below change only when they are given.
  chunkingSize_ = read.value.chunkSize;
  if (read.given("name")) {
    SetInstanceName(read.value.name);
  }
  if (read.given("address")) {
    auto parsed = types::ParseAddress(read.value.address, "dns");
    if (!parsed) {
      // An address that cannot be parsed fails the configuration, unlike a bad chunk size, which
      // is passed over.
      return Fail("failed to parse address");
    }
    SetAddress(*parsed);
  }
  return Ok();
}

// Makes a new inbox for each run, so events left from an earlier one cannot reach it, and begins
// the task. It returns without waiting for the gateway; whether dialling worked shows later in the
// state.
Status Sender::OnStart(const Context& ctx) {
  auto inbox = std::make_shared<Inbox>();
  {
    const core::MutexLock lock(inboxLock_);
    inbox_ = inbox;
  }
  auto [working, cancel] = WithCancel(ctx);
  cancelWorking_ = cancel;
  run_ = std::make_unique<Task>(working, "svc-sender", [this, inbox](const Context& w) { Ops::Run(*this, w, inbox); });
  return Ok();
}

void Sender::OnStop() {
  // The run is ended first, as it still uses the table and offers answers. Then the inbox is let
  // go of, so a late caller finds none and is refused.
  cancelWorking_();
  run_.reset();
  {
    const core::MutexLock lock(inboxLock_);
    inbox_.reset();
  }
  std::map<std::string, std::shared_ptr<Record>> calls;
  {
    const core::MutexLock lock(requestsLock_);
    // Emptied in one step under the lock; the queues are closed afterwards without it, which ends
    // the wait of each remaining caller.
    calls.swap(requests_);
  }
  for (const auto& [tx, record] : calls) {
    record->queue->close();
  }
}

// Enters the call in the table, hands it to the stream task and returns the queue once the task
// has taken it. A failed write is not an error here: the caller finds a failed answer in the
// queue, which is then closed.
Result<types::CallableResponseQueue> Sender::Call(const Context& ctx, std::shared_ptr<types::CallableRequest> request) {
  if (State() != types::v1::ComponentStarted) {
    Log.debug(kNotStarted);
    return Fail(Error(std::string(kNotStarted)));
  }
  if (!streamOk_) {
    return Fail(Error(std::string(kUnhealthy)));
  }
  if (request == nullptr) {
    return Fail("can't route; no request");
  }
  // Answers are matched by this id, so a request without one gets a random one. A new request is
  // built for it and the caller's own is left unchanged.
  if (request->TxID().empty()) {
    auto id = randomid::GenerateRandomID();
    if (!id) {
      return Fail(std::move(id.error()));
    }
    request = std::make_shared<types::DefaultCallableRequest>(request->Endpoint(), request->Payload(), *id,
                                                              request->Meta(), request->Created());
  }
  auto record = std::make_shared<Record>();
  record->request = request;
  record->caller = ctx;
  {
    const core::MutexLock lock(requestsLock_);
    // Entered before the hand-over, since the gateway may answer before this method returns and
    // the answer would find no record. An id still in use is refused, as its answers could not be
    // told apart.
    if (!requests_.emplace(request->TxID(), record).second) {
      return Fail("can't route; service uid already exists");
    }
  }
  std::shared_ptr<Inbox> inbox;
  {
    const core::MutexLock lock(inboxLock_);
    // Copied under the lock, so that the inbox stays alive if OnStop resets the member meanwhile.
    inbox = inbox_;
  }
  auto handoff = std::make_shared<Handoff>();
  if (inbox == nullptr || !inbox->events.send(Event(CallEvent{handoff, record})) ||
      !handoff->WaitTaken(ctx, kHandOver)) {
    // Frees the id, so the caller can try again with the same request. The stream task skips the
    // event, as the handoff has been given up.
    Ops::Remove(*this, record);
    return Fail("can't route, channel send to gateway stream timed out");
  }
  return record->queue;
}

// Asks the gateway afresh through the stream task. It can wait up to 5 s for the task to take the
// request and up to 5 s more for the list. An unhealthy stream, a time-out and an empty list all
// give an empty result, and only the log tells the first two from the last.
std::vector<types::TarvoURI> Sender::GetEndpoints() {
  if (!streamOk_) {
    Log.error("can't get receivers; stream unhealthy");
    return {};
  }
  std::shared_ptr<Inbox> inbox;
  {
    const core::MutexLock lock(inboxLock_);
    inbox = inbox_;
  }
  auto handoff = std::make_shared<Handoff>();
  auto reply = std::make_shared<Channel<std::vector<types::TarvoURI>>>(1);
  if (inbox == nullptr || !inbox->events.send(Event(ReceiversEvent{handoff, reply})) ||
      !handoff->WaitTaken(Context(), kListHandOver)) {
    Log.error("can't get receivers, gateway stream timed out");
    return {};
  }
  // The stream task answers within the gateway's time limit.
  auto [wait, end] = WithTimeout(Context(), kListHandOver);
  auto receivers = reply->receive(wait);
  end();
  return receivers.value_or(std::vector<types::TarvoURI>{});
}

std::size_t Sender::Calls() {
  const core::MutexLock lock(requestsLock_);
  // Counts the calls not yet finished: a record leaves the table at its result, a failed hand-over
  // or write, the end of its caller, or OnStop.
  return requests_.size();
}

}  // namespace tarvo::kinds::service_sender
