#include "internal/components/int/file-transfer/blob.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/strings/strings.h"
#include "corelib/url/url.h"
#include "internal/components/int/file-transfer/ops.h"

namespace tarvo::kinds::file_transfer::blob {

namespace {

bool Retriable(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Reads what is left of a response and ends it.
void Discard(http::Response& response) {
  if (response.Body != nullptr) {
    (void)http::ReadAll(*response.Body);
    response.Body->Close();
  }
}

// "<what> failed: status 403 AuthorizationPermissionMismatch".
Error StatusError(std::string_view what, const http::Response& response) {
  const auto code = response.Headers.Get("x-ms-error-code");
  return Error(fmt::format("{} failed: status {}{}{}", what, response.StatusCode, code ? " " : "", code.value_or("")));
}

Result<http::Request> NewBlobRequest(std::string method, const std::string& url, std::shared_ptr<http::RequestBody> body) {
  auto request = http::NewRequest(std::move(method), url, std::move(body));
  if (!request) {
    return Fail(request.error());
  }
  request->Headers.Set("x-ms-version", kServiceVersion);
  return request;
}

// Sends the request, again after a transport failure or a status worth
// another try, kRequestAttempts times at most with a growing pause between.
Result<http::Response> Send(const Context& ctx, http::Client& client, http::Request& request) {
  auto delay = kRetryDelay;
  for (int attempt = 1;; ++attempt) {
    if (request.Body != nullptr && !request.Body->Rewind()) {
      return Fail("HTTP request failed: the request body cannot be sent again");
    }
    auto response = client.Do(ctx, request);
    if (response) {
      if (!Retriable(response->StatusCode) || attempt >= kRequestAttempts) {
        return response;
      }
      Discard(*response);
    } else if (ctx.done() || attempt >= kRequestAttempts) {
      return Fail(response.error(), "HTTP request failed");
    }
    if (!ctx.wait_for(delay)) {
      return Fail(ctx.status().error(), "HTTP request failed");
    }
    delay *= 2;
  }
}

std::string RandomPrefix() {
  std::random_device device;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  }
  return out;
}

Status PutBlock(const Context& ctx, http::Client& client, const std::string& url, const std::string& id,
                std::string data) {
  auto request = NewBlobRequest("PUT", WithQuery(url, "comp=block&blockid=" + url::QueryEscape(id)),
                                std::make_shared<http::StringReader>(std::move(data)));
  if (!request) {
    return Fail(request.error());
  }
  auto response = Send(ctx, client, *request);
  if (!response) {
    return Fail(response.error());
  }
  Discard(*response);
  if (response->StatusCode != 201) {
    return Fail(StatusError("Put Block", *response));
  }
  return Ok();
}

Status PutBlockList(const Context& ctx, http::Client& client, const std::string& url,
                    const std::vector<std::string>& ids, const UploadOptions& options) {
  std::string list = R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)";
  for (const auto& id : ids) {
    list += "<Latest>" + id + "</Latest>";
  }
  list += "</BlockList>";
  auto request =
      NewBlobRequest("PUT", WithQuery(url, "comp=blocklist"), std::make_shared<http::StringReader>(std::move(list)));
  if (!request) {
    return Fail(request.error());
  }
  request->Headers.Set("Content-Type", "application/xml; charset=utf-8");
  if (!options.CacheControl.empty()) {
    request->Headers.Set("x-ms-blob-cache-control", options.CacheControl);
  }
  for (const auto& [name, value] : options.Metadata) {
    request->Headers.Set("x-ms-meta-" + name, value);
  }
  auto response = Send(ctx, client, *request);
  if (!response) {
    return Fail(response.error());
  }
  Discard(*response);
  if (response->StatusCode != 201) {
    return Fail(StatusError("Put Block List", *response));
  }
  return Ok();
}

// The start of a "Content-Range: bytes START-END/TOTAL" field.
std::optional<std::int64_t> RangeStart(const std::optional<std::string>& field) {
  if (!field || !field->starts_with("bytes ")) {
    return std::nullopt;
  }
  const std::string_view text = std::string_view(*field).substr(6);
  std::int64_t start = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), start);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != '-') {
    return std::nullopt;
  }
  return start;
}

// The body of a blob download. A read that breaks (a transport error, or
// the end of the data before the blob's length) asks the service for the
// rest of the same blob version, from the offset reached.
class RetryBody final : public http::ResponseBody {
 public:
  RetryBody(const Context& ctx, http::Client& client, std::string url, std::string etag, std::int64_t length,
            std::unique_ptr<http::ResponseBody> body, DownloadOptions options)
      : ctx_(ctx),
        client_(client),
        url_(std::move(url)),
        etag_(std::move(etag)),
        length_(length),
        body_(std::move(body)),
        options_(std::move(options)) {}
  ~RetryBody() override { Close(); }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (n == 0 || closed_) {
      return std::size_t{0};
    }
    while (true) {
      auto got = body_->Read(buf, n);
      if (got && *got > 0) {
        offset_ += static_cast<std::int64_t>(*got);
        if (options_.Progress) {
          options_.Progress(offset_);
        }
        return got;
      }
      if (length_ >= 0 ? offset_ >= length_ : got.has_value()) {
        return std::size_t{0};  // every byte of the blob has come
      }
      Error broken = got ? Error(fmt::format("the body ended after {} of {} bytes", offset_, length_)) : got.error();
      body_->Close();
      if (ctx_.done()) {
        return Fail(std::move(broken));
      }
      if (retries_ >= options_.MaxRetryRequests) {
        return Fail(std::move(broken), "failed to read the blob after {} re-requests", retries_);
      }
      ++retries_;
      if (auto resumed = Resume(); !resumed) {
        return Fail(resumed.error(), "failed to resume the blob at byte {} ({})", offset_, broken.what());
      }
    }
  }

  void Close() override {
    closed_ = true;
    if (body_ != nullptr) {
      body_->Close();
    }
  }

 private:
  Status Resume() {
    auto request = NewBlobRequest("GET", url_, nullptr);
    if (!request) {
      return Fail(request.error());
    }
    request->Headers.Set("Range", fmt::format("bytes={}-", offset_));
    if (!etag_.empty()) {
      request->Headers.Set("If-Match", etag_);
    }
    auto response = Send(ctx_, client_, *request);
    if (!response) {
      return Fail(response.error());
    }
    if (response->StatusCode != 206 || RangeStart(response->Headers.Get("Content-Range")) != offset_) {
      Discard(*response);
      if (response->StatusCode == 412) {
        return Fail("the blob changed during the download");
      }
      return Fail(StatusError("Get Blob of the rest", *response));
    }
    body_ = std::move(response->Body);
    return Ok();
  }

  Context ctx_;
  http::Client& client_;
  std::string url_;
  std::string etag_;
  std::int64_t length_;
  std::unique_ptr<http::ResponseBody> body_;
  DownloadOptions options_;
  std::int64_t offset_ = 0;
  int retries_ = 0;
  bool closed_ = false;
};

}  // namespace

Result<std::string> ParseBlobURL(const std::string& text) {
  auto parsed = url::Parse(text);
  if (!parsed) {
    return Fail("the blob URL does not parse");
  }
  const std::string scheme = strings::ToLower(parsed->Scheme);
  if (scheme != "http" && scheme != "https") {
    return Fail("the blob URL is not an http or https URL");
  }
  if (parsed->Hostname().empty()) {
    return Fail("the blob URL has no host");
  }
  std::string out = text.substr(0, text.find('#'));
  if (!http::NewRequest("GET", out, nullptr)) {
    return Fail("the blob URL does not parse");
  }
  return out;
}

std::string WithQuery(const std::string& url, const std::string& query) {
  const auto q = url.find('?');
  if (q == std::string::npos) {
    return url + "?" + query;
  }
  if (q + 1 == url.size() || url.back() == '&') {
    return url + query;
  }
  return url + "&" + query;
}

std::string BlockID(const std::string& upload_prefix, std::int64_t index) {
  return Base64Encode(fmt::format("{}-{:06d}", upload_prefix, index));
}

std::int64_t BlockSizeFor(std::int64_t size) {
  if (size <= kDefaultBlockSize * kMaxBlocks) {
    return kDefaultBlockSize;
  }
  constexpr std::int64_t kMiB = 1 << 20;
  const std::int64_t needed = (size + kMaxBlocks - 1) / kMaxBlocks;
  return std::min((needed + kMiB - 1) / kMiB * kMiB, kMaxBlockSize);
}

Status UploadFile(const Context& ctx, http::Client& client, const std::string& url, lacework::File& file,
                  std::int64_t size, const UploadOptions& options) {
  if (size < 0) {
    return Fail("invalid file size {}", size);
  }
  const std::int64_t block = options.BlockSize > 0 ? options.BlockSize : BlockSizeFor(size);
  const std::int64_t count = (size + block - 1) / block;
  if (count > kMaxBlocks) {
    return Fail("the file is too large for a block blob ({} bytes)", size);
  }
  for (const auto& [name, value] : options.Metadata) {
    if (!http::ValidHeaderField("x-ms-meta-" + name, value)) {
      return Fail("invalid blob metadata {:?}", name);
    }
  }
  if (!options.CacheControl.empty() && !http::ValidHeaderField("x-ms-blob-cache-control", options.CacheControl)) {
    return Fail("invalid blob cache control");
  }

  const std::string prefix = RandomPrefix();
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    ids.push_back(BlockID(prefix, i));
  }

  // The blocks: each task takes the next block until none is left or one
  // has failed; the first failure ends the others' requests.
  auto [blocks_ctx, cancel_blocks] = WithCancel(ctx);
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> sent{0};
  core::Mutex mu;
  std::optional<Error> failure;  // under mu while the tasks run
  auto put_blocks = [&] {
    std::string buffer;
    while (!blocks_ctx.done()) {
      const std::int64_t i = next.fetch_add(1);
      if (i >= count) {
        return;
      }
      const std::int64_t offset = i * block;
      const auto n = static_cast<std::size_t>(std::min(block, size - offset));
      buffer.resize(n);
      Status st;
      if (auto got = file.ReadAt(buffer.data(), n, offset); !got) {
        st = Fail(got.error(), "failed to read block {}", i);
      } else if (*got != n) {
        st = Fail("failed to read block {}: the file has become shorter than {} bytes", i, size);
      } else {
        st = PutBlock(blocks_ctx, client, url, ids[static_cast<std::size_t>(i)], std::move(buffer));
      }
      buffer = std::string();
      if (!st) {
        core::MutexLock lock(mu);
        if (!failure) {
          failure = st.error();
        }
        cancel_blocks();
        return;
      }
      const std::int64_t total = sent.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
      if (options.Progress) {
        options.Progress(total);
      }
    }
  };
  {
    // This task puts blocks too, beside parallel - 1 helpers: a helper the
    // system refuses a thread leaves its blocks to the others.
    TaskGroup helpers(Context::Background(), "blob-put");
    const std::int64_t parallel = std::clamp<std::int64_t>(options.Parallelism, 1, std::max<std::int64_t>(count, 1));
    for (std::int64_t k = 1; k < parallel && k < count; ++k) {
      if (!helpers.spawn([&](const Context&) { put_blocks(); })) {
        break;
      }
    }
    put_blocks();
    helpers.wait();
  }
  cancel_blocks();
  if (failure) {
    return Fail(std::move(*failure));
  }
  if (ctx.done()) {
    return ctx.status();
  }
  return PutBlockList(ctx, client, url, ids, options);
}

Result<Download> StartDownload(const Context& ctx, http::Client& client, const std::string& url,
                               const DownloadOptions& options) {
  auto request = NewBlobRequest("GET", url, nullptr);
  if (!request) {
    return Fail(request.error());
  }
  auto response = Send(ctx, client, *request);
  if (!response) {
    return Fail(response.error());
  }
  if (response->StatusCode != 200) {
    Discard(*response);
    return Fail(StatusError("Get Blob", *response));
  }
  Download out;
  if (auto field = response->Headers.Get("Content-Length")) {
    std::int64_t length = 0;
    const auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), length);
    if (ec == std::errc() && end == field->data() + field->size() && length >= 0) {
      out.ContentLength = length;
    }
  }
  out.Body = std::make_unique<RetryBody>(ctx, client, url, response->Headers.Get("ETag").value_or(""),
                                         out.ContentLength, std::move(response->Body), options);
  return out;
}

ProgressThrottle::ProgressThrottle(std::chrono::steady_clock::duration period)
    : period_(period), start_(std::chrono::steady_clock::now()) {}

void ProgressThrottle::operator()(const std::function<void()>& report) {
  const std::int64_t tick = (std::chrono::steady_clock::now() - start_) / period_;
  {
    const core::MutexLock lock(mu_);
    if (tick <= last_tick_) {
      return;
    }
    last_tick_ = tick;
  }
  report();
}

}  // namespace tarvo::kinds::file_transfer::blob
