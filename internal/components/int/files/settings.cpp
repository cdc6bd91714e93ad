#include "internal/components/int/files/settings.h"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tarvo::kinds::files {
namespace {

// One member of a "downloader" or "uploader" object: a local URI text.
Result<std::string> parseDownloadUploadConfigURI(const nlohmann::json& object, const std::string& member,
                                                 const types::TarvoURIBuilder& builder) {
  const auto it = object.find(member);
  if (it == object.end()) {
    return Fail("'{}' not found; must be a valid topic URI string", member);
  }
  if (!it->is_string()) {
    return Fail("'{}' must be a valid topic URI string", member);
  }
  const auto& text = it->get_ref<const std::string&>();
  if (auto uri = builder.FromLocal(text); !uri) {
    return Fail(std::move(uri).error(), "'{}' could not be parsed", member);
  }
  return text;
}

Result<downloadUploadConfig> ParseDirection(const nlohmann::json& settings, const std::string& key,
                                            downloadUploadConfig defaults, const types::TarvoURIBuilder& builder) {
  const auto it = settings.find(key);
  if (it == settings.end()) {
    return defaults;
  }
  if (!it->is_object()) {
    return Fail("'{}' must be a map[string]string", key);
  }
  downloadUploadConfig out;
  const std::array<std::pair<const char*, std::string*>, 3> members = {
      {{"start", &out.start}, {"stop", &out.stop}, {"monitor", &out.monitor}}};
  for (const auto& [member, target] : members) {
    auto value = parseDownloadUploadConfigURI(*it, member, builder);
    if (!value) {
      return Fail(std::move(value).error(), "{} '{}' invalid", key, member);
    }
    *target = std::move(*value);
  }
  return out;
}

}  // namespace

downloadUploadConfig DefaultDownloadConfig() {
  return {.start = "/files-transfer-gcs/transfers/downloads/start",
          .stop = "/files-transfer-gcs/transfers/downloads/stop",
          .monitor = "/files-transfer-gcs/transfers/downloads"};
}

downloadUploadConfig DefaultUploadConfig() {
  return {.start = "/files-transfer-gcs/transfers/uploads/start",
          .stop = "/files-transfer-gcs/transfers/uploads/stop",
          .monitor = "/files-transfer-gcs/transfers/uploads"};
}

Result<Settings> ParseSettings(const nlohmann::json& settings, const types::TarvoURIBuilder& builder) {
  Settings out;
  if (!settings.is_object()) {
    return out;
  }
  if (const auto name = settings.find("name");
      name != settings.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    out.name = name->get<std::string>();
  }
  auto download = ParseDirection(settings, "downloader", DefaultDownloadConfig(), builder);
  if (!download) {
    return Fail(std::move(download).error());
  }
  auto upload = ParseDirection(settings, "uploader", DefaultUploadConfig(), builder);
  if (!upload) {
    return Fail(std::move(upload).error());
  }
  out.download = std::move(*download);
  out.upload = std::move(*upload);
  return out;
}

}  // namespace tarvo::kinds::files
