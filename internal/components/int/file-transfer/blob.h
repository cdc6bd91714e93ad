// Azure block blobs addressed by a SAS URL (the shared-access signature in
// the URL's query authorises every request), on the agent's HTTP client:
//
//   upload:   Put Block for each block of the file (base64 block ids added
//             to the URL's query, a few blocks in flight at once), then Put
//             Block List with the blob's headers and metadata;
//   download: Get Blob of the whole blob, whose body is read through a
//             reader that asks again for the rest (Range from the offset
//             reached, If-Match the first response's ETag) after a broken
//             read, a bounded number of times.
//
// The URL's query carries the signature: no error text or log line made here
// holds the URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/shared/http/client.h"
#include "lacework/transfer.h"

namespace tarvo::kinds::file_transfer::blob {

// The service version the requests ask for.
inline constexpr const char* kServiceVersion = "2021-08-06";
// The block size unless the file needs larger blocks to fit the service's
// limit of blocks per blob.
inline constexpr std::int64_t kDefaultBlockSize = 4 << 20;
inline constexpr std::int64_t kMaxBlocks = 50000;
inline constexpr std::int64_t kMaxBlockSize = 4000LL << 20;
// Attempts of one request that fails in transport or with a status the
// service may answer differently next time (408, 429, 500, 502, 503, 504).
inline constexpr int kRequestAttempts = 3;
inline constexpr std::chrono::milliseconds kRetryDelay{500};

// A blob URL: absolute, "http" or "https", with a host. The fragment, which
// never reaches the service, is dropped. A URL that does not qualify fails
// with a text that does not repeat it.
Result<std::string> ParseBlobURL(const std::string& text);

// The URL with the query parameters appended to its own query (raw text such
// as "comp=block&blockid=...").
std::string WithQuery(const std::string& url, const std::string& query);

// The block id of a block: the same length for every block of one upload,
// base64 text.
std::string BlockID(const std::string& upload_prefix, std::int64_t index);

// The block size for a file of size bytes.
std::int64_t BlockSizeFor(std::int64_t size);

struct UploadOptions {
  std::int64_t BlockSize = 0;  // 0: BlockSizeFor the file
  int Parallelism = 3;         // blocks in flight at most
  std::string CacheControl;    // x-ms-blob-cache-control, when not empty
  std::map<std::string, std::string> Metadata;  // x-ms-meta-<name>
  // The bytes whose blocks the service has taken so far; may be called from
  // the upload's own tasks.
  std::function<void(std::int64_t bytes)> Progress;
};

// Uploads the first size bytes of the file as the block blob at url
// (replacing a blob of that name). Ends when ctx ends, with its error.
Status UploadFile(const Context& ctx, http::Client& client, const std::string& url, lacework::File& file,
                  std::int64_t size, const UploadOptions& options);

// A download under way: the blob's length (-1 when the service did not say)
// and its body. Body reads fail once a broken read could not be resumed.
struct Download {
  std::int64_t ContentLength = -1;
  std::unique_ptr<http::ResponseBody> Body;
};

struct DownloadOptions {
  int MaxRetryRequests = 3;  // re-requests after broken reads, at most
  // The bytes read so far, after each read.
  std::function<void(std::int64_t bytes)> Progress;
};

// Starts the download of the whole blob: fails when no response comes or the
// service answers with a status other than 200. ctx must outlive the body.
Result<Download> StartDownload(const Context& ctx, http::Client& client, const std::string& url,
                               const DownloadOptions& options);

// Calls a progress function at most once per period (counted from the
// start), and never within the first period: a transfer that ends sooner
// reports nothing. Thread-safe.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(std::chrono::steady_clock::duration period);
  void operator()(const std::function<void()>& report);

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point start_;
  core::Mutex mu_;
  std::int64_t last_tick_ TARVO_GUARDED_BY(mu_) = 0;
};

}  // namespace tarvo::kinds::file_transfer::blob
