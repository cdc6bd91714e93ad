// The five fixed data acquisition services under "data/".
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/spot/client/data-acquisition/daq_core.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot::daq {

namespace {

using json = nlohmann::json;

// A service is offered under this path, and its documents carry the path behind "/spot/" as their
// $id, here "/spot/data/downloadLatestFiles".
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

// The members of the image template without imageSourceName. AcquireData decodes the body through
// its own decoder, so a member added here changes the offered document but not what is read.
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
  // dump() adds the quotes and escapes, which is why the templates leave {{id}} bare: a"b becomes
  // "a\"b". The id must be valid UTF-8, since dump() throws otherwise.
  const std::string quoted = json(id).dump();
  const std::string marker = "{{id}}";
  // Replaces the first marker only; a text without one comes back unchanged.
  if (const std::size_t at = out.find(marker); at != std::string::npos) {
    out.replace(at, marker.size(), quoted);
  }
  return out;
}

using CoreHandler = void (*)(Core& core, const integration::ServiceCall& call);

// Runs op under the call's reporter: progress answers until it returns, then
// one final answer (status 3 for a cancelled call, else 1 with the wrapped
// error, or 0 with an empty payload).
void WithProgress(const integration::ServiceCall& call, std::string progress, const char* failure,
                  const std::function<Status()>& op) {
  auto helper = call.Reporter();
  // op blocks the calling thread below, so the progress text has to be in place before it starts.
  helper->SetProgressMessage(std::move(progress));
  Status done = op();
  // Progress has to end before the final answer goes out, or a progress answer could come after
  // it.
  helper->StopProgress();
  if (!done) {
    // wrap() puts the failure text in front of the cause, as in "error acquiring image: error
    // acquiring image from service: ...". The return keeps the call from also getting the empty
    // success below.
    helper->ReportError(std::move(done.error()).wrap(failure));
    return;
  }
  helper->ReportResult("");
}

// Both body checks answer and return before a reporter is made, so a bad body gets one failure and
// no progress.
void AcquireData(Core& core, const integration::ServiceCall& call) {
  const std::string& payload = call.Payload();
  if (payload.empty()) {
    call.Fail("invalid request");
    return;
  }
  auto decoded = DecodeAcquireDataRequest(payload);
  if (!decoded) {
    call.Fail("failed to unmarshal request");
    return;
  }
  // WithProgress returns only after op has, so the lambda may hold decoded by reference.
  WithProgress(call, "acquiring data...", "error acquiring data", [&] { return core.AcquireData(call.Ctx(), *decoded); });
}

void AcquireImage(Core& core, const integration::ServiceCall& call) {
  const std::string& payload = call.Payload();
  if (payload.empty()) {
    call.Fail("invalid request");
    return;
  }
  auto decoded = DecodeAcquireImageRequest(payload);
  // The caller gets this fixed text; the decoder's own reason is not passed on.
  if (!decoded) {
    call.Fail("failed to unmarshal request");
    return;
  }
  WithProgress(call, "acquiring image...", "error acquiring image",
               [&] { return core.AcquireImage(call.Ctx(), *decoded); });
}

void DownloadLatestData(Core& core, const integration::ServiceCall& call) {
  const auto request = RequestFreeObject(call);
  // The call has been answered already when no object comes back ("invalid request" for an empty
  // body), so a Fail here would be a second answer.
  if (!request) {
    return;
  }
  const json& body = *request;
  const auto entries = body.is_object() ? body.find("fileAttributes") : body.end();
  // The order matters: entries may be dereferenced only once it is known not to be end(). A body
  // of null stops at the first test, {} at the second and {"fileAttributes": null} at the third.
  if (!body.is_object() || entries == body.end() || !entries->is_object()) {
    call.Fail("missing or invalid fileAttributes parameter");
    return;
  }
  FileAttributes attributes;
  // The map is complete before the download starts, so one bad entry refuses the whole request.
  // Entries come in key order: {"b": 1, "a": 2} is refused for a.
  for (const auto& [key, value] : entries->items()) {
    if (!value.is_string()) {
      call.Fail("input for fileAttributes key entry must be a string: " + key);
      return;
    }
    attributes[key] = value.get<std::string>();
  }
  WithProgress(call, "downloading latest data...", "unable to download latest data",
               [&] { return core.DownloadAndWriteLatestFiles(call.Ctx(), attributes); });
}

void GetServiceInfo(Core& core, const integration::ServiceCall& call) {
  // Answers once, without progress, and does not look at the payload.
  auto info = core.GetServiceInfo(call.Ctx());
  if (!info) {
    call.Fail("error getting service info; err: " + info.error().what());
    return;
  }
  AnswerMessage(call, *info);
}

void GetTargetDirectory(Core& core, const integration::ServiceCall& call) {
  // A directory name is bytes, the answer JSON: invalid UTF-8 is replaced.
  call.Answer(canonical_json::LenientDump(json{{"targetDirectory", core.TargetDirectory()}}));
}

}  // namespace

// The handlers are bound to the weak reference, not to core, along with the text to answer once
// the client is gone.
void OfferFixedServices(Core& core, tarvo::core::WeakRef<Core> weak, integration::Face& face) {
  const auto offer = [&](std::string_view path, std::shared_ptr<const schema::JsonType> request, CoreHandler handler) {
    OfferService(face, &core, path, std::move(request), EmptyResponseDocument(),
                 CallHandler(weak, handler, "data acquisition client is gone"));
  };
  const auto templated = [&](std::string_view path, std::string_view tmpl, CoreHandler handler) {
    // tmpl is captured by value because it is a parameter of this lambda; the text it views is a
    // static constant, so the view stays valid however late the document is built.
    offer(path, DocumentFor([tmpl](std::string_view id) { return Fill(tmpl, std::string(id)); }), handler);
  };
  templated(kDownloadLatestFilesService, kDownloadRequestTemplate, &DownloadLatestData);
  offer(kGetServiceInfoService, EmptyRequestDocument(), &GetServiceInfo);
  templated(kCaptureDataService, kCaptureDataRequestTemplate, &AcquireData);
  templated(kCaptureImageService, kCaptureImageRequestTemplate, &AcquireImage);
  offer(kGetTargetDirectoryService, EmptyRequestDocument(), &GetTargetDirectory);
}

}  // namespace tarvo::spot::daq
