#include "internal/spot/client/data-acquisition/data_acquisition_client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <google/protobuf/struct.pb.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bosdyn/api/data_acquisition.grpc.pb.h"
#include "bosdyn/api/data_acquisition_store.grpc.pb.h"
#include "corelib-shared/files/files.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/backoff.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/retry.h"
#include "corelib/core/timer.h"
#include "corelib/core/weak.h"
#include "corelib/randomid/randomid.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/client/data-acquisition/capture_files.h"
#include "internal/spot/client/data-acquisition/daq_core.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {

Status daq::ReadString(const nlohmann::json& body, const char* key, std::string& out) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_string()) {
    return Fail("\"{}\" must be a text", key);
  }
  out = it->get<std::string>();
  return Ok();
}

namespace {

namespace api = bosdyn::api;
using api::DataAcquisitionService;
using api::DataAcquisitionStoreService;
using json = nlohmann::json;

// Reads a string-to-string object member; a missing or null member is
// empty.
Status ReadStringMap(const json& body, const char* key, std::map<std::string, std::string>& out) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    return Ok();
  }
  if (!it->is_object()) {
    return Fail("\"{}\" must be an object of texts", key);
  }
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) {
      return Fail("\"{}\" must be an object of texts", key);
    }
    out[k] = v.get<std::string>();
  }
  return Ok();
}

using daq::ReadString;

Result<json> ParseObject(std::string_view text) {
  json body = canonical_json::ParseOrDiscarded(text);
  if (body.is_discarded() || !body.is_object()) {
    return Fail("request must be a JSON object");
  }
  return body;
}

template <class R>
Status ReadCommon(const json& body, R& out) {
  for (const auto& s : {ReadString(body, "serviceName", out.ServiceName),
                        ReadStringMap(body, "attributes", out.FileAttributes),
                        ReadString(body, "actionName", out.ActionName), ReadString(body, "groupName", out.GroupName),
                        ReadStringMap(body, "customParams", out.CustomParams)}) {
    if (!s) {
      return s;
    }
  }
  return Ok();
}

api::DictParam ToDictParam(const std::map<std::string, std::string>& params) {
  api::DictParam dict;
  for (const auto& [name, value] : params) {
    (*dict.mutable_values())[name].mutable_string_value()->set_value(value);
  }
  return dict;
}

std::string ActionKey(const api::DataIdentifier& id) {
  const auto& a = id.action_id();
  std::int64_t nanos = 0;
  if (a.has_timestamp()) {
    nanos = a.timestamp().seconds() * 1'000'000'000 + a.timestamp().nanos();
  }
  return fmt::format("{}_{}_{}", a.action_name(), a.group_name(), nanos);
}

std::string DataKey(const std::string& action_key, const api::DataIdentifier& id) {
  return fmt::format("{}_{}_{}_{}", action_key, id.channel(), id.data_name(), id.id());
}

struct CaptureIDResult {
  std::uint64_t maxCaptureID = 0;
  bool isMaxCaptureIDSet = false;
};

struct CompiledDataResult {
  daq::CompiledByAction data;
  daq::CompiledByAction incompleteData;
  CaptureIDResult captureIDResult;
};

class DefaultDataAcquisitionClient final : public ClientBase<DataAcquisitionClient>,
                                           public daq::Core {
 public:
  DefaultDataAcquisitionClient(TimeClient* time, std::shared_ptr<SpotSourcer> sourcer, DialFunc dial,
                               std::string target_directory, std::vector<std::string> thermal_image_types,
                               logging::Logger log)
      : ClientBase(std::move(dial)),
        time_(std::move(time)),
        sourcer_(sourcer),
        log_(std::move(log)),
        writer_(std::move(target_directory), std::move(thermal_image_types), std::move(sourcer), log_) {}

  // Service calls under way end before anything they use goes.
  ~DefaultDataAcquisitionClient() override { weak_.Invalidate(); }

  Status AcquireData(const Context& ctx, const AcquireDataRequest& request) override {
    if (request.ServiceName.empty()) {
      Error error("empty service name");
      log_.error("invalid acquire data request received", {{"err", error}});
      return Fail(std::move(error));
    }
    const logging::Logger log = log_.with({{"serviceName", request.ServiceName}});
    auto built = CreateDataRequest(request.ServiceName, request.ActionName, request.GroupName, request.FileAttributes,
                                   ToDictParam(request.CustomParams));
    if (!built) {
      log.error("error creating data capture request", {{"err", built.error()}});
      return Fail(std::move(built.error()));
    }
    log.trace("request built for data acquisition", {{"req", TextForm(*built)}});
    if (auto done = AcquireDataAndWait(ctx, std::move(*built), log); !done) {
      log.error("error acquiring data", {{"err", done.error()}});
      return done;
    }
    return Ok();
  }

  Status AcquireImage(const Context& ctx, const AcquireImageRequest& request) override {
    if (request.ServiceName.empty()) {
      Error error("empty service name");
      log_.error("invalid acquire image request received", {{"err", error}});
      return Fail(std::move(error));
    }
    const logging::Logger log =
        log_.with({{"serviceName", request.ServiceName}, {"imageSourceName", request.ImageSourceName}});
    std::vector<std::string> sources;
    if (!request.ImageSourceName.empty()) {
      sources.push_back(request.ImageSourceName);
    } else {
      log.debug("no image source name specified; capturing data for all service image sources",
                {{"service", request.ServiceName}});
      auto info = GetServiceInfo(ctx);
      if (!info) {
        log.error("error compiling all image sources for image service",
                  {{"err", info.error()}, {"service", request.ServiceName}});
        return Fail(std::move(info.error()));
      }
      for (const auto& capability : info->capabilities().image_sources()) {
        if (capability.service_name() != request.ServiceName) {
          continue;
        }
        for (const auto& source : capability.image_sources()) {
          sources.push_back(source.name());
        }
      }
    }

    std::vector<api::AcquireDataRequest> built;
    for (const std::string& source : sources) {
      const std::string action = sources.size() > 1 ? request.ActionName + "-" + source : request.ActionName;
      auto one = CreateImageRequest(request.ServiceName, source, action, request.GroupName, request.FileAttributes,
                                    ToDictParam(request.CustomParams));
      if (!one) {
        log.error("error creating image request", {{"err", one.error()}, {"imageSourceName", source}});
        log.error("error creating image capture request", {{"err", one.error()}});
        return Fail(std::move(one.error()));
      }
      built.push_back(std::move(*one));
    }

    const std::shared_ptr<RedialClient> redial = Redial();
    for (std::size_t i = 0; i < built.size(); ++i) {
      log.trace("image acquisition request created", {{"compiledRequest", TextForm(built[i])}});
      auto answer = CallUnary(ctx, clients_lock_, acquisition_, &DataAcquisitionService::Stub::AcquireData,
                              std::move(built[i]), redial.get());
      if (!answer) {
        log.error("error acquiring image", {{"err", answer.error()}});
        return Fail(std::move(answer.error()));
      }
      if (answer->header().error().code() != api::CommonError::CODE_OK) {
        log.error("not ok error code received in acquire image response header", {{"response", TextForm(*answer)}});
        return Fail(Error(answer->header().error().message()));
      }
      if (auto awaited = AwaitSuccessfulDAQ(ctx, answer->request_id(), log); !awaited) {
        log.error("error awaiting successful image acquisition", {{"err", awaited.error()}});
        return Fail(std::move(awaited.error()), "error acquiring image from service: {} with image source: {}",
                    request.ServiceName, request.ImageSourceName);
      }
    }
    return Ok();
  }

  void OfferServices(integration::Face& face) override { daq::OfferFixedServices(*this, weak_.GetWeak(), face); }

  void PollAndOfferDynamicServices(const Context& ctx, integration::Face& face) override {
    daq::PollAndOfferDynamicServices(*this, weak_.GetWeak(), ctx, face, kPollDAQRegistryInterval);
  }

  void StreamData(const Context& ctx, const std::vector<DataStream>& streams) override {
    daq::StreamData(*this, ctx, streams);
  }

  void StreamMetadata(const Context& ctx, const std::vector<DataStream>& streams) override {
    daq::StreamMetadata(*this, ctx, streams);
  }

  Result<api::LiveDataResponse> GetLiveData(const Context& ctx, api::LiveDataRequest request) override {
    const std::shared_ptr<RedialClient> redial = Redial();
    return CallUnary(ctx, clients_lock_, acquisition_, &DataAcquisitionService::Stub::GetLiveData,
                     std::move(request), redial.get());
  }

  Result<std::vector<api::QueryStoredCaptureResult>> QueryLiveMetadata(const Context& ctx,
                                                                       const api::CaptureActionId& action) override {
    api::DataQueryParams query;
    *query.add_action_ids() = action;
    return QueryStore(ctx, std::move(query), true);
  }

  const std::string& TargetDirectory() const override { return writer_.target_directory(); }
  SpotSourcer* Sourcer() const override { return sourcer_.get(); }
  const logging::Logger& Log() const override { return log_; }

  Status Dial() override {
    log_.debug("dialing spot data service client...");
    if (!HasDial()) {
      return Fail("nil dialFunc");
    }
    auto acquisition = Dialer()(spotapi::AuthorityOf(DataAcquisitionService::service_full_name()));
    if (!acquisition || *acquisition == nullptr) {
      Error error = acquisition ? Error("nil connection") : acquisition.error();
      log_.error("error creating connection to data acquisition server", {{"err", error}});
      return Fail(std::move(error));
    }
    auto store = Dialer()(spotapi::AuthorityOf(DataAcquisitionStoreService::service_full_name()));
    if (!store || *store == nullptr) {
      Error error = store ? Error("nil connection") : store.error();
      log_.error("error creating connection to data store server", {{"err", error}});
      return Fail(std::move(error));
    }
    {
      core::WriterLock held(clients_lock_);
      acquisition_ = DataAcquisitionService::NewStub(*acquisition);
      store_ = DataAcquisitionStoreService::NewStub(*store);
    }
    log_.debug("successfully dialed spot data service clients");
    return Ok();
  }

  Status DownloadAndWriteLatestFiles(const Context& ctx, const FileAttributes& attributes) override {
    core::WriterLock held(download_lock_);
    auto results = QueryStoredCaptures(ctx, capture_from_id_);
    if (!results) {
      Error error = std::move(results.error()).wrap("error getting data results");
      log_.error("error downloading data and writing to disk", {{"err", error}});
      return Fail(std::move(error));
    }
    log_.debug("received data results", {{"results", static_cast<std::int64_t>(results->size())},
                                         {"fromID", std::to_string(capture_from_id_)},
                                         {"previousIncompleteData", static_cast<std::int64_t>(incomplete_.size())}});
    CompiledDataResult outcome = Compile(*results);
    const std::set<std::string> failed = writer_.WriteCompiledResultsToDisk(ctx, outcome.data, attributes);
    // A capture whose file could not be written is downloaded again by the
    // next pass: the cursor stops at its first result.
    std::optional<std::uint64_t> retry;
    for (const std::string& action : failed) {
      const auto& first = outcome.data.at(action).firstCaptureID;
      if (first.has_value() && (!retry.has_value() || *first < *retry)) {
        retry = first;
      }
    }
    incomplete_ = std::move(outcome.incompleteData);
    if (!incomplete_.empty()) {
      log_.debug("incomplete data found; will attempt to fill in next download query",
                 {{"fromID", std::to_string(capture_from_id_)},
                  {"incompleteData", static_cast<std::int64_t>(incomplete_.size())}});
    }
    if (retry.has_value()) {
      log_.warn("captures not written; downloading them again at the next pass",
                {{"fromID", std::to_string(*retry)}, {"captures", static_cast<std::int64_t>(failed.size())}});
      capture_from_id_ = std::max(capture_from_id_, *retry);
    } else if (outcome.captureIDResult.isMaxCaptureIDSet) {
      capture_from_id_ = outcome.captureIDResult.maxCaptureID + 1;
    }
    return Ok();
  }

  Result<api::GetServiceInfoResponse> GetServiceInfo(const Context& ctx) override {
    const std::shared_ptr<RedialClient> redial = Redial();
    auto answer = CallUnary(ctx, clients_lock_, acquisition_, &DataAcquisitionService::Stub::GetServiceInfo,
                            api::GetServiceInfoRequest(), redial.get());
    if (!answer) {
      log_.error("error getting service info", {{"err", answer.error()}});
      return Fail(std::move(answer.error()));
    }
    return std::move(*answer);
  }

  Status Initialize(const Context& ctx) override {
    core::Backoff backoff(kMinQueryCaptureIDBackoff, kMaxQueryCaptureIDBackoff);
    auto set = core::Retry(
        ctx, backoff, [this](const Context& c) { return SetCaptureCursor(c); },
        [this](const Error& error, core::Backoff::Duration) { log_.error("error storing last capture ID", {{"err", error}}); });
    if (set) {
      return Ok();
    }
    log_.info("context cancelled, stopping data acquisition initialization");
    return ctx.status();
  }

  void PollAndAutomaticallyDownloadNewData(const Context& ctx, const FileAttributes& attributes,
                                           std::chrono::nanoseconds period) override {
    if (period <= std::chrono::nanoseconds::zero()) {
      log_.warn("automatic download period is not positive; no automatic download",
                {{"period", std::to_string(period.count())}});
      return;
    }
    const core::PeriodicTask download(ctx, "daq-download", std::chrono::duration_cast<core::SteadyClock::duration>(period),
                                      [this, &attributes](const Context& c) {
                                        if (auto pass = DownloadAndWriteLatestFiles(c, attributes); !pass) {
                                          log_.error("error automatically downloading latest spot data",
                                                     {{"err", pass.error()}});
                                        }
                                      });
    ctx.wait();
  }

  Status VerifyCallbacks() const override { return VerifyDialled(); }


 private:
  Status SetCaptureCursor(const Context& ctx) {
    const std::shared_ptr<RedialClient> redial = Redial();
    api::QueryMaxCaptureIdRequest request;
    request.mutable_query();
    auto answer = CallUnary(ctx, clients_lock_, store_, &DataAcquisitionStoreService::Stub::QueryMaxCaptureId,
                            std::move(request), redial.get());
    if (!answer) {
      return Fail(std::move(answer.error()), "error finding max capture id");
    }
    {
      core::WriterLock held(download_lock_);
      capture_from_id_ = answer->max_capture_id() + 1;
    }
    log_.info("successfully set last acquisition id",
              {{"lastAcquisitionID", std::to_string(answer->max_capture_id())}});
    return Ok();
  }

  // Fills the defaults of a built request: random action and group names,
  // the metadata record and a data UUID.
  static Status FillParams(api::AcquireDataRequest& request) {
    auto* action = request.mutable_action_id();
    if (action->action_name().empty()) {
      auto id = randomid::GenerateRandomID();
      if (!id) {
        return Fail(std::move(id.error()), "failed to generate action name for request");
      }
      action->set_action_name(*id);
    }
    if (action->group_name().empty()) {
      auto id = randomid::GenerateRandomID();
      if (!id) {
        return Fail(std::move(id.error()), "failed to generate group name for request");
      }
      action->set_group_name(*id);
    }
    auto* fields = request.mutable_metadata()->mutable_data()->mutable_fields();
    const std::string uuid_key = std::string(kAgentMetadataPrefix) + "data-uuid";
    if (!fields->contains(uuid_key)) {
      auto uuid = randomid::NewUUID();
      if (!uuid) {
        return Fail(std::move(uuid.error()));
      }
      (*fields)[uuid_key].set_string_value(*uuid);
    }
    return Ok();
  }

  static Status AddPositionCapture(api::AcquireDataRequest& request) {
    auto* captures = request.mutable_acquisition_requests()->mutable_data_captures();
    const bool present = std::any_of(captures->begin(), captures->end(),
                                     [](const api::DataCapture& c) { return c.name() == kBasicPositionCapture; });
    if (!present) {
      captures->Add()->set_name(std::string(kBasicPositionCapture));
    }
    return Ok();
  }

  static api::AcquireDataRequest BaseRequest(const std::string& action_name, const std::string& group_name,
                                             const FileAttributes& attributes) {
    api::AcquireDataRequest request;
    request.mutable_action_id()->set_action_name(action_name);
    request.mutable_action_id()->set_group_name(group_name);
    auto* fields = request.mutable_metadata()->mutable_data()->mutable_fields();
    for (const auto& [name, value] : attributes) {
      (*fields)[std::string(kAgentMetadataPrefix) + name].set_string_value(value);
    }
    return request;
  }

  Result<api::AcquireDataRequest> CreateDataRequest(const std::string& capture_name, const std::string& action_name,
                                                    const std::string& group_name, const FileAttributes& attributes,
                                                    api::DictParam params) override {
    api::AcquireDataRequest request = BaseRequest(action_name, group_name, attributes);
    auto* capture = request.mutable_acquisition_requests()->add_data_captures();
    capture->set_name(capture_name);
    *capture->mutable_custom_params() = std::move(params);
    if (auto added = AddPositionCapture(request); !added) {
      return Fail(std::move(added.error()));
    }
    if (auto filled = FillParams(request); !filled) {
      return Fail(std::move(filled.error()), "failed to fill params");
    }
    return request;
  }

  Result<api::AcquireDataRequest> CreateImageRequest(const std::string& service, const std::string& source,
                                                     const std::string& action_name, const std::string& group_name,
                                                     const FileAttributes& attributes, api::DictParam params) override {
    api::AcquireDataRequest request = BaseRequest(action_name, group_name, attributes);
    auto* capture = request.mutable_acquisition_requests()->add_image_captures();
    capture->set_image_service(service);
    auto* image = capture->mutable_image_request();
    image->set_image_source_name(source);
    image->set_quality_percent(100);
    *image->mutable_custom_params() = std::move(params);
    if (auto added = AddPositionCapture(request); !added) {
      return Fail(std::move(added.error()));
    }
    if (auto filled = FillParams(request); !filled) {
      return Fail(std::move(filled.error()), "failed to fill image params");
    }
    return request;
  }

  Result<api::AcquireDataRequest> CreateNetworkComputeRequest(const std::string& server, const std::string& model,
                                                              const std::string& action_name,
                                                              const std::string& group_name,
                                                              const FileAttributes& attributes, api::DictParam params,
                                                              std::vector<api::ImageSourceAndService> images) override {
    api::AcquireDataRequest request = BaseRequest(action_name, group_name, attributes);
    auto* capture = request.mutable_acquisition_requests()->add_network_compute_captures();
    auto* bridge = capture->mutable_input_data_bridge();
    for (auto& image : images) {
      *bridge->add_image_sources_and_services() = std::move(image);
    }
    bridge->mutable_parameters()->set_model_name(model);
    *bridge->mutable_parameters()->mutable_custom_params() = std::move(params);
    capture->mutable_server_config()->set_service_name(server);
    if (auto added = AddPositionCapture(request); !added) {
      return Fail(std::move(added.error()));
    }
    if (auto filled = FillParams(request); !filled) {
      return Fail(std::move(filled.error()), "failed to fill params");
    }
    return request;
  }

  Status AcquireDataAndWait(const Context& ctx, api::AcquireDataRequest request,
                            const logging::Logger& log) override {
    const std::shared_ptr<RedialClient> redial = Redial();
    auto answer = CallUnary(ctx, clients_lock_, acquisition_, &DataAcquisitionService::Stub::AcquireData,
                            std::move(request), redial.get());
    if (!answer) {
      log.error("error acquiring data", {{"err", answer.error()}});
      return Fail(std::move(answer.error()));
    }
    if (answer->header().error().code() != api::CommonError::CODE_OK) {
      log.error("not ok error code received in acquire data response", {{"response", TextForm(*answer)}});
      return Fail("data acquisition error code returned: {}", answer->header().error().message());
    }
    if (answer->status() != api::AcquireDataResponse::STATUS_OK) {
      log.error("not ok status received in acquire data response", {{"response", TextForm(*answer)}});
      return Fail("not ok status received in acquire data response: {}",
                  EnumText(api::AcquireDataResponse::Status_descriptor(), answer->status()));
    }
    if (auto awaited = AwaitSuccessfulDAQ(ctx, answer->request_id(), log); !awaited) {
      log.error("error awaiting successful data acquisition", {{"response", TextForm(*answer)}});
      return Fail(std::move(awaited.error()), "error awaiting successful data acquisition");
    }
    return Ok();
  }

  Status AwaitSuccessfulDAQ(const Context& ctx, const std::string& request_id, const logging::Logger& log) {
    const std::shared_ptr<RedialClient> redial = Redial();
    while (true) {
      if (!ctx.wait_for(kCaptureStatusPeriod)) {
        return Fail(Error(core::ErrCanceled));
      }
      api::GetAcquisitionStatusRequest request;
      request.set_request_id(request_id);
      auto answer = CallUnary(ctx, clients_lock_, acquisition_, &DataAcquisitionService::Stub::GetStatus,
                              std::move(request), redial.get());
      if (!answer) {
        if (ctx.done()) {
          return Fail(Error(core::ErrCanceled));
        }
        return Fail(std::move(answer.error()));
      }
      switch (answer->status()) {
        case api::GetAcquisitionStatusResponse::STATUS_ACQUIRING:
        case api::GetAcquisitionStatusResponse::STATUS_SAVING:
          continue;
        case api::GetAcquisitionStatusResponse::STATUS_COMPLETE:
          return Ok();
        default:
          log.error("not ok status for data acquisition", {{"response", TextForm(*answer)}});
          return Fail("not ok status for data acquisition: {}",
                      EnumText(api::GetAcquisitionStatusResponse::Status_descriptor(), answer->status()));
      }
    }
  }

  // The store's results from the cursor on, live-metadata results left out.
  Result<std::vector<api::QueryStoredCaptureResult>> QueryStoredCaptures(const Context& ctx, std::uint64_t from)
      TARVO_REQUIRES(download_lock_) {
    api::DataQueryParams query;
    query.set_captures_from_id(from);
    return QueryStore(ctx, std::move(query), false);
  }

  // The store's results of the query: the live-metadata results alone, or
  // every other one.
  Result<std::vector<api::QueryStoredCaptureResult>> QueryStore(const Context& ctx, api::DataQueryParams query,
                                                                bool live_metadata) {
    const std::shared_ptr<RedialClient> redial = Redial();
    api::QueryStoredCapturesRequest request;
    *request.mutable_header() = MakeHeader();
    *request.mutable_query() = std::move(query);
    if (ctx.done()) {
      return Fail(Error(ctx.status().error()).wrap("error querying stored captures"));
    }
    grpc::ClientContext call;
    PrepareCall(ctx, call, kStoreQueryLimit);
    std::string joined;
    grpc::Status status;
    {
      core::ReaderLock held(clients_lock_);
      if (store_ == nullptr) {
        return Fail("error querying stored captures: spot client not dialled");
      }
      const core::CancelCallback link = ctx.on_cancel([&call] { call.TryCancel(); });
      auto reader = store_->QueryStoredCaptures(&call, request);
      api::DataChunk chunk;
      while (reader->Read(&chunk)) {
        joined += chunk.data();
      }
      status = reader->Finish();
    }
    if (auto finished = FinishCall(ctx, status, redial.get()); !finished) {
      return Fail(Error("error receiving stored capture response", std::move(finished.error()))
                      .wrap("error getting query response"));
    }
    api::QueryStoredCapturesResponse response;
    if (!response.ParseFromString(joined)) {
      return Fail(Error("error unmarshalling stored capture response",
                        Error(fmt::format("{} bytes do not decode as a stored capture response", joined.size())))
                      .wrap("error getting query response"));
    }
    std::vector<api::QueryStoredCaptureResult> results;
    if (response.results().empty()) {
      return results;
    }
    if (response.header().error().code() != api::CommonError::CODE_OK) {
      return Fail("error in stored capture response: {}", response.header().error().message());
    }
    for (auto& result : *response.mutable_results()) {
      if (result.data_id().action_id().action_name().starts_with(kLiveMetadataActionPrefix) == live_metadata) {
        results.push_back(std::move(result));
      }
    }
    return results;
  }

  std::string CaptureTime(const api::CaptureActionId& action) const {
    if (!action.has_timestamp() || time_ == nullptr) {
      return "0";
    }
    const auto agent = time_->ConvertRobotTimestampToRtime(action.timestamp());
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(agent.time_since_epoch()).count());
  }

  void AddPose(daq::CompiledData& capture, const google::protobuf::Struct* pose, const char* what,
               const char* logged) const {
    if (pose == nullptr) {
      return;
    }
    auto read = daq::PoseFromStruct(*pose);
    if (!read) {
      log_.error(logged, {{"err", Error(fmt::format("error extracting pose from {} position data", what),
                                        std::move(read.error()))}});
      return;
    }
    capture.seedPose = std::move(*read);
  }

  CompiledDataResult Compile(const std::vector<api::QueryStoredCaptureResult>& results)
      TARVO_REQUIRES(download_lock_) {
    CompiledDataResult outcome;
    outcome.data = incomplete_;
    const time::TimePoint now = time::Now();
    for (const auto& result : results) {
      const auto& id = result.data_id();
      if (!outcome.captureIDResult.isMaxCaptureIDSet || id.id() > outcome.captureIDResult.maxCaptureID) {
        outcome.captureIDResult = {id.id(), true};
      }
      const std::string action_key = ActionKey(id);
      const std::string data_key = DataKey(action_key, id);
      auto [it, created] = outcome.data.try_emplace(action_key);
      daq::CompiledData& capture = it->second;
      if (created) {
        capture.actionID = action_key;
        capture.timestampCapture = CaptureTime(id.action_id());
        capture.timestampDownload = now;
      }
      if (!capture.firstCaptureID.has_value() || id.id() < *capture.firstCaptureID) {
        capture.firstCaptureID = id.id();
      }
      const logging::Logger log = log_.with({{"actionID", action_key}, {"uniqueDataID", data_key}});
      switch (result.result_case()) {
        case api::QueryStoredCaptureResult::kImage: {
          const api::Image& image = result.image().image();
          if (image.data().empty()) {
            break;
          }
          if (image.format() != api::Image::FORMAT_JPEG && image.format() != api::Image::FORMAT_RAW) {
            log.warn("unsupported image format", {{"format", EnumText(api::Image::Format_descriptor(), image.format())}});
            break;
          }
          if (capture.images.contains(data_key)) {
            log.error("duplicate image data found for action");
          }
          capture.images[data_key] = image;
          log.debug("image data found");
          break;
        }
        case api::QueryStoredCaptureResult::kData:
          if (result.data().data().empty()) {
            break;
          }
          if (capture.data.contains(data_key)) {
            log.error("duplicate data found for action");
          }
          capture.data[data_key] = result.data();
          log.debug("data found");
          break;
        case api::QueryStoredCaptureResult::kMetadata: {
          const auto& fields = result.metadata().metadata().data();
          if (id.channel() == "metadata" || id.channel() == "image_metadata") {
            for (const auto& [key, value] : fields.fields()) {
              FileAttributes flat;
              daq::FlattenValue(value, daq::MetadataAttributeName(key), flat);
              for (const auto& [name, text] : flat) {
                capture.metadata[name] = text;
              }
              if (key == "element_id") {
                FileAttributes uuid;
                daq::FlattenValue(value, "data-uuid", uuid);
                for (const auto& [name, text] : uuid) {
                  capture.metadata[name] = text;
                }
              }
            }
          } else if (id.channel() == kBasicPositionCapture) {
            const auto seed = fields.fields().find("seed_tform_body");
            if (seed != fields.fields().end() &&
                seed->second.kind_case() == google::protobuf::Value::kStructValue) {
              AddPose(capture, &seed->second.struct_value(), "basic", "error adding basic position data");
            }
          } else if (id.channel() == "detailed-position-data") {
            const auto loc = fields.fields().find("localization");
            if (loc != fields.fields().end() && loc->second.kind_case() == google::protobuf::Value::kStructValue) {
              const auto& l = loc->second.struct_value().fields();
              const auto seed = l.find("seed_tform_body");
              if (seed != l.end() && seed->second.kind_case() == google::protobuf::Value::kStructValue &&
                  !seed->second.struct_value().fields().empty()) {
                AddPose(capture, &seed->second.struct_value(), "detailed", "error adding detailed position data");
              }
            }
          }
          break;
        }
        case api::QueryStoredCaptureResult::kAlertData:
          if (result.alert_data().has_alert_data()) {
            capture.alertData = result.alert_data().alert_data();
          }
          break;
        default:
          break;
      }
    }
    Sort(outcome, now);
    return outcome;
  }

  // Decides for every capture: written now, held for a later pass, or
  // dropped.
  void Sort(CompiledDataResult& outcome, time::TimePoint now) const {
    daq::CompiledByAction write;
    for (auto& [key, capture] : outcome.data) {
      const bool pieces = !capture.images.empty() || !capture.data.empty();
      const bool metadata = !capture.metadata.empty();
      const bool expired = now - capture.timestampDownload > kIncompleteDataExpiry;
      const logging::Logger log = log_.with({{"actionID", key}});
      if (!pieces && !metadata) {
        log.debug("discarding action data with no images, data, or metadata");
      } else if (!pieces) {
        if (expired) {
          log.debug("discarding action data with no images or data");
        } else {
          outcome.incompleteData[key] = std::move(capture);
        }
      } else if (metadata) {
        daq::CompiledData copy;
        copy.metadata = capture.metadata;
        copy.timestampCapture = capture.timestampCapture;
        copy.timestampDownload = capture.timestampDownload;
        outcome.incompleteData[key] = std::move(copy);
        write[key] = std::move(capture);
      } else if (expired) {
        log.warn("writing action data with no metadata to disk");
        write[key] = std::move(capture);
      } else {
        outcome.incompleteData[key] = std::move(capture);
      }
    }
    outcome.data = std::move(write);
  }

  TimeClient* const time_;
  const std::shared_ptr<SpotSourcer> sourcer_;
  const logging::Logger log_;
  const daq::CaptureWriter writer_;

  // Guards the two stubs: written by Dial, read for the whole of every call
  // (CallUnary takes it itself, so the stubs carry no annotation).
  core::SharedMutex clients_lock_;
  std::unique_ptr<DataAcquisitionService::Stub> acquisition_;
  std::unique_ptr<DataAcquisitionStoreService::Stub> store_;

  // Held for a whole download pass, so passes run one after the other.
  core::SharedMutex download_lock_;
  std::uint64_t capture_from_id_ TARVO_GUARDED_BY(download_lock_) = 0;
  daq::CompiledByAction incomplete_ TARVO_GUARDED_BY(download_lock_);

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<daq::Core> weak_{this};
};

}  // namespace

Result<AcquireDataRequest> DecodeAcquireDataRequest(std::string_view text) {
  auto body = ParseObject(text);
  if (!body) {
    return Fail(std::move(body.error()));
  }
  AcquireDataRequest out;
  if (auto read = ReadCommon(*body, out); !read) {
    return Fail(std::move(read.error()));
  }
  if (out.ServiceName.empty()) {
    // The older form named the capture "name".
    if (auto read = ReadString(*body, "name", out.ServiceName); !read) {
      return Fail(std::move(read.error()));
    }
  }
  return out;
}

Result<AcquireImageRequest> DecodeAcquireImageRequest(std::string_view text) {
  auto body = ParseObject(text);
  if (!body) {
    return Fail(std::move(body.error()));
  }
  AcquireImageRequest out;
  if (auto read = ReadCommon(*body, out); !read) {
    return Fail(std::move(read.error()));
  }
  if (auto read = ReadString(*body, "imageSourceName", out.ImageSourceName); !read) {
    return Fail(std::move(read.error()));
  }
  return out;
}

Result<std::unique_ptr<DataAcquisitionClient>> NewDataAcquisitionClient(
    const Context& ctx, TimeClient* time, std::shared_ptr<SpotSourcer> sourcer, DialFunc dial,
    std::string target_directory, std::vector<std::string> thermal_image_types, logging::Logger log) {
  if (target_directory.empty()) {
    auto registry = dependency::FromContext(ctx);
    auto paths = registry ? dependency::GetFromRegistry<types::Paths>(*registry) : nullptr;
    if (paths == nullptr) {
      return Fail("unable to create target directory: no cache directory known");
    }
    target_directory = (std::filesystem::path(paths->Cache()) / kDefaultTargetSubdirectory).string();
  }
  if (auto made = files::MkdirAll(target_directory, 0755); !made) {
    return Fail(std::move(made.error()), "unable to create target directory: {}", target_directory);
  }
  auto client = std::make_unique<DefaultDataAcquisitionClient>(std::move(time), std::move(sourcer), std::move(dial),
                                                               std::move(target_directory),
                                                               std::move(thermal_image_types), std::move(log));
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<DataAcquisitionClient>(std::move(client));
}

TopicSchemas DataAcquisitionTopics() {
  using namespace schema_parts;
  return {{std::string(kAlertTopic), Object({{"source", Type("string")},
                                             {"title", Type("string")},
                                             {"severity", Type("string")},
                                             {"filename", Type("string")},
                                             {"additional_data", Type("object")}})}};
}

TopicSchema DataStreamTopic(std::string_view service_name) {
  return {std::string(kDataStreamTopicPrefix) + std::string(service_name), schema_parts::Type("object")};
}

TopicSchema MetadataStreamTopic(std::string_view service_name) {
  return {std::string(kMetadataStreamTopicPrefix) + std::string(service_name), schema_parts::Type("object")};
}

}  // namespace tarvo::spot
