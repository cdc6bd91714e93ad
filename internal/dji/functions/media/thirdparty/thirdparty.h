// The "thirdparty" upload mode: the dock uploads to a store whose address
// and keys are settings; the agent keeps nothing of the files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/dji/functions/media/base/base.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::media::thirdparty {

struct Config final : base::Config {
  std::string Endpoint;
  std::string Provider = "minio";
  std::string Region = "us-east-1";
  std::string KeyID;
  std::string KeySecret;
  std::string SessionToken;
  std::int64_t KeyExpireTime = 3600;
  std::string BucketName = "dji-dock-media";
  std::string ObjectPrefix;

  Result<std::shared_ptr<base::Uploader>> NewUploader(const Context& ctx, logging::Logger log,
                                                      std::shared_ptr<objectstorage::Client> client,
                                                      base::DockPosition position) const override;
};

// Reads the keys of the "media" section; fails only without "endpoint".
Result<std::shared_ptr<Config>> Configure(const logging::Logger& log, shared::Component& component,
                                          const nlohmann::json& section);

}  // namespace tarvo::dji::media::thirdparty
