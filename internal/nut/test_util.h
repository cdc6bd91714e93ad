// What the tests of the upsd client and of the "nut" kind share: credentials
// a test can change, and the one Debian NUT server of the test program
// ("ups1"), started on first use and stopped when the program ends. A test
// that changes the server (a variable, a stopped daemon, a new unit) puts it
// back before it ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corelib/core/mutex.h"
#include "internal/config/helpers/credentials.h"
#include "testing/nut/nut_server.h"

namespace tarvo::testing {

class TestCredentials final : public config::helpers::Credentials {
 public:
  TestCredentials(std::string id, std::string key) : id_(std::move(id)), key_(std::move(key)) {}
  void Set(std::string id, std::string key) {
    const core::MutexLock lock(mu_);
    id_ = std::move(id);
    key_ = std::move(key);
  }
  std::optional<config::helpers::DeviceCredentialACL> ACL() const override { return std::nullopt; }
  std::string ID() const override {
    const core::MutexLock lock(mu_);
    return id_;
  }
  std::string Key() const override {
    const core::MutexLock lock(mu_);
    return key_;
  }
  std::optional<config::helpers::DeviceCredentialMeta> Meta() const override { return std::nullopt; }

 private:
  mutable core::Mutex mu_;
  std::string id_ TARVO_GUARDED_BY(mu_);
  std::string key_ TARVO_GUARDED_BY(mu_);
};

// The program's NUT server; null, with the reason added to the calling
// test's failures, when it did not start.
inline NutServer* SharedNutServer() {
  static Result<std::unique_ptr<NutServer>> server = NutServer::Start();
  if (!server) {
    ADD_FAILURE() << "Debian's NUT server did not start: " << server.error().what();
    return nullptr;
  }
  return server->get();
}

}  // namespace tarvo::testing
