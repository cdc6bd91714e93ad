// The "filesync" upload mode: the dock uploads into the agent's own bucket,
// and every file it reports is fetched into "raw" under the data directory,
// labelled with the media file attributes and moved into "upload", where the
// file-transfer kind picks it up.
//
// Media file attributes (extended attributes "user.bm.<key>"): "bm-plan-id"
// (the flight id), "bm-plan-name" (flight id, "-", media type),
// "bm-media-type", "lat", "lon", "alt" (shortest decimal text, no exponent)
// and "batch-size" (the flight's expected file count). An empty value leaves
// its attribute out.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/dji/functions/media/base/base.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::media::filesync {

struct Config final : base::Config {
  std::string BucketName = "dock-media";
  std::string ObjectPrefix;
  int ObjectExpiryDays = 30;
  std::string EdgeDataDir;
  std::string PhotoTypeFallback = "photoReport";
  std::string VideoTypeFallback = "video";

  // Makes data directory/"upload" and /"raw", then opens the bucket.
  Result<std::shared_ptr<base::Uploader>> NewUploader(const Context& ctx, logging::Logger log,
                                                      std::shared_ptr<objectstorage::Client> client,
                                                      base::DockPosition position) const override;
};

// Reads the keys of the "media" section over the defaults: the object prefix
// "<project>/<callsign>" and the data directory "<cache>/data" (the cache
// directory of the registry in ctx). Never fails.
Result<std::shared_ptr<Config>> Configure(const Context& ctx, const logging::Logger& log,
                                          shared::Component& component, const nlohmann::json& section);

// The media type of a reported name by its extension: "mp4" is a video,
// anything else a photo.
std::string MediaType(const Config& cfg, const logging::Logger& log, const std::string& name);

// The shortest decimal text that reads back as v, without exponent.
std::string NumberText(double v);

// The last path element of a reported name; empty when it has none that can
// name a file ("", ".", "..").
std::string FileName(const std::string& name);

}  // namespace tarvo::dji::media::filesync
