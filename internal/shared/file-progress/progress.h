// What the file components share about transfers: the record of one
// transfer in progress, the schemas of the two progress topics, and the size
// and modification time of a file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"

namespace tarvo::file_progress {

// One transfer in progress. JSON members in this order: "completed" (fraction
// of the bytes done, 0 to 1), "speed" (bytes per second), "bytesTotal",
// "bytesCompleted", "bytesRemaining", "startTime" (nanoseconds since the Unix
// epoch), "elapsedDuration", "remainingDuration" (nanoseconds), "path".
struct FileDownloadUploadData {
  double Completed = 0;
  double Speed = 0;
  std::uint64_t BytesTotal = 0;
  std::uint64_t BytesCompleted = 0;
  std::uint64_t BytesRemaining = 0;
  std::uint64_t StartTime = 0;
  std::uint64_t ElapsedDuration = 0;
  std::uint64_t RemainingDuration = 0;
  std::string Path;

  bool operator==(const FileDownloadUploadData&) const = default;
};

void to_json(nlohmann::ordered_json& j, const FileDownloadUploadData& data);
void from_json(const nlohmann::ordered_json& j, FileDownloadUploadData& data);

// The progress topics' payloads: transfer id to its record.
using FilesDownloads = std::map<std::string, FileDownloadUploadData>;
using FilesUploads = std::map<std::string, FileDownloadUploadData>;

// The size in bytes, or "failed to get the file size" wrapping the status
// error.
Result<std::int64_t> GetFileSize(const std::string& path);
// The modification time in nanoseconds since the Unix epoch, or "failed to
// get the file modified time" wrapping the status error.
Result<std::int64_t> GetFileModifiedTime(const std::string& path);
// GetFileModifiedTime as decimal text.
Result<std::string> GetFileModifiedTimeString(const std::string& path);

// The schema of the progress topic "transfers/downloads" (respectively
// "transfers/uploads") of the component instance: {"$id": "/" + instance +
// "/transfers/downloads", "$schema", "hidden", "type": "object",
// "properties": {}}.
std::string CreateMonitorDownloadsSchema(std::string_view instance, bool hidden);
std::string CreateMonitorUploadsSchema(std::string_view instance, bool hidden);

}  // namespace tarvo::file_progress
