// The object store the DJI managers share with the dock: its settings (the
// "objectstorage" section and the device credentials "media-dock" and
// "media-agent"), and one client that every manager uses for the files it
// reads, writes, lists and presigns.
//
// The client speaks the S3 REST protocol itself over the agent's HTTP client:
// path-style addresses, requests signed with signature version 4 by the
// private credentials, redirects never followed (a signed request never
// reaches another host). Object keys are checked before any request
// (ValidateObjectKey) and percent-encoded byte by byte in the path.
//
// A Client may be used by any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/config/helpers/credentials.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::objectstorage {

// "The specified key does not exist.": the object asked for is not in the
// bucket. Compare with err.is(ErrObjectNotFound).
extern const ErrorKind ErrObjectNotFound;
// "invalid object key": a key that is empty, longer than 1,024 bytes, not
// UTF-8, with a control character or with a "." or ".." segment.
extern const ErrorKind ErrInvalidObjectKey;

// "no object storage endpoint configured": the settings name no store, so
// nothing is stored, fetched or handed to the dock.
extern const ErrorKind ErrNoEndpoint;

// One credential set.
struct Credentials {
  std::string KeyID;
  std::string KeySecret;
  std::string SessionToken;      // may be empty
  std::int64_t ExpireTime = 3600;  // lifetime in seconds, as reported to the dock
};

// The settings of one configuration of the DJI component; read-only once
// Configure has returned.
struct Config {
  // Host and optional port, no scheme; empty when the settings name none,
  // which turns the store off.
  std::string Endpoint;
  bool Secure = true;
  std::string Provider = "minio";
  std::string Region = "us-east-1";
  std::shared_ptr<Credentials> SharedCredentials = std::make_shared<Credentials>();   // handed to the dock
  std::shared_ptr<Credentials> PrivateCredentials = std::make_shared<Credentials>();  // signs the agent's requests
  // Trusted roots (PEM) in place of the system's store; tests only.
  std::string RootCAsPEM;
};

// The name of one credential level of the section: "baseCreds" (the section
// itself; also for ""), "sharedCreds" or "privateCreds".
using CredentialLevelKey = std::string;

// The endpoint text without its scheme, and whether the scheme is exactly
// "https". No "://": the text unchanged and false.
std::pair<std::string, bool> ExtractSecureEndpoint(std::string_view endpoint);

// The device credential of the level: "media-agent" for "privateCreds",
// "media-dock" otherwise. Deprecated "keyId" and "keySecret" in the section
// (at the level, else at the base level) are its defaults. A credential that
// cannot be read fails with "failed to read object-storage credentials",
// marked recoverable.
Result<std::shared_ptr<config::helpers::Credentials>> GetSharedCredentials(const Context& ctx,
                                                                           shared::Component& component,
                                                                           const nlohmann::json& settings);
Result<std::shared_ptr<config::helpers::Credentials>> GetPrivateCredentials(const Context& ctx,
                                                                            shared::Component& component,
                                                                            const nlohmann::json& settings);

// The configuration from the "objectstorage" section and the credential
// values as they are now (either handle may be null). Never fails.
Config Configure(shared::Component& component, const nlohmann::json& settings,
                 const std::shared_ptr<config::helpers::Credentials>& shared_creds,
                 const std::shared_ptr<config::helpers::Credentials>& private_creds);

// Checks a key before it reaches a URL.
Status ValidateObjectKey(std::string_view key);

// What the store tells of one object.
struct ObjectInfo {
  std::string Key;
  std::int64_t Size = 0;
  std::string ETag;  // without quotes
  std::chrono::system_clock::time_point LastModified{};
  std::string ContentType;
};

struct GetOptions {
  // Bytes [RangeStart, RangeEnd] of the object (both included); none: all.
  std::optional<std::int64_t> RangeStart;
  std::optional<std::int64_t> RangeEnd;
};

struct PutOptions {
  std::string ContentType;  // empty: "application/octet-stream"
};

struct RemoveOptions {};

struct ListOptions {
  std::string Prefix;
  // Objects after this key only.
  std::string StartAfter;
  // Keys per page asked of the store; 0 leaves the store's own (1,000).
  int MaxKeys = 0;
};

struct UploadInfo {
  std::string Bucket;
  std::string Key;
  std::string ETag;
  std::int64_t Size = 0;
};

// An open object. Reads are ranged requests, so Read, ReadAt and Seek may be
// mixed; the object's size comes from the first Stat or read.
class MinioObject {
 public:
  virtual ~MinioObject() = default;
  virtual Status Close() = 0;
  // Reads at the current position; 0 bytes only at the end.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Reads up to n bytes at the offset, fewer only at the end.
  virtual Result<std::size_t> ReadAt(char* buf, std::size_t n, std::int64_t offset) = 0;
  // whence: SEEK_SET, SEEK_CUR or SEEK_END.
  virtual Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  virtual Result<ObjectInfo> Stat() = 0;
};

// Called with each listed object in ascending key order; false stops the
// listing.
using ObjectVisitor = std::function<bool(const ObjectInfo& info)>;

class Client {
 public:
  virtual ~Client() = default;
  // "https://" or "http://" and the endpoint; empty without one.
  virtual std::string Endpoint() const = 0;
  // Downloads the object into the file: written into a hidden temporary
  // beside it and renamed onto it only once the whole length has arrived.
  virtual Status FGetObject(const Context& ctx, const std::string& bucket, const std::string& key,
                            const std::string& path, const GetOptions& opts) = 0;
  virtual Result<UploadInfo> FPutObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                        const std::string& path, const PutOptions& opts) = 0;
  // Checks that the object exists and opens it.
  virtual Result<std::unique_ptr<MinioObject>> GetObject(const Context& ctx, const std::string& bucket,
                                                         const std::string& key, const GetOptions& opts) = 0;
  // Every object of the bucket under the prefix, page after page.
  virtual Status ListObjects(const Context& ctx, const std::string& bucket, const ListOptions& opts,
                             const ObjectVisitor& visit) = 0;
  // Makes sure the bucket exists; one it creates gets the expiry rule.
  virtual Status OpenBucket(const Context& ctx, const std::string& bucket, int expiry_days) = 0;
  // A GET URL signed with the private credentials, valid from now for 1 s
  // to 7 days; other lifetimes fail with "invalid presign lifetime".
  virtual Result<std::string> PresignedGetObject(const Context& ctx, const std::string& bucket,
                                                 const std::string& key, std::chrono::seconds expires,
                                                 const std::map<std::string, std::string>& params) = 0;
  virtual std::string Provider() const = 0;
  virtual Result<UploadInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                       const std::string& data, const PutOptions& opts) = 0;
  virtual std::string Region() const = 0;
  virtual Status RemoveObject(const Context& ctx, const std::string& bucket, const std::string& key,
                              const RemoveOptions& opts) = 0;
  // A copy of the set handed to the dock.
  virtual Credentials SharedCredentials() const = 0;
  virtual Result<ObjectInfo> StatObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                        const GetOptions& opts) = 0;
};

// The client for the configuration; an endpoint that is no host with an
// optional port fails with "failed to create MinIO client". Without an
// endpoint the client is made and every operation fails with ErrNoEndpoint.
Result<std::shared_ptr<Client>> New(shared::Component& component, std::shared_ptr<const Config> cfg);

// The name of the JSON object at key below "<prefix>/<dir>" ("<dir>"
// without a prefix; dir ends with '/'), without its ".json"; a key elsewhere
// keeps the rest of its text.
inline std::string JsonObjectName(std::string_view key, std::string_view prefix, std::string_view dir) {
  const std::string lead = prefix.empty() ? std::string(dir) : std::string(prefix) + "/" + std::string(dir);
  if (key.starts_with(lead)) {
    key.remove_prefix(lead.size());
  }
  if (key.ends_with(".json")) {
    key.remove_suffix(5);
  }
  return std::string(key);
}

}  // namespace tarvo::dji::objectstorage
