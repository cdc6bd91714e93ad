#include "internal/components/int/files-transfer-gcs/work_item.h"


#include "corelib/core/mutex.h"
#include "fmt/format.h"

namespace tarvo::kinds::files_transfer_gcs {

std::uint64_t filesWorkItem::progress() const {
  const core::ReaderLock lock(currentBytesLock_);
  return currentBytes_;
}

std::pair<std::uint64_t, time::TimePoint> filesWorkItem::attemptProgress() const {
  const core::ReaderLock lock(currentBytesLock_);
  return {currentBytes_, startTime_};
}

void filesWorkItem::updateProgress(std::uint64_t bytes) {
  const core::WriterLock lock(currentBytesLock_);
  currentBytes_ += bytes;
}

void filesWorkItem::resetProgress() {
  const core::WriterLock lock(currentBytesLock_);
  currentBytes_ = 0;
  startTime_ = time::Now();
}

std::uint64_t filesWorkItem::totalBytes() const {
  const core::ReaderLock lock(currentBytesLock_);
  return totalBytes_;
}

void filesWorkItem::setTotalBytes(std::uint64_t bytes) {
  const core::WriterLock lock(currentBytesLock_);
  totalBytes_ = bytes;
}

void filesWorkItem::setStartTime(time::TimePoint t) {
  const core::WriterLock lock(currentBytesLock_);
  startTime_ = t;
}

file_progress::FileDownloadUploadData ProgressRecord(const filesWorkItem& item, time::TimePoint now) {
  const std::uint64_t total = item.totalBytes();
  const auto [current, start] = item.attemptProgress();
  file_progress::FileDownloadUploadData record;
  record.BytesTotal = total;
  record.BytesCompleted = current;
  record.Completed = total == 0 ? 0 : static_cast<double>(current) / static_cast<double>(total);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  record.ElapsedDuration = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  record.Speed = elapsed > 0 ? static_cast<double>(current) * 1e9 / static_cast<double>(elapsed) : 0;
  record.BytesRemaining = total == 0 || current >= total ? 0 : total - current;
  record.RemainingDuration =
      record.Speed > 0 ? static_cast<std::uint64_t>(static_cast<double>(record.BytesRemaining) / record.Speed * 1e9)
                       : 0;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  record.StartTime = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  record.Path = item.data().LocalPath();
  return record;
}

void reportTransferProgress(const tm::TransferProgressFn& progress, const filesWorkItem& item, std::int64_t percent,
                            std::string message) {
  if (progress) {
    progress(tm::TransferProgress()
                 .WithBytesTransferred(item.progress())
                 .WithPercentComplete(percent)
                 .WithMessage(std::move(message)));
  }
}

Result<std::size_t> transferProgressReader::Read(char* buf, std::size_t n) {
  started_ = true;
  auto read = reader_->Read(buf, n);
  if (read && *read > 0) {
    item_.updateProgress(*read);
  }
  return read;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      const int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail("invalid URL escape \"{}\"", text.substr(i, 3));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarvo::kinds::files_transfer_gcs
