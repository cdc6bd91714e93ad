/*
 * Reads world objects and local grids from the robot over gRPC, picks out the fiducials, and feeds
 * two telemetry topics. Dial builds one stub per service and swaps both in under a lock that the
 * calls share, so a redial can replace them while the client is in use. The calls go through
 * CallUnary with the current redial client, which is how a refused call can ask for a new
 * connection. The fiducials are a filter over the world-object listing, and the service callback
 * turns them into JSON. Two periodic polls sit on top: one simply tries again next period, the
 * other backs off.
 */
#include "internal/spot/client/world/world_client.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>

#include "bosdyn/api/local_grid.grpc.pb.h"
#include "bosdyn/api/world_object.grpc.pb.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/backoff.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/weak.h"
#include "internal/shared/integration/service_call.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {

// Defined outside the unnamed namespace because the header declares it extern; callers recognise
// the failure by this kind rather than by its text.
const ErrorKind ErrUnsuccessfulGridResponse("failed to successfully retrieve requested local grids");

namespace {

using bosdyn::api::LocalGridResponse;
using bosdyn::api::LocalGridService;
using bosdyn::api::WorldObjectService;

// The base keeps the dial function and the redial client; this class adds the two stubs, their
// lock and the calls made on them.
class DefaultWorldClient final : public ClientBase<WorldClient> {
 public:
  DefaultWorldClient(DialFunc dial, logging::Logger log) : ClientBase(std::move(dial)), log_(std::move(log)) {}

  // Service calls under way end before anything they use goes.
  ~DefaultWorldClient() override { weak_.Invalidate(); }

  // The handler is bound through a weak handle, so a call that arrives after the client has gone
  // is failed with the text given here instead of reaching a destroyed object.
  void OfferServices(integration::Face& face) override {
    OfferService(face, this, kGetVisibleFiducialsService, EmptyRequestDocument(), EmptyResponseDocument(),
                 CallHandler(weak_.GetWeak(), &DefaultWorldClient::CbGetVisibleFiducials,
                             "error getting visible fiducials; err: world client is gone"));
  }

  // Both connections are made before either stub is touched. If the second fails, the function
  // returns with the old pair still in place, so callers never see one new stub beside one old.
  Status Dial() override {
    log_.debug("dialing spot world service clients...");
    if (!HasDial()) {
      return Fail("nil dialFunc");
    }
    auto objects = Connection(spotapi::AuthorityOf("bosdyn.api.WorldObjectService"));
    if (!objects) {
      return Fail(std::move(objects.error()));
    }
    auto grids = Connection(spotapi::AuthorityOf("bosdyn.api.LocalGridService"));
    if (!grids) {
      return Fail(std::move(grids.error()));
    }
    {
      // Taken only for the swap: making the connections above does not hold up calls that are
      // reading the stubs.
      core::WriterLock held(service_clients_lock_);
      world_objects_ = WorldObjectService::NewStub(*objects);
      local_grids_ = LocalGridService::NewStub(*grids);
    }
    log_.debug("successfully dialed spot world service clients...");
    return Ok();
  }

  Result<std::vector<bosdyn::api::WorldObject>> ListWorldObjects(const Context& ctx) override {
    auto answer = CallUnary(ctx, service_clients_lock_, world_objects_, &WorldObjectService::Stub::ListWorldObjects,
                            bosdyn::api::ListWorldObjectRequest(), Redial().get());
    if (!answer) {
      // Logged before the error is moved into the result; the other way round, the line would
      // describe a moved-from error.
      log_.error("failed to list world objects", {{"err", answer.error()}});
      return Fail(std::move(answer.error()));
    }
    auto& objects = *answer->mutable_world_objects();
    // Moves the messages out of the answer, which is dropped on return, and so saves a deep copy
    // of each object while keeping their order.
    return std::vector<bosdyn::api::WorldObject>(std::make_move_iterator(objects.begin()),
                                                 std::make_move_iterator(objects.end()));
  }

  // Takes two calls: the robot first lists its grid types, then one request names each of them.
  // With no types the second call still goes out, with an empty list.
  Result<std::vector<LocalGridResponse>> ListLocalGrids(const Context& ctx) override {
    // Held for both calls, so a SetRedialClient in between can neither free the object behind the
    // raw pointer nor give the second call a different one.
    const std::shared_ptr<RedialClient> redial = Redial();
    auto types = CallUnary(ctx, service_clients_lock_, local_grids_, &LocalGridService::Stub::GetLocalGridTypes,
                           bosdyn::api::GetLocalGridTypesRequest(), redial.get());
    if (!types) {
      log_.error("failed to get local grid types", {{"err", types.error()}});
      log_.error("failed to build list local grids request", {{"err", types.error()}});
      return Fail(std::move(types.error()));
    }
    bosdyn::api::GetLocalGridsRequest request;
    for (const auto& type : types->local_grid_type()) {
      request.add_local_grid_requests()->set_local_grid_type_name(type.name());
    }
    auto grids = CallUnary(ctx, service_clients_lock_, local_grids_, &LocalGridService::Stub::GetLocalGrids,
                           std::move(request), redial.get());
    if (!grids) {
      log_.error("failed to get local grids", {{"err", grids.error()}});
      return Fail(std::move(grids.error()));
    }
    // The robot's error count decides the outcome; the statuses below only name the culprits in
    // the log. With three types asked and one failed, the count is 1 and the two good grids are
    // dropped.
    if (grids->num_local_grid_errors() >= 1) {
      log_.error("not all get local grid requests were successful",
                 {{"failedRequests", static_cast<std::int64_t>(grids->num_local_grid_errors())}});
      for (const LocalGridResponse& grid : grids->local_grid_responses()) {
        if (grid.status() != LocalGridResponse::STATUS_OK) {
          log_.error("failed to get local grid",
                     {{"status", StatusName(grid.status())}, {"gridTypeName", grid.local_grid_type_name()}});
        }
      }
      return Fail(Error(ErrUnsuccessfulGridResponse));
    }
    auto& responses = *grids->mutable_local_grid_responses();
    return std::vector<LocalGridResponse>(std::make_move_iterator(responses.begin()),
                                          std::make_move_iterator(responses.end()));
  }

  Result<std::vector<bosdyn::api::WorldObject>> GetVisibleFiducials(const Context& ctx) override {
    log_.debug("getting all visible fiducials...");
    auto objects = ListWorldObjects(ctx);
    if (!objects) {
      log_.error("error listing world objects", {{"err", objects.error()}});
      return Fail(std::move(objects.error()));
    }
    std::vector<bosdyn::api::WorldObject> fiducials;
    for (auto& object : *objects) {
      // An id of 0 is also what protobuf returns for an id that was not set, so both are left out.
      // Objects with no tag, tag 0, tag 520 and tag 3 give 520 and 3.
      if (object.has_apriltag_properties() && object.apriltag_properties().tag_id() != 0) {
        fiducials.push_back(std::move(object));
      }
    }
    log_.debug("all visible fiducials found", {{"numVisibleFiducials", static_cast<std::int64_t>(fiducials.size())}});
    return fiducials;
  }

  Status VerifyCallbacks() const override { return VerifyDialled(); }

 private:
  // Status_Name gives an empty string for a value the enum does not know, which protobuf can still
  // deliver; the number is logged then.
  static std::string StatusName(LocalGridResponse::Status status) {
    std::string name = LocalGridResponse::Status_Name(status);
    return name.empty() ? std::to_string(static_cast<int>(status)) : name;
  }

  // Each path answers the call once: a failure returns right after Fail, so Answer is reached only
  // with finished JSON. Finding no fiducials is a success.
  void CbGetVisibleFiducials(const integration::ServiceCall& call) {
    auto fiducials = GetVisibleFiducials(call.Ctx());
    if (!fiducials) {
      call.Fail("error getting visible fiducials; err: " + fiducials.error().what());
      return;
    }
    auto json = MarshalJSONArrayOf(*fiducials);
    if (!json) {
      call.Fail("failed to marshal response into JSON; err: " + json.error().what());
      return;
    }
    call.Answer(std::move(*json));
  }

  const logging::Logger log_;

  // Write-held only while a dial replaces the stubs; every call reads.
  core::SharedMutex service_clients_lock_;
  std::unique_ptr<WorldObjectService::Stub> world_objects_;
  std::unique_ptr<LocalGridService::Stub> local_grids_;

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultWorldClient> weak_{this};
};

}  // namespace

// The client comes back dialled but without a redial client; the caller sets that next, and
// VerifyCallbacks reports it if forgotten.
Result<std::unique_ptr<WorldClient>> NewWorldClient(DialFunc dial, logging::Logger log) {
  auto client = std::make_unique<DefaultWorldClient>(std::move(dial), std::move(log));
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<WorldClient>(std::move(client));
}

TopicSchemas WorldTopics() {
  using namespace schema_parts;
  return {{std::string(kWorldObjectsTopic), ArrayOf(Type("object"))}, {std::string(kLocalGridsTopic), Type("object")}};
}

// A failed pass sends nothing and does not wait, so the next due tick is the retry. An empty
// listing is no failure and is still sent.
void PublishWorldObjects(const Context& ctx, WorldClient& world, SpotSourcer& sourcer, const logging::Logger& log) {
  auto objects = world.ListWorldObjects(ctx);
  if (!objects) {
    log.error("error retrieving world objects", {{"err", objects.error()}});
    return;
  }
  sourcer.SendTelemetryMessage(std::string(kWorldObjectsTopic), types::NewTelemetryMessage(NewMessageListPayload(*objects)));
}

std::unique_ptr<core::PeriodicTask> NewWorldObjectsPoll(const Context& ctx, WorldClient& world,
                                                        SpotSourcer& sourcer, std::chrono::nanoseconds period,
                                                        logging::Logger log) {
  // The client and the sourcer are held by reference, the logger by copy.
  auto pass = [&world, &sourcer, log](const Context& c) { PublishWorldObjects(c, world, sourcer, log); };
  // Asked before a pass, so the robot is not called for a topic without subscribers.
  core::PeriodicTask::Options options{.due = [&sourcer] { return sourcer.IsSubscribed({kWorldObjectsTopic}); },
                                      .end = [log] { log.debug("exiting world objects loop"); }};
  return std::make_unique<core::PeriodicTask>(ctx, "pollWorldObjects",
                                              std::chrono::duration_cast<core::SteadyClock::duration>(period),
                                              std::move(pass), std::move(options));
}

namespace {
// Do and Reset must use the same key, or a success would not lift the suppression of the next
// failure's line.
constexpr const char* kGridsErrorKey = "local-grids-error";
}  // namespace

// The callbacks capture this, so the poll has to stay where it was built.
LocalGridsPoll::LocalGridsPoll(const Context& ctx, WorldClient& world, SpotSourcer& sourcer,
                               std::chrono::nanoseconds period, logging::Logger log)
    : world_(world),
      sourcer_(sourcer),
      log_(std::move(log)),
      backoff_(kGridBackoffMin, kGridBackoffMax),
      suppression_(types::NewSuppression()),
      task_(ctx, "pollLocalGridState", std::chrono::duration_cast<core::SteadyClock::duration>(period),
            [this](const Context& c) { Pass(c); },
            {.due = [this] { return sourcer_.IsSubscribed({kLocalGridsTopic}); }}) {}

void LocalGridsPoll::Pass(const Context& ctx) {
  auto grids = world_.ListLocalGrids(ctx);
  if (!grids) {
    // Do lets the first failure through and holds back the later ones until Reset.
    if (suppression_->Do(kGridsErrorKey)) {
      log_.error("error retrieving grids", {{"err", grids.error()}});
    }
    // The back-off holds the pass (the ticks under way are skipped); the
    // next period counts from its end.
    if (core::WaitUntilBackoffComplete(ctx, backoff_)) {
      task_.restart();
    }
    return;
  }
  // A success clears both memories: the next failure is logged again and waits from
  // kGridBackoffMin, not from where the last run of failures had got to.
  backoff_.Reset();
  suppression_->Reset(kGridsErrorKey);
  sourcer_.SendTelemetryMessage(std::string(kLocalGridsTopic), types::NewTelemetryMessage(NewMessageListPayload(*grids)));
}

}  // namespace tarvo::spot
