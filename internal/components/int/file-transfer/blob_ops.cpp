// BLOBPUT and BLOBGET: one file between the robot and an Azure block blob
// named by the SAS URL of the request's "url" argument. Neither the URL nor
// its signature is ever logged.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/components/int/file-transfer/blob.h"
#include "internal/components/int/file-transfer/ops.h"
#include "internal/shared/networker/http_client.h"

namespace tarvo::kinds::file_transfer {

using namespace std::chrono_literals;

namespace {

constexpr auto kProgressPeriod = 250ms;
constexpr int kUploadParallelism = 3;
constexpr int kDownloadRetryRequests = 3;
constexpr std::size_t kCopyBuffer = 256 * 1024;

// One result {request, OK, NONE, ""} to fill in.
v1::OpResults NoneResult(const v1::OpRequest& request) {
  v1::OpResults results;
  auto* r = results.add_results();
  *r->mutable_request() = request;
  r->set_err(v1::OK);
  r->mutable_result()->set_type(v1::ResourceData::NONE);
  return results;
}

// Reports a failed result with sendInfo.
void Report(C& c, const v1::OpRequest& request, v1::Errno err, const std::string& msg) {
  auto results = NoneResult(request);
  results.mutable_results(0)->set_err(err);
  results.mutable_results(0)->set_msg(msg);
  (void)c.sendInfo(request, results);
}

const std::string* URLArg(const v1::OpRequest& request) {
  auto it = request.args().find("url");
  return it == request.args().end() ? nullptr : &it->second;
}

// The blob URL of the request, or a reported failure (no request is made).
std::optional<std::string> BlobURL(C& c, const v1::OpRequest& request) {
  const std::string* text = URLArg(request);
  if (text == nullptr) {
    Report(c, request, v1::ERR_OTHER, "missing argument 'url'");
    return std::nullopt;
  }
  auto parsed = blob::ParseBlobURL(*text);
  if (!parsed) {
    c.Log.error("invalid blob URL", {{"op", static_cast<int>(request.opcode())}, {"err", parsed.error()}});
    Report(c, request, v1::ERR_OTHER, "invalid argument 'url'");
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Cancels the operation's context when the operation ends.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

void OpHandlers::opBLOBUP(C& c, const Context& ctx, const v1::OpRequest& request) {
  const int op = static_cast<int>(request.opcode());
  if (URLArg(request) == nullptr) {
    Report(c, request, v1::ERR_OTHER, "missing argument 'url'");
    return;
  }
  auto file = c.fs().Open(request.path());  // closed when the operation ends
  if (!file) {
    Report(c, request, v1::ERR_DENIED, "failed to open file for reading");
    return;
  }
  auto size = (*file)->Size();
  if (!size) {
    Report(c, request, v1::ERR_DENIED, "failed to stat file");
    return;
  }
  auto url = BlobURL(c, request);
  if (!url) {
    return;
  }
  auto client = networker::HttpNetworkerClient(c);
  c.Log.debug("starting write to Azure...", {{"path", request.path()}, {"bytes", *size}});
  auto [op_ctx, cancel] = WithCancel(ctx);
  CancelOnExit ends{cancel};
  blob::ProgressThrottle throttle(kProgressPeriod);
  blob::UploadOptions options;
  options.Parallelism = kUploadParallelism;
  options.CacheControl = "no-transform";
  options.Metadata["createdby"] = c.GetProjectID() + "." + c.GetCallsign();
  const std::int64_t file_size = *size;
  options.Progress = [&](std::int64_t bytes) {
    throttle([&] { c.Log.debug("uploaded bytes", {{"bytes-transfered", bytes}, {"file-size", file_size}}); });
  };
  if (auto uploaded = blob::UploadFile(op_ctx, *client, *url, **file, file_size, options); !uploaded) {
    c.Log.error("upload failed", {{"op", op}, {"err", uploaded.error()}});
    Report(c, request, v1::ERR_OTHER, "upload failed");
    return;
  }
  if (c.sendInfoUnlimited(request, NoneResult(request))) {
    c.Log.debug("transfer to Azure complete", {{"path", request.path()}, {"bytes", file_size}});
  }
}

void OpHandlers::opBLOBDN(C& c, const Context& ctx, const v1::OpRequest& request) {
  auto url = BlobURL(c, request);
  if (!url) {
    return;
  }
  auto client = networker::HttpNetworkerClient(c);
  auto [op_ctx, cancel] = WithCancel(ctx);
  CancelOnExit ends{cancel};

  std::int64_t total = -1;
  blob::ProgressThrottle throttle(kProgressPeriod);
  blob::DownloadOptions options;
  options.MaxRetryRequests = kDownloadRetryRequests;
  options.Progress = [&](std::int64_t bytes) {
    throttle([&] { c.Log.debug("fetched bytes", {{"bytes-transfered", bytes}, {"total-length", total}}); });
  };
  auto download = blob::StartDownload(op_ctx, *client, *url, options);
  if (!download) {
    c.Log.error("could not initiate Azure download", {{"op", static_cast<int>(request.opcode())},
                                                      {"err", download.error()}});
    Report(c, request, v1::ERR_OTHER, "could not initiate Azure download");
    return;
  }
  total = download->ContentLength;
  c.Log.debug("starting fetch from Azure...", {{"path", request.path()}, {"size", total}});

  auto created = c.fs().CreateTemp();
  if (!created) {
    download->Body->Close();
    c.Log.error("could not create temp file", {{"err", created.error()}});
    Report(c, request, v1::ERR_DENIED, "could not create temp file");
    return;
  }
  std::unique_ptr<lacework::File> temp = std::move(*created);
  const std::string temp_name = temp->Name();
  c.Log.debug("created temp file for receiving", {{"path", temp_name}});
  // After a successful move the removal finds nothing.
  struct RemoveOnExit {
    C& c;
    lacework::File& file;
    std::string name;
    ~RemoveOnExit() {
      file.Close();
      (void)c.fs().Remove(name);
    }
  } remove{c, *temp, temp_name};

  std::string buffer(kCopyBuffer, '\0');
  std::int64_t offset = 0;
  Status copied;
  while (true) {
    auto n = download->Body->Read(buffer.data(), buffer.size());
    if (!n) {
      copied = Fail(n.error());
      break;
    }
    if (*n == 0) {
      break;
    }
    if (auto written = temp->WriteAt(std::string_view(buffer.data(), *n), offset); !written) {
      copied = written;
      break;
    }
    offset += static_cast<std::int64_t>(*n);
  }
  download->Body->Close();
  if (!copied) {
    c.Log.error("copying from Azure file URL failed", {{"err", copied.error()}});
    Report(c, request, v1::ERR_OTHER, "copying from Azure file URL failed");
    return;
  }
  std::int64_t temp_size = 0;
  if (auto got = temp->Size(); got) {
    temp_size = *got;
  } else {
    c.Log.error("failed to get temp file stats", {{"path", temp_name}, {"err", got.error()}});
  }
  temp->Close();
  c.Log.debug("completed reading to temp file", {{"size", temp_size}, {"path", temp_name}});
  cancel();

  if (auto moved = c.fs().Rename(temp_name, request.path()); !moved) {
    c.Log.error("failed to relocate temp file",
                {{"err", moved.error()}, {"pathOld", temp_name}, {"pathNew", request.path()}});
    Report(c, request, v1::ERR_DENIED, "could not rename temp file");
    return;
  }
  std::int64_t size = 0;
  struct stat st {};
  if (::stat(request.path().c_str(), &st) == 0) {
    size = static_cast<std::int64_t>(st.st_size);
  } else {
    c.Log.error("failed to get output file stats", {{"path", request.path()}, {"err", Error(std::strerror(errno))}});
  }
  if (c.sendInfoUnlimited(request, NoneResult(request))) {
    c.Log.debug("transfer from Azure complete", {{"path", request.path()}, {"size", size}});
  }
}

}  // namespace tarvo::kinds::file_transfer
