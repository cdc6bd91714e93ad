// A store client for tests that refuses every operation with "not here" and
// names a fixed provider, region and dock credentials; a test's store
// derives from it and answers the operations it serves.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/object-storage/objectstorage.h"

namespace tarvo::dji::testing {

// Answers every call with a constant or a failure and reads none of its arguments, so a test that
// reaches an operation its store did not override gets an error instead of a plausible result. The
// class holds no data, so calls need no order and leave nothing behind for the next one. Derived
// stores override single operations and inherit the remaining answers.
class StubStoreClient : public objectstorage::Client {
 public:
  std::string Endpoint() const override { return ""; }
  Status FGetObject(const Context&, const std::string&, const std::string&, const std::string&,
                    const objectstorage::GetOptions&) override {
    return Fail("not here");
  }
  Result<objectstorage::UploadInfo> FPutObject(const Context&, const std::string&, const std::string&,
                                               const std::string&, const objectstorage::PutOptions&) override {
    return Fail("not here");
  }
  // The failed Result carries no object, so the caller has nothing to own or release.
  Result<std::unique_ptr<objectstorage::MinioObject>> GetObject(const Context&, const std::string&, const std::string&,
                                                                const objectstorage::GetOptions&) override {
    return Fail("not here");
  }
  // The visitor is not called; the failed status is what tells this apart from a listing that
  // succeeded and found no objects.
  Status ListObjects(const Context&, const std::string&, const objectstorage::ListOptions&,
                     const objectstorage::ObjectVisitor&) override {
    return Fail("not here");
  }
  Status OpenBucket(const Context&, const std::string&, int) override { return Fail("not here"); }
  Result<std::string> PresignedGetObject(const Context&, const std::string&, const std::string&, std::chrono::seconds,
                                         const std::map<std::string, std::string>&) override {
    return Fail("not here");
  }
  std::string Provider() const override { return "minio"; }
  Result<objectstorage::UploadInfo> PutObject(const Context&, const std::string&, const std::string&,
                                              const std::string&, const objectstorage::PutOptions&) override {
    return Fail("not here");
  }
  std::string Region() const override { return "eu-west-1"; }
  Status RemoveObject(const Context&, const std::string&, const std::string&,
                      const objectstorage::RemoveOptions&) override {
    return Fail("not here");
  }
  // Built afresh on each call with the same values. ExpireTime is the fixed number 600, not
  // computed from the current time, so tests can compare it exactly.
  objectstorage::Credentials SharedCredentials() const override {
    return {.KeyID = "dock-id", .KeySecret = "dock-secret-value", .SessionToken = "dock-token-value",
            .ExpireTime = 600};
  }
  Result<objectstorage::ObjectInfo> StatObject(const Context&, const std::string&, const std::string&,
                                               const objectstorage::GetOptions&) override {
    return Fail("not here");
  }
};

}  // namespace tarvo::dji::testing
