/*
 * Answers size and modification time queries with a fresh stat call each, builds the progress
 * topic schemas, and converts transfer records to and from JSON. Both file queries go through
 * StatForPackage and prefix its error with what was asked for. No state is kept between calls, so
 * two queries may see different versions of a file.
 */
#include "internal/shared/file-progress/progress.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/files/files.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::file_progress {
namespace {

// Follows symbolic links, so the result describes the target and a dangling link fails.
Result<struct stat> StatForPackage(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(tarvo::files::PathError("stat", path, errno));
  }
  return st;
}

std::string ProgressTopicSchema(std::string_view instance, std::string_view topic, bool hidden) {
  nlohmann::ordered_json doc;
  std::string id = "/";
  id += instance;
  id += '/';
  id += topic;
  doc["$id"] = std::move(id);
  doc["$schema"] = std::string(schema::kDraft07);
  doc["hidden"] = hidden;
  doc["type"] = "object";
  // Stays an empty object because the payload is keyed by transfer id, which gives no fixed member
  // names to list.
  doc["properties"] = nlohmann::ordered_json::object();
  return canonical_json::LenientDump(doc);
}

}  // namespace

// ordered_json writes members in insertion order, so reordering these assignments changes the
// serialized text.
void to_json(nlohmann::ordered_json& j, const FileDownloadUploadData& data) {
  j = nlohmann::ordered_json::object();
  j["completed"] = data.Completed;
  j["speed"] = data.Speed;
  j["bytesTotal"] = data.BytesTotal;
  j["bytesCompleted"] = data.BytesCompleted;
  j["bytesRemaining"] = data.BytesRemaining;
  j["startTime"] = data.StartTime;
  j["elapsedDuration"] = data.ElapsedDuration;
  j["remainingDuration"] = data.RemainingDuration;
  j["path"] = data.Path;
}

// A missing member becomes zero or an empty path, but a string where a number belongs, or a j that
// is not an object, makes value() throw.
void from_json(const nlohmann::ordered_json& j, FileDownloadUploadData& data) {
  data.Completed = j.value("completed", 0.0);
  data.Speed = j.value("speed", 0.0);
  data.BytesTotal = j.value("bytesTotal", std::uint64_t{0});
  data.BytesCompleted = j.value("bytesCompleted", std::uint64_t{0});
  data.BytesRemaining = j.value("bytesRemaining", std::uint64_t{0});
  data.StartTime = j.value("startTime", std::uint64_t{0});
  data.ElapsedDuration = j.value("elapsedDuration", std::uint64_t{0});
  data.RemainingDuration = j.value("remainingDuration", std::uint64_t{0});
  data.Path = j.value("path", std::string());
}

Result<std::int64_t> GetFileSize(const std::string& path) {
  auto st = StatForPackage(path);
  if (!st) {
    return Fail(std::move(st).error(), "failed to get the file size");
  }
  return static_cast<std::int64_t>(st->st_size);
}

Result<std::int64_t> GetFileModifiedTime(const std::string& path) {
  auto st = StatForPackage(path);
  if (!st) {
    return Fail(std::move(st).error(), "failed to get the file modified time");
  }
  // Widened to 64 bits before multiplying: 1'700'000'000 s and 123456789 ns give
  // 1700000000123456789. The signed count reaches into the year 2262.
  return static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec;
}

Result<std::string> GetFileModifiedTimeString(const std::string& path) {
  auto t = GetFileModifiedTime(path);
  if (!t) {
    // Passed on without another prefix, since GetFileModifiedTime has already added one.
    return Fail(std::move(t).error());
  }
  return std::to_string(*t);
}

std::string CreateMonitorDownloadsSchema(std::string_view instance, bool hidden) {
  return ProgressTopicSchema(instance, "transfers/downloads", hidden);
}

std::string CreateMonitorUploadsSchema(std::string_view instance, bool hidden) {
  return ProgressTopicSchema(instance, "transfers/uploads", hidden);
}

}  // namespace tarvo::file_progress
