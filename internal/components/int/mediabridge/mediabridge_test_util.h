// What the gateway's tests share: signing keys whose key set a REST double
// serves at "/jwks", tokens minted for the build's issuer, and a loopback
// HTTP client.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/int/mediabridge/auth.h"
#include "testing/rest_double.h"
#include "testing/support/gate.h"
#include "testing/support/test_jwt.h"

namespace tarvo::kinds::mediabridge::testutil {

inline constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterReceiver";
inline constexpr const char* kRequest = "/marmalade.v1.TelemetryGateway/RequestTelemetry";

inline std::string Audience() { return std::string(kIssuer) + std::string(kAudienceSuffix); }

inline std::int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Claims that pass every check, valid for an hour from now.
inline nlohmann::json GoodClaims() {
  const auto now = time::Now();
  return {{"iss", kIssuer},      {"aud", Audience()},
          {"sub", "user-1"},     {"scope", "read:video write:video"},
          {"iat", Seconds(now)}, {"exp", Seconds(now + std::chrono::hours(1))}};
}

// A REST double serving the key set of the keys it holds at "/jwks"; a test
// can add keys, make fetches fail and hold them at a gate.
class KeySetServer {
 public:
  KeySetServer() {
    auto started = testing::RestDouble::Start();
    if (!started) {
      throw std::runtime_error(started.error().what());
    }
    rest_ = std::move(*started);
    rest_->Handle("GET", "/jwks", [this](const testing::HttpRequest&) {
      gate_.Pass();
      ++fetches_;
      const core::MutexLock lock(mu_);
      if (failing_) {
        return testing::HttpResponse{.status = 500, .body = "down", .content_type = "text/plain", .headers = {}};
      }
      std::vector<const testing::TestSigningKey*> keys;
      for (const auto& key : keys_) {
        keys.push_back(key.get());
      }
      auto set = nlohmann::json::parse(testing::KeySetJSON(keys));
      for (const auto& raw : raw_keys_) {
        set["keys"].push_back(raw);
      }
      return testing::HttpResponse{
          .status = 200, .body = set.dump(), .content_type = "application/json", .headers = {}};
    });
  }

  // A new key in the set.
  const testing::TestSigningKey& AddKey(const std::string& kid) {
    auto key = std::make_shared<testing::TestSigningKey>(testing::TestSigningKey::Make(kid));
    const core::MutexLock lock(mu_);
    keys_.push_back(key);
    return *keys_.back();
  }
  // A member of the set as given, served after the keys made by AddKey
  // (until ClearRawKeys).
  void AddRawKey(nlohmann::json jwk) {
    const core::MutexLock lock(mu_);
    raw_keys_.push_back(std::move(jwk));
  }
  void ClearRawKeys() {
    const core::MutexLock lock(mu_);
    raw_keys_.clear();
  }
  void SetFailing(bool failing) {
    const core::MutexLock lock(mu_);
    failing_ = failing;
  }
  testing::Gate& gate() { return gate_; }
  int fetches() const { return fetches_.load(); }
  std::string url() const { return rest_->base_url() + "/jwks"; }
  testing::RestDouble& rest() { return *rest_; }

 private:
  std::unique_ptr<testing::RestDouble> rest_;
  testing::Gate gate_;
  std::atomic<int> fetches_{0};
  core::Mutex mu_;
  bool failing_ TARVO_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<testing::TestSigningKey>> keys_ TARVO_GUARDED_BY(mu_);
  std::vector<nlohmann::json> raw_keys_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::kinds::mediabridge::testutil
