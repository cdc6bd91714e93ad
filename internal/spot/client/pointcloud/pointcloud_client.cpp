/*
 * Turns the robot's point-cloud RPCs into a C++ interface and two services that a host can call
 * with JSON. The factory builds the client and dials once, and OfferServices then registers the
 * two callbacks. A callback decodes its request and runs the same public method a C++ caller would
 * use, so direct calls and service calls share the RPC, logging and error paths. These calls and
 * Dial share the stub: calls reach it through CallUnary together with its lock, and Dial swaps it
 * under the write lock.
 */
#include "internal/spot/client/pointcloud/pointcloud_client.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/point_cloud.grpc.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/weak.h"
#include "internal/shared/integration/service_call.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/point_cloud_file.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {
namespace {

using bosdyn::api::PointCloudResponse;
using bosdyn::api::PointCloudService;

// The schema lists both properties but marks neither as required; CbSavePointCloudToDisk checks
// presence and type itself.
constexpr std::string_view kSaveRequestBody =
    R"({"type":"object","properties":{"pointCloudSource":{"type":"string"},"filePath":{"type":"string"}}})";

// Protobuf gives an empty name for a number its enum does not know, and a proto3 message can carry
// such a number. The number itself is then used, so an unknown status 99 reads as "99" instead of
// leaving the error text blank.
std::string StatusName(PointCloudResponse::Status status) {
  std::string name = PointCloudResponse::Status_Name(status);
  return name.empty() ? std::to_string(static_cast<int>(status)) : name;
}

class DefaultPointcloudClient final : public ClientBase<PointCloudClient> {
 public:
  // Stores its arguments without dialling, so the stub stays null until Dial succeeds.
  DefaultPointcloudClient(DialFunc dial, std::shared_ptr<SpotSourcer> sourcer, logging::Logger log)
      : ClientBase(std::move(dial)), sourcer_(std::move(sourcer)), log_(std::move(log)) {}

  // Service calls under way end before anything they use goes.
  ~DefaultPointcloudClient() override { weak_.Invalidate(); }

  // The handlers get a weak handle, along with the error text to give once the client is gone.
  // Adding a service here also changes the order that the tests compare.
  void OfferServices(integration::Face& face) override {
    const auto weak = weak_.GetWeak();
    OfferService(face, this, kSavePointCloudToDiskService, Document(kSaveRequestBody), EmptyResponseDocument(),
                 CallHandler(weak, &DefaultPointcloudClient::CbSavePointCloudToDisk,
                             "error saving point cloud to disk; err: point cloud client is gone"));
    OfferService(face, this, kListPointCloudSourcesService, EmptyRequestDocument(), EmptyResponseDocument(),
                 CallHandler(weak, &DefaultPointcloudClient::CbListPointCloudSources,
                             "error listing point cloud sources; err: point cloud client is gone"));
  }

  // Every failure returns before the stub is touched, so a failed redial leaves the previous stub
  // in use.
  Status Dial() override {
    log_.debug("dialling spot point service client...");
    if (!HasDial()) {
      return Fail("nil dialFunc");
    }
    // The authority is looked up by the full protobuf service name, which therefore has to match
    // the service whose stub is made below.
    auto channel = Connection(spotapi::AuthorityOf("bosdyn.api.PointCloudService"));
    if (!channel) {
      log_.error("failed to get pointcloud conn", {{"err", channel.error()}});
      return Fail(std::move(channel.error()));
    }
    {
      // The assignment destroys the previous stub, so no reader may be using it at that moment.
      // The channel is obtained before the lock is taken, which keeps calls from waiting on a slow
      // dial.
      core::WriterLock held(point_cloud_client_lock_);
      point_cloud_client_ = PointCloudService::NewStub(*channel);
    }
    log_.debug("successfully dialled spot pointcloud service client");
    return Ok();
  }

  Result<std::vector<bosdyn::api::PointCloudSource>> ListPointCloudSources(const Context& ctx) override {
    log_.debug("listing point cloud sources...");
    // The lock is passed along with the pointer, so the stub is not read here unguarded. The
    // redial client is told of an Unauthenticated answer, but this call still returns its error;
    // the caller has to try again.
    auto answer = CallUnary(ctx, point_cloud_client_lock_, point_cloud_client_,
                            &PointCloudService::Stub::ListPointCloudSources,
                            bosdyn::api::ListPointCloudSourcesRequest(), Redial().get());
    if (!answer) {
      log_.error("error listing point cloud sources", {{"err", answer.error()}, {"response", ""}});
      return Fail(std::move(answer.error()));
    }
    log_.debug("successfully listed point cloud sources");
    // The answer is local and dropped on return, so its messages are moved out instead of copied.
    // An answer without sources gives an empty vector, not an error.
    auto& sources = *answer->mutable_point_cloud_sources();
    return std::vector<bosdyn::api::PointCloudSource>(std::make_move_iterator(sources.begin()),
                                                      std::make_move_iterator(sources.end()));
  }

  // Works in three steps: one request for one source, a status check over all responses, then a
  // single write. Neither string is checked here, so an empty source name is sent to the robot as
  // it is.
  Status SavePointCloudToDisk(const Context& ctx, const std::string& source, const std::string& path) override {
    log_.debug("getting point cloud...", {{"pointCloudSource", source}});
    bosdyn::api::GetPointCloudRequest request;
    request.add_point_cloud_requests()->set_point_cloud_source_name(source);
    auto answer = CallUnary(ctx, point_cloud_client_lock_, point_cloud_client_, &PointCloudService::Stub::GetPointCloud,
                            std::move(request), Redial().get());
    if (!answer) {
      log_.error("error getting point cloud", {{"err", answer.error()}, {"response", ""}});
      return Fail(std::move(answer.error()));
    }
    log_.debug("successfully got point cloud", {{"pointCloudSource", source}});
    // Borrowed pointers into the answer, valid only while it lives, which is until this method
    // returns.
    std::vector<const bosdyn::api::PointCloud*> clouds;
    // The reference matters: a copy per iteration would leave the collected pointers dangling. The
    // loop ends before anything is written, so with responses OK and then STATUS_SOURCE_DATA_ERROR
    // the first cloud is not saved either. An answer with no responses passes the loop and hands
    // the writer an empty list.
    for (const PointCloudResponse& response : answer->point_cloud_responses()) {
      if (response.status() != PointCloudResponse::STATUS_OK) {
        log_.error("not ok status received getting point cloud", {{"response", TextForm(response)}});
        return Fail("error getting point cloud; status: {}", StatusName(response.status()));
      }
      // A cloud of another kind (lidar_cloud) is refused by the writer as
      // an unsupported encoding.
      clouds.push_back(response.has_point_cloud() ? &response.point_cloud() : nullptr);
    }
    if (auto written = WritePointCloudsToFile(path, clouds); !written) {
      log_.error("error writing point cloud file", {{"err", written.error()}, {"filePath", path}});
      return written;
    }
    return Ok();
  }

  Status VerifyCallbacks() const override { return VerifyDialled(); }

 private:
  // Each refusal fails the call once and returns at once, so the order of the checks decides which
  // message a request with several faults gets. Keys other than the two read here are ignored.
  void CbSavePointCloudToDisk(const integration::ServiceCall& call) {
    const std::string payload = call.Payload();
    if (payload.empty()) {
      call.Fail("invalid request");
      return;
    }
    auto parsed = canonical_json::Parse(payload);
    if (!parsed) {
      call.Fail("failed to unmarshal request: err: " + parsed.error().what());
      return;
    }
    nlohmann::json params = std::move(*parsed);
    // A JSON null counts as an object without keys, so it is refused for its missing filePath and
    // not as a decoding error.
    if (params.is_null()) {
      params = nlohmann::json::object();
    }
    // An array such as ["a"] parses well but is refused here with "cannot unmarshal array into an
    // object".
    if (!params.is_object()) {
      call.Fail(fmt::format("failed to unmarshal request: err: cannot unmarshal {} into an object", params.type_name()));
      return;
    }
    // A value of the wrong type is reported as missing, so "filePath":5 gives the same message as
    // no filePath. An empty string passes.
    const auto path = params.find("filePath");
    if (path == params.end() || !path->is_string()) {
      call.Fail("missing filePath parameter");
      return;
    }
    const auto source = params.find("pointCloudSource");
    if (source == params.end() || !source->is_string()) {
      call.Fail("missing pointCloudSource parameter");
      return;
    }
    if (auto saved = SavePointCloudToDisk(call.Ctx(), source->get<std::string>(), path->get<std::string>()); !saved) {
      call.Fail("error saving point cloud to disk; err: " + saved.error().what());
      return;
    }
    call.Answer("");
  }

  // The request payload is not read, so whatever it holds has no effect.
  void CbListPointCloudSources(const integration::ServiceCall& call) {
    auto sources = ListPointCloudSources(call.Ctx());
    if (!sources) {
      call.Fail("error listing point cloud sources; err: " + sources.error().what());
      return;
    }
    if (sources->empty()) {
      // The robot listed none: no list at all.
      call.Answer("null");
      return;
    }
    auto json = MarshalJSONArrayOf(*sources);
    if (!json) {
      call.Fail("failed to marshal response into JSON");
      return;
    }
    call.Answer(std::move(*json));
  }

  // Given at construction for the client set's wiring; nothing is published.
  const std::shared_ptr<SpotSourcer> sourcer_;
  const logging::Logger log_;

  // Write-held only while a dial replaces the stub; every call reads.
  core::SharedMutex point_cloud_client_lock_;
  // Null until the first good dial. NewPointCloudClient returns no client before that has
  // happened.
  std::unique_ptr<PointCloudService::Stub> point_cloud_client_;

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultPointcloudClient> weak_{this};
};

}  // namespace

Result<std::unique_ptr<PointCloudClient>> NewPointCloudClient(DialFunc dial, std::shared_ptr<SpotSourcer> sourcer,
                                                              logging::Logger log) {
  auto client = std::make_unique<DefaultPointcloudClient>(std::move(dial), std::move(sourcer), std::move(log));
  // On failure the error is moved out first and the half-made client is then destroyed on return.
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<PointCloudClient>(std::move(client));
}

}  // namespace tarvo::spot
