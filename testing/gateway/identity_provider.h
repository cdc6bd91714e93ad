// Test double of the identity provider whose tokens the gateways accept: an
// HTTP server on 127.0.0.1 that serves a key set of keys made for the run
// at "/jwks", counts its fetches, and can answer another status, another
// body, or slowly; and tokens signed with its keys carrying the deployment's
// issuer, audiences and tenant claim.
//
//   testing::gateway::IdentityProvider idp;            // key "k1"
//   std::string url = idp.url();                       // http://127.0.0.1:<port>/jwks
//   std::string token = idp.RobotToken("p1", "cs1");
//   idp.Rotate("k2");                                   // the set now serves k2 too
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clientkit/common/client.h"
#include "corelib/auth/identity_provider.h"
#include "corelib/core/clock.h"
#include "internal/shared/http/test_server.h"
#include "testing/support/test_jwt.h"

namespace tarvo::testing::gateway {

class IdentityProvider {
 public:
  IdentityProvider() {
    keys_.emplace("k1", TestSigningKey::Make("k1"));
    order_.push_back("k1");
    server_.server().Get("/jwks", [this](const httplib::Request&, httplib::Response& res) {
      fetches_.fetch_add(1);
      std::chrono::milliseconds delay{0};
      int status = 200;
      std::string body;
      {
        const std::lock_guard lock(mu_);
        delay = delay_;
        status = status_;
        body = body_ ? *body_ : KeySetLocked();
      }
      if (delay.count() > 0) {
        std::this_thread::sleep_for(delay);
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    server_.Start();
  }

  std::string url() const { return server_.url("/jwks"); }
  std::size_t fetches() const { return fetches_.load(); }

  // Answers every fetch with the status (500 for an outage; 200 again to end it).
  void SetStatus(int status) {
    const std::lock_guard lock(mu_);
    status_ = status;
  }
  // Serves this text instead of the key set; none: the key set again.
  void SetBody(std::optional<std::string> body) {
    const std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  void SetDelay(std::chrono::milliseconds delay) {
    const std::lock_guard lock(mu_);
    delay_ = delay;
  }
  // Adds a new key to the set served.
  const TestSigningKey& Rotate(const std::string& kid) {
    const std::lock_guard lock(mu_);
    order_.push_back(kid);
    return keys_.emplace(kid, TestSigningKey::Make(kid)).first->second;
  }
  // A key made apart (not served); stays valid as long as the provider.
  const TestSigningKey& Unserved(const std::string& kid) {
    const std::lock_guard lock(mu_);
    return unserved_.emplace(kid, TestSigningKey::Make(kid)).first->second;
  }
  const TestSigningKey& key(const std::string& kid = "k1") {
    const std::lock_guard lock(mu_);
    return keys_.at(kid);
  }

  // The claims every accepted token carries: issuer, API audience, an hour
  // of validity on the agent's wall clock.
  static nlohmann::json BaseClaims() {
    // The wall clock the agent reads: a test's manual clock moves it.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(core::WallClock::now().time_since_epoch()).count();
    return {{"iss", std::string(auth::idp::kIssuer)},
            {"aud", {auth::idp::ApiAudience(), "https://other.example/"}},
            {"iat", now - 10},
            {"nbf", now - 10},
            {"exp", now + 3600}};
  }
  static nlohmann::json RobotClaims(const std::string& project, const std::string& callsign) {
    auto claims = BaseClaims();
    claims[clientkit::common::TenantClaim()] = {{"robotAgent", {{"projectId", project}, {"callsign", callsign}}}};
    return claims;
  }
  // A user whose accounts list these projects, one list per account.
  static nlohmann::json UserClaims(const std::vector<std::vector<std::string>>& accounts) {
    auto claims = BaseClaims();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& projects : accounts) {
      nlohmann::json ids = nlohmann::json::array();
      for (const auto& p : projects) {
        ids.push_back({{"id", p}});
      }
      list.push_back({{"projects", ids}});
    }
    claims[clientkit::common::TenantClaim()] = {{"accounts", list}};
    return claims;
  }

  std::string Sign(const nlohmann::json& claims, const std::string& kid = "k1") { return key(kid).Sign(claims); }
  std::string RobotToken(const std::string& project, const std::string& callsign) {
    return Sign(RobotClaims(project, callsign));
  }

 private:
  std::string KeySetLocked() const {
    nlohmann::json set = {{"keys", nlohmann::json::array()}};
    for (const auto& kid : order_) {
      set["keys"].push_back(keys_.at(kid).JWK());
    }
    return set.dump();
  }

  std::mutex mu_;
  std::map<std::string, TestSigningKey> keys_;
  std::map<std::string, TestSigningKey> unserved_;
  std::vector<std::string> order_;
  int status_ = 200;
  std::optional<std::string> body_;
  std::chrono::milliseconds delay_{0};
  std::atomic<std::size_t> fetches_{0};
  http::testing::TestServer server_;
};

}  // namespace tarvo::testing::gateway
