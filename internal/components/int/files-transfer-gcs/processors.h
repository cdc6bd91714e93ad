// The runs of uploads and downloads: the preparation of an upload and its
// three kinds (resumable session, pre-signed multipart, the legacy single
// request), and the download of content and metadata. Each function is one
// step of one run of the transfer callback; its context is the run's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/components/int/files-transfer-gcs/work_item.h"

namespace tarvo::kinds::files_transfer_gcs {

// An open file, closed when the owner goes.
class openFile {
 public:
  openFile() = default;
  explicit openFile(int fd) : fd_(fd) {}
  ~openFile();
  openFile(openFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  openFile& operator=(openFile&& other) noexcept;
  openFile(const openFile&) = delete;
  openFile& operator=(const openFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What a positioned read of up to kChunkBytes at an offset gave: the bytes,
// whether it reached the end of the file, and the error of a failed read.
struct chunkRead {
  std::string bytes;
  bool endOfFile = false;
  Status err;
};
// A range of a regular file as a request body, read from the file while it
// is sent: no chunk is copied into memory first, and the read of the next
// bytes overlaps the sending of the last ones. Positioned reads leave the
// file's offset alone, so the body can start again from its first byte. A
// file that ends before the range does fails the body: the request promised
// bytes it cannot send. The file must outlive the body.
class fileRangeBody final : public http::RequestBody {
 public:
  fileRangeBody(const openFile& file, std::uint64_t offset, std::uint64_t length, std::string path)
      : fd_(file.fd()), offset_(offset), length_(length), path_(std::move(path)) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  std::optional<std::uint64_t> Length() const override { return length_; }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  const int fd_;
  const std::uint64_t offset_;
  const std::uint64_t length_;
  const std::string path_;
  std::uint64_t pos_ = 0;
};

// The response body as error texts quote it; one that cannot be read quotes
// as empty.
std::string ResponseBodyText(http::Response& response);

chunkRead ReadChunk(const openFile& file, std::uint64_t offset, const std::string& path);

// The whole upload of a run: opens the source, finds its content type and
// runs the upload kind the request's method names.
Status processUploadRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                            const tm::TransferProgressFn& progress);
// The whole download of a run: the content, then the metadata.
Status processDownloadRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                              const tm::TransferProgressFn& progress);

// Resumable upload: opens a session at the destination and sends the file
// to it in chunks, one after the other.
Status processResumableUploadRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                                     const openFile& file, std::uint64_t file_size, const std::string& path,
                                     const std::string& destination, const std::string& content_type,
                                     bool ignore_metadata, const tm::TransferProgressFn& progress);

// Multipart upload: up to five chunks at once, each to its own pre-signed
// URL, then the completion request listing every part's entity tag.
inline constexpr std::uint64_t kMultipartWorkers = 5;
Status processMultipartUploadRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                                     const openFile& file, std::uint64_t file_size, const std::string& path,
                                     const std::string& finalization, const std::vector<std::string>& chunks,
                                     const tm::TransferProgressFn& progress);
// The completion document for the tags, in chunk order (part numbers from 1).
std::string CompleteMultipartUploadXML(const std::vector<std::string>& etags);

// Legacy upload: the attributes, the modification time and the whole file in
// one "multipart/related" POST.
Status processDeprecatedUploadRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                                      const openFile& file, const std::string& path, const std::string& destination,
                                      const std::string& content_type, const tm::TransferProgressFn& progress);
// A quoted-string parameter value: "\" and "\"" escaped with a backslash.
std::string QuotedParameter(std::string_view value);

// The content GET streamed into the destination file, and the metadata GET
// whose members become the file's extended attributes.
Status processDeprecatedDownloadContentRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                                               const workItemStartDownloadParams& params);
Status processDeprecatedDownloadMetadataRequest(const transferEnv& env, const Context& ctx, filesWorkItem& item,
                                                const workItemStartDownloadParams& params);

}  // namespace tarvo::kinds::files_transfer_gcs
