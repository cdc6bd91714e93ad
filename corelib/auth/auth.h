// Who the agent is towards the platform: robot and user identity records, the
// per-call token credential, and the interface of the robot-identity service.
//
// Identity records are shared through std::shared_ptr: whoever holds the
// robot identity hands the same record to every caller, and a change made
// through Mutate() is seen by all of them. Every record guards its fields with
// a small lock of its own, so a getter returns either the old or the new
// text whole while another thread sets it.
//
// The gRPC form of the token credential is in corelib/auth/grpc_creds.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"

namespace tarvo::auth {

// A credential holder.
class Identity {
 public:
  virtual ~Identity() = default;
  virtual std::string RefreshToken() const = 0;
  virtual std::string Token() const = 0;
};

class MutableRobotIdentity;

// The robot's identity: callsign, project, subsystem and its tokens.
class RobotIdentity : public Identity {
 public:
  virtual std::string Callsign() const = 0;
  // The same record, for changing it; no copy is made.
  virtual MutableRobotIdentity& Mutate() = 0;
  virtual std::string ProjectID() const = 0;
  virtual std::string Subsystem() const = 0;
};

class MutableRobotIdentity : public RobotIdentity {
 public:
  virtual void SetCallsign(std::string callsign) = 0;
  virtual void SetProjectID(std::string project_id) = 0;
  virtual void SetRefreshToken(std::string refresh_token) = 0;
  virtual void SetSubsystem(std::string subsystem) = 0;
  virtual void SetToken(std::string token) = 0;
};

// A user's tokens, from a login or a personal access token.
class UserIdentity : public Identity {};

// A token that travels in the metadata of each call.
class JWTToken {
 public:
  virtual ~JWTToken() = default;
  // The metadata to put on a call; the context and the URIs of the call do
  // not change it.
  virtual Result<std::map<std::string, std::string>> GetRequestMetadata(const Context& ctx,
                                                                        const std::vector<std::string>& uris) const = 0;
  // True when the credential may only be sent over a secure transport.
  virtual bool RequireTransportSecurity() const = 0;
  virtual std::string Token() const = 0;
};

// Called with the robot identity after each token refresh.
using TokenRefresher = std::function<void(std::shared_ptr<RobotIdentity>)>;

// The robot-identity service: components obtain the robot identity through it
// without knowing who holds it.
class Auther {
 public:
  virtual ~Auther() = default;
  // Treats the current token as expired, so that it is refreshed.
  virtual void ForceTokenExpire() = 0;
  // The current robot identity, always the same shared record.
  virtual Result<std::shared_ptr<RobotIdentity>> GetID() = 0;
  // Registers the callback run after each token refresh.
  virtual void RefreshTokenCB(TokenRefresher refresher) = 0;
};

// The robot identity record. Its JSON form (MarshalJSON) holds all five keys
// with string values, in the order "callsign", "projectId", "refreshToken",
// "subsystem", "token": the form the static configuration keeps under "robot".
class DefaultRobotIdentity final : public MutableRobotIdentity {
 public:
  // The zero record: every field empty.
  DefaultRobotIdentity() = default;
  DefaultRobotIdentity(std::string callsign, std::string project_id, std::string subsystem, std::string token,
                       std::string refresh_token);
  DefaultRobotIdentity(const DefaultRobotIdentity&) = delete;
  DefaultRobotIdentity& operator=(const DefaultRobotIdentity&) = delete;

  std::string Callsign() const override;
  MutableRobotIdentity& Mutate() override { return *this; }
  std::string ProjectID() const override;
  std::string RefreshToken() const override;
  std::string Subsystem() const override;
  std::string Token() const override;

  void SetCallsign(std::string callsign) override;
  void SetProjectID(std::string project_id) override;
  void SetRefreshToken(std::string refresh_token) override;
  void SetSubsystem(std::string subsystem) override;
  void SetToken(std::string token) override;

  std::string MarshalJSON() const;
  // Reads a JSON object whose values are all strings (null counts as the
  // empty string). On success every field is replaced: a key that is absent
  // leaves its field empty; other keys are ignored. On failure the record is
  // left as it was.
  Status UnmarshalJSON(std::string_view text);

 private:
  mutable core::Mutex mu_;
  std::string callsign_ TARVO_GUARDED_BY(mu_);
  std::string project_id_ TARVO_GUARDED_BY(mu_);
  std::string subsystem_ TARVO_GUARDED_BY(mu_);
  std::string token_ TARVO_GUARDED_BY(mu_);
  std::string refresh_token_ TARVO_GUARDED_BY(mu_);
};

// A robot identity made from its five fields.
std::shared_ptr<DefaultRobotIdentity> NewRobotIdentity(std::string callsign, std::string project_id,
                                                       std::string subsystem, std::string token,
                                                       std::string refresh_token);

// A robot identity from a configuration map (a JSON object). Each of the keys
// "callsign", "projectId", "subsystem", "token" and "refreshToken" sets its
// field only when it holds a string; a missing key, a value of another kind,
// or a value that is not an object at all leave fields empty. Never fails.
std::shared_ptr<DefaultRobotIdentity> NewRobotIdentityFromMap(const nlohmann::json& map);

// The user identity record. JSON form: "refreshToken" then "token".
class DefaultUserIdentity final : public UserIdentity {
 public:
  DefaultUserIdentity(std::string token, std::string refresh_token);
  DefaultUserIdentity(const DefaultUserIdentity&) = delete;
  DefaultUserIdentity& operator=(const DefaultUserIdentity&) = delete;

  std::string RefreshToken() const override;
  std::string Token() const override;
  void SetRefreshToken(std::string refresh_token);
  void SetToken(std::string token);

  std::string MarshalJSON() const;
  // As DefaultRobotIdentity::UnmarshalJSON, for the two keys.
  Status UnmarshalJSON(std::string_view text);

 private:
  mutable core::Mutex mu_;
  std::string token_ TARVO_GUARDED_BY(mu_);
  std::string refresh_token_ TARVO_GUARDED_BY(mu_);
};

// A user identity; the refresh token is empty when the identity comes from a
// personal access token.
std::shared_ptr<DefaultUserIdentity> NewUserIdentity(std::string token, std::string refresh_token);

// The per-call credential: a copy of a token, taken when it is made. It is a
// plain value: copy it to hand it to another thread.
class JwtCreds final : public JWTToken {
 public:
  explicit JwtCreds(std::string token = "") : token_(std::move(token)) {}

  // Exactly one entry: "authorization" = the token as stored, with no scheme
  // word in front. Never fails.
  Result<std::map<std::string, std::string>> GetRequestMetadata(const Context& ctx,
                                                                const std::vector<std::string>& uris) const override;
  // Always true: the credential is never sent over plain text.
  bool RequireTransportSecurity() const override { return true; }
  std::string Token() const override { return token_; }

  // {"token": ...}
  std::string MarshalJSON() const;
  // Clears the token, then sets it from "token" when present.
  Status UnmarshalJSON(std::string_view text);

 private:
  std::string token_;
};

}  // namespace tarvo::auth
