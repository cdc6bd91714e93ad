// One accepted transfer (a work item) and what its runs share: the byte
// counts the progress topics show, the reader that counts streamed bytes, and
// the environment a run works in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/files-transfer-gcs/requests.h"
#include "internal/shared/file-progress/progress.h"
#include "internal/shared/http/client.h"
#include "internal/shared/http/helper.h"
#include "internal/shared/transfer-manager/transfer_manager.h"

namespace tarvo::kinds::files_transfer_gcs {

namespace tm = ::tarvo::transfer_manager;

// The chunk size of resumable and multipart uploads, and what the component
// declares to the transfer manager as minimum, preferred and maximum chunk.
inline constexpr std::uint64_t kChunkBytes = 8388608;

// The number of chunks of a file: its size over kChunkBytes, rounded up; an
// empty file has one chunk.
inline std::uint64_t ChunkCount(std::uint64_t file_size) {
  return file_size == 0 ? 1 : (file_size + kChunkBytes - 1) / kChunkBytes;
}

class filesWorkItem {
 public:
  filesWorkItem(std::shared_ptr<workItem> data, bool upload, Context ctx, CancelFunc cancel)
      : data_(std::move(data)), upload_(upload), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  const workItem& data() const { return *data_; }
  bool isUpload() const { return upload_; }
  std::string_view direction() const {
    return upload_ ? tm::TransferDirectionUpload : tm::TransferDirectionDownload;
  }
  // The work item's context: the transfer's, at the transfer manager.
  const Context& context() const { return ctx_; }
  void cancel() const { cancel_(); }

  std::uint64_t progress() const;
  // currentBytes and startTime, read together.
  std::pair<std::uint64_t, time::TimePoint> attemptProgress() const;
  void updateProgress(std::uint64_t bytes);
  // currentBytes 0, startTime now: the beginning of a run.
  void resetProgress();
  std::uint64_t totalBytes() const;
  void setTotalBytes(std::uint64_t bytes);
  void setStartTime(time::TimePoint t);

 private:
  const std::shared_ptr<workItem> data_;
  const bool upload_;
  const Context ctx_;
  const CancelFunc cancel_;

  mutable core::SharedMutex currentBytesLock_;
  std::uint64_t totalBytes_ TARVO_GUARDED_BY(currentBytesLock_) = 0;
  std::uint64_t currentBytes_ TARVO_GUARDED_BY(currentBytesLock_) = 0;
  time::TimePoint startTime_ TARVO_GUARDED_BY(currentBytesLock_){};
};

// The progress record of the work item at the time now.
file_progress::FileDownloadUploadData ProgressRecord(const filesWorkItem& item, time::TimePoint now);

// Reports the run's progress: the item's current bytes, the percentage and
// the message.
void reportTransferProgress(const tm::TransferProgressFn& progress, const filesWorkItem& item, std::int64_t percent,
                            std::string message);

// A reader that adds every byte it hands out to the work item's current
// bytes. As a request body it has the length of what it wraps.
class transferProgressReader final : public http::RequestBody {
 public:
  // length: the byte count of a request body; nothing for a plain reader.
  transferProgressReader(std::shared_ptr<http::Reader> reader, filesWorkItem& item,
                         std::optional<std::uint64_t> length = std::nullopt)
      : reader_(std::move(reader)), item_(item), length_(length) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  std::optional<std::uint64_t> Length() const override { return length_; }
  // The bytes are counted once: a body that has been read from cannot go
  // back.
  bool Rewind() override { return !started_; }

 private:
  std::shared_ptr<http::Reader> reader_;
  filesWorkItem& item_;
  std::optional<std::uint64_t> length_;
  bool started_ = false;
};

// What every run of the component's transfers works with. Runs take it by
// shared pointer: they run on the transfer manager's tasks and may outlive
// the component that enqueued them.
struct transferEnv {
  logging::Logger log;
  // Where the bytes of every exchange are counted (the component's network
  // statistics while it exists).
  std::shared_ptr<http::ByteCounter> counter;

  // A fresh HTTP helper for one exchange.
  std::shared_ptr<http::Helper> httpClient(const logging::Logger& logger) const {
    return http::NewHelper(logger, http::ForExternalTraffic(counter));
  }
};

// Query-component escaping: letters, digits and "-", "_", ".", "~" stay, a
// space becomes "+", every other byte "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view text);
// Its inverse; a "%" without two hex digits after it fails with "invalid URL
// escape".
Result<std::string> QueryUnescape(std::string_view text);

}  // namespace tarvo::kinds::files_transfer_gcs
