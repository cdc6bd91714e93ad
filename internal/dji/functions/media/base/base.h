// What every media uploader is: where the dock is to upload a flight's
// photos and videos (the storage configuration the dock asks for), and what
// the agent does with each file the dock reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/object-storage/objectstorage.h"
#include "internal/dji/shared/property/convert.h"

namespace tarvo::dji::media::base {

// One file the dock reports as uploaded.
struct FileInfo {
  std::string Name;       // the file name as the dock reports it
  std::string ObjectKey;  // the object's key in the bucket
  std::string FlightId;
  std::int64_t ExpectedFileCount = 0;  // the files the flight is to produce
  property::Position Position;
};

// The dock's last known position (all zero before it has reported one).
using DockPosition = std::function<property::Position()>;

class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual std::string BucketName() const = 0;
  virtual std::string Endpoint() const = 0;
  virtual std::int64_t KeyExpireTime() const = 0;
  virtual std::string KeyID() const = 0;
  virtual std::string KeySecret() const = 0;
  virtual std::string ObjectPrefix() const = 0;
  virtual std::string Provider() const = 0;
  virtual std::string Region() const = 0;
  virtual std::string SessionToken() const = 0;
  // Handles one reported file; runs to its end in the calling task.
  virtual Status Upload(const FileInfo& file) = 0;
};

class Config {
 public:
  virtual ~Config() = default;
  // The uploader of this configuration; ctx bounds everything it does later.
  virtual Result<std::shared_ptr<Uploader>> NewUploader(const Context& ctx, logging::Logger log,
                                                        std::shared_ptr<objectstorage::Client> client,
                                                        DockPosition position) const = 0;
};

// The text with every "/" at its start and end removed.
std::string TrimSlashes(std::string_view s);

}  // namespace tarvo::dji::media::base
