#include "internal/components/int/files-transfer-gcs/requests.h"

#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"

namespace tarvo::kinds::files_transfer_gcs {
namespace {

using ojson = nlohmann::ordered_json;

// The value of the member named key in any letter case; with several
// spellings the last one in the document wins. Null when absent or null.
const ojson* FindFold(const ojson& object, std::string_view key) {
  const ojson* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (strings::EqualFold(it.key(), key)) {
      found = it.value().is_null() ? nullptr : &it.value();
    }
  }
  return found;
}

Result<ojson> ParseObject(std::string_view payload) {
  ojson doc = ojson::parse(payload, nullptr, false);
  if (doc.is_discarded()) {
    return Fail("the request is not valid JSON");
  }
  if (!doc.is_object()) {
    return Fail("cannot decode {} into a request object", doc.type_name());
  }
  return doc;
}

// Stores the string member key (any letter case) into out; absent leaves
// out as it is.
Status TakeString(const ojson& object, std::string_view key, std::string& out) {
  const ojson* value = FindFold(object, key);
  if (value == nullptr) {
    return Ok();
  }
  if (!value->is_string()) {
    return Fail("cannot decode {} into the string field \"{}\"", value->type_name(), key);
  }
  out = value->get<std::string>();
  return Ok();
}

}  // namespace

const std::string& workItemStartUpload::LocalPath() const {
  return std::visit([](const auto& p) -> const std::string& { return p.source; }, params);
}

Result<std::shared_ptr<workItemStartDownload>> parseWorkItemStartDownload(std::string_view payload) {
  auto decoded = [&]() -> Result<std::shared_ptr<workItemStartDownload>> {
    auto doc = ParseObject(payload);
    if (!doc) {
      return Fail(std::move(doc).error());
    }
    auto request = std::make_shared<workItemStartDownload>();
    if (auto s = TakeString(*doc, "id", request->id); !s) {
      return Fail(std::move(s).error());
    }
    if (const ojson* params = FindFold(*doc, "params"); params != nullptr) {
      if (!params->is_object()) {
        return Fail("cannot decode {} into the object field \"params\"", params->type_name());
      }
      for (auto [key, out] : {std::pair{"sourcemetadata", &request->params.sourcemetadata},
                              std::pair{"sourcecontent", &request->params.sourcecontent},
                              std::pair{"destination", &request->params.destination}}) {
        if (auto s = TakeString(*params, key, *out); !s) {
          return Fail(std::move(s).error());
        }
      }
    }
    return request;
  }();
  if (!decoded) {
    return Fail(std::move(decoded).error(), "failed to unmarshal start download request data");
  }
  return decoded;
}

Result<std::shared_ptr<workItemStartUpload>> parseWorkItemStartUpload(std::string_view payload) {
  auto doc = ParseObject(payload);
  auto request = std::make_shared<workItemStartUpload>();
  Status decoded = doc ? Ok() : Status(Fail(std::move(doc).error()));
  if (decoded) {
    decoded = TakeString(*doc, "id", request->id);
  }
  if (decoded) {
    decoded = TakeString(*doc, "method", request->method);
  }
  if (!decoded) {
    return Fail(std::move(decoded).error(), "failed to unmarshal start upload request data");
  }
  // Without an object of parameters there is nothing to check a method
  // against, whatever the method.
  const ojson* params = FindFold(*doc, "params");
  if (params == nullptr || !params->is_object()) {
    return Fail("'params' must be an object");
  }
  auto string_at = [&](const char* key) -> const ojson* {
    auto it = params->find(key);
    return it != params->end() && it->is_string() ? &*it : nullptr;
  };
  const ojson* source = string_at("source");
  if (source == nullptr) {
    return Fail("'source' must be a valid file path");
  }
  if (request->method == kMethodMultipart) {
    const ojson* finalization = string_at("finalization");
    if (finalization == nullptr) {
      return Fail("'finalization' must be a Google cloud storage signed url");
    }
    auto chunks = params->find("chunks");
    bool valid = chunks != params->end() && chunks->is_array();
    workItemStartUploadParamsMultipart multipart{source->get<std::string>(), finalization->get<std::string>(), {}};
    if (valid) {
      for (const auto& chunk : *chunks) {
        if (!chunk.is_string()) {
          valid = false;
          break;
        }
        multipart.chunks.push_back(chunk.get<std::string>());
      }
    }
    if (!valid) {
      return Fail("'chunks' must be an array of Google cloud storage signed urls for each chunk");
    }
    request->params = std::move(multipart);
    return request;
  }
  const ojson* destination = string_at("destination");
  if (destination == nullptr) {
    return Fail("'destination' must be a valid Google cloud storage signed url");
  }
  workItemStartUploadParamsResumable resumable{source->get<std::string>(), destination->get<std::string>(), false};
  if (request->method == kMethodResumable) {
    if (auto it = params->find("ignore-metadata"); it != params->end()) {
      if (!it->is_boolean()) {
        return Fail("'ignore-metadata' must be a bool");
      }
      resumable.ignoreMetadata = it->get<bool>();
    }
  }
  request->params = std::move(resumable);
  return request;
}

Result<workItemStopDownloadUpload> parseWorkItemStop(std::string_view payload, std::string_view kind) {
  workItemStopDownloadUpload request;
  auto doc = ParseObject(payload);
  Status decoded = doc ? TakeString(*doc, "id", request.id) : Status(Fail(std::move(doc).error()));
  if (!decoded) {
    return Fail(std::move(decoded).error(), "failed to parse stop {} request data", kind);
  }
  return request;
}

std::string WithoutQuery(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

std::string LogForm(const workItemStartDownloadParams& params) {
  return "{ source-metadata: " + WithoutQuery(params.sourcemetadata) +
         ", source-content: " + WithoutQuery(params.sourcecontent) +
         ", destination: " + params.destination + " }";
}

std::string LogForm(const workItemStartUpload& upload) {
  if (const auto* multipart = std::get_if<workItemStartUploadParamsMultipart>(&upload.params)) {
    std::string chunks;
    for (const auto& chunk : multipart->chunks) {
      chunks += WithoutQuery(chunk);
    }
    return "{ source: " + multipart->source + ", finalization: " + WithoutQuery(multipart->finalization) +
           ", chunks: [ " + chunks + " ] }";
  }
  const auto& resumable = std::get<workItemStartUploadParamsResumable>(upload.params);
  return "{ source: " + resumable.source + ", destination: " + WithoutQuery(resumable.destination) + " }";
}

}  // namespace tarvo::kinds::files_transfer_gcs
