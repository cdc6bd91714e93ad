// Where the firmware package of a device model and version lies: the public
// firmware store, a bucket read anonymously through its JSON API. The
// registry reads an object's attributes (name, size and the MD5 kept in its
// custom metadata "local-md5") and gives the public address the dock
// downloads the package from; it never downloads a package and caches
// nothing.
//
// Threads: GetFile may be called from any number of tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/functions/system/models.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::dji::firmware::registry {

// The bucket of every firmware package.
inline constexpr const char* kBucket = "zur-adid-edarazaz";

// One package. JSON: "url", "md5", "size", "name".
struct File {
  std::string URL;
  std::string MD5;
  std::int64_t Size = 0;
  std::string Name;
  friend bool operator==(const File&, const File&) = default;
};
void to_json(nlohmann::json& j, const File& f);
// Absent members stay empty; members of another type fail.
void from_json(const nlohmann::json& j, File& f);

// The schema of File.
const schema::JsonObject& FileSchema();

class Registry {
 public:
  virtual ~Registry() = default;
  // Ends the registry's connections; GetFile fails afterwards.
  virtual Status Close() = 0;
  virtual Result<File> GetFile(const Context& ctx, const system::DeviceModel& model, const std::string& version) = 0;
};

struct Options {
  // The store's JSON API and the public download address in front of the
  // bucket: https addresses without a trailing slash.
  std::string APIBase = "https://storage.googleapis.com";
  std::string PublicBase = "https://storage.googleapis.com";
};

// The options of the context's static configuration: "dji-firmware-api-url"
// and "dji-firmware-download-url" (also TARVO_ plus the key in the
// environment) over the defaults; an absent or empty key keeps its default.
Options OptionsFromContext(const Context& ctx);

// An anonymous client of the store.
Result<std::shared_ptr<Registry>> New(const Context& ctx, Options options = {});

// "<lower-case model name>/<version>.zip"; the aircraft "0-67-1" is taken as
// "0-67-0", whose packages it shares.
std::string objectName(const system::DeviceModel& model, const std::string& version);
// "<base>/<bucket>/<object name>".
std::string publicURL(const std::string& base, const system::DeviceModel& model, const std::string& version);

// A version that may become part of an object name and an address: 1 to 64
// letters, digits, ".", "_" or "-". Anything else ("../x", "a?b") would
// name another object or change the address.
bool ValidVersion(const std::string& version);
// The error of a version ValidVersion refuses: "invalid firmware version".
extern const ErrorKind ErrInvalidVersion;

}  // namespace tarvo::dji::firmware::registry
