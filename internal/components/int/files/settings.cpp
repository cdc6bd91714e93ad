#include "internal/components/int/files/settings.h"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::files {
namespace {

struct Declared {
  std::string name;
  std::uint64_t maxContentBytes = kDefaultMaxContentBytes;
  downloadUploadConfig download;
  downloadUploadConfig upload;
};

// One direction's object: present, it must hold all three texts (null is no
// text); absent, it is the direction's defaults. Its problems are the
// component's failures, so none is logged.
settings::Spec<downloadUploadConfig> DirectionSpec(const downloadUploadConfig& defaults) {
  return settings::Spec<downloadUploadConfig>{
      settings::String("start", &downloadUploadConfig::start)
          .Default(defaults.start)
          .Describe("The service that starts a transfer.")
          .NullIsAValue()
          .Required()
          .Unlogged(),
      settings::String("stop", &downloadUploadConfig::stop)
          .Default(defaults.stop)
          .Describe("The service that stops a transfer.")
          .NullIsAValue()
          .Required()
          .Unlogged(),
      settings::String("monitor", &downloadUploadConfig::monitor)
          .Default(defaults.monitor)
          .Describe("The topic of the transfers in progress.")
          .NullIsAValue()
          .Required()
          .Unlogged(),
  };
}

const settings::Spec<Declared>& DeclaredSpec() {
  static const auto download = DirectionSpec(DefaultDownloadConfig());
  static const auto upload = DirectionSpec(DefaultUploadConfig());
  static const settings::Spec<Declared> spec{
      settings::InstanceName(&Declared::name).OnInvalid(settings::Policy::kSilent),
      settings::Uint64("maxContentBytes", &Declared::maxContentBytes)
          .Default(kDefaultMaxContentBytes)
          .Min(1)
          .Describe("The largest file, in bytes, whose content a read or a monitoring with content carries.")
          .OnMissing(settings::Policy::kSilent),
      settings::Object("downloader", &Declared::download, download)
          .NullIsAValue()
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kRequired)
          .Unlogged(),
      settings::Object("uploader", &Declared::upload, upload)
          .NullIsAValue()
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kRequired)
          .Unlogged(),
  };
  return spec;
}

// The direction's failure, if any, in the order the members are checked: the
// object itself, then "start", "stop" and "monitor", each a text the builder
// takes as a local URI.
Status CheckDirection(const settings::Decoded<Declared>& decoded, const std::string& key,
                      const downloadUploadConfig& read, const types::TarvoURIBuilder& builder) {
  if (!decoded.given(key)) {
    return Fail("'{}' must be a map[string]string", key);
  }
  const std::array<std::pair<const char*, const std::string*>, 3> members = {
      {{"start", &read.start}, {"stop", &read.stop}, {"monitor", &read.monitor}}};
  for (const auto& [member, text] : members) {
    if (const auto* p = decoded.problem(key + "." + member); p != nullptr) {
      return Fail(p->missing ? Errorf("'{}' not found; must be a valid topic URI string", member)
                             : Errorf("'{}' must be a valid topic URI string", member),
                  "{} '{}' invalid", key, member);
    }
    if (auto uri = builder.FromLocal(*text); !uri) {
      return Fail(Error(fmt::format("'{}' could not be parsed", member), std::move(uri).error()),
                  "{} '{}' invalid", key, member);
    }
  }
  return Ok();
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
  const auto read = DeclaredSpec().Decode(settings);
  if (!read.value.name.empty()) {
    out.name = read.value.name;
  }
  // An absent direction keeps its defaults, which need no check.
  if (settings.contains("downloader")) {
    if (auto checked = CheckDirection(read, "downloader", read.value.download, builder); !checked) {
      return Fail(std::move(checked).error());
    }
  }
  if (settings.contains("uploader")) {
    if (auto checked = CheckDirection(read, "uploader", read.value.upload, builder); !checked) {
      return Fail(std::move(checked).error());
    }
  }
  out.maxContentBytes = read.value.maxContentBytes;
  out.download = read.value.download;
  out.upload = read.value.upload;
  return out;
}

}  // namespace tarvo::kinds::files
