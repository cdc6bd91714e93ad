// A stand-in for the public firmware store on 127.0.0.1: the object
// attributes of its JSON API ("GET /storage/v1/b/<bucket>/o/<name>", the
// name escaped as one path segment; 404 for a missing object) and the
// objects' bytes at the public path ("GET /<bucket>/<name>"). It records
// every request it receives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::dji::testing {

struct StoredObject {
  std::string Bytes;
  // The object's custom metadata; none leaves "metadata" out of the answer.
  std::optional<std::map<std::string, std::string>> Metadata;
  // The size the attributes give; none: the size of Bytes.
  std::optional<std::string> SizeText{};
};

struct StoreRequest {
  std::string Method;
  // The request target as sent, escapes included.
  std::string Target;
};

// The MD5 of the bytes as 32 lower-case hexadecimal characters.
std::string Md5Hex(const std::string& bytes);

class CloudStore {
 public:
  static Result<std::unique_ptr<CloudStore>> Start();
  ~CloudStore();
  CloudStore(const CloudStore&) = delete;
  CloudStore& operator=(const CloudStore&) = delete;

  // "http://127.0.0.1:<port>": the API and the public base alike.
  std::string url() const;
  // Adds or replaces an object of the bucket.
  void Put(const std::string& bucket, const std::string& name, StoredObject object);
  // An object whose "local-md5" is the MD5 of its bytes.
  void PutPackage(const std::string& bucket, const std::string& name, const std::string& bytes);
  std::vector<StoreRequest> Requests() const;

  struct Impl;

 private:
  CloudStore() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::dji::testing
