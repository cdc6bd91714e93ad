#include "internal/dji/functions/media/filesync/filesync.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/files/files.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/float_text.h"
#include "corelib/strings/strings.h"
#include "internal/dji/functions/section_settings.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::dji::media::filesync {

namespace {

// How many numbered names a file may try in "upload" before giving up.
constexpr int kMaxNameTries = 10000;

// "DJI_0001.JPG" with n = 2 gives "DJI_0001-2.JPG"; a name without an
// extension gets the number at its end.
std::string Numbered(const std::string& name, int n) {
  if (n == 0) {
    return name;
  }
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return fmt::format("{}-{}", name, n);
  }
  return fmt::format("{}-{}{}", name.substr(0, dot), n, name.substr(dot));
}

// Moves the staging file into the directory under the name, or, when a file
// of that name waits there already, under the first free numbered name.
Result<std::string> MoveWithoutReplacing(const std::string& from, const std::string& dir, const std::string& name) {
  for (int n = 0; n < kMaxNameTries; ++n) {
    const std::string to = dir + "/" + Numbered(name, n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      if (auto synced = files::SyncDirectory(dir); !synced) {
        return Fail(std::move(synced.error()));
      }
      return to;
    }
    const int err = errno;
    if (err == EEXIST) {
      continue;
    }
    if (err != EXDEV && err != EINVAL && err != ENOSYS) {
      return Fail(files::PathError("rename", from, err));
    }
    // Another file system (or one without the no-replace rename): the
    // copying move, onto a name that is free now.
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) {
      continue;
    }
    if (auto moved = files::Rename(from, to, true); !moved) {
      return Fail(std::move(moved.error()));
    }
    return to;
  }
  return Fail("no free name for {} in {}", name, dir);
}

class Uploader final : public base::Uploader {
 public:
  Uploader(Context ctx, logging::Logger log, std::shared_ptr<objectstorage::Client> client,
           base::DockPosition position, Config cfg)
      : ctx_(std::move(ctx)), log_(std::move(log)), client_(std::move(client)), position_(std::move(position)),
        cfg_(std::move(cfg)) {}

  std::string BucketName() const override { return cfg_.BucketName; }
  std::string Endpoint() const override { return client_->Endpoint(); }
  std::int64_t KeyExpireTime() const override { return client_->SharedCredentials().ExpireTime; }
  std::string KeyID() const override { return client_->SharedCredentials().KeyID; }
  std::string KeySecret() const override { return client_->SharedCredentials().KeySecret; }
  std::string ObjectPrefix() const override { return cfg_.ObjectPrefix; }
  std::string Provider() const override { return client_->Provider(); }
  std::string Region() const override { return client_->Region(); }
  std::string SessionToken() const override { return client_->SharedCredentials().SessionToken; }

  Status Upload(const base::FileInfo& file) override {
    const logging::Logger log = log_.with({{"fileName", file.Name}, {"flightId", file.FlightId}});
    log.debug("preparing for file sync...", {{"objectKey", file.ObjectKey}});
    const std::string name = FileName(file.Name);
    if (name.empty()) {
      return Fail("reported file name '{}' names no file", file.Name);
    }
    // The dock names the object; with a prefix, only objects under it are
    // this robot's media.
    if (!cfg_.ObjectPrefix.empty() && file.ObjectKey.rfind(cfg_.ObjectPrefix + "/", 0) != 0) {
      return Fail("object key outside the media prefix");
    }
    const std::string raw = cfg_.EdgeDataDir + "/raw";
    const std::string upload = cfg_.EdgeDataDir + "/upload";
    // Each download stages under a name of its own, so two reports of one
    // file name never share a path.
    auto unique = randomid::NewUUID();
    if (!unique) {
      return Fail(std::move(unique.error()));
    }
    const std::string staging = raw + "/" + *unique + "-" + name;
    if (auto copied = client_->FGetObject(ctx_, cfg_.BucketName, file.ObjectKey, staging, {}); !copied) {
      return Fail(std::move(copied.error()), "failed to copy file from object storage");
    }
    struct RemoveStaging {
      const std::string& path;
      ~RemoveStaging() { ::unlink(path.c_str()); }
    } remove_staging{staging};
    log.trace("copied file from object storage", {{"objectKey", file.ObjectKey}});

    const auto attrs = Attributes(log, file);
    for (const auto& [key, value] : attrs) {
      if (auto set = files::ExtendedAttributeSet(staging, key, value, files::NoReservedKeys); !set) {
        return Fail(std::move(set.error()), "failed to set file attributes");
      }
    }
    nlohmann::json shown = nlohmann::json::object();
    for (const auto& [key, value] : attrs) {
      shown[key] = value;
    }
    log.trace("set file attributes", {{"fileAttr", logging::RawJson{shown.dump()}}});
    auto moved = MoveWithoutReplacing(staging, upload, name);
    if (!moved) {
      return Fail(std::move(moved.error()), "failed to move file to upload dir");
    }
    log.trace("moved file to upload directory");
    log.debug("prepared for file sync", {{"filePath", *moved}});
    return Ok();
  }

 private:
  std::vector<std::pair<std::string, std::string>> Attributes(const logging::Logger& log,
                                                              const base::FileInfo& file) const {
    const std::string type = MediaType(cfg_, log, file.Name);
    property::Position pos = file.Position;
    if (pos.Latitude == 0 && pos.Longitude == 0 && pos.Altitude == 0) {
      if (type == cfg_.VideoTypeFallback) {
        log.debug("no position in video file metadata; using Dock position");
      } else {
        log.warn("no position in photo file metadata; using Dock position");
      }
      pos = position_ ? position_() : property::Position{};
    }
    return {{"bm-plan-id", file.FlightId},
            {"bm-plan-name", file.FlightId + "-" + type},
            {"bm-media-type", type},
            {"lon", NumberText(pos.Longitude)},
            {"lat", NumberText(pos.Latitude)},
            {"alt", NumberText(pos.Altitude)},
            {"batch-size", std::to_string(file.ExpectedFileCount)}};
  }

  const Context ctx_;
  const logging::Logger log_;
  const std::shared_ptr<objectstorage::Client> client_;
  const base::DockPosition position_;
  const Config cfg_;
};

}  // namespace

std::string NumberText(double v) {
  if (v == 0 || !std::isfinite(v)) {
    return "0";
  }
  return strings::FixedNumberText(v);
}

std::string FileName(const std::string& name) {
  const auto slash = name.rfind('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  if (last == "." || last == "..") {
    return {};
  }
  return last;
}

std::string MediaType(const Config& cfg, const logging::Logger& log, const std::string& name) {
  std::string ext;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && name.find('/', dot) == std::string::npos) {
    ext = name.substr(dot);
  }
  while (!ext.empty() && ext.front() == '.') {
    ext.erase(0, 1);
  }
  while (!ext.empty() && ext.back() == '.') {
    ext.pop_back();
  }
  ext = strings::ToLower(ext);
  if (ext == "mp4") {
    return cfg.VideoTypeFallback;
  }
  if (ext == "jpeg" || ext == "jpg" || ext == "png") {
    return cfg.PhotoTypeFallback;
  }
  if (ext == "dat" || ext == "rtk" || ext == "mrk" || ext == "obs" || ext == "nav") {
    log.debug("known file extension; cannot guess plan type; assuming photo media type", {{"ext", ext}});
  } else {
    log.warn("unknown file extension; cannot guess plan type; assuming photo media type", {{"ext", ext}});
  }
  return cfg.PhotoTypeFallback;
}

Result<std::shared_ptr<base::Uploader>> Config::NewUploader(const Context& ctx, logging::Logger log,
                                                            std::shared_ptr<objectstorage::Client> client,
                                                            base::DockPosition position) const {
  for (const char* sub : {"upload", "raw"}) {
    if (auto made = files::MkdirAll(EdgeDataDir + "/" + sub, 0755); !made) {
      return Fail(std::move(made.error()));
    }
  }
  if (auto opened = client->OpenBucket(ctx, BucketName, ObjectExpiryDays); !opened) {
    return Fail(std::move(opened.error()));
  }
  return std::shared_ptr<base::Uploader>(
      std::make_shared<Uploader>(ctx, std::move(log), std::move(client), std::move(position), *this));
}

namespace {

const settings::Spec<Config>& SectionSpec() {
  static const settings::Spec<Config> spec{
      section::Text("bucketName", &Config::BucketName).Default(Config{}.BucketName),
      section::Text("objectPrefix", &Config::ObjectPrefix, section::kEmptyAllowed)
          .Describe("The objects' prefix, without leading or trailing \"/\"; the project and the callsign by default."),
      // Whole days only; what is left of a value below one day is no expiry.
      section::Truncated("objectExpiryDays", &Config::ObjectExpiryDays, 1, 1e6).Default(Config{}.ObjectExpiryDays),
      section::Text("dataDirectory", &Config::EdgeDataDir)
          .Describe("Where media wait for their upload; \"data\" under the cache directory by default."),
      section::Text("photoTypeFallback", &Config::PhotoTypeFallback).Default(Config{}.PhotoTypeFallback),
      section::Text("videoTypeFallback", &Config::VideoTypeFallback).Default(Config{}.VideoTypeFallback),
  };
  return spec;
}

}  // namespace

Result<std::shared_ptr<Config>> Configure(const Context& ctx, const logging::Logger& log,
                                          shared::Component& component, const nlohmann::json& section) {
  auto cfg = std::make_shared<Config>();
  cfg->ObjectPrefix = component.GetProjectID() + "/" + component.GetCallsign();
  cfg->EdgeDataDir = (std::filesystem::path(dependency::Get<::tarvo::types::Paths>(ctx)->Cache()) / "data").string();

  auto decoded = SectionSpec().DecodeOnto(section, *cfg, log);
  *cfg = std::move(decoded.value);
  if (decoded.given("objectPrefix")) {
    cfg->ObjectPrefix = base::TrimSlashes(cfg->ObjectPrefix);
  }
  const nlohmann::ordered_json shown = {{"BucketName", cfg->BucketName},
                                        {"ObjectPrefix", cfg->ObjectPrefix},
                                        {"ObjectExpiryDays", cfg->ObjectExpiryDays},
                                        {"EdgeDataDir", cfg->EdgeDataDir},
                                        {"PhotoTypeFallback", cfg->PhotoTypeFallback},
                                        {"VideoTypeFallback", cfg->VideoTypeFallback}};
  log.trace("parsed media configuration", {{"cfg", logging::RawJson{shown.dump()}}});
  return cfg;
}

}  // namespace tarvo::dji::media::filesync
