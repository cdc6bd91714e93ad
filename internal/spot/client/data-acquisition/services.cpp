// The five fixed data acquisition services under "data/".
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/spot/client/data-acquisition/daq_core.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot::daq {

namespace {

using json = nlohmann::json;

constexpr std::string_view kDownloadLatestFilesService = "data/downloadLatestFiles";
constexpr std::string_view kGetServiceInfoService = "data/getServiceInfo";
constexpr std::string_view kCaptureDataService = "data/captureDataAndSaveToSpotStorage";
constexpr std::string_view kCaptureImageService = "data/captureImageAndSaveToSpotStorage";
constexpr std::string_view kGetTargetDirectoryService = "data/getTargetDirectory";

// The request documents; "{{id}}" stands for the service id, a JSON text.
constexpr std::string_view kDownloadRequestTemplate = R"({
  "$id": {{id}},
  "$schema": "https://json-schema.org/draft-07/schema#",
  "type": ["object", "null"],
  "properties": {
    "fileAttributes": {"type": "object", "additionalProperties": {"type": "string"}}
  }
})";

constexpr std::string_view kCaptureDataRequestTemplate = R"({
  "$id": {{id}},
  "$schema": "https://json-schema.org/draft-07/schema#",
  "type": ["object", "null"],
  "properties": {
    "serviceName": {"type": "string"},
    "actionName": {"type": "string"},
    "groupName": {"type": "string"},
    "attributes": {"type": "object", "additionalProperties": {"type": "string"}},
    "customParams": {"type": "object", "additionalProperties": {"type": "string"}}
  }
})";

constexpr std::string_view kCaptureImageRequestTemplate = R"({
  "$id": {{id}},
  "$schema": "https://json-schema.org/draft-07/schema#",
  "type": ["object", "null"],
  "properties": {
    "serviceName": {"type": "string"},
    "imageSourceName": {"type": "string"},
    "actionName": {"type": "string"},
    "groupName": {"type": "string"},
    "attributes": {"type": "object", "additionalProperties": {"type": "string"}},
    "customParams": {"type": "object", "additionalProperties": {"type": "string"}}
  }
})";

// The template with the service id in place. The id goes in as an escaped
// JSON string, so an instance name cannot change the document's structure.
std::string Fill(std::string_view tmpl, const std::string& id) {
  std::string out(tmpl);
  const std::string quoted = json(id).dump();
  const std::string marker = "{{id}}";
  if (const std::size_t at = out.find(marker); at != std::string::npos) {
    out.replace(at, marker.size(), quoted);
  }
  return out;
}

using Handler = void (*)(Core& core, const Context& ctx, const types::CallableRequest& request,
                         const types::CallableResponseQueue& responses);

// Runs op under a response helper: progress answers until it returns, then
// one final answer (status 3 for a cancelled call, else 1 with the wrapped
// error, or 0 with an empty payload).
void WithProgress(const Context& ctx, const types::CallableRequest& request,
                  const types::CallableResponseQueue& responses, std::string progress, const char* failure,
                  const std::function<Status()>& op) {
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request.TxID(), responses);
  helper->SetProgressMessage(std::move(progress));
  Status done = op();
  helper->StopProgress();
  if (!done) {
    helper->ReportError(std::move(done.error()).wrap(failure));
    return;
  }
  helper->ReportResult("");
}

void AcquireData(Core& core, const Context& ctx, const types::CallableRequest& request,
                 const types::CallableResponseQueue& responses) {
  const std::string& payload = request.Payload();
  if (payload.empty()) {
    servicehelpers::SendServiceResponseFailed(ctx, request.TxID(), "invalid request", responses);
    return;
  }
  auto decoded = DecodeAcquireDataRequest(payload);
  if (!decoded) {
    servicehelpers::SendServiceResponseFailed(ctx, request.TxID(), "failed to unmarshal request", responses);
    return;
  }
  WithProgress(ctx, request, responses, "acquiring data...", "error acquiring data",
               [&] { return core.AcquireData(ctx, *decoded); });
}

void AcquireImage(Core& core, const Context& ctx, const types::CallableRequest& request,
                  const types::CallableResponseQueue& responses) {
  const std::string& payload = request.Payload();
  if (payload.empty()) {
    servicehelpers::SendServiceResponseFailed(ctx, request.TxID(), "invalid request", responses);
    return;
  }
  auto decoded = DecodeAcquireImageRequest(payload);
  if (!decoded) {
    servicehelpers::SendServiceResponseFailed(ctx, request.TxID(), "failed to unmarshal request", responses);
    return;
  }
  WithProgress(ctx, request, responses, "acquiring image...", "error acquiring image",
               [&] { return core.AcquireImage(ctx, *decoded); });
}

void DownloadLatestData(Core& core, const Context& ctx, const types::CallableRequest& request,
                        const types::CallableResponseQueue& responses) {
  const std::string& payload = request.Payload();
  if (payload.empty()) {
    servicehelpers::SendServiceResponseFailed(ctx, request.TxID(), "invalid request", responses);
    return;
  }
  const json body = canonical_json::ParseOrDiscarded(payload);
  if (body.is_discarded() || !(body.is_object() || body.is_null())) {
    servicehelpers::SendServiceResponseFailed(ctx, request.TxID(), "failed to unmarshal request", responses);
    return;
  }
  const auto entries = body.is_object() ? body.find("fileAttributes") : body.end();
  if (!body.is_object() || entries == body.end() || !entries->is_object()) {
    servicehelpers::SendServiceResponseFailed(ctx, request.TxID(), "missing or invalid fileAttributes parameter",
                                              responses);
    return;
  }
  FileAttributes attributes;
  for (const auto& [key, value] : entries->items()) {
    if (!value.is_string()) {
      servicehelpers::SendServiceResponseFailed(
          ctx, request.TxID(), "input for fileAttributes key entry must be a string: " + key, responses);
      return;
    }
    attributes[key] = value.get<std::string>();
  }
  WithProgress(ctx, request, responses, "downloading latest data...", "unable to download latest data",
               [&] { return core.DownloadAndWriteLatestFiles(ctx, attributes); });
}

void GetServiceInfo(Core& core, const Context& ctx, const types::CallableRequest& request,
                    const types::CallableResponseQueue& responses) {
  auto info = core.GetServiceInfo(ctx);
  if (!info) {
    servicehelpers::SendServiceResponseFailed(ctx, request.TxID(),
                                              "error getting service info; err: " + info.error().what(), responses);
    return;
  }
  auto encoded = MarshalJSON(*info);
  if (!encoded) {
    servicehelpers::SendServiceResponseFailed(ctx, request.TxID(), "failed to marshal response into JSON",
                                              responses);
    return;
  }
  servicehelpers::SendServiceResponseSuccess(ctx, request.TxID(), std::move(*encoded), responses);
}

void GetTargetDirectory(Core& core, const Context& ctx, const types::CallableRequest& request,
                        const types::CallableResponseQueue& responses) {
  // A directory name is bytes, the answer JSON: invalid UTF-8 is replaced.
  const std::string encoded = canonical_json::LenientDump(json{{"targetDirectory", core.TargetDirectory()}});
  servicehelpers::SendServiceResponseSuccess(ctx, request.TxID(), encoded, responses);
}

types::CallableHandler Bind(const std::shared_ptr<Core>& core, Handler handler) {
  return [weak = std::weak_ptr<Core>(core), handler](const Context& ctx,
                                                      std::shared_ptr<types::CallableRequest> request,
                                                      types::CallableResponseQueue responses) {
    const CloseOnReturn closer(responses);
    auto self = weak.lock();
    if (self == nullptr) {
      servicehelpers::SendServiceResponseFailed(ctx, request->TxID(), "data acquisition client is gone", responses);
      return;
    }
    handler(*self, ctx, *request, responses);
  };
}

}  // namespace

void BootstrapFixedServices(const std::shared_ptr<Core>& core, const UIDFunc& uid, const AddServiceFunc& add) {
  const std::string instance = uid().Instance;
  const servicehelpers::RootFunc root = [instance] { return instance; };
  const auto id = [&](std::string_view path) { return "/" + instance + "/" + std::string(path); };
  const auto templated = [&](std::string_view path, std::string_view tmpl, Handler handler) {
    add(std::string(path),
        NewService(Fill(tmpl, id(path)), servicehelpers::EmptySchema(path, root), Bind(core, handler)));
  };
  const auto empty = [&](std::string_view path, Handler handler) {
    auto [request_schema, response_schema] = servicehelpers::EmptyRequestAndResponseServiceSchema(path, root);
    add(std::string(path), NewService(std::move(request_schema), std::move(response_schema), Bind(core, handler)));
  };
  templated(kDownloadLatestFilesService, kDownloadRequestTemplate, &DownloadLatestData);
  empty(kGetServiceInfoService, &GetServiceInfo);
  templated(kCaptureDataService, kCaptureDataRequestTemplate, &AcquireData);
  templated(kCaptureImageService, kCaptureImageRequestTemplate, &AcquireImage);
  empty(kGetTargetDirectoryService, &GetTargetDirectory);
}

}  // namespace tarvo::spot::daq
