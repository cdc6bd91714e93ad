// The requests of the cloud-storage transfer services: start a download,
// start an upload (resumable, multipart or the legacy single request), stop
// either. Every URL in them is a pre-signed storage URL that the platform made
// for this one transfer; the component holds no storage credentials.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::kinds::files_transfer_gcs {

// What both start requests offer: the transfer's id (the caller's, then the
// full work-item id once SetID has run) and the file on the robot.
class workItem {
 public:
  virtual ~workItem() = default;
  virtual const std::string& ID() const = 0;
  virtual const std::string& LocalPath() const = 0;
  virtual void SetID(std::string id) = 0;
};

struct workItemStartDownloadParams {
  std::string sourcemetadata;  // signed URL of the metadata document
  std::string sourcecontent;   // signed URL of the content
  std::string destination;     // local file path
};

class workItemStartDownload final : public workItem {
 public:
  std::string id;
  workItemStartDownloadParams params;

  const std::string& ID() const override { return id; }
  const std::string& LocalPath() const override { return params.destination; }
  void SetID(std::string new_id) override { id = std::move(new_id); }
};

inline constexpr std::string_view kMethodMultipart = "multipart";
inline constexpr std::string_view kMethodResumable = "resumable";

// "resumable" and, with ignoreMetadata false, the legacy upload.
struct workItemStartUploadParamsResumable {
  std::string source;       // local file path
  std::string destination;  // signed URL
  bool ignoreMetadata = false;
};

struct workItemStartUploadParamsMultipart {
  std::string source;                // local file path
  std::string finalization;          // signed URL of the completion request
  std::vector<std::string> chunks;   // one signed URL per chunk, in chunk order
};

class workItemStartUpload final : public workItem {
 public:
  std::string id;
  // Compared exactly: "multipart", "resumable"; anything else (also empty)
  // is the legacy upload.
  std::string method;
  std::variant<workItemStartUploadParamsResumable, workItemStartUploadParamsMultipart> params;

  const std::string& ID() const override { return id; }
  const std::string& LocalPath() const override;
  void SetID(std::string new_id) override { id = std::move(new_id); }
};

struct workItemStopDownloadUpload {
  std::string id;  // the full work-item id
};

// Decoders of the service payloads. The keys "id", "method", "params" and the
// download's parameter keys match in any letter case (the last of several
// spellings wins); the keys inside an upload's "params" match exactly.
// Unknown keys are ignored; a null value counts as absent.
//
// A download is only decoded: "failed to unmarshal start download request
// data: <cause>". An upload is decoded ("failed to unmarshal start upload
// request data: <cause>") and its "params" checked by method, stopping at the
// first fault with the service's own texts (see requests.cpp).
Result<std::shared_ptr<workItemStartDownload>> parseWorkItemStartDownload(std::string_view payload);
Result<std::shared_ptr<workItemStartUpload>> parseWorkItemStartUpload(std::string_view payload);
// kind ("download" or "upload") only names the request in the error: "failed
// to parse stop <kind> request data: <cause>".
Result<workItemStopDownloadUpload> parseWorkItemStop(std::string_view payload, std::string_view kind);

// A signed URL as it may be logged: without its query (from the first "?"),
// where the signature is.
std::string WithoutQuery(std::string_view url);

// The log forms of the parameters, every URL without its query:
// "{ source-metadata: M, source-content: C, destination: D }",
// "{ source: S, destination: D }" and
// "{ source: S, finalization: F, chunks: [ C0C1... ] }".
std::string LogForm(const workItemStartDownloadParams& params);
std::string LogForm(const workItemStartUpload& upload);

}  // namespace tarvo::kinds::files_transfer_gcs
