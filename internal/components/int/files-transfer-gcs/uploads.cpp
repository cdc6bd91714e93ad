// The preparation of an upload, the resumable upload and the multipart
// upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "corelib-shared/files/files.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/int/files-transfer-gcs/processors.h"
#include "internal/shared/filehelpers/filehelpers.h"

namespace tarvo::kinds::files_transfer_gcs {
namespace {

// A chunk's bytes as a request body, sent from memory without a copy.
std::shared_ptr<http::RequestBody> ChunkBody(std::string bytes) {
  return std::make_shared<http::StringReader>(std::move(bytes));
}

// The chunk at an offset, ready to send: its body, its length, whether it
// reaches the end of the file, and the error of a failed read. The chunk of
// a regular file that holds blocks is measured from the file's current size
// and read while it is sent. Any other file is read into memory first: a
// pipe, or a file of /proc or /sys, whose size says nothing of its content
// (such files hold no blocks; so does a file that is one hole, which loses
// only speed).
struct chunkToSend {
  std::shared_ptr<http::RequestBody> body;
  std::uint64_t bytes = 0;
  bool endOfFile = false;
  // A default Status counts as success: has_value() is true while no error is stored, so callers
  // test err.has_value() to learn that the chunk is good.
  Status err;
};

// Describes the chunk from a fresh fstat on every call, so a file that grows or shrinks during the
// upload is measured as it is now, not as it was when the upload began.
chunkToSend PrepareChunk(const openFile& file, std::uint64_t offset, const std::string& path) {
  chunkToSend chunk;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    chunk.err = Fail(tarvo::files::PathError("stat", path, errno));
    return chunk;
  }
  // An empty regular file lands here too: ReadChunk then returns no bytes with endOfFile set and
  // no error.
  if (!S_ISREG(st.st_mode) || st.st_blocks == 0) {
    chunkRead read = ReadChunk(file, offset, path);
    chunk.bytes = read.bytes.size();
    chunk.endOfFile = read.endOfFile;
    chunk.err = std::move(read.err);
    chunk.body = ChunkBody(std::move(read.bytes));
    return chunk;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The comparison keeps the unsigned subtraction from wrapping when the file has shrunk below the
  // offset; such a chunk gets 0 bytes.
  const std::uint64_t left = size > offset ? size - offset : 0;
  chunk.bytes = std::min(left, kChunkBytes);
  // With 10 bytes left the chunk is 10 bytes long and ends the file. With exactly kChunkBytes left
  // this stays false, as in ReadChunk, and the caller's chunk count has to end the upload.
  chunk.endOfFile = left < kChunkBytes;
  chunk.body = std::make_shared<fileRangeBody>(file, offset, chunk.bytes, path);
  return chunk;
}

}  // namespace

// Drains the body into a string for error messages. A missing body or a failed read gives an empty
// string, so the caller can still report the status code.
std::string ResponseBodyText(http::Response& response) {
  if (response.Body == nullptr) {
    return "";
  }
  auto text = http::ReadAll(*response.Body);
  return text ? *text : std::string();
}

openFile::~openFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Closes the descriptor held so far, then takes over the other's and leaves -1 there, so that
// exactly one object closes it. Without the self-check, a move onto itself would close the
// descriptor and keep its stale number.
openFile& openFile::operator=(openFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Fills a buffer of kChunkBytes from the offset and trims it to what arrived. On a failure err is
// set and the bytes read so far stay in place, so callers must look at err before they use them.
chunkRead ReadChunk(const openFile& file, std::uint64_t offset, const std::string& path) {
  chunkRead read;
  read.bytes.resize(kChunkBytes);
  std::size_t n = 0;
  // One pread may return less than asked, so the loop goes on until the buffer is full, the file
  // ends or a read fails. A file that ends exactly at the chunk's last byte leaves endOfFile
  // false, because no further read is made to find out.
  while (n < kChunkBytes) {
    // pread takes its own offset and leaves the descriptor's position alone, which lets the
    // multipart workers read different chunks through one descriptor at the same time.
    const ssize_t got = tarvo::files::RetryOnInterrupt(
        [&] { return ::pread(file.fd(), read.bytes.data() + n, kChunkBytes - n, static_cast<off_t>(offset + n)); });
    if (got < 0) {
      read.err = Fail(tarvo::files::PathError("read", path, errno));
      break;
    }
    if (got == 0) {
      read.endOfFile = true;
      break;
    }
    n += static_cast<std::size_t>(got);
  }
  read.bytes.resize(n);
  return read;
}

// Hands out the next bytes of the range straight from the file and moves pos_ by what was read.
// Returning 0 marks the end of the body; short reads are fine, as the next call continues from
// pos_.
Result<std::size_t> fileRangeBody::Read(char* buf, std::size_t n) {
  // The read is capped at the rest of the range: with length_ 100, pos_ 90 and n 64, only 10 bytes
  // are asked for, even if the file goes on after them.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - pos_));
  if (want == 0) {
    return std::size_t{0};
  }
  const ssize_t got = tarvo::files::RetryOnInterrupt(
      [&] { return ::pread(fd_, buf, want, static_cast<off_t>(offset_ + pos_)); });
  if (got < 0) {
    return Fail(tarvo::files::PathError("read", path_, errno));
  }
  // The range was measured earlier and its length is already announced in Content-Length, so a
  // file cut short in the meantime must be an error and not a quiet end of the body.
  if (got == 0) {
    return Fail("the file {} ended {} bytes into a chunk of {} bytes", path_, pos_, length_);
  }
  pos_ += static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

// Gathers what the upload methods share (size, open descriptor, content type) and then hands over
// to one of them by upload.method. The descriptor belongs to this function and stays open until
// the chosen method returns.
Status processUploadRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                            const tm::TransferProgressFn& progress) {
  // The cast is unchecked: the caller must pass an item whose data is a workItemStartUpload.
  const auto& upload = static_cast<const workItemStartUpload&>(item.data());
  const std::string path = upload.LocalPath();
  const logging::Logger& log = env.log;
  log.info("starting upload...", {{"id", upload.ID()}, {"path", path}});

  auto size = file_progress::GetFileSize(path);
  if (!size) {
    return Fail(std::move(size).error());
  }
  const auto file_size = static_cast<std::uint64_t>(*size);
  // The total is set before any bytes are sent, ahead of the first updateProgress call.
  item.setTotalBytes(file_size);

  const int fd = tarvo::files::RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    return Fail(tarvo::files::PathError("open", path, errno), "failed to open the file for upload");
  }
  // From here on each return path closes the descriptor through the destructor.
  const openFile file(fd);

  std::string content_type;
  // A non-empty Content-Type stored as an extended attribute wins; detection from the content runs
  // only when there is none.
  if (auto stored = tarvo::files::ExtendedAttributeGet(path, "Content-Type"); stored && !stored->empty()) {
    content_type = *stored;
  } else {
    auto detected = filehelpers::GetFileMIMEType(file.fd());
    content_type = detected.type;
    log.debug("detected MIME type", {{"path", path}, {"mimeType", content_type}});
    // A failed detection does not stop the upload: it goes on with whatever type the detector
    // returned.
    if (!detected.status) {
      log.warn("failed to detect MIME type", {{logging::kErrorFieldName, detected.status.error()}, {"path", path}});
    }
  }

  if (upload.method == kMethodMultipart) {
    // std::get throws when the variant holds another alternative, so method and params have to
    // agree.
    const auto& params = std::get<workItemStartUploadParamsMultipart>(upload.params);
    std::string chunks;
    for (const auto& chunk : params.chunks) {
      if (!chunks.empty()) {
        chunks += ' ';
      }
      // Only the logged text passes through WithoutQuery; the requests below use the full URLs.
      chunks += WithoutQuery(chunk);
    }
    log.trace("using multipart upload request",
              {{"finalization", WithoutQuery(params.finalization)}, {"chunks", chunks}});
    // The multipart path takes no content type; the one worked out above serves the other two
    // methods.
    return processMultipartUploadRequest(env, ctx, item, file, file_size, path, params.finalization, params.chunks,
                                         progress);
  }
  // Any method other than multipart must carry the resumable parameters, including the backward
  // compatible case at the end, which is the fallback for every remaining method value.
  const auto& params = std::get<workItemStartUploadParamsResumable>(upload.params);
  if (upload.method == kMethodResumable) {
    log.trace("using resumable upload request",
              {{"destination", WithoutQuery(params.destination)}, {"ignore-metadata", params.ignoreMetadata}});
    return processResumableUploadRequest(env, ctx, item, file, file_size, path, params.destination, content_type,
                                         params.ignoreMetadata, progress);
  }
  log.trace("using backward compatible upload request...", {{"destination", WithoutQuery(params.destination)}});
  return processDeprecatedUploadRequest(env, ctx, item, file, path, params.destination, content_type, progress);
}

// ---------------------------------------------------------------------------
// Resumable upload

namespace {

// Opens a resumable session with a POST that has no body and returns the session URI from the
// Location header. The object's content type and metadata travel with this request; the chunks
// sent later carry only a generic type.
Result<std::string> processResumableUploadInitializationRequest(const transferEnv& env, const http::Helper& http,
                                                                const Context& ctx, filesWorkItem& item,
                                                                const std::string& path,
                                                                const std::string& destination,
                                                                const std::string& content_type,
                                                                bool ignore_metadata) {
  const logging::Logger& log = env.log;
  std::map<std::string, std::string> headers = {{"x-goog-resumable", "start"}, {"Content-Type", content_type}};
  if (!ignore_metadata) {
    // Metadata is best effort: a modified time or attribute list that cannot be read is logged as
    // a warning and the upload goes on without it.
    if (auto modified = file_progress::GetFileModifiedTimeString(path)) {
      headers["x-goog-meta-modified-time"] = *modified;
    } else {
      log.warn("unable to access the modified time", {{logging::kErrorFieldName, modified.error()}, {"path", path}});
    }
    auto attributes = tarvo::files::ExtendedAttributeList(path);
    if (!attributes.status) {
      log.warn("could not get extended attributes",
               {{logging::kErrorFieldName, attributes.status.error()}, {"path", path}});
    } else {
      for (const auto& [key, value] : attributes.values) {
        // Name and value are both escaped, since an attribute may hold bytes that a header cannot
        // carry. Assignment by key means that two attributes with the same escaped name leave one
        // header, the later.
        headers["x-goog-meta-" + QueryEscape(key)] = QueryEscape(value);
      }
    }
  }
  std::string session;
  const auto status = http.Post(
      ctx, destination, nullptr,
      [&](http::Response& response) -> Status {
        if (http::Is2xxNetworkRequestResponse(response)) {
          session = http::GetLocationFromResponseHeaders(response);
          // A successful status alone is not enough: without a session URI there is no address to
          // send the chunks to.
          if (session.empty()) {
            return Fail("no session URI detected for resumable upload; response: {}", ResponseBodyText(response));
          }
          return Ok();
        }
        return Fail("resumable upload initialization network request failed with '{}' status code; response: {}",
                    response.StatusCode, ResponseBodyText(response));
      },
      {http::WithRetries(0), http::WithHeaders(std::move(headers))});
  if (!status) {
    return Fail(status.error());
  }
  log.debug("resumable upload initialization complete", {{"id", item.data().ID()}, {"path", path}});
  return session;
}

// The end of the bytes a "308" answer says the session holds: "Range:
// bytes=0-X" gives X + 1. Nothing when the answer carries no such range.
std::optional<std::uint64_t> ConfirmedEnd(const http::Response& response) {
  const auto range = response.Headers.Get("Range");
  constexpr std::string_view kPrefix = "bytes=0-";
  if (!range || !range->starts_with(kPrefix) || range->size() == kPrefix.size()) {
    return std::nullopt;
  }
  std::uint64_t last = 0;
  const char* first = range->data() + kPrefix.size();
  const char* end = range->data() + range->size();
  const auto [ptr, ec] = std::from_chars(first, end, last);
  // The number must fill the rest of the header: "bytes=0-99" gives 100, while
  // "bytes=0-99,200-299" stops at the comma and gives nothing. The largest 64-bit value is turned
  // down because adding 1 would wrap to 0.
  if (ec != std::errc() || ptr != end || last == std::numeric_limits<std::uint64_t>::max()) {
    return std::nullopt;
  }
  return last + 1;
}

// Where the session stands after a chunk: the offset the next chunk starts
// at, and whether the upload is complete.
struct chunkSent {
  std::uint64_t next = 0;
  bool complete = false;
};

// Sends the chunk that starts at the offset (request i of the session).
// When the service confirms only part of it, the next chunk starts where
// the confirmed bytes end.
Result<chunkSent> processResumableUploadChunkRequest(const transferEnv& env, const http::Helper& http,
                                                     const Context& ctx, filesWorkItem& item, const openFile& file,
                                                     std::uint64_t file_size, std::uint64_t i, std::uint64_t start,
                                                     const std::string& path, const std::string& session) {
  // Cancellation is checked before the file is touched, so a cancelled upload stops between
  // chunks.
  if (auto s = ctx.status(); !s) {
    return Fail(std::move(s).error());
  }
  const logging::Logger& log = env.log;
  chunkToSend chunk = PrepareChunk(file, start, path);
  const bool usable = chunk.bytes != 0 && chunk.err.has_value();
  // With a non-zero file_size, an empty chunk or a failed read stops here. With a file_size of 0
  // an empty chunk is no reason to stop, so an empty file can still be sent as a request of zero
  // bytes.
  if (!usable && file_size != 0) {
    if (chunk.err.has_value()) {
      return chunkSent{start, true};  // nothing left at this offset
    }
    return Fail(std::move(chunk.err).error(), "unable to complete resumable upload; network request index {} failed",
                i);
  }
  const std::uint64_t n = chunk.bytes;
  std::map<std::string, std::string> headers = {{"Content-Type", "application/octet-stream"},
                                                {"Content-Length", std::to_string(n)}};
  // A file of one chunk goes without a range, unless this sends the rest
  // of what the session did not keep.
  if (file_size > kChunkBytes || start != 0) {
    // The last position in Content-Range is inclusive, hence the - 1: 50 bytes from offset 100 of
    // a 150-byte file give "bytes 100-149/150".
    const std::string range = fmt::format("bytes {}-{}/{}", start, start + n - 1, file_size);
    log.trace("content range value", {{"range", range}});
    headers["Content-Range"] = range;
  }
  log.debug(fmt::format("starting resumable upload chunk {}...", i), {{"id", item.data().ID()}, {"path", path}});
  // Stays empty after a 2xx answer; only a 308 with a readable range sets it.
  std::optional<std::uint64_t> confirmed;
  const auto status = http.Put(
      ctx, session, std::move(chunk.body),
      [&](http::Response& response) -> Status {
        if (http::Is2xxNetworkRequestResponse(response)) {
          return Ok();
        }
        // In a resumable session 308 means that the upload is not finished yet, not a redirect, so
        // it counts as success here.
        if (http::DoesNetworkRequestResponseMatchStatusCode(response, 308)) {
          confirmed = ConfirmedEnd(response);
          return Ok();
        }
        return Fail("resumable upload network request, for index {}, failed with '{}' status code; response: {}", i,
                    response.StatusCode, ResponseBodyText(response));
      },
      {http::WithRetries(0), http::WithHeaders(std::move(headers))});
  if (!status) {
    return Fail(status.error(), "unable to complete resumable upload; network request index {} failed", i);
  }
  std::uint64_t accepted = n;
  // For a chunk of 50 bytes from offset 100, an answer of "bytes=0-119" gives a confirmed end of
  // 120. That is below 150, so 20 bytes were accepted and the next chunk starts at 120.
  if (confirmed && *confirmed < start + n) {
    // Sending on from the end of this chunk would leave a gap in the object.
    if (*confirmed <= start) {
      return Fail(Errorf("the session holds {} bytes, none of the chunk at {}", *confirmed, start),
                  "unable to complete resumable upload; network request index {} failed", i);
    }
    accepted = *confirmed - start;
    log.debug("the session holds part of the chunk",
              {{"id", item.data().ID()}, {"path", path}, {"sent", n}, {"held", accepted}});
  }
  // Only the accepted bytes are counted; those that must be sent again are added when a later
  // chunk delivers them.
  item.updateProgress(accepted);
  log.debug(fmt::format("completed resumable upload chunk {}", i), {{"id", item.data().ID()}, {"path", path}});
  // The upload is complete only when the chunk reached the end of the file and the service took
  // all of it. After a partial acceptance the rest has yet to be sent.
  return chunkSent{start + accepted, accepted == n && chunk.endOfFile};
}

// Sends the chunks strictly one after another, because each answer decides where the next one
// starts. The first failure ends the upload.
Status processResumableUploadChunkRequests(const transferEnv& env, const http::Helper& http, const Context& ctx,
                                           filesWorkItem& item, const openFile& file, std::uint64_t file_size,
                                           const std::string& path, const std::string& session) {
  const std::uint64_t count = ChunkCount(file_size);
  env.log.debug("start resumable upload chunk requests",
                {{"id", item.data().ID()}, {"path", path}, {"chunk count", count}, {"file size", file_size}});
  // Every chunk but a resent remainder starts at a multiple of kChunkBytes;
  // the loop ends after the last of the count.
  const std::uint64_t end = count * kChunkBytes;
  std::uint64_t start = 0;
  // The offset drives the loop, while i only numbers the requests for logs and errors. With a
  // count of 3, full chunks start at 0, 1 and 2 times kChunkBytes; a partly accepted chunk adds a
  // request, so i can go beyond 2.
  for (std::uint64_t i = 0; start < end; ++i) {
    auto sent = processResumableUploadChunkRequest(env, http, ctx, item, file, file_size, i, start, path, session);
    if (!sent) {
      env.log.error("resumable upload chunk request failed", {{logging::kErrorFieldName, sent.error()},
                                                               {"id", item.data().ID()},
                                                               {"path", path},
                                                               {"chunk index", i}});
      return Fail(std::move(sent).error());
    }
    // Stops early when a chunk met the end of the file. A file that fills its last chunk exactly
    // ends through the loop condition instead.
    if (sent->complete) {
      break;
    }
    start = sent->next;
  }
  return Ok();
}

}  // namespace

Status processResumableUploadRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                                     const openFile& file, std::uint64_t file_size, const std::string& path,
                                     const std::string& destination, const std::string& content_type,
                                     bool ignore_metadata, const tm::TransferProgressFn& progress) {
  // One client for the whole session: its connection is kept between the
  // chunks instead of a new one opened for each.
  const auto http = env.httpClient(env.log);
  auto session = processResumableUploadInitializationRequest(env, *http, ctx, item, path, destination, content_type,
                                                             ignore_metadata);
  if (!session) {
    return Fail(std::move(session).error(), "unable to complete resumable upload initialization request");
  }
  // The session URI from the first step is the target of all chunk requests, so this can run only
  // after the initialization has succeeded.
  if (auto s = processResumableUploadChunkRequests(env, *http, ctx, item, file, file_size, path, *session); !s) {
    return Fail(std::move(s).error(), "unable to complete resumable upload chunk requests");
  }
  env.log.info("resumable upload complete", {{"id", item.data().ID()}, {"path", path}});
  // The final 100 is reported only once every step has succeeded; the failure paths return before
  // it.
  reportTransferProgress(progress, item, 100, "upload complete");
  return Ok();
}

// ---------------------------------------------------------------------------
// Multipart upload

namespace {

// Deals out chunk indexes to the concurrent workers. The lock makes reading and advancing next_
// one step, so no index is given out twice.
class chunkManager {
 public:
  // Cannot clash with a real index, since every index handed out is below count_.
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  explicit chunkManager(std::uint64_t count) : next_(0), count_(count) {}
  // The next index in ascending order, or kNone when none is left.
  std::uint64_t getChunk() {
    const core::MutexLock guard(lock_);
    // With a count of 2 the calls give 0, 1 and then kNone each time; next_ stops at count_ and
    // does not run on.
    return next_ < count_ ? next_++ : kNone;
  }

 private:
  core::Mutex lock_;
  std::uint64_t next_ TARVO_GUARDED_BY(lock_);
  const std::uint64_t count_;
};

// Sends chunk i to its own URL and returns the ETag from the answer, which the finalization needs
// for that part. Several workers run this at once on the same item and file.
Result<std::string> processMultipartUploadChunkRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                                                       const openFile& file, std::uint64_t file_size, std::uint64_t i,
                                                       const std::string& path, const std::string& url) {
  if (auto s = ctx.status(); !s) {
    return Fail(std::move(s).error());
  }
  const logging::Logger& log = env.log;
  // Each chunk is held in memory while it is sent, so memory use grows with the number of workers.
  chunkRead read = ReadChunk(file, i * kChunkBytes, path);
  const bool usable = !read.bytes.empty() && read.err.has_value();
  if (!usable && file_size != 0) {
    if (read.err.has_value()) {
      return std::string();  // nothing left at this offset
    }
    return Fail(std::move(read.err).error(), "unable to complete multipart upload; network request index {} failed", i);
  }
  const std::uint64_t n = read.bytes.size();
  log.debug(fmt::format("starting multipart upload chunk {}...", i), {{"id", item.data().ID()}, {"path", path}});
  std::string etag;
  const auto status = env.httpClient(log)->Put(
      ctx, url, ChunkBody(std::move(read.bytes)),
      [&](http::Response& response) -> Status {
        if (http::Is2xxNetworkRequestResponse(response)) {
          etag = http::GetETagFromResponseHeader(response).String();
          return Ok();
        }
        return Fail("multipart upload network request, for index {}, failed with '{}' status code; response: {}", i,
                    response.StatusCode, ResponseBodyText(response));
      },
      {http::WithRetries(0), http::WithHeaders({{"Content-Length", std::to_string(n)}})});
  if (!status) {
    return Fail(status.error(), "unable to complete multipart upload; network request index {} failed", i);
  }
  // Reached from several threads at the same time, so updateProgress has to allow concurrent
  // calls.
  item.updateProgress(n);
  log.debug(fmt::format("completed multipart upload chunk {}", i), {{"id", item.data().ID()}, {"path", path}});
  return etag;
}

// Sends the chunks from up to worker_limit threads and returns the ETags in chunk order, whatever
// order the requests finish in. URL i belongs to chunk i; surplus URLs are ignored.
Result<std::vector<std::string>> processMultipartUploadConcurrentChunkRequests(
    const transferEnv& env, const Context& ctx, filesWorkItem& item, const openFile& file, std::uint64_t file_size,
    std::uint64_t worker_limit, const std::string& path, const std::vector<std::string>& urls) {
  const std::uint64_t count = ChunkCount(file_size);
  env.log.debug("start multipart upload chunk requests",
                {{"id", item.data().ID()}, {"path", path}, {"chunk count", count}, {"file size", file_size}});
  // A chunk without a URL cannot be sent: refuse the upload before sending
  // any part, rather than leave the object half uploaded.
  if (urls.size() < count) {
    return Fail("the file has {} chunks but the request gave {} chunk urls", count, urls.size());
  }
  chunkManager chunks(count);
  // The vector has its full size from the start, so each worker writes only its own element and
  // needs no lock. Appending instead would race and lose the order.
  std::vector<std::string> etags(count);
  core::Mutex failureLock;
  std::optional<Error> failure;  // guarded by failureLock
  auto worker = [&] {
    for (std::uint64_t i = chunks.getChunk(); i != chunkManager::kNone; i = chunks.getChunk()) {
      auto etag = processMultipartUploadChunkRequest(env, ctx, item, file, file_size, i, path, urls[i]);
      if (!etag) {
        env.log.error(fmt::format("unable to process concurrent multipart upload chunk {}", i),
                      {{logging::kErrorFieldName, etag.error()}, {"id", item.data().ID()}, {"path", path}});
        const core::MutexLock guard(failureLock);
        // Only the first failure is kept for the caller; later ones appear just in the log.
        if (!failure) {
          failure = std::move(etag).error();
        }
        // The failing worker takes no more chunks. The others are not told to stop and go on until
        // the indexes run out or they fail as well, yet the upload as a whole still fails.
        return;
      }
      etags[i] = std::move(*etag);
    }
  };
  {
    // This task sends chunks too, beside workers - 1 helpers: a helper the
    // system refuses a thread leaves its chunks to the others.
    const std::uint64_t workers = std::min(worker_limit, count);
    // The group has a context of its own; cancellation reaches the helpers through the ctx that
    // worker captures, checked before each chunk.
    TaskGroup helpers(Context::Background(), "gcs-upload");
    for (std::uint64_t w = 1; w < workers; ++w) {
      if (!helpers.spawn([&](const Context&) { worker(); })) {
        break;
      }
    }
    worker();
    // The helpers use locals of this function by reference, so they must all end before those go
    // away.
    helpers.wait();
  }  // every worker has ended here
  // No lock is needed to read failure, because no worker is running any more.
  if (failure) {
    return Fail(std::move(*failure));
  }
  return etags;
}

// Escapes text for XML one character at a time, so the ampersands it inserts are not escaped
// again. A quoted ETag "abc" becomes &#34;abc&#34;.
void AppendEscapedXML(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

// Asks the service to join the uploaded parts into one object by posting the list of ETags to the
// finalization URL.
Status processMultipartUploadFinalizationRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                                                 const std::string& path, const std::string& finalization,
                                                 const std::vector<std::string>& etags) {
  const auto status = env.httpClient(env.log)->Post(
      ctx, finalization, std::make_shared<http::StringReader>(CompleteMultipartUploadXML(etags)),
      [&](http::Response& response) -> Status {
        const std::string body = ResponseBodyText(response);
        if (http::Is2xxNetworkRequestResponse(response)) {
          return Ok();
        }
        return Fail("multipart upload finalization network request failed with '{}' status code; response: {}",
                    response.StatusCode, body);
      },
      {http::WithHeaders({{"Content-Type", "application/xml"}})});
  if (!status) {
    return status;
  }
  env.log.debug("multipart upload finalization complete", {{"id", item.data().ID()}, {"path", path}});
  return Ok();
}

}  // namespace

// Builds the part list from position alone: part numbers start at 1, so etags[0] is part 1 and
// etags[1] part 2. The vector must therefore be in chunk order; an empty one gives just the outer
// element.
std::string CompleteMultipartUploadXML(const std::vector<std::string>& etags) {
  std::string out = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i) {
    out += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>";
    AppendEscapedXML(out, etags[i]);
    out += "</ETag></Part>";
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

// Finalizes only after every chunk request has succeeded: a failed chunk returns before the
// finalization is sent, so no object is assembled from an incomplete set of parts.
Status processMultipartUploadRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                                     const openFile& file, std::uint64_t file_size, const std::string& path,
                                     const std::string& finalization, const std::vector<std::string>& chunks,
                                     const tm::TransferProgressFn& progress) {
  auto etags =
      processMultipartUploadConcurrentChunkRequests(env, ctx, item, file, file_size, kMultipartWorkers, path, chunks);
  if (!etags) {
    return Fail(std::move(etags).error(), "unable to complete multipart upload chunk requests");
  }
  if (auto s = processMultipartUploadFinalizationRequest(env, ctx, item, path, finalization, *etags); !s) {
    return s;
  }
  env.log.info("multipart upload complete", {{"id", item.data().ID()}, {"path", path}});
  reportTransferProgress(progress, item, 100, "upload complete");
  return Ok();
}

}  // namespace tarvo::kinds::files_transfer_gcs
