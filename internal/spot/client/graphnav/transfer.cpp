// Moving maps between the robot and the agent: the graph (streamed from
// robot software 4.1.0 on, one message before), the waypoint and edge
// snapshots (always streamed), the full graph, and its JSON record.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/data_chunk.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "internal/spot/client/graphnav/graphnav_impl.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot {
namespace {

using nlohmann::json;
using Stub = graph_nav_api::GraphNavService::Stub;

// Ends a stream's call on every path: the caller's context cancels it, and
// the call is cancelled when the operation is done with it (a download that
// has all its bytes does not wait for the robot to close).
class StreamCall {
 public:
  // PrepareCall runs first so the context carries its settings before a cancel can reach it. The
  // callback holds this, so the object has to stay at one address from here until link_ is gone.
  StreamCall(const Context& ctx, std::chrono::nanoseconds limit) {
    PrepareCall(ctx, call_, limit);
    link_ = ctx.on_cancel([this] { call_.TryCancel(); });
  }
  // Deleting the copies also suppresses the implicit moves. A moved StreamCall would leave the
  // registered lambda pointing at the old address.
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  grpc::ClientContext* get() { return &call_; }
  // Used by the downloads to drop a stream early. The callers still run Finish on the reader
  // afterwards and ignore its status, because a call they cancelled themselves has nothing useful
  // to report.
  void Cancel() { call_.TryCancel(); }

 private:
  grpc::ClientContext call_;
  CancelCallback link_;  // last: unregistered before the call goes
};

// The error of a failed stream. A call that ended because ctx ended gives
// ctx's error; the call's own refusal (before the robot's first answer) goes
// to the redial client, later stream errors do not.
Error StreamError(const Context& ctx, const grpc::Status& status, ErrorHandler* redial_or_null) {
  // Callers pass the redial handler only while nothing has gone through on the stream, that is,
  // for the first read or first write. From the second message on they pass null, so a stream that
  // breaks halfway is reported to the caller but not to the redial client.
  Status finished = FinishCall(ctx, status, redial_or_null);
  if (finished) {
    // The stream closed with an OK status although the caller still needed to read or write.
    // Without this there would be no error to hand back, so an early but orderly close is reported
    // as EOF.
    return Error("EOF");
  }
  return std::move(finished.error());
}

// Message set that lets one download body serve both snapshot kinds. All fields are plain C
// strings filled by position, so the compiler does not notice two swapped entries; keep the
// initialisers below in field order.
struct SnapshotTexts {
  const char* create_failed;
  const char* receive_failed;
  // A format pattern passed through fmt::runtime, so its placeholders are checked when the message
  // is built and not at compile time. It takes exactly one argument, the status name.
  const char* not_ok;
  const char* chunk_done;
  // Also a runtime pattern, with two arguments in the order total, then received. A total of 10
  // with 12 bytes received reads "expected: 10, received: 12".
  const char* more_data;
  const char* finished;
  const char* download_failed;
};

constexpr SnapshotTexts kWaypointTexts{
    "failed to create download waypoint snapshot client",
    "failed to receive waypoint snapshot chunk",
    "not ok status for receiving waypoint snapshot chunk; status: {}",
    "downloaded waypoint snapshot chunk",
    "received more data than specified in waypoint chunks: expected: {}, received: {}",
    "finished downloading waypoint snapshot in chunks",
    "error downloading chunked waypoint snapshot",
};
constexpr SnapshotTexts kEdgeTexts{
    "failed to create download edge snapshot client",
    "failed to receive edge snapshot chunk",
    "not ok status for receiving edge snapshot chunk; status: {}",
    "downloaded edge snapshot chunk",
    "received more data than specified in edge chunks: expected: {}, received: {}",
    "finished downloading edge snapshot in chunks",
    "error downloading chunked edge snapshot",
};

// Counterpart of SnapshotTexts for UploadSnapshotChunks, with the same rule on field order. None
// of these are format patterns; they are used as log messages or error texts as they stand.
struct UploadTexts {
  const char* create_failed;
  const char* empty;
  const char* chunk_sent;
  const char* send_failed;
  // Wraps the cause of a failed write in the returned error, while send_failed only labels the log
  // line for that cause and sending labels the line for the wrapped error. One failed write
  // therefore logs twice.
  const char* chunking;
  const char* finished;
  const char* sending;
  const char* closing;
};

constexpr UploadTexts kWaypointUpload{
    "error creating upload waypoint snapshot client", "empty waypoint snapshot",
    "sent upload waypoint snapshot chunk",            "failed to send upload waypoint snapshot request",
    "error chunking waypoint snapshot data",          "finished sending upload waypoint snapshot chunks",
    "error sending upload waypoint snapshot chunk",   "error closing waypoint snapshot upload chunking",
};
constexpr UploadTexts kEdgeUpload{
    "error creating upload edge snapshot client", "empty edge snapshot",
    "sent upload edge snapshot chunk",            "failed to send upload edge snapshot request",
    "error chunking edge snapshot data",          "finished sending upload edge snapshot chunks",
    "error sending upload edge snapshot chunk",   "error closing edge snapshot upload chunking",
};

// Receives one snapshot's chunks until the bytes received equal the latest
// total_size. The data is appended as it comes: nothing is reserved from a
// size the robot announces.
template <class Response>
Result<Response> ReceiveSnapshot(const Context& ctx, grpc::ClientReader<Response>& reader, StreamCall& call,
                                 ErrorHandler* redial, const SnapshotTexts& texts, const logging::Logger& log) {
  // Collects the payload apart from the messages. Example with a total_size of 10 and pieces of 4,
  // 4 and 2 bytes: received goes 4, 8, 10 and the loop ends after the third piece without waiting
  // for the stream to close.
  std::string data;
  Response last;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  int chunks = 0;
  // The test comes after the read, so at least one message is needed. A first message with
  // total_size 0 and no data leaves received equal to total and ends the loop with an empty
  // snapshot, which counts as success.
  do {
    Response message;
    // Read gives false both for a broken stream and for one the robot closed before all bytes
    // came; Finish inside the next line tells them apart. In either case the partial data is
    // dropped.
    if (!reader.Read(&message)) {
      Error cause = StreamError(ctx, reader.Finish(), chunks == 0 ? redial : nullptr);
      log.error(texts.receive_failed, {{"err", cause}});
      return Fail(Error(texts.receive_failed, std::move(cause)));
    }
    // The status is checked before the chunk is counted, so a refused message adds no bytes. This
    // is an answer inside a working stream, so the redial handler is not involved.
    if (message.status() != Response::STATUS_OK) {
      Error err(fmt::format(fmt::runtime(texts.not_ok), EnumText(Response::Status_descriptor(), message.status())));
      log.error(err.what());
      call.Cancel();
      (void)reader.Finish();
      return Fail(std::move(err));
    }
    const std::size_t size = message.chunk().data().size();
    data.append(message.chunk().data());
    received += size;
    // The latest announcement replaces the earlier one, so both the overrun check and the loop
    // condition compare against the total of the piece just read.
    total = message.chunk().total_size();
    ++chunks;
    log.trace(texts.chunk_done,
              {{"chunksReceived", chunks}, {"totalSize", total}, {"receivedSize", received}, {"chunkSize", size}});
    // Needed because the loop only stops on equality: once received has passed total it could not
    // come back to it by adding more bytes, and reading would go on until the stream ended.
    if (received > total) {
      call.Cancel();
      (void)reader.Finish();
      return Fail(fmt::runtime(texts.more_data), total, received);
    }
    // The bytes are already in data. Clearing the chunk keeps last down to the other response
    // fields, so a second copy of the piece is not carried along.
    message.clear_chunk();
    last = std::move(message);
  } while (received != total);
  // Every byte is here: the call is done with, whatever the robot does next.
  call.Cancel();
  (void)reader.Finish();
  log.trace(texts.finished, {{"chunksReceived", chunks}, {"totalSize", total}, {"receivedSize", received}});
  // Header, status and id of the last piece; the chunk holds the whole.
  last.mutable_chunk()->set_total_size(total);
  // Rebuilds the chunk cleared in the loop, so callers see one response shaped as if the whole
  // snapshot had come in a single piece, with total_size equal to the data length.
  last.mutable_chunk()->set_data(std::move(data));
  return last;
}

// One snapshot down in chunks: the shared body of the waypoint and edge
// downloads. open starts the stream, or gives null when no client is dialled.
template <class Response, class Open>
Result<Response> DownloadSnapshotChunks(const Context& ctx, const std::string& id, std::chrono::nanoseconds limit,
                                        ErrorHandler* redial, const SnapshotTexts& texts, const logging::Logger& log,
                                        Open open) {
  // An ended context is answered with its own error before a call is prepared or a stream opened.
  // When DownloadFullGraph runs on such a context, its snapshot downloads each return here at
  // once.
  if (ctx.done()) {
    return Fail(ctx.status().error());
  }
  // Declared before the reader so that it is destroyed after it: a gRPC stream uses its
  // ClientContext for as long as it exists.
  StreamCall call(ctx, limit);
  std::unique_ptr<grpc::ClientReader<Response>> reader = open(call.get());
  if (reader == nullptr) {
    log.error(texts.create_failed, {{"snapshotID", id}});
    return Fail("spot client not dialled");
  }
  auto result = ReceiveSnapshot(ctx, *reader, call, redial, texts, log);
  if (!result) {
    log.error(texts.download_failed, {{"err", result.error()}, {"snapshotID", id}});
  }
  return result;
}

}  // namespace

// Chooses between one-message and streamed graph transfer, for both download and upload. With no
// version source set it answers false, so the one-message form is the fallback. The version is
// asked for on each call, so the choice is not fixed for the life of the client.
bool DefaultGraphNavClient::MeetsStreamingVersion() const {
  bosdyn::api::SoftwareVersion minimum;
  minimum.set_major_version(4);
  minimum.set_minor_version(1);
  minimum.set_patch_level(0);
  if (!software_version_) {
    return false;
  }
  const bosdyn::api::SoftwareVersion version = software_version_();
  return MeetsMinimumVersion(&version, &minimum);
}

// The graph.

Result<std::shared_ptr<graph_nav_api::Graph>> DefaultGraphNavClient::DownloadGraph(const Context& ctx) {
  // Both branches store into this one result so that errors of either transfer are logged in one
  // place below. A success may hold a null pointer, which means the robot answered without a
  // graph; callers must test for it separately from the error.
  Result<std::shared_ptr<graph_nav_api::Graph>> graph;
  if (MeetsStreamingVersion()) {
    graph = DownloadGraphInChunks(ctx);
  } else {
    // The temporary returned by Redial() lives until the end of this full statement, so the raw
    // pointer from get() stays valid for the whole call.
    auto response = CallUnary(ctx, service_clients_lock_, service_client_, &Stub::DownloadGraph,
                              graph_nav_api::DownloadGraphRequest(), Redial().get(), limits_.unary);
    if (!response) {
      graph = Fail(std::move(response.error()));
    } else if (response->has_graph()) {
      graph = std::make_shared<graph_nav_api::Graph>(std::move(*response->mutable_graph()));
    } else {
      // An answer without a graph is a success with a null pointer, the same result
      // DownloadGraphInChunks gives, so callers need not know which path ran.
      graph = std::shared_ptr<graph_nav_api::Graph>();
    }
  }
  if (!graph) {
    log_.error("error downloading graph", {{"err", graph.error()}});
  }
  return graph;
}

// The chunks are slices of one serialised DownloadGraphResponse, not of a bare Graph. They cannot
// be decoded one by one; they are joined in arrival order and parsed once the stream has ended.
Result<std::shared_ptr<graph_nav_api::Graph>> DefaultGraphNavClient::DownloadGraphInChunks(const Context& ctx) {
  graph_nav_api::DownloadGraphRequest request;
  *request.mutable_header() = MakeHeader();
  if (ctx.done()) {
    return Fail(ctx.status().error());
  }
  // Held in a named variable because the raw pointer is needed much later, when the stream has
  // finished. A temporary as used for the unary call would be gone by then.
  const std::shared_ptr<RedialClient> redial = Redial();
  StreamCall call(ctx, limits_.stream);
  // Declared before the reader, so it is released after it. The same order holds for the
  // StreamCall above, whose context the reader uses.
  std::shared_ptr<grpc::Channel> channel;
  auto reader = OpenServiceStream<grpc::ClientReader<graph_nav_api::DownloadGraphStreamingResponse>>(
      channel, [&](auto& stub) { return stub.DownloadGraphStreaming(call.get(), request); });
  if (reader == nullptr) {
    log_.error("unable to download graph from spot");
    return Fail("spot client not dialled");
  }
  std::string joined;
  bool any = false;
  graph_nav_api::DownloadGraphStreamingResponse message;
  // Unlike ReceiveSnapshot, this loop does not compare sizes: the end of the stream marks the end
  // of the data, so the status from Finish must be checked before joined is parsed.
  while (reader->Read(&message)) {
    any = true;
    // An error in the message header comes over a stream that works, so it is returned with code
    // and text and does not reach the redial handler. Bytes joined so far are discarded.
    const auto code = message.header().error().code();
    if (code != bosdyn::api::CommonError::CODE_OK) {
      call.Cancel();
      (void)reader->Finish();
      return Fail("error receiving download graph chunk; code: {}, message: {}", static_cast<int>(code),
                  message.header().error().message());
    }
    joined += message.chunk().data();
    message.Clear();
  }
  const grpc::Status status = reader->Finish();
  if (!status.ok()) {
    // Only a stream that failed before its first message is passed to the redial handler and
    // logged here. DownloadGraph logs the returned error in both cases.
    Error err = StreamError(ctx, status, any ? nullptr : redial.get());
    if (!any) {
      log_.error("unable to download graph from spot", {{"err", err}});
    }
    return Fail(std::move(err));
  }
  graph_nav_api::DownloadGraphResponse response;
  // If the stream closes with OK and brought no bytes, joined is empty. An empty buffer is a valid
  // protobuf message with no fields set, so parsing succeeds and the result is the null graph
  // below, not an error.
  if (!response.ParseFromString(joined)) {
    return Fail(Error("failed to unmarshal download graph response",
                      Error(fmt::format("{} bytes do not decode as a download graph response", joined.size()))));
  }
  if (!response.has_graph()) {
    return std::shared_ptr<graph_nav_api::Graph>();
  }
  return std::make_shared<graph_nav_api::Graph>(std::move(*response.mutable_graph()));
}

// Snapshots.

Result<graph_nav_api::DownloadWaypointSnapshotResponse> DefaultGraphNavClient::DownloadWaypointSnapshotResponse(
    const Context& ctx, const std::string& id) {
  graph_nav_api::DownloadWaypointSnapshotRequest request;
  *request.mutable_header() = MakeHeader();
  request.set_waypoint_snapshot_id(id);
  request.set_download_images(false);
  // The flag is a negative one: false means the point cloud is included. With the line above, the
  // snapshot is requested with its point cloud but without images.
  request.set_do_not_download_point_cloud(false);
  // Lives outside the lambda so that it outlasts the reader, which DownloadSnapshotChunks keeps
  // until it returns. If it were local to the lambda it would be released as soon as the stream
  // was opened.
  std::shared_ptr<grpc::Channel> channel;
  return DownloadSnapshotChunks<graph_nav_api::DownloadWaypointSnapshotResponse>(
      ctx, id, limits_.stream, Redial().get(), kWaypointTexts, log_,
      [&](grpc::ClientContext* call) {
        return OpenServiceStream<grpc::ClientReader<graph_nav_api::DownloadWaypointSnapshotResponse>>(
            channel, [&](auto& stub) { return stub.DownloadWaypointSnapshot(call, request); });
      });
}

Result<graph_nav_api::DownloadEdgeSnapshotResponse> DefaultGraphNavClient::DownloadEdgeSnapshotResponse(
    const Context& ctx, const std::string& id) {
  graph_nav_api::DownloadEdgeSnapshotRequest request;
  *request.mutable_header() = MakeHeader();
  request.set_edge_snapshot_id(id);
  std::shared_ptr<grpc::Channel> channel;
  return DownloadSnapshotChunks<graph_nav_api::DownloadEdgeSnapshotResponse>(
      ctx, id, limits_.stream, Redial().get(), kEdgeTexts, log_,
      [&](grpc::ClientContext* call) {
        return OpenServiceStream<grpc::ClientReader<graph_nav_api::DownloadEdgeSnapshotResponse>>(
            channel, [&](auto& stub) { return stub.DownloadEdgeSnapshot(call, request); });
      });
}

// Gives only the joined snapshot bytes, moved out of the response. Callers that need the header,
// status or id use DownloadWaypointSnapshotResponse, as the full-graph download does.
Result<std::string> DefaultGraphNavClient::DownloadWaypointSnapshot(const Context& ctx, const std::string& snapshot_id) {
  auto response = DownloadWaypointSnapshotResponse(ctx, snapshot_id);
  if (!response) {
    return Fail(std::move(response.error()));
  }
  return std::move(*response->mutable_chunk()->mutable_data());
}

Result<std::string> DefaultGraphNavClient::DownloadEdgeSnapshot(const Context& ctx, const std::string& edge_snapshot_id) {
  auto response = DownloadEdgeSnapshotResponse(ctx, edge_snapshot_id);
  if (!response) {
    return Fail(std::move(response.error()));
  }
  return std::move(*response->mutable_chunk()->mutable_data());
}

// The full graph.

Result<FullGraph> DefaultGraphNavClient::DownloadFullGraph(const Context& ctx) {
  auto graph = DownloadGraph(ctx);
  if (!graph) {
    return Fail(std::move(graph.error()));
  }
  // A null graph and a graph with no waypoints are treated alike: both give ErrNoGraph, so a
  // successful result has a non-null graph with at least one waypoint.
  if (*graph == nullptr || (*graph)->waypoints().empty()) {
    return Fail(Error(ErrNoGraph));
  }
  FullGraph full;
  full.Graph = *graph;
  for (const auto& waypoint : full.Graph->waypoints()) {
    if (waypoint.snapshot_id().empty()) {
      log_.debug("no snapshot ID for waypoint; skipping download", {{"waypointID", waypoint.id()}});
      continue;
    }
    auto snapshot = DownloadWaypointSnapshotResponse(ctx, waypoint.snapshot_id());
    if (!snapshot) {
      log_.error("error downloading waypoint snapshot", {{"err", snapshot.error()}, {"waypointID", waypoint.id()}});
      continue;
    }
    // Keyed by waypoint id, not snapshot id. Two waypoints naming the same snapshot each get their
    // own download and entry.
    full.WaypointSnapshotResponses[waypoint.id()] =
        std::make_shared<graph_nav_api::DownloadWaypointSnapshotResponse>(std::move(*snapshot));
  }
  log_.debug("successfully downloaded waypoint snapshots",
             {{"snapshots", full.WaypointSnapshotResponses.size()}, {"waypoints", full.Graph->waypoints_size()}});
  for (const auto& edge : full.Graph->edges()) {
    if (edge.snapshot_id().empty()) {
      log_.debug("no snapshot ID for edge; skipping download", {{"edgeID", TextForm(edge.id())}});
      continue;
    }
    // Edge entries are keyed by snapshot id, unlike the waypoint ones. If three edges name the
    // same snapshot, the first successful download serves all three; a failed one leaves no entry,
    // so the next edge with that id tries again.
    if (full.EdgeSnapshotResponses.contains(edge.snapshot_id())) {
      continue;  // shared with an earlier edge: one entry
    }
    auto snapshot = DownloadEdgeSnapshotResponse(ctx, edge.snapshot_id());
    if (!snapshot) {
      log_.error("error downloading edge snapshot", {{"err", snapshot.error()}, {"edgeID", TextForm(edge.id())}});
      continue;
    }
    full.EdgeSnapshotResponses[edge.snapshot_id()] =
        std::make_shared<graph_nav_api::DownloadEdgeSnapshotResponse>(std::move(*snapshot));
  }
  log_.debug("successfully downloaded edge snapshots",
             {{"snapshots", full.EdgeSnapshotResponses.size()}, {"edges", full.Graph->edges_size()}});
  return full;
}

// Replaces the stored graph with a fresh download and returns it as a record. It takes two locks,
// first the download lock and then the storage lock, so a caller must hold neither.
Result<FullGraphRecord> DefaultGraphNavClient::DownloadAndStoreFullGraph(const Context& ctx) {
  log_.trace("downloading graph...");
  // Held to the end, so full downloads run one after another and a slower, older one cannot
  // overwrite the result of a newer one. The storage lock is not taken yet, which leaves the
  // stored graph available during the long transfer.
  core::MutexLock downloading(download_full_graph_lock_);
  auto full = DownloadFullGraph(ctx);
  if (!full) {
    return Fail(std::move(full.error()));
  }
  log_.trace("finished downloading graph");
  // Built before anything is stored: if the transforms cannot be computed, the earlier graph and
  // its transforms stay in place together. The pointer is not null here, since DownloadFullGraph
  // refuses a missing graph.
  auto tree = BuildAnchorToWaypointTransforms(full->Graph.get());
  if (!tree) {
    return Fail(std::move(tree.error()));
  }
  // Graph and transforms are replaced under one writer lock, so a reader holding the lock does not
  // see a new graph with old transforms. The lock also covers the record built in the return
  // statement. If that conversion fails, the new graph remains stored.
  core::WriterLock held(graph_storage_lock_);
  graph_storage_.Graph = std::move(*full);
  graph_storage_.AnchorToWaypointTransforms = std::move(*tree);
  return CreateMapFromGraphComponentsUnsafe();
}

// Takes no lock itself: the caller must already hold graph_storage_lock_, as
// DownloadAndStoreFullGraph does. The Graph member of the storage is the whole FullGraph,
// snapshots included, not just the protobuf graph.
Result<FullGraphRecord> DefaultGraphNavClient::CreateMapFromGraphComponentsUnsafe() const {
  return FullGraphToRecord(graph_storage_.Graph);
}

// Uploads.

Status DefaultGraphNavClient::UploadGraphToSpot(const Context& ctx, const graph_nav_api::Graph& graph,
                                                bool append_to_existing_graph) {
  // One sublease covers both the clearing and the upload. It is obtained first, so if there is no
  // lease to be had the robot's existing graph is left alone.
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    return Fail(std::move(sublease.error()));
  }
  if (!append_to_existing_graph) {
    log_.info("uploading full graph to spot; first clearing any existing graph...");
    // When clearing fails, nothing is uploaded. When clearing succeeds but the upload then fails,
    // the earlier graph is already gone from the robot.
    if (auto cleared = ClearGraphWithSpecifiedLease(ctx, *sublease); !cleared) {
      log_.error("error clearing graph on spot", {{"err", cleared.error()}});
      return cleared;
    }
  }
  return UploadGraph(ctx, graph, *sublease);
}

Status DefaultGraphNavClient::UploadGraph(const Context& ctx, const graph_nav_api::Graph& graph,
                                          const bosdyn::api::Lease& lease) {
  graph_nav_api::UploadGraphRequest request;
  *request.mutable_graph() = graph;
  *request.mutable_lease() = lease;
  // A new anchoring is requested only if the graph brings no anchors of its own. A graph with 5
  // waypoints and 0 anchors sets this to true; a single anchor is enough to make it false.
  const bool generate = graph.anchoring().anchors().empty();
  request.set_generate_new_anchoring(generate);
  request.set_treat_validation_warnings_as_errors(true);
  log_.info("uploading graph to spot...", {{"generateNewAnchoring", generate},
                                           {"waypoints", graph.waypoints_size()},
                                           {"edges", graph.edges_size()},
                                           {"anchors", graph.anchoring().anchors_size()}});
  // The lambda is called on the spot so that both transfer forms can return early with an error
  // and still meet the same status check and logging below.
  Result<graph_nav_api::UploadGraphResponse> response = [&]() -> Result<graph_nav_api::UploadGraphResponse> {
    if (!MeetsStreamingVersion()) {
      // Moving the request away is fine because this branch returns; the streamed branch below
      // still finds it intact. The logged counts were read from graph, not from request.
      auto answer = CallUnary(ctx, service_clients_lock_, service_client_, &Stub::UploadGraph, std::move(request),
                              Redial().get(), limits_.unary);
      if (!answer) {
        return Fail(Error("error sending upload graph request", std::move(answer.error())));
      }
      return answer;
    }
    *request.mutable_header() = MakeHeader();
    // The whole request, lease and flags included, is serialised and then cut up. The pieces mean
    // nothing singly, which is why they carry only a header and a chunk, with the lease inside the
    // joined bytes.
    std::string bytes;
    if (!request.SerializeToString(&bytes)) {
      return Fail(Error("failed to marshal upload graph request", Error("serialisation failed")));
    }
    if (ctx.done()) {
      return Fail(Error("error creating upload graph client", ctx.status().error()));
    }
    const std::shared_ptr<RedialClient> redial = Redial();
    StreamCall call(ctx, limits_.stream);
    // The stub is given the address of answer and gRPC fills it in by the time Finish returns. It
    // is declared before the writer so that it outlives it, and must not be read earlier.
    graph_nav_api::UploadGraphResponse answer;
    std::shared_ptr<grpc::Channel> channel;
    auto writer = OpenServiceStream<grpc::ClientWriter<graph_nav_api::UploadGraphStreamingRequest>>(
        channel, [&](auto& stub) { return stub.UploadGraphStreaming(call.get(), &answer); });
    if (writer == nullptr) {
      return Fail(Error("error creating upload graph client", Error("spot client not dialled")));
    }
    int sent = 0;
    // substr shortens the last piece by itself. If kGraphNavChunkBytes were 4, a request of 10
    // bytes would go out at offsets 0, 4 and 8 as pieces of 4, 4 and 2, each announcing a total of
    // 10.
    for (std::size_t offset = 0; offset < bytes.size(); offset += kGraphNavChunkBytes) {
      graph_nav_api::UploadGraphStreamingRequest piece;
      *piece.mutable_header() = MakeHeader();
      piece.mutable_chunk()->set_total_size(bytes.size());
      piece.mutable_chunk()->set_data(bytes.substr(offset, kGraphNavChunkBytes));
      // A failed Write only says that the stream is broken; the reason has to be fetched with
      // Finish. Redial hears of it only if the very first piece failed.
      if (!writer->Write(piece)) {
        Error cause = StreamError(ctx, writer->Finish(), sent == 0 ? redial.get() : nullptr);
        return Fail(Error("error chunking upload graph data", Error("failed to send upload graph chunk", std::move(cause))));
      }
      ++sent;
    }
    (void)writer->WritesDone();
    // WritesDone tells the robot that no more pieces follow, and Finish then waits for its answer.
    // A transport error at this point is not passed to the redial handler.
    if (const grpc::Status status = writer->Finish(); !status.ok()) {
      return Fail(Error("error closing upload graph stream", StreamError(ctx, status, nullptr)));
    }
    log_.trace("finished sending upload graph chunks", {{"chunksSent", sent}, {"totalSize", bytes.size()}});
    return answer;
  }();
  // Reaching the robot is not enough: its own status must be OK as well. Any other status is
  // turned into an error here, so the block below handles it like a failed transfer.
  if (response && response->status() != graph_nav_api::UploadGraphResponse::STATUS_OK) {
    log_.error("not ok status received in upload graph response", {{"response", TextForm(*response)}});
    response = Fail("not ok status received in upload graph response: {}",
                    EnumText(graph_nav_api::UploadGraphResponse::Status_descriptor(), response->status()));
  }
  if (!response) {
    log_.error("error uploading graph to spot", {{"err", response.error()}});
    return Fail(std::move(response.error()));
  }
  log_.info("successfully uploaded graph to spot");
  return Ok();
}

namespace {

// One snapshot up in chunks: the shared body of the waypoint and edge
// uploads. Empty bytes are refused before any call is made.
template <class Request, class Response, class Open>
Status UploadSnapshotChunks(const Context& ctx, const std::string& snapshot, const bosdyn::api::Lease& lease,
                            std::chrono::nanoseconds limit, ErrorHandler* redial, const UploadTexts& texts,
                            const logging::Logger& log, Open open) {
  // With no bytes the loop below would run zero times and the stream would close without a single
  // piece, so an empty snapshot is refused up front. Past this point at least one piece is sent.
  if (snapshot.empty()) {
    Error err(texts.empty);
    log.error(texts.sending, {{"err", err}});
    return Fail(std::move(err));
  }
  if (ctx.done()) {
    log.error(texts.create_failed, {{"err", ctx.status().error()}});
    return Fail(ctx.status().error());
  }
  StreamCall call(ctx, limit);
  // Must outlive the writer, since the stream keeps its address and fills it in at Finish. The
  // StreamCall above it has to outlive the writer too.
  Response response;
  std::unique_ptr<grpc::ClientWriter<Request>> writer = open(call.get(), &response);
  if (writer == nullptr) {
    Error err("spot client not dialled");
    log.error(texts.create_failed, {{"err", err}});
    return Fail(std::move(err));
  }
  int sent = 0;
  for (std::size_t offset = 0; offset < snapshot.size(); offset += kGraphNavChunkBytes) {
    Request piece;
    *piece.mutable_header() = MakeHeader();
    // Each piece repeats the full size, a header and the lease, because snapshot pieces are
    // separate requests carrying raw bytes, unlike the graph upload where the lease is part of the
    // sliced data.
    piece.mutable_chunk()->set_total_size(snapshot.size());
    piece.mutable_chunk()->set_data(snapshot.substr(offset, kGraphNavChunkBytes));
    *piece.mutable_lease() = lease;
    if (!writer->Write(piece)) {
      Error cause = StreamError(ctx, writer->Finish(), sent == 0 ? redial : nullptr);
      log.error(texts.send_failed, {{"err", cause}});
      Error err(texts.chunking, std::move(cause));
      log.error(texts.sending, {{"err", err}});
      return Fail(std::move(err));
    }
    ++sent;
    // The last piece is usually shorter, so its size is the smaller of the chunk size and what is
    // left. The offset is below the snapshot size inside the loop, so the unsigned subtraction
    // cannot wrap.
    log.trace(texts.chunk_sent, {{"chunksSent", sent},
                                 {"totalSize", snapshot.size()},
                                 {"chunkSize", std::min(kGraphNavChunkBytes, snapshot.size() - offset)}});
  }
  log.trace(texts.finished, {{"chunksSent", sent}, {"totalSize", snapshot.size()}});
  (void)writer->WritesDone();
  if (const grpc::Status status = writer->Finish(); !status.ok()) {
    Error err = StreamError(ctx, status, nullptr);
    log.error(texts.closing, {{"err", err}, {"response", TextForm(response)}});
    return Fail(std::move(err));
  }
  return Ok();
}

}  // namespace

// Works with a lease the caller already holds, so UploadFullGraphToSpot can send many snapshots
// under one sublease. UploadWaypointSnapshot is the form that obtains its own for a single
// snapshot.
Status DefaultGraphNavClient::UploadWaypointSnapshotWithLease(const Context& ctx, const std::string& snapshot,
                                                              const bosdyn::api::Lease& lease) {
  std::shared_ptr<grpc::Channel> channel;
  return UploadSnapshotChunks<graph_nav_api::UploadWaypointSnapshotRequest, graph_nav_api::UploadWaypointSnapshotResponse>(
      ctx, snapshot, lease, limits_.stream, Redial().get(), kWaypointUpload, log_,
      [&](grpc::ClientContext* call, graph_nav_api::UploadWaypointSnapshotResponse* response) {
        return OpenServiceStream<grpc::ClientWriter<graph_nav_api::UploadWaypointSnapshotRequest>>(
            channel, [&](auto& stub) { return stub.UploadWaypointSnapshot(call, response); });
      });
}

Status DefaultGraphNavClient::UploadEdgeSnapshotWithLease(const Context& ctx, const std::string& snapshot,
                                                          const bosdyn::api::Lease& lease) {
  std::shared_ptr<grpc::Channel> channel;
  return UploadSnapshotChunks<graph_nav_api::UploadEdgeSnapshotRequest, graph_nav_api::UploadEdgeSnapshotResponse>(
      ctx, snapshot, lease, limits_.stream, Redial().get(), kEdgeUpload, log_,
      [&](grpc::ClientContext* call, graph_nav_api::UploadEdgeSnapshotResponse* response) {
        return OpenServiceStream<grpc::ClientWriter<graph_nav_api::UploadEdgeSnapshotRequest>>(
            channel, [&](auto& stub) { return stub.UploadEdgeSnapshot(call, response); });
      });
}

Status DefaultGraphNavClient::UploadWaypointSnapshot(const Context& ctx, const std::string& snapshot) {
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    return Fail(std::move(sublease.error()));
  }
  return UploadWaypointSnapshotWithLease(ctx, snapshot, *sublease);
}

Status DefaultGraphNavClient::UploadEdgeSnapshot(const Context& ctx, const std::string& snapshot) {
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    return Fail(std::move(sublease.error()));
  }
  return UploadEdgeSnapshotWithLease(ctx, snapshot, *sublease);
}

// Sends the graph, then the waypoint snapshots, then the edge snapshots, and finally reads
// everything back into storage. It stops at the first failure and does not undo what was sent
// before, so an error can leave part of a map on the robot.
Status DefaultGraphNavClient::UploadFullGraphToSpot(const Context& ctx, const FullGraph& graph,
                                                    bool append_to_existing_graph) {
  // This sublease is used for clearing and for each upload that follows, so the steps do not each
  // obtain their own.
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    return Fail(std::move(sublease.error()));
  }
  if (!append_to_existing_graph) {
    log_.info("uploading full graph to spot; first clearing any existing graph...");
    if (auto cleared = ClearGraphWithSpecifiedLease(ctx, *sublease); !cleared) {
      log_.error("error clearing graph on spot", {{"err", cleared.error()}});
      return cleared;
    }
  }
  log_.info("uploading full graph to spot...");
  const graph_nav_api::Graph none;
  // A FullGraph without a graph is sent as an empty message instead of dereferencing null. The
  // snapshot loops still run after it.
  if (auto uploaded = UploadGraph(ctx, graph.Graph ? *graph.Graph : none, *sublease); !uploaded) {
    log_.error("error uploading graph", {{"err", uploaded.error()}});
    return uploaded;
  }
  log_.info("uploading waypoint snapshots to spot...", {{"snapshots", graph.WaypointSnapshotResponses.size()}});
  for (const auto& [id, response] : graph.WaypointSnapshotResponses) {
    static const std::string kNone;
    // Both sides of the choice are lvalues of the same const string type, so data refers to the
    // stored bytes and no snapshot is copied. A null response gives the empty string, which
    // UploadSnapshotChunks refuses, and that ends the whole upload with an error.
    const std::string& data = response ? response->chunk().data() : kNone;
    if (auto uploaded = UploadWaypointSnapshotWithLease(ctx, data, *sublease); !uploaded) {
      log_.error("error uploading waypoint snapshots", {{"err", uploaded.error()}});
      return uploaded;
    }
  }
  log_.info("finished uploading waypoint snapshots to spot");
  log_.info("uploading edge snapshots to spot...", {{"snapshots", graph.EdgeSnapshotResponses.size()}});
  // The map key is not sent; only the chunk bytes of the stored response go up, cut anew into
  // pieces.
  for (const auto& [id, response] : graph.EdgeSnapshotResponses) {
    static const std::string kNone;
    const std::string& data = response ? response->chunk().data() : kNone;
    if (auto uploaded = UploadEdgeSnapshotWithLease(ctx, data, *sublease); !uploaded) {
      log_.error("error uploading edge snapshots", {{"err", uploaded.error()}});
      return uploaded;
    }
  }
  log_.info("finished uploading edge snapshots to spot");
  // The returned record is not needed here; the call is made so that the stored graph and
  // transforms match what the robot now holds. If it fails, the upload has already happened but
  // the caller gets the error. As it takes both graph locks, this method must be called with
  // neither held.
  if (auto read_back = DownloadAndStoreFullGraph(ctx); !read_back) {
    log_.error("failed graph read-back after upload", {{"err", read_back.error()}});
    return Fail(std::move(read_back.error()));
  }
  log_.info("successfully uploaded full graph to spot");
  return Ok();
}

// The full-graph record.

Result<FullGraphRecord> FullGraphToRecord(const FullGraph& graph) {
  FullGraphRecord record = json::object();
  if (graph.Graph != nullptr) {
    auto text = MarshalProtoJSON(*graph.Graph);
    if (!text) {
      return Fail(std::move(text.error()));
    }
    record["graph"] = std::move(*text);
  } else {
    // The key is present even without a graph, holding the text of an empty message.
    // ExtractGraphFromMap finds no waypoints in that and refuses it, so such a record can be
    // written but not turned back into a FullGraph.
    record["graph"] = "{}";
  }
  json waypoints = json::object();
  for (const auto& [id, response] : graph.WaypointSnapshotResponses) {
    // A null entry is written as an empty message, so its id keeps its place in the record.
    // Reading it back gives a response with no fields set, not a null pointer.
    auto text = MarshalProtoJSON(response ? *response : graph_nav_api::DownloadWaypointSnapshotResponse());
    if (!text) {
      return Fail(std::move(text.error()));
    }
    waypoints[id] = std::move(*text);
  }
  record["waypoint_snapshots"] = std::move(waypoints);
  json edges = json::object();
  for (const auto& [id, response] : graph.EdgeSnapshotResponses) {
    auto text = MarshalProtoJSON(response ? *response : graph_nav_api::DownloadEdgeSnapshotResponse());
    if (!text) {
      return Fail(std::move(text.error()));
    }
    edges[id] = std::move(*text);
  }
  record["edge_snapshots"] = std::move(edges);
  return record;
}

Result<std::shared_ptr<graph_nav_api::Graph>> ExtractGraphFromMap(const json& record, const logging::Logger& log) {
  // On a JSON value that is not an object, find returns end, so that case gives the same error as
  // a missing key.
  const auto it = record.find("graph");
  if (it == record.end()) {
    return Fail("unable to get graphConfig from graph_nav configitems");
  }
  if (!it->is_string()) {
    return Fail("unable to convert graph config to a string");
  }
  auto graph = std::make_shared<graph_nav_api::Graph>();
  if (auto parsed = UnmarshalProtoJSON(it->get_ref<const std::string&>(), *graph); !parsed) {
    log.error("failed to unmarshal graph proto message", {{"err", parsed.error()}});
    return Fail(std::move(parsed.error()));
  }
  // Text such as "{}" parses without error but yields no waypoints, so success of the parse alone
  // does not prove there is a map. A returned graph has at least one waypoint.
  if (graph->waypoints().empty()) {
    return Fail("graph saved to disk is empty");
  }
  return graph;
}

// Shared reader for both snapshot sections, where what only names the section in the error text.
// One bad entry fails the whole section, in contrast to DownloadFullGraph, which skips snapshots
// it cannot get.
template <class Response>
Result<std::map<std::string, std::shared_ptr<Response>>> ConvertMapToSnapshots(const json& object,
                                                                               std::string_view what) {
  std::map<std::string, std::shared_ptr<Response>> out;
  for (const auto& [id, value] : object.items()) {
    if (!value.is_string()) {
      return Fail("unable to convert {} val to string; id: {}", what, id);
    }
    auto response = std::make_shared<Response>();
    if (auto parsed = UnmarshalProtoJSON(value.template get_ref<const std::string&>(), *response); !parsed) {
      return Fail(std::move(parsed.error()));
    }
    // The keys of a JSON object are unique, so emplace does not meet an id that is already
    // present.
    out.emplace(id, std::move(response));
  }
  return out;
}

Result<std::map<std::string, std::shared_ptr<graph_nav_api::DownloadWaypointSnapshotResponse>>>
ConvertMapToWaypointSnapshots(const json& object) {
  return ConvertMapToSnapshots<graph_nav_api::DownloadWaypointSnapshotResponse>(object, "waypointSnapshot");
}

Result<std::map<std::string, std::shared_ptr<graph_nav_api::DownloadEdgeSnapshotResponse>>>
ConvertMapToEdgeSnapshots(const json& object) {
  return ConvertMapToSnapshots<graph_nav_api::DownloadEdgeSnapshotResponse>(object, "edgeSnapshot");
}

// Inverse of FullGraphToRecord, but stricter: all three keys must be there, the graph must have
// waypoints and both snapshot sections must be objects. An empty section is accepted and gives an
// empty map. It returns a value and leaves the client's stored graph alone.
Result<FullGraph> FullGraphFromRecord(const FullGraphRecord& record) {
  if (!record.is_object()) {
    return Fail("unable to get graphConfig from graph_nav configitems");
  }
  FullGraph full;
  // The parse error is not logged here, as the logger is a no-op one; it still reaches the caller
  // through the returned error.
  auto graph = ExtractGraphFromMap(record, logging::Nop());
  if (!graph) {
    return Fail(std::move(graph.error()));
  }
  full.Graph = std::move(*graph);
  const auto waypoints = record.find("waypoint_snapshots");
  if (waypoints == record.end() || !waypoints->is_object()) {
    return Fail("unable to extract waypoint_snapshots from graph map");
  }
  auto w = ConvertMapToWaypointSnapshots(*waypoints);
  if (!w) {
    return Fail(std::move(w.error()));
  }
  full.WaypointSnapshotResponses = std::move(*w);
  const auto edges = record.find("edge_snapshots");
  if (edges == record.end() || !edges->is_object()) {
    return Fail("unable to extract edge_snapshots from graph map");
  }
  auto e = ConvertMapToEdgeSnapshots(*edges);
  if (!e) {
    return Fail(std::move(e.error()));
  }
  full.EdgeSnapshotResponses = std::move(*e);
  return full;
}

}  // namespace tarvo::spot
