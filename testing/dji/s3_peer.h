// The object store of the DJI tests: testing/dji/s3_peer.js (s3rver behind a
// front that checks every signature with an independent signing library,
// keeps lifecycle rules, records requests and breaks answers on demand), run
// with the npm packages that scripts/install-deps puts into the cache. Without
// them Start fails with a message that says so.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"

namespace tarvo::dji::testing {

// Where scripts/install-deps puts the object-store packages.
std::string S3PeerModulesDir();

class S3Peer {
 public:
  struct Key {
    std::string id;
    std::string secret;
    std::string token;  // empty: none expected
  };
  struct Options {
    std::string dir;        // the store's data (made when missing)
    std::vector<Key> keys;  // the accepted keys
    // PEM files of the front's TLS certificate and key; empty: plain HTTP.
    std::string cert_file{};
    std::string key_file{};
  };

  static Result<std::unique_ptr<S3Peer>> Start(Options options);
  ~S3Peer();
  S3Peer(const S3Peer&) = delete;
  S3Peer& operator=(const S3Peer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // One command of the script (see s3_peer.js); its reply.
  Result<nlohmann::json> Call(nlohmann::json command);
  // Every request received since the last Clear: {method, path, query, status, auth}.
  std::vector<nlohmann::json> Requests();
  void Clear();
  // The stored lifecycle configuration of the bucket, or "" for none; fails
  // when the script does not answer, so that no answer is never taken for
  // "no rule".
  Result<std::string> Lifecycle(const std::string& bucket);
  // Breaks requests whose path holds contains: "refuse" (status, code),
  // "cut" (half the body, then the connection closes) or "delay" (ms).
  void Fault(nlohmann::json fault);

 private:
  S3Peer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace tarvo::dji::testing
