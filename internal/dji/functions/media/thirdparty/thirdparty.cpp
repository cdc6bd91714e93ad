/*
 * Turns the "media" section into a Config and wraps that in an uploader that answers with the
 * store's settings and moves no file itself. Configure decodes in two passes over one Config: the
 * endpoint first, whose failure ends the call, then the other keys on top of that result.
 * NewUploader later builds an Uploader from the finished Config.
 */
#include "internal/dji/functions/media/thirdparty/thirdparty.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dji/functions/section_settings.h"
#include "internal/shared/settings/settings.h"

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

// Read first: without it the section is refused before anything else is
// looked at.
const settings::Spec<Config>& EndpointSpec() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for every caller.
  static const settings::Spec<Config> spec{
      settings::String("endpoint", &Config::Endpoint).MinLength(1).Required().Unlogged().Describe("The store's URL."),
  };
  return spec;
}

constexpr bool kSecret = true;

const settings::Spec<Config>& SectionSpec() {
  // The defaults are read from a fresh Config, so the member initialisers in the header are the
  // one place to change them.
  static const settings::Spec<Config> spec{
      section::Text("provider", &Config::Provider).Default(Config{}.Provider),
      section::Text("region", &Config::Region).Default(Config{}.Region),
      section::Text("keyId", &Config::KeyID),
      // The two secrets are never written to the log, not even as defaults.
      section::Text("keySecret", &Config::KeySecret, false, kSecret),
      section::Text("sessionToken", &Config::SessionToken, false, kSecret),
      section::Value<Config, std::int64_t>("keyExpireTime", &Config::KeyExpireTime,
                                           [](const nlohmann::json& v, std::int64_t& out) -> std::optional<std::string> {
                                             // The fraction is dropped before the range check:
                                             // 90.7 gives 90, while 0.5 gives 0 and is refused. A
                                             // value that is not a number becomes 0 and is refused
                                             // the same way.
                                             const double t = v.is_number() ? std::trunc(v.get<double>()) : 0;
                                             // Negating the whole range also refuses NaN, for
                                             // which both comparisons are false. The upper bound
                                             // lies below 2^63, about 9.22e18, so the cast below
                                             // cannot overflow.
                                             if (!(t >= 1 && t < 9.2e18)) {
                                               return "not a positive number of seconds";
                                             }
                                             out = static_cast<std::int64_t>(t);
                                             return std::nullopt;
                                           })
          .Default(Config{}.KeyExpireTime),
      section::Text("bucketName", &Config::BucketName).Default(Config{}.BucketName),
      section::Text("objectPrefix", &Config::ObjectPrefix, section::kEmptyAllowed)
          .Describe("The objects' prefix, without leading or trailing \"/\"."),
  };
  return spec;
}

}  // namespace

Result<std::shared_ptr<base::Uploader>> Config::NewUploader(const Context&, logging::Logger log,
                                                            std::shared_ptr<objectstorage::Client>,
                                                            base::DockPosition) const {
  // The uploader gets its own copy of the settings, so it neither needs this Config to outlive it
  // nor sees later changes to it.
  return std::shared_ptr<base::Uploader>(std::make_shared<Uploader>(std::move(log), *this));
}

Result<std::shared_ptr<Config>> Configure(const logging::Logger& log, shared::Component&,
                                          const nlohmann::json& section) {
  auto endpoint = EndpointSpec().DecodeOnto(section, Config{}, log);
  if (endpoint.failed()) {
    // One fixed text covers both a missing and an invalid endpoint; the decoder's own error is not
    // passed on.
    return Fail("invalid/missing 'endpoint' specified in agent settings for thirdparty uploader");
  }
  auto decoded = SectionSpec().DecodeOnto(section, std::move(endpoint.value), log);
  // Unlike the endpoint pass, this one is not checked for failure: its value is used either way,
  // so a bad optional key does not fail the call.
  auto cfg = std::make_shared<Config>(std::move(decoded.value));
  if (decoded.given("objectPrefix")) {
    cfg->ObjectPrefix = base::TrimSlashes(cfg->ObjectPrefix);
  }
  // Lists its fields by hand, without KeySecret and SessionToken; a field added to Config reaches
  // the trace only when added here.
  const nlohmann::ordered_json shown = {{"Endpoint", cfg->Endpoint},         {"Provider", cfg->Provider},
                                        {"Region", cfg->Region},             {"KeyID", cfg->KeyID},
                                        {"KeyExpireTime", cfg->KeyExpireTime}, {"BucketName", cfg->BucketName},
                                        {"ObjectPrefix", cfg->ObjectPrefix}};
  log.trace("parsed thirdparty uploader configuration", {{"cfg", logging::RawJson{shown.dump()}}});
  return cfg;
}

}  // namespace tarvo::dji::media::thirdparty
