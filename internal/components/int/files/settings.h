// The files component's settings: "name", and the targets of the forwarded
// transfer services ("downloader" and "uploader").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/error.h"

namespace tarvo::kinds::files {

// The targets of one direction, each a URI in local form ("/component/path").
struct downloadUploadConfig {
  std::string start;    // the service that starts a transfer
  std::string stop;     // the service that stops a transfer
  std::string monitor;  // the topic of the transfers in progress

  bool operator==(const downloadUploadConfig&) const = default;
};

downloadUploadConfig DefaultDownloadConfig();
downloadUploadConfig DefaultUploadConfig();

// The largest file whose content a read or a watch that asks for content
// carries: the content travels base64-encoded in one message.
inline constexpr std::uint64_t kDefaultMaxContentBytes = 4 * 1024 * 1024;

struct Settings {
  std::optional<std::string> name;  // a non-empty "name"
  std::uint64_t maxContentBytes = kDefaultMaxContentBytes;  // "maxContentBytes", at least 1
  downloadUploadConfig download = DefaultDownloadConfig();
  downloadUploadConfig upload = DefaultUploadConfig();
};

// Reads the settings object (null or not an object reads as no settings).
// "downloader" and "uploader", when present, must be objects whose "start",
// "stop" and "monitor" are all local URIs the builder accepts; the first
// failure is returned ("downloader 'stop' invalid: 'stop' not found; must be
// a valid topic URI string").
Result<Settings> ParseSettings(const nlohmann::json& settings, const types::TarvoURIBuilder& builder);

}  // namespace tarvo::kinds::files
