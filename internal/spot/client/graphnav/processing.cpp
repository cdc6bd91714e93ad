// Map processing on the robot: topology (closing loops) and anchoring from
// hints, each only while the robot is idle. The hints of the last accepted
// anchoring are remembered and sent again with later requests.
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "corelib/core/clock.h"
#include "internal/spot/client/graphnav/graphnav_impl.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot {
namespace {

// Clears the processing flag on every return.
class ProcessingFlag {
 public:
  // The flag is held by reference and must outlive this object. Both callers pass the client's own
  // member and keep the object on the stack, so it falls on early error returns as well as at the
  // normal end.
  explicit ProcessingFlag(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~ProcessingFlag() { flag_ = false; }
  // A copy would clear the flag when it was destroyed, while the run that raised it was still
  // going on.
  ProcessingFlag(const ProcessingFlag&) = delete;
  ProcessingFlag& operator=(const ProcessingFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// The robot's budget plus our margin.
std::chrono::nanoseconds ProcessingLimit(double timeout_seconds, std::chrono::nanoseconds margin) {
  // The default stays for zero, negative and NaN values, and for a day or more. An unset
  // timeout_seconds field reads as 0 and lands here too.
  std::chrono::nanoseconds budget = kDefaultProcessingTimeout;
  if (timeout_seconds > 0 && timeout_seconds < 86400.0) {
    // Going through a double keeps fractions: 2.5 becomes 2,500,000,000 ns before the margin is
    // added. The upper bound above also keeps this cast well inside the range of nanoseconds.
    budget = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_seconds));
  }
  return budget + margin;
}

// Reads the first answer of a processing stream, then cancels the call so
// that no stream stays open. The opening's refusal goes to the redial
// client.
template <class Response, class Open>
Result<Response> FirstAnswer(const Context& ctx, std::chrono::nanoseconds limit, ErrorHandler* redial, Open open) {
  // A context that has already ended reports its own error, and no call is opened for it.
  if (ctx.done()) {
    return Fail(ctx.status().error());
  }
  grpc::ClientContext call;
  PrepareCall(ctx, call, limit);
  // Read below blocks without looking at the context. This callback cancels the call from outside,
  // which makes a blocked Read return false. It refers to the local call, so it is declared after
  // it and destroyed before it.
  const CancelCallback link = ctx.on_cancel([&call] { call.TryCancel(); });
  std::unique_ptr<grpc::ClientReader<Response>> reader = open(&call);
  // The opener returns null when there is no map processing client. There is then no stream to
  // finish.
  if (reader == nullptr) {
    return Fail("spot client not dialled");
  }
  Response response;
  if (reader->Read(&response)) {
    // Cancelling before Finish keeps Finish from waiting for the rest of the stream. Its status
    // may be nothing more than our own cancel, so it is dropped: the answer is already in hand.
    call.TryCancel();
    (void)reader->Finish();
    return response;
  }
  // Read returned false, so the stream ended without a single message and Finish holds the reason.
  Status finished = FinishCall(ctx, reader->Finish(), redial);
  // A stream that closes with an OK status but no message is still a failure for the callers,
  // since they need an answer to judge.
  if (finished) {
    return Fail("EOF");
  }
  return Fail(std::move(finished.error()));
}

}  // namespace

// Topology.

Status DefaultGraphNavClient::ProcessMapTopology(const Context& ctx) {
  // The params stay unset, so the time limit falls back to the default budget plus the margin.
  graph_nav_api::ProcessTopologyRequest request;
  request.set_modify_map_on_server(true);
  return ProcessTopologyRequest(ctx, std::move(request));
}

// The caller's params are copied whole, and their timeout_seconds also sets how long the call may
// last. Changing the map on the server is not part of the params and is switched on here in any
// case.
Status DefaultGraphNavClient::ProcessMapTopologyAdvanced(const Context& ctx,
                                                         const graph_nav_api::ProcessTopologyRequest_Params& params) {
  log_.trace("advanced map topology request received", {{"params", TextForm(params)}});
  graph_nav_api::ProcessTopologyRequest request;
  *request.mutable_params() = params;
  request.set_modify_map_on_server(true);
  return ProcessTopologyRequest(ctx, std::move(request));
}

Status DefaultGraphNavClient::ProcessTopologyRequest(const Context& ctx, graph_nav_api::ProcessTopologyRequest request) {
  *request.mutable_header() = MakeHeader();
  const IsIdleFunc idle = IdleFunc();
  // A missing idle function counts as not idle. The check comes before the flag is raised, so a
  // refused request never shows as processing.
  if (!idle || !idle()) {
    return Fail("can't process map topology while spot is not idle");
  }
  // Stays in scope until the method returns, so the flag covers both the wait for the robot and
  // the reading of its status.
  const ProcessingFlag processing(is_processing_map_);
  const std::chrono::nanoseconds limit = ProcessingLimit(request.params().timeout_seconds(), limits_.processing_margin);
  std::shared_ptr<grpc::Channel> channel;
  auto response = FirstAnswer<graph_nav_api::ProcessTopologyResponse>(
      ctx, limit, Redial().get(),
      [&](grpc::ClientContext* call) -> std::unique_ptr<grpc::ClientReader<graph_nav_api::ProcessTopologyResponse>> {
        // Guards the client pointer only while the stream is opened. The lock is released when the
        // lambda returns, before the wait for the answer, so a long run does not hold up a change
        // of client.
        core::ReaderLock held(service_clients_lock_);
        if (map_processing_client_ == nullptr) {
          return nullptr;
        }
        return map_processing_client_->ProcessTopology(call, request);
      });
  // No answer came at all: the context ended, there was no client, the call failed, or the stream
  // was empty.
  if (!response) {
    log_.error("error receiving response from processing map topology", {{"err", response.error()}});
    return Fail(std::move(response.error()));
  }
  if (response->status() == graph_nav_api::ProcessTopologyResponse::STATUS_OK) {
    // An OK status without a change is only worth a warning here and still returns Ok. Anchoring
    // treats the same case as an error.
    if (response->map_on_server_was_modified()) {
      log_.info("successfully processed map topology", {{"new_edges_created", response->new_subgraph().edges_size()}});
    } else {
      log_.warn("map on server was not modified following map topology processing");
    }
    return Ok();
  }
  log_.error("error processing map topology", {{"response", TextForm(*response)}});
  return Fail("received not ok status from processing map topology; {}",
              EnumText(graph_nav_api::ProcessTopologyResponse::Status_descriptor(), response->status()));
}

// Anchoring.

Status DefaultGraphNavClient::ProcessMapAnchoring(const Context& ctx, const graph_nav_api::AnchoringHint& hint) {
  // Params.Params stays null on this path, which makes ProcessAnchoringRequest fill in its own
  // default parameters.
  AnchoringParams params;
  for (const auto& w : hint.waypoint_anchors()) {
    params.WaypointAnchors.push_back(std::make_shared<graph_nav_api::WaypointAnchorHint>(w));
  }
  for (const auto& o : hint.world_objects()) {
    params.WorldObjects.push_back(std::make_shared<graph_nav_api::WorldObjectAnchorHint>(o));
  }
  return ProcessAnchoringRequest(ctx, params);
}

Status DefaultGraphNavClient::ProcessMapAnchoringAdvanced(const Context& ctx, const AnchoringParams& params) {
  return ProcessAnchoringRequest(ctx, params);
}

Status DefaultGraphNavClient::ProcessAnchoringRequest(const Context& ctx, const AnchoringParams& params) {
  const IsIdleFunc idle = IdleFunc();
  if (!idle || !idle()) {
    return Fail("can't process map anchoring while spot is not idle");
  }
  const ProcessingFlag processing(is_processing_map_);
  // Held for the whole run: the publisher and a clear wait for it.
  core::WriterLock anchorings(anchoring_storage_lock_);

  graph_nav_api::AnchoringHint hint;
  for (const auto& w : params.WaypointAnchors) {
    // The null test must come first, as the others dereference the pointer. An id is required
    // because the merge below matches hints by id. One bad entry refuses the whole request, before
    // anything is sent or stored.
    if (w == nullptr || !w->has_waypoint_anchor() || w->waypoint_anchor().id().empty()) {
      Error err("waypoint hint with no ID provided");
      log_.error("invalid hint provided", {{"err", err}});
      log_.error("error compiling new anchor params with stored anchor hints", {{"err", err}});
      return Fail(std::move(err));
    }
    *hint.add_waypoint_anchors() = *w;
  }
  for (const auto& o : params.WorldObjects) {
    if (o == nullptr || !o->has_object_anchor() || o->object_anchor().id().empty()) {
      Error err("world object hint with no ID provided");
      log_.error("invalid hint provided", {{"err", err}});
      log_.error("error compiling new anchor params with stored anchor hints", {{"err", err}});
      return Fail(std::move(err));
    }
    *hint.add_world_objects() = *o;
  }
  log_.debug("map anchoring request received", {{"params", TextForm(hint)}});

  // The request's own hints first, then the stored ones it does not
  // override, in stored order.
  std::set<std::string> own_waypoints;
  // The ids are collected before any stored hint is appended, so the set holds the request's own
  // ids alone. With a=1 and b=2 stored, a request for a=10 skips the stored a, appends b and sends
  // a=10, b=2.
  for (const auto& w : hint.waypoint_anchors()) {
    own_waypoints.insert(w.waypoint_anchor().id());
  }
  for (const auto& stored : anchoring_storage_.WaypointHints) {
    if (!own_waypoints.contains(stored.waypoint_anchor().id())) {
      log_.trace("stored waypoint hint not overwritted; appending to anchoring request",
                 {{"id", stored.waypoint_anchor().id()}});
      *hint.add_waypoint_anchors() = stored;
    }
  }
  // Objects are matched apart from waypoints, so an object and a waypoint with equal ids do not
  // override each other.
  std::set<std::string> own_objects;
  for (const auto& o : hint.world_objects()) {
    own_objects.insert(o.object_anchor().id());
  }
  for (const auto& stored : anchoring_storage_.ObjectHints) {
    if (!own_objects.contains(stored.object_anchor().id())) {
      log_.trace("stored object hint not overwritted; appending to anchoring request",
                 {{"id", stored.object_anchor().id()}});
      *hint.add_world_objects() = stored;
    }
  }

  graph_nav_api::ProcessAnchoringRequest request;
  *request.mutable_header() = MakeHeader();
  if (params.Params != nullptr) {
    *request.mutable_params() = *params.Params;
  } else {
    // Writing false into the wrapper makes the field present, which differs from leaving it out.
    // Callers who bring their own params get no such default.
    request.mutable_params()->mutable_optimize_existing_anchoring()->set_value(false);
  }
  *request.mutable_initial_hint() = hint;
  request.set_modify_anchoring_on_server(true);
  log_.trace("anchoring request built from params", {{"request", TextForm(request)}});

  // The robot's own time budget, when given, bounds the call.
  double budget = 0;
  // Without both fields the budget stays 0, and ProcessingLimit then picks its default.
  if (request.params().has_optimizer_params() && request.params().optimizer_params().has_max_time_seconds()) {
    budget = request.params().optimizer_params().max_time_seconds().value();
  }
  const std::chrono::nanoseconds limit = ProcessingLimit(budget, limits_.processing_margin);
  auto response = FirstAnswer<graph_nav_api::ProcessAnchoringResponse>(
      ctx, limit, Redial().get(),
      [&](grpc::ClientContext* call) -> std::unique_ptr<grpc::ClientReader<graph_nav_api::ProcessAnchoringResponse>> {
        core::ReaderLock held(service_clients_lock_);
        if (map_processing_client_ == nullptr) {
          return nullptr;
        }
        return map_processing_client_->ProcessAnchoring(call, request);
      });
  if (!response) {
    log_.error("error receiving response from processing map anchoring", {{"err", response.error()}});
    return Fail(std::move(response.error()));
  }
  // Returning here, before the assignments below, is what keeps a refused set of hints out of the
  // store.
  if (response->status() != graph_nav_api::ProcessAnchoringResponse::STATUS_OK) {
    log_.error("error processing map anchoring", {{"response", TextForm(*response)}});
    return Fail("received not ok status from processing map anchoring; {}",
                EnumText(graph_nav_api::ProcessAnchoringResponse::Status_descriptor(), response->status()));
  }
  // The whole merged list replaces the store, so its order carries over to the next request. This
  // happens before the check for a modified map: with a stored, an OK but unmodified answer to b
  // leaves b, a.
  anchoring_storage_.WaypointHints.assign(hint.waypoint_anchors().begin(), hint.waypoint_anchors().end());
  anchoring_storage_.ObjectHints.assign(hint.world_objects().begin(), hint.world_objects().end());
  if (!response->anchoring_on_server_was_modified()) {
    Error err("map on server was not modified following map anchoring processing");
    log_.error(err.what());
    return Fail(std::move(err));
  }
  log_.info("successfully processed map anchoring", {{"iterations", response->iteration()}});
  return Ok();
}

// Waits for a running anchoring to finish, then empties what that run stored as well.
void DefaultGraphNavClient::ClearAnchoringsStorage() {
  core::WriterLock held(anchoring_storage_lock_);
  anchoring_storage_ = AnchoringStorage{};
}

// Returns a copy taken under the lock, so callers can read it freely while later runs change the
// store.
AnchoringStorage DefaultGraphNavClient::Anchorings() const {
  core::ReaderLock held(anchoring_storage_lock_);
  return anchoring_storage_;
}

void DefaultGraphNavClient::PublishCurrentAnchorings(const Context& ctx) {
  for (;;) {
    // The wait comes first, so nothing is sent until one interval has passed, and a false result
    // is the only way out of the loop.
    if (!ctx.wait_until(core::SteadyClock::now() + kGraphNavPublishInterval)) {
      return;
    }
    // Asked before the lock is taken, so with no subscriber the loop neither copies hints nor
    // waits behind a long anchoring run.
    if (sourcer_ == nullptr || !sourcer_->IsSubscribed({kCurrentAnchoringTopic})) {
      continue;
    }
    auto hint = std::make_shared<graph_nav_api::AnchoringHint>();
    {
      core::ReaderLock held(anchoring_storage_lock_);
      for (const auto& w : anchoring_storage_.WaypointHints) {
        *hint->add_waypoint_anchors() = w;
      }
      for (const auto& o : anchoring_storage_.ObjectHints) {
        *hint->add_world_objects() = o;
      }
      // Sent while the reader lock is still held, so no run or clear can change the store between
      // the copy and the send. An empty store goes out as an empty hint.
      sourcer_->SendValueMessage(kCurrentAnchoringTopic, hint, {});
    }
  }
}

}  // namespace tarvo::spot
