#include "internal/dji/functions/media/thirdparty/thirdparty.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarvo::dji::media::thirdparty {

namespace {

class Uploader final : public base::Uploader {
 public:
  Uploader(logging::Logger log, Config cfg) : log_(std::move(log)), cfg_(std::move(cfg)) {}

  std::string BucketName() const override { return cfg_.BucketName; }
  std::string Endpoint() const override { return cfg_.Endpoint; }
  std::int64_t KeyExpireTime() const override { return cfg_.KeyExpireTime; }
  std::string KeyID() const override { return cfg_.KeyID; }
  std::string KeySecret() const override { return cfg_.KeySecret; }
  std::string ObjectPrefix() const override { return cfg_.ObjectPrefix; }
  std::string Provider() const override { return cfg_.Provider; }
  std::string Region() const override { return cfg_.Region; }
  std::string SessionToken() const override { return cfg_.SessionToken; }
  Status Upload(const base::FileInfo& file) override {
    log_.debug("file uploaded to third-party storage; do nothing", {{"fileName", file.Name}});
    return Ok();
  }

 private:
  const logging::Logger log_;
  const Config cfg_;
};

std::string Text(const nlohmann::json& section, const char* key) {
  auto it = section.find(key);
  return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::shared_ptr<base::Uploader>> Config::NewUploader(const Context&, logging::Logger log,
                                                            std::shared_ptr<objectstorage::Client>,
                                                            base::DockPosition) const {
  return std::shared_ptr<base::Uploader>(std::make_shared<Uploader>(std::move(log), *this));
}

Result<std::shared_ptr<Config>> Configure(const logging::Logger& log, shared::Component&,
                                          const nlohmann::json& section) {
  auto cfg = std::make_shared<Config>();
  cfg->Endpoint = Text(section, "endpoint");
  if (cfg->Endpoint.empty()) {
    return Fail("invalid/missing 'endpoint' specified in agent settings for thirdparty uploader");
  }
  // The texts: each keeps its default unless given as a non-empty string.
  // The two secrets are never written to the log, not even as defaults.
  struct TextKey {
    const char* key;
    std::string* field;
    bool secret;
  };
  for (const TextKey& k : {TextKey{"provider", &cfg->Provider, false}, TextKey{"region", &cfg->Region, false},
                           TextKey{"keyId", &cfg->KeyID, false}, TextKey{"keySecret", &cfg->KeySecret, true},
                           TextKey{"sessionToken", &cfg->SessionToken, true}}) {
    if (std::string v = Text(section, k.key); !v.empty()) {
      *k.field = std::move(v);
      continue;
    }
    const std::string msg = std::string("invalid/missing '") + k.key + "' specified in agent settings; using defaults";
    if (k.secret) {
      log.info(msg);
    } else {
      log.info(msg, {{k.key, *k.field}});
    }
  }
  bool expire_ok = false;
  if (auto it = section.find("keyExpireTime"); it != section.end() && it->is_number()) {
    const double v = std::trunc(it->get<double>());
    if (v >= 1 && v < 9.2e18) {
      cfg->KeyExpireTime = static_cast<std::int64_t>(v);
      expire_ok = true;
    }
  }
  if (!expire_ok) {
    log.info("invalid/missing 'keyExpireTime' specified in agent settings; using defaults",
             {{"keyExpireTime", cfg->KeyExpireTime}});
  }
  if (std::string v = Text(section, "bucketName"); !v.empty()) {
    cfg->BucketName = std::move(v);
  } else {
    log.info("invalid/missing 'bucketName' specified in agent settings; using defaults",
             {{"bucketName", cfg->BucketName}});
  }
  if (auto it = section.find("objectPrefix"); it != section.end() && it->is_string()) {
    cfg->ObjectPrefix = base::TrimSlashes(it->get<std::string>());
  } else {
    log.info("invalid/missing 'objectPrefix' specified in agent settings; using defaults",
             {{"objectPrefix", cfg->ObjectPrefix}});
  }
  const nlohmann::ordered_json shown = {{"Endpoint", cfg->Endpoint},         {"Provider", cfg->Provider},
                                        {"Region", cfg->Region},             {"KeyID", cfg->KeyID},
                                        {"KeyExpireTime", cfg->KeyExpireTime}, {"BucketName", cfg->BucketName},
                                        {"ObjectPrefix", cfg->ObjectPrefix}};
  log.trace("parsed thirdparty uploader configuration", {{"cfg", logging::RawJson{shown.dump()}}});
  return cfg;
}

}  // namespace tarvo::dji::media::thirdparty
