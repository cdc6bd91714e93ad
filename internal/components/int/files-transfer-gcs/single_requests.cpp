// The single-request exchanges: the legacy upload, and the content and
// metadata downloads.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/files/files.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/components/int/files-transfer-gcs/processors.h"
#include "internal/shared/filehelpers/filehelpers.h"
#include "internal/shared/http/stream.h"

namespace tarvo::kinds::files_transfer_gcs {
namespace {

// A Reader over a response body that the caller keeps.
class borrowedReader final : public http::Reader {
 public:
  explicit borrowedReader(http::Reader& reader) : reader_(reader) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return reader_.Read(buf, n); }

 private:
  http::Reader& reader_;
};

}  // namespace

std::string QuotedParameter(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

Status processDeprecatedUploadRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                                      const openFile& file, const std::string& path, const std::string& destination,
                                      const std::string& content_type, const tm::TransferProgressFn& progress) {
  const logging::Logger& log = env.log;
  auto modified = file_progress::GetFileModifiedTimeString(path);
  if (!modified) {
    return Fail(std::move(modified).error());
  }
  auto attributes = tarvo::files::ExtendedAttributeList(path);
  if (!attributes.status) {
    log.warn("could not get extended attributes",
             {{logging::kErrorFieldName, attributes.status.error()}, {"path", path}});
  }
  // The path goes into a header of the file part: a line break there could
  // add headers or whole parts of its own.
  if (path.find_first_of("\r\n") != std::string::npos) {
    return Fail(Errorf("the source path holds a line break"), "failed to create multipart request body");
  }

  http::MultipartPartDefinitions parts;
  for (const auto& [key, value] : attributes.values) {
    const std::string escaped_key = QueryEscape(key);
    parts.Add("form-data; name=" + QuotedParameter("x-goog-meta-" + escaped_key), "text/plain; charset=UTF-8",
              [escaped = QueryEscape(value)](std::string& out) -> Status {
                out += escaped;
                return Ok();
              });
  }
  parts.Add("form-data; name=" + QuotedParameter("x-goog-meta-modified-time"), "text/plain; charset=UTF-8",
            [time = *modified](std::string& out) -> Status {
              out += time;
              return Ok();
            });
  parts.Add("form-data; name=" + QuotedParameter("file") + "; filename=" + QuotedParameter(path), content_type,
            [&file, &path](std::string& out) -> Status {
              std::array<char, 65536> buf{};
              for (;;) {
                const ssize_t n =
                    tarvo::files::RetryOnInterrupt([&] { return ::read(file.fd(), buf.data(), buf.size()); });
                if (n < 0) {
                  return Fail(tarvo::files::PathError("read", path, errno), "failed to write the content part");
                }
                if (n == 0) {
                  return Ok();
                }
                out.append(buf.data(), static_cast<std::size_t>(n));
              }
            });
  auto body = http::CreateMultipartRequestBody(parts);
  if (!body) {
    return Fail(std::move(body).error(), "failed to create multipart request body");
  }
  const auto length = static_cast<std::uint64_t>(body->Length);
  item.setTotalBytes(length);

  const auto status = env.httpClient(log)->Post(
      ctx, destination, std::make_shared<transferProgressReader>(body->Body, item, length),
      [&](http::Response& response) -> Status {
        if (http::Is2xxNetworkRequestResponse(response)) {
          log.info("upload complete", {{"id", item.data().ID()}, {"path", path}});
          return Ok();
        }
        return Fail("deprecated upload network request failed with '{}' status code; response: {}",
                    response.StatusCode, ResponseBodyText(response));
      },
      {http::WithRetries(0),
       http::WithHeaders({{"Content-Type", "multipart/related; boundary=" + body->Boundary}})});
  if (!status) {
    return status;
  }
  reportTransferProgress(progress, item, 100, "upload complete");
  return Ok();
}

Status processDeprecatedDownloadContentRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                                               const workItemStartDownloadParams& params) {
  const logging::Logger& log = env.log;
  log.debug("starting content download request...", {{"params", LogForm(params)}});
  return env.httpClient(log)->Get(ctx, params.sourcecontent, [&](http::Response& response) -> Status {
    if (!http::Is2xxNetworkRequestResponse(response)) {
      return Fail("content GET network request failed with '{}' status code", response.StatusCode);
    }
    item.setTotalBytes(http::GetContentLengthFromResponseHeaders(response));
    const int fd = tarvo::files::RetryOnInterrupt(
        [&] { return ::open(params.destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); });
    if (fd < 0) {
      return Fail(tarvo::files::PathError("open", params.destination, errno),
                  "could not open the content file for writing");
    }
    const openFile file(fd);
    transferProgressReader reader(std::make_shared<borrowedReader>(*response.Body), item);
    std::array<char, 65536> buf{};
    for (;;) {
      auto n = reader.Read(buf.data(), buf.size());
      if (!n) {
        return Fail(std::move(n).error(), "could not write the content to the file");
      }
      if (*n == 0) {
        break;
      }
      if (auto s = filehelpers::WriteAll(file.fd(), std::string_view(buf.data(), *n), params.destination); !s) {
        return Fail(std::move(s).error(), "could not write the content to the file");
      }
    }
    return Ok();
  });
}

Status processDeprecatedDownloadMetadataRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                                                const workItemStartDownloadParams& params) {
  (void)item;
  const logging::Logger& log = env.log;
  const std::string shown = LogForm(params);
  log.debug("starting metadata download request...", {{"params", shown}});
  std::string body;
  const auto status = env.httpClient(log)->Get(
      ctx, params.sourcemetadata,
      [&](http::Response& response) -> Status {
        if (!http::Is2xxNetworkRequestResponse(response)) {
          return Fail("metadata GET network request failed with '{}' status code", response.StatusCode);
        }
        auto read = http::ReadAll(*response.Body);
        if (!read) {
          return Fail(std::move(read).error(), "could not read the download metadata response body");
        }
        body = std::move(*read);
        return Ok();
      },
      {http::WithRetries(0)});
  if (!status) {
    return status;
  }
  if (body.empty()) {
    return Ok();
  }
  const nlohmann::json doc = canonical_json::ParseOrDiscarded(body);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(Errorf("the body is not a JSON object"), "could not unmarshal the metadata response body");
  }
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string()) {
      return Fail(Errorf("the value of \"{}\" is not a string", name), "could not unmarshal the metadata response body");
    }
  }
  for (const auto& [name, value] : doc.items()) {
    auto key = QueryUnescape(name);
    if (!key) {
      log.warn("successfully downloaded content but failed to url decode the key",
               {{logging::kErrorFieldName, key.error()}, {"params", shown}, {"attribute", ""}});
      continue;
    }
    auto decoded = QueryUnescape(value.get<std::string>());
    if (!decoded) {
      log.warn("successfully downloaded content but failed to url decode the val",
               {{logging::kErrorFieldName, decoded.error()}, {"params", shown}, {"attribute", *key}});
      continue;
    }
    if (auto s = tarvo::files::ExtendedAttributeSet(params.destination, *key, *decoded,
                                                   filehelpers::IsFileAttributeReserved);
        !s) {
      log.warn("successfully downloaded content but failed to set extended attribute",
               {{logging::kErrorFieldName, s.error()}, {"params", shown}, {"attribute", *key}});
    }
  }
  return Ok();
}

Status processDownloadRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                              const tm::TransferProgressFn& progress) {
  const auto& download = static_cast<const workItemStartDownload&>(item.data());
  const transferEnv scoped{env.log.with({{"id", download.ID()}, {"path", download.LocalPath()}}), env.counter};
  scoped.log.info("starting download...");
  scoped.log.trace("using GCS URIs", {{"sourceContent", WithoutQuery(download.params.sourcecontent)},
                                     {"sourceMeta", WithoutQuery(download.params.sourcemetadata)}});
  if (auto s = processDeprecatedDownloadContentRequest(scoped, ctx, item, download.params); !s) {
    return Fail(std::move(s).error(), "failed to download content");
  }
  reportTransferProgress(progress, item, 50, "content downloaded");
  if (auto s = processDeprecatedDownloadMetadataRequest(scoped, ctx, item, download.params); !s) {
    return Fail(std::move(s).error(), "failed to retrieve metadata");
  }
  reportTransferProgress(progress, item, 100, "metadata downloaded");
  scoped.log.info("download complete");
  return Ok();
}

}  // namespace tarvo::kinds::files_transfer_gcs
